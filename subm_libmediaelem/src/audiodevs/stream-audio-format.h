#pragma once

// The audio format of an internet stream's settings, as the stream records keep it.

#include <cstdint>

#include "audio-codec-type.h"

namespace media {

struct StreamAudioFormat {
    media::AudioCodecType AudioCodecType = media::AudioCodecType::Undefined;
    uint32_t SampleRate = 0;  // Hz
    uint32_t Channels = 0;
    uint32_t Bitrate = 0;  // kbit/s, the encoder's bit rate

    bool operator==(const StreamAudioFormat&) const = default;
};

}  // namespace media
