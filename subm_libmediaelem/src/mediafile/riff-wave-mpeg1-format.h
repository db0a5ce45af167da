#pragma once

// MPEG audio (Layer II or III) inside a WAVE "data" chunk, read frame by frame by the stream
// parser; the data must agree with the "fmt " chunk in rate and channels.

#include <memory>

#include "mediafile/mpeg1-audio-stream-parser.h"
#include "mediafile/riff-wave-audio-file.h"

namespace media {

class RiffWaveMpeg1SpecificPart : public RiffWaveCodecSpecificPart {
public:
    explicit RiffWaveMpeg1SpecificPart(RiffWaveAudioFile& owner);
    ~RiffWaveMpeg1SpecificPart() override;

    bool Setup() override;
    bool SetupStreaming() override;
    bool SetAudioPosition(SampleCounter sample) override;
    AudioBufferPtr GetFileOriginalBuffer() override;
    double GetPrerollValue() const override;
    SampleCounter GetAudioPosition() const override;
    unsigned GetAudioPositionQuant() const override;

private:
    bool _Usable() const;

    uint32_t _sampleRate = 0;
    uint32_t _channels = 0;
    AudioCodecType _codecType = AudioCodecType::Undefined;
    std::shared_ptr<IMpeg1AudioStreamParser> _parser;
};

}  // namespace media
