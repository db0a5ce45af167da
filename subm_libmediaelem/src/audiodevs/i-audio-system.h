#pragma once

// The process-wide audio system as its users see it.

#include "audiodevs/audio-system-config.h"

namespace media {

class IAudioSystem {
public:
    // The configuration given to Init.
    using InitInfo = AudioSystemInitInfo;

    virtual ~IAudioSystem() = default;
};

}  // namespace media
