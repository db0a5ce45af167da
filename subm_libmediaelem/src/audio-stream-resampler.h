#pragma once

// Changes the sample rate of one interleaved PCM stream. Input buffers are converted to the
// working sample format of the converter when their type differs, fed to it, and the output is
// delivered in blocks of a fixed number of frames (1024 unless a consumer proposes another),
// stamped with gap-free positions at the output rate that start from the first input buffer's
// position after each setup. The converter's delay is not compensated. The source's end passes
// on as an empty buffer; the owner that knows the input has ended (a media file at its end) says
// so with EndOfInput first, and the frames the converter still holds come out before it, so the
// stream is as long at the output rate as it was at the input rate. Used by the one thread that
// pulls it.

#include <cstdint>
#include <memory>

#include "media-graph-interfaces.h"

namespace media {

class IAudioStreamResampler : public IMediaProcessor {
public:
    operator IAudioStreamResampler*() override { return this; }

    // False (nothing stored) when any of the three is 0.
    virtual bool SetupResampling(uint32_t channels, uint32_t inputRate, uint32_t outputRate) = 0;
    // The input has ended: the next pulls deliver what the converter holds (the last block
    // shorter than the others) before they pull the source again. Nothing is done before the
    // first input of a setup; a seek (ClearProcessingState) or a new setup ends the draining.
    virtual void EndOfInput() = 0;
};

std::shared_ptr<IAudioStreamResampler> CreateAudioStreamResampler();

}  // namespace media
