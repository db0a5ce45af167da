#pragma once

// The graph's encoder node for MP2 (Layer II) and MP3 (Layer III): the codec hooks of
// AudioEncoderBase on the MPEG audio encoders. Takes 64-bit float or 16-bit samples and encodes
// at most one MPEG frame of input per call. The encoder is never flushed.

#include <cstdint>
#include <memory>

#include "audio-encoding-common.h"

namespace MPEG {
class Encoder;
struct EncoderSettings;
}  // namespace MPEG

namespace media {

class AudioEncoderMpeg1 : public AudioEncoderBase {
public:
    AudioEncoderMpeg1();
    ~AudioEncoderMpeg1() override;

    // What the node set up: the encoder's settings (null without an encoder) and the frames per
    // MPEG frame (0 without an encoder).
    const MPEG::EncoderSettings* GetEncoderSettings() const;
    int64_t GetFrameSize() const { return _frameSize; }

protected:
    void _CleanupEncoder() override;
    bool _SetupEncoder(const AudioFormat& format) override;
    void _ResetEncoderState() override;
    const AudioCodecType* _GetSupportedSampleFormatList() const override;
    SampleCounter _AddSamplesToEncoder(const AudioBuffer& pcm, SampleCounter offset) override;
    AudioBufferPtr _GetDataFromEncoder() override;

private:
    std::unique_ptr<MPEG::Encoder> _encoder;
    int64_t _frameSize = 0;
    AudioBufferPtr _pending;  // output collected until it is handed out
};

}  // namespace media
