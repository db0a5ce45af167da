#pragma once

// How a WebSocket output device encodes and sends its audio.

#include <cstdint>

#include "audiodevs/stream-audio-format.h"

namespace JSON {
class Value;
}

namespace Core {

struct WebSocketAdvancedParameters {
    WebSocketAdvancedParameters();

    media::StreamAudioFormat AudioFormat;  // MP3, 44100 Hz, 2 channels, 256 kbit/s
    uint32_t SendAudioDataPeriodMs = 100;

    void GetToJson(JSON::Value& json) const;
    // A missing period keeps its value; "AudioFormat" is read only when present.
    bool SetFromJson(const JSON::Value& json);

    bool operator==(const WebSocketAdvancedParameters&) const = default;
};

}  // namespace Core
