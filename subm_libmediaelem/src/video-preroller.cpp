#include "video-preroller.h"

#include <limits>

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "media-buffer.h"
#include "media-format.h"
#include "media-source-slot.h"
#include "video-buffer.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm video_preroller_library_holder;
constexpr int64_t kVideoNoPreroll = std::numeric_limits<int64_t>::min();
}  // namespace

class VideoPreroller final : public IVideoPrerollProcessor {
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
        _source.Store(nullptr);
        _stream.ClearStreamId();
        ClearProcessingState();
    }
    void ClearProcessingState() override { _target = kVideoNoPreroll; }
    void ResetPreroll(FrameCounter frame) override {
        ClearProcessingState();
        _target = frame.value;
    }
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override {
        // The old source is released outside the exchange.
        const auto old = _source.Exchange(nullptr);
        ClearProcessingState();
        _source.Store(std::move(source));
    }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID id, MediaType type) override {
        if (type == MediaType::Video)
            _stream = std::move(id);
    }

private:
    impl::MediaSourceSlot _source;
    int64_t _target = kVideoNoPreroll;
    MediaStreamID _stream;
};

MediaBuffer VideoPreroller::GetMediaData() {
    const auto source = _source.Load();
    if (!source)
        return MediaBuffer();
    for (;;) {
        MediaBuffer buffer = source->GetMediaData();
        if (!buffer.video || buffer.streamId.IsCleared())
            return buffer;
        if (_stream.IsCleared())
            _stream = buffer.streamId.Clone();
        if (buffer.streamId != _stream)
            return buffer;
        if (buffer.video->GetVideoPositionCounter().value >= _target)
            return buffer;
    }
}

std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor() {
    return std::make_shared<VideoPreroller>();
}

}  // namespace media
