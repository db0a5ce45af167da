/*
 * Converts a stream's audio format to and from JSON, with the codec stored by name and the numbers
 * as they are.
 */
#include "audiodevs/stream-audio-format.h"

#include <string>

#include "json/json_value.h"

namespace media {

bool StreamAudioFormat::GetToJson(JSON::Value& json) const {
    json[L"AudioCodecType"] = AudioCodecTypeToName(AudioCodecType);
    json[L"SampleRate"] = SampleRate;
    json[L"Channels"] = Channels;
    json[L"Bitrate"] = Bitrate;
    return true;
}

bool StreamAudioFormat::SetFromJson(const JSON::Value& json) {
    // The fallback is a name too, so stored and missing codecs take the same conversion.
    AudioCodecType = AudioCodecNameToType(json.TryGet(L"AudioCodecType", AudioCodecTypeToName(AudioCodecType::MP3)));
    SampleRate = json.TryGet(L"SampleRate", 0u);
    Channels = json.TryGet(L"Channels", 0u);
    Bitrate = json.TryGet(L"Bitrate", 0u);
    return true;
}

}  // namespace media
