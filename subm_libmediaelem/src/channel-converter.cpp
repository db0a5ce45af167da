#include "channel-converter.h"

#include <mutex>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "debuglog/RtLog.h"
#include "media-buffer.h"
#include "media-format.h"
#include "recycled-audio-buffers.h"
#include "video-codec-type.h"

namespace media {

namespace {

const impl::LibraryInitTerm channel_converter_library_holder;

}  // namespace

class ChannelConverter final : public IChannelConverter {
public:
    explicit ChannelConverter(uint32_t target) : _target(target) {}

    MediaBuffer GetMediaData() override;
    // The source is called outside the lock (a copy taken under it): a slow source holds no
    // control call.
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        const std::shared_ptr<IMediaSource> source = QueryMediaSource();
        return source ? source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        const std::shared_ptr<IMediaSource> source = QueryMediaSource();
        return source ? source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        const std::shared_ptr<IMediaSource> source = QueryMediaSource();
        return source ? source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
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
    // The channels' mean into `output` (the input itself, or a buffer of the converter's own).
    void _Average(const AudioBuffer& input, AudioBuffer& output);
    const std::shared_ptr<const AudioFormat>& _MonoFormat(uint32_t rate);

    const uint32_t _target;
    mutable std::mutex _mutex;
    std::shared_ptr<IMediaSource> _source;
    std::shared_ptr<const AudioFormat> _monoFormat;
    std::shared_ptr<const AudioFormat> _spreadFormat;
    bool _compressedLogged = false;
    impl::RecycledAudioBuffers _outputs;  // pulling thread only
};

MediaBuffer ChannelConverter::GetMediaData() {
    // Pulled outside the lock: a stalled source must not hold a control call.
    const std::shared_ptr<IMediaSource> source = QueryMediaSource();
    if (!source)
        return MediaBuffer();
    MediaBuffer buffer = source->GetMediaData();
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
    if (channels > 1 && _target == 1) {
        AudioBuffer& input = *buffer.audio;
        if (buffer.audio.use_count() > 1 || input.MemoryHolders() > 1) {
            // Others hold these samples too (a splitter's copy, a queue): they must not see the
            // mean, so it goes into a buffer of the converter's own.
            AudioBufferPtr own = _outputs.Take(_MonoFormat(input.GetSampleFrequency()), input.GetNumPcmSamples().value);
            if (!own)
                return MediaBuffer();
            _Average(input, *own);
            buffer.audio = std::move(own);
        } else {
            _Average(input, input);
        }
    }
    return buffer;
}

const std::shared_ptr<const AudioFormat>& ChannelConverter::_MonoFormat(uint32_t rate) {
    // One mono format for all buffers of a rate: a buffer of another rate gets its own, so it is
    // never labelled with the rate of an earlier one.
    if (!_monoFormat || _monoFormat->GetSampleFrequency() != rate)
        _monoFormat = std::make_shared<const AudioFormat>(AudioCodecType::PCM32Float, rate, _target);
    return _monoFormat;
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

void ChannelConverter::_Average(const AudioBuffer& input, AudioBuffer& output) {
    const uint32_t channels = input.GetNumChannels();
    const int64_t frames = input.GetNumPcmSamples().value;
    const SampleCounter position = input.GetAudioPositionCounter();
    const float* samples = reinterpret_cast<const float*>(input.GetMemoryPtr());
    float* out = reinterpret_cast<float*>(output.GetMemoryPtr());
    if (!samples || !out)
        return;
    // Frame i is read before mean i is written, so the output may be the input itself.
    for (int64_t i = 0; i < frames; ++i) {
        const float* frame = samples + i * channels;
        float sum = 0.0f;
        for (uint32_t c = 0; c < channels; ++c)
            sum += frame[c];
        out[i] = sum / float(channels);
    }
    if (&output == &input) {
        if (!output.SetupAudioBuffer(_MonoFormat(input.GetSampleFrequency())))
            return;
        (void)output.SetDataBufferSize(uint64_t(frames) * sizeof(float), false);
    }
    output.SetAudioPositionCounter(position);
}

std::shared_ptr<IChannelConverter> CreateChannelConverter(uint32_t targetChannels) {
    return std::make_shared<ChannelConverter>(targetChannels);
}

}  // namespace media
