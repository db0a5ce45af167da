/*
 * Sets the stream defaults and maps the audio format and the send period to and from JSON, leaving
 * the format's members to its own reader and writer.
 */
#include "records/WebSocketAdvancedParameters.h"

#include "json/json_value.h"

namespace Core {

WebSocketAdvancedParameters::WebSocketAdvancedParameters() {
    AudioFormat.AudioCodecType = media::AudioCodecType::MP3;
    AudioFormat.SampleRate = 44100;
    AudioFormat.Channels = 2;
    AudioFormat.Bitrate = 256;
}

void WebSocketAdvancedParameters::GetToJson(JSON::Value& json) const {
    JSON::Value& format = json[L"AudioFormat"];
    format.SetTypeObject();
    AudioFormat.GetToJson(format);
    json[L"SendAudioDataPeriodMs"] = SendAudioDataPeriodMs;
}

bool WebSocketAdvancedParameters::SetFromJson(const JSON::Value& json) {
    json.GetTry(SendAudioDataPeriodMs, L"SendAudioDataPeriodMs");
    // Members are looked up only in an object; with any other JSON type the format stays as it
    // was.
    if (json.Type() == JSON::ObjectType_Object)
        if (const JSON::Value* format = json.FindEx(L"AudioFormat").second)
            AudioFormat.SetFromJson(*format);
    return true;
}

}  // namespace Core
