#include "recycled-video-frames.h"

#include "_libmediaelem-init.h"
#include "lease-block-allocator.h"
#include "video-buffer.h"

namespace media::impl {

namespace {
const LibraryInitTerm recycled_video_frames_library_holder;
}

RecycledVideoFrames::RecycledVideoFrames() {
    for (std::shared_ptr<Slot>& slot : _slots) {
        slot = std::make_shared<Slot>();
        slot->buffer = VideoBuffer::Allocate();
    }
}

VideoBufferPtr RecycledVideoFrames::Take(const VideoBuffer& picture, const VideoPosition& position) {
    for (const std::shared_ptr<Slot>& slot : _slots) {
        if (!slot->buffer || slot->leased.load(std::memory_order_acquire))
            continue;
        // Any picture it showed before is let go here; the frame that owns it may be gone.
        slot->buffer->ShareFrameOf(picture);
        slot->buffer->SetVideoPosition(position);
        return VideoBufferPtr(LeaseSlotObject(slot, slot->buffer.get()));
    }
    return {};
}

}  // namespace media::impl
