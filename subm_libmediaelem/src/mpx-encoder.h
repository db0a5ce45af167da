#pragma once

// The FM stereo multiplex encoder in the media graph. Its input is the stereo programme at the
// encoder's input rate (44100 or 48000 Hz); its output is the multiplex as one channel at the
// encoder's output rate, in blocks of a fixed number of frames (1024 unless suggested), the last
// block of a dry input padded with zeros. The DSP encoder is built by the first accepted
// SuggestAudioFormat: a 32-bit float codec gives the single-precision encoder, every other PCM
// codec the double-precision one. Buffers of other streams and video met on the way are handed
// on, unchanged, by the following pulls.
//
// A block the encoder cannot fill while the source goes on (a padded one, or none) is an
// underrun and is counted; CollectStatistic, while the statistics are on, writes "; UnderrunCnt="
// and the count after the duration figures when it is not 0 (read and reset in one exchange).
// The last block of a source that has ended (HasEnded) is not counted.
//
// Threads: one thread pulls. SetParameters, SetIoRatio, GetParameters and GetNumClipperTriggers
// may come from a control thread meanwhile: parameters and ratio wait in a pending slot that the
// puller applies before its next block, and clipper triggers are counted by the puller.

#include <memory>

#include "media-graph-interfaces.h"
#include "mpx/mpx_encoder.h"

namespace media {

class IMpxEncoder : public IMediaProcessor, public IMediaStreamStatistics {
public:
    // Replaces the run-time block of the creation parameters; a running encoder takes the values
    // before its next block.
    virtual void SetParameters(const mpx::MpxEncoderParams& params) = 0;
    // The encoder's values; the fixed defaults while there is no encoder.
    virtual mpx::MpxEncoderParams GetParameters() = 0;
    // False without an encoder.
    virtual bool SetIoRatio(float ratio, uint64_t slewSamples) = 0;
    // Clipper interventions since the previous call.
    virtual uint64_t GetNumClipperTriggers() = 0;
};

std::shared_ptr<IMpxEncoder> CreateMpxEncoder(const mpx::CreateMpxEncoderParamsBase& params);

}  // namespace media
