#pragma once

// Frames that show the picture of another frame at a position of their own (a repeated frame),
// without copying its pixels or allocating: each is a buffer of a fixed set, made when the set
// is, that shares the picture's format and data and is used again once every consumer has let
// go of it (see lease-block-allocator.h). Used by the one thread that takes frames.

#include <array>
#include <cstddef>
#include <memory>

#include "lease-block-allocator.h"
#include "object-pool.h"

namespace media {

class VideoBuffer;
class VideoPosition;
using VideoBufferPtr = pool_shared_ptr<VideoBuffer>;

namespace impl {

class RecycledVideoFrames {
public:
    // Makes every buffer of the set, on the constructing (control) thread.
    RecycledVideoFrames();

    // A frame sharing the picture's format and data, at `position`; null when every buffer of
    // the set is still held.
    VideoBufferPtr Take(const VideoBuffer& picture, const VideoPosition& position);

private:
    using Slot = LeaseSlot<VideoBufferPtr>;
    // Frames a render and the queues before it hold at once, with room to spare.
    static constexpr size_t kSlots = 16;

    std::array<std::shared_ptr<Slot>, kSlots> _slots;
};

}  // namespace impl
}  // namespace media
