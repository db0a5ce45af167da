#pragma once

// Changes the channel count of one PCM stream, and its sample type to the one it was asked to
// deliver: many channels to mono by averaging, mono into every channel, 5.1 (FL FR FC LFE BL BR)
// to stereo, the leading channels when reducing otherwise, the input channels first (and silence
// after them) when widening. Every input buffer becomes one output buffer of the same frame count
// and position. Used by the one thread that pulls it.

#include <cstdint>
#include <memory>

#include "media-graph-interfaces.h"

namespace media {

enum class ChannelMixerType : uint32_t {
    Default = 1,
};

class IAudioStreamChannelMixer : public IMediaProcessor {
public:
    operator IAudioStreamChannelMixer*() override { return this; }

    // Each non-zero value replaces the stored one, then the mixer sets itself up; true when an
    // output channel count is known.
    virtual bool SetupChannelMixing(uint32_t inputChannels, uint32_t outputChannels, uint32_t sampleRate) = 0;
};

// Null for an unknown type.
std::shared_ptr<IAudioStreamChannelMixer> CreateAudioStreamChannelMixer(ChannelMixerType type);

}  // namespace media
