#include "audio-pcm-preroller.h"

#include <limits>

#include "_libmediaelem-init.h"
#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "media-buffer-take.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-source-slot.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm audio_pcm_preroller_library_holder;
constexpr int64_t kAudioNoPreroll = std::numeric_limits<int64_t>::min();
}  // namespace

class AudioPcmPreroller final : public IAudioPcmPrerollProcessor {
public:
    MediaBuffer GetMediaData() override;
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        const auto source = _source.Load();
        return source ? source->SuggestAudioFormat(codec, std::move(id)) : AudioCodecType::Undefined;
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        const auto source = _source.Load();
        return source ? source->SuggestVideoFormat(codec, std::move(id)) : VideoCodecType::Undefined;
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        const auto source = _source.Load();
        return source ? source->SuggestAudioBufferSampleSize(frames, std::move(id)) : SampleCounter(0);
    }
    void Reset() override {
        const auto old = _source.Exchange(nullptr);
        _stream.ClearStreamId();
        ClearProcessingState();
    }
    void ClearProcessingState() override { _preroll = kAudioNoPreroll; }
    void ResetPreroll(SampleCounter position) override {
        ClearProcessingState();
        _preroll = position.value;
    }
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        const auto old = _source.Exchange(nullptr);
        ClearProcessingState();
        _source.Store(std::move(source));
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Audio)
            _stream = std::move(id);
    }

private:
    impl::MediaSourceSlot _source;
    int64_t _preroll = kAudioNoPreroll;
    MediaStreamID _stream;
};

MediaBuffer AudioPcmPreroller::GetMediaData() {
    const auto source = _source.Load();
    if (!source)
        return MediaBuffer();
    for (;;) {
        MediaBuffer buffer = source->GetMediaData();
        if (!buffer.audio || buffer.streamId.IsCleared())
            return TakeMediaBuffer(buffer);
        if (_stream.IsCleared())
            _stream = buffer.streamId.Clone();
        if (buffer.streamId != _stream)
            return TakeMediaBuffer(buffer);
        AudioBuffer& audio = *buffer.audio;
        const int64_t position = audio.GetAudioPositionCounter().value;
        if (position >= _preroll)
            return TakeMediaBuffer(buffer);
        const int64_t frames = audio.GetNumPcmSamples().value;
        // position < _preroll here: the distance is positive and fits unsigned.
        const uint64_t distance = uint64_t(_preroll) - uint64_t(position);
        if (distance < uint64_t(frames)) {
            const int64_t cut = int64_t(distance);
            audio.DropFrontAudioSamples(cut);
            audio.AddAudioPositionCounter(cut);
            return TakeMediaBuffer(buffer);
        }
    }
}

std::shared_ptr<IAudioPcmPrerollProcessor> CreateAudioPcmPrerollProcessor() {
    return std::make_shared<AudioPcmPreroller>();
}

}  // namespace media
