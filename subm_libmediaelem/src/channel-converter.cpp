#include "channel-converter.h"

#include <mutex>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "debuglog/RtLog.h"
#include "media-buffer.h"
#include "media-format.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm channel_converter_library_holder;

}  // namespace

class ChannelConverter final : public IChannelConverter {
public:
    explicit ChannelConverter(uint32_t target) : _target(target) {}

    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        std::lock_guard lock(_mutex);
        return _source ? _source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        std::lock_guard lock(_mutex);
        return _source ? _source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        std::lock_guard lock(_mutex);
        return _source ? _source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
    }
    void Reset() override { ConnectMediaSource(nullptr); }
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        std::shared_ptr<IMediaSource> old;
        std::lock_guard lock(_mutex);
        old = std::exchange(_source, std::move(source));
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override {
        std::lock_guard lock(_mutex);
        return _source;
    }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

private:
    AudioBufferPtr _Spread(const AudioBuffer& input);
    void _AverageInPlace(AudioBuffer& buffer);

    const uint32_t _target;
    mutable std::mutex _mutex;
    std::shared_ptr<IMediaSource> _source;
    std::shared_ptr<const AudioFormat> _monoFormat;
    std::shared_ptr<const AudioFormat> _spreadFormat;
    bool _compressedLogged = false;
};

MediaBuffer ChannelConverter::GetMediaData() {
    std::lock_guard lock(_mutex);
    if (!_source)
        return MediaBuffer();
    MediaBuffer buffer = _source->GetMediaData();
    if (!buffer.audio)
        return buffer;
    const AudioFormatPtr format = buffer.audio->GetAudioFormatPtr();
    if (!format || format->GetNumberOfChannels() == _target)
        return buffer;
    if (format->IsCompressedAudioFormat()) {
        // Never thrown on the pulling thread: the buffer goes on as it is, and the log says so once.
        if (!_compressedLogged) {
            _compressedLogged = true;
            // Through the real-time ring: the pulling thread may be one that must not block.
            rtlog::Write(1, "ChannelConverter: a compressed buffer of %u channels passes unchanged (target %u)",
                         format->GetNumberOfChannels(), _target);
        }
        return buffer;
    }
    if (format->GetCodecType() != AudioCodecType::PCM32Float)
        return buffer;
    const uint32_t channels = format->GetNumberOfChannels();
    if (channels == 1 && _target > 1) {
        MediaBuffer out;
        out.audio = _Spread(*buffer.audio);
        out.streamId = buffer.streamId;
        return out.audio ? out : MediaBuffer();
    }
    if (channels > 1 && _target == 1)
        _AverageInPlace(*buffer.audio);
    return buffer;
}

AudioBufferPtr ChannelConverter::_Spread(const AudioBuffer& input) {
    const AudioFormatPtr& format = input.GetAudioFormatPtr();
    if (!_spreadFormat || _spreadFormat->GetSampleFrequency() != format->GetSampleFrequency()) {
        auto spread = std::make_shared<AudioFormat>(*format);
        spread->SetNumberOfChannels(_target);
        _spreadFormat = std::move(spread);
    }
    const int64_t frames = input.GetNumPcmSamples().value;
    AudioBufferPtr output = AudioBuffer::Allocate(_spreadFormat, SampleCounter(frames));
    if (!output)
        return output;
    const float* in = reinterpret_cast<const float*>(input.GetMemoryPtr());
    float* out = reinterpret_cast<float*>(output->GetMemoryPtr());
    if (frames > 0 && in && out) {
        for (int64_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < _target; ++c)
                *out++ = in[i];
    }
    output->SetAudioPositionCounter(input.GetAudioPositionCounter());
    return output;
}

void ChannelConverter::_AverageInPlace(AudioBuffer& buffer) {
    const uint32_t channels = buffer.GetNumChannels();
    const int64_t frames = buffer.GetNumPcmSamples().value;
    float* samples = reinterpret_cast<float*>(buffer.GetMemoryPtr());
    if (!samples)
        return;
    for (int64_t i = 0; i < frames; ++i) {
        const float* frame = samples + i * channels;
        float sum = 0.0f;
        for (uint32_t c = 0; c < channels; ++c)
            sum += frame[c];
        samples[i] = sum / float(channels);
    }
    // One mono format for all buffers of a rate: a buffer of another rate gets its own, so it is
    // never labelled with the rate of an earlier one.
    const uint32_t rate = buffer.GetSampleFrequency();
    if (!_monoFormat || _monoFormat->GetSampleFrequency() != rate)
        _monoFormat = std::make_shared<const AudioFormat>(AudioCodecType::PCM32Float, rate, _target);
    const SampleCounter position = buffer.GetAudioPositionCounter();
    if (buffer.SetupAudioBuffer(_monoFormat)) {
        (void)buffer.SetDataBufferSize(uint64_t(frames) * sizeof(float), false);
        buffer.SetAudioPositionCounter(position);
    }
}

std::shared_ptr<IChannelConverter> CreateChannelConverter(uint32_t targetChannels) {
    return std::make_shared<ChannelConverter>(targetChannels);
}

}  // namespace media
