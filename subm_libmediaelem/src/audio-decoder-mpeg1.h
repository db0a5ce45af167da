#pragma once

// The graph's decoder node for MP2 and MP3: the codec hooks of AudioDecoderBase on the MPEG audio
// decoder. Decodes into 64-bit float, 32-bit float, 32-bit or 16-bit integer samples.

#include <memory>

#include "audio-decoding-common.h"

namespace MPEG {
class Decoder;
}

namespace media {

class AudioDecoderMpeg1 final : public AudioDecoderBase {
public:
    AudioDecoderMpeg1();
    ~AudioDecoderMpeg1() override;

protected:
    void _ResetDecoder() override;
    const AudioCodecType* _GetSupportedSampleFormatList() const override;
    void _AddBytesToDecoder(const AudioBuffer& compressed) override;
    // Throws std::invalid_argument for a type outside the supported list.
    SampleCounter _AddSamplesToBuffer(AudioBuffer& target, SampleCounter offset, SampleCounter count,
                                      AudioCodecType type) override;

private:
    std::unique_ptr<MPEG::Decoder> _decoder;  // null when it could not be made
};

}  // namespace media
