/*
 * Builds the video preroll processor by giving the StreamPreroller template its rules for video:
 * which buffers carry a picture and when one has reached the target frame.
 */
#include "video-preroller.h"

#include "_libmediaelem-init.h"
#include "stream-preroller.h"
#include "video-buffer.h"

namespace media {

namespace {

const impl::LibraryInitTerm video_preroller_library_holder;

struct VideoPrerollKind {
    static constexpr MediaType kType = MediaType::Video;
    using Position = FrameCounter;
    static bool Carries(const MediaBuffer& buffer) { return bool(buffer.video); }
    // Dereferences buffer.video, so Carries must hold first. With target 100, frame 99 falls short
    // and frame 100 reaches it.
    static bool Reaches(const MediaBuffer& buffer, int64_t target) {
        return buffer.video->GetVideoPositionCounter().value >= target;
    }
};

}  // namespace

std::shared_ptr<IVideoPrerollProcessor> CreateVideoPrerollProcessor() {
    return std::make_shared<impl::StreamPreroller<IVideoPrerollProcessor, VideoPrerollKind>>();
}

}  // namespace media
