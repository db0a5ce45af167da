#include "transparent-media-processor.h"

#include "_libmediaelem-init.h"
#include "audio-codec-type.h"
#include "audio-position.h"
#include "media-buffer.h"
#include "media-source-slot.h"
#include "video-codec-type.h"

namespace media {

namespace {
const impl::LibraryInitTerm transparent_processor_library_holder;
}

class TransparentMediaProcessor final : public IMediaProcessor {
public:
    MediaBuffer GetMediaData() override {
        const auto source = _source.Load();
        return source ? source->GetMediaData() : MediaBuffer();
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType codec, MediaStreamID id) override {
        return _source.SuggestAudioFormat(codec, std::move(id));
    }
    VideoCodecType SuggestVideoFormat(VideoCodecType codec, MediaStreamID id) override {
        return _source.SuggestVideoFormat(codec, std::move(id));
    }
    SampleCounter SuggestAudioBufferSampleSize(SampleCounter frames, MediaStreamID id) override {
        return _source.SuggestAudioBufferSampleSize(frames, std::move(id));
    }
    void Reset() override { _source.Store(nullptr); }
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source.Store(std::move(source)); }
    std::shared_ptr<IMediaSource> QueryMediaSource() const override { return _source.Load(); }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}

private:
    impl::MediaSourceSlot _source;
};

std::shared_ptr<IMediaProcessor> CreateTransparentMediaProcessor() {
    return std::make_shared<TransparentMediaProcessor>();
}

}  // namespace media
