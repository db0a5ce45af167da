/*
 * Hands each pull straight to the connected source and keeps nothing else between calls, so the
 * one shared state is the source slot, which ConnectMediaSource fills and Reset empties.
 */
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

class TransparentMediaProcessor final : public impl::SuggestionsPassedOn<IMediaProcessor> {
public:
    MediaBuffer GetMediaData() override {
        // One load serves both the test and the call; with no source connected the pull yields an
        // empty buffer.
        const auto source = _source.Load();
        return source ? source->GetMediaData() : MediaBuffer();
    }
    void Reset() override { _source.Store(nullptr); }
    void ClearProcessingState() override {}
    void ConnectMediaSource(std::shared_ptr<IMediaSource> source) override { _source.Store(std::move(source)); }
    void SelectStreamToProcess(MediaStreamID, MediaType) override {}
};

std::shared_ptr<IMediaProcessor> CreateTransparentMediaProcessor() {
    return std::make_shared<TransparentMediaProcessor>();
}

}  // namespace media
