#pragma once

// The audio format of an internet stream's settings, as the stream records keep it.

#include <cstdint>

#include "audio-codec-type.h"

namespace JSON {
class Value;
}

namespace media {

struct StreamAudioFormat {
    media::AudioCodecType AudioCodecType = media::AudioCodecType::Undefined;
    uint32_t SampleRate = 0;  // Hz
    uint32_t Channels = 0;
    uint32_t Bitrate = 0;  // kbit/s, the encoder's bit rate

    bool operator==(const StreamAudioFormat&) const = default;

    // "AudioCodecType" by the codec's name, "SampleRate", "Channels", "Bitrate".
    bool GetToJson(JSON::Value& json) const;
    // Every field is overwritten: a missing or non-string codec reads as MP3, a missing or
    // non-integer number as 0. Always true.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace media
