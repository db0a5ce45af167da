#pragma once

// Removes the audio of one PCM stream that lies before a sample position: buffers wholly before
// it are dropped, the one that straddles it is shortened in place at the front, everything from
// the position on passes untouched. Other streams, buffers without audio and unidentified buffers
// pass unchanged. No audio is copied. Used by the one thread that pulls it.
//
// The node does not answer the IAudioPrerollProcessor cast: keep the pointer the factory returns.

#include <memory>

#include "audio-position.h"
#include "media-graph-interfaces.h"

namespace media {

class IAudioPcmPrerollProcessor : public IMediaProcessor {
public:
    // Clears the processing state, then drops the frames of the stream before `position` (at the
    // stream's own rate).
    virtual void ResetPreroll(SampleCounter position) = 0;
};

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor();

}  // namespace media
