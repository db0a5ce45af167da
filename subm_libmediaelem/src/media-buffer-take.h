#pragma once

// MediaBuffer has copy operations only, so std::move of one copies its handles (each copy of a
// pooled handle also counts a holder of the media library). Queues that hand buffers on take
// them out member by member instead, leaving the slot empty and the buffers' counts unchanged.

#include <utility>

#include "media-buffer.h"

namespace media {

inline MediaBuffer TakeMediaBuffer(MediaBuffer& from) {
    MediaBuffer taken;
    taken.audio = std::move(from.audio);
    taken.video = std::move(from.video);
    taken.streamId = std::move(from.streamId);
    from.audio.reset();
    from.video.reset();
    return taken;
}

// Moves the buffer into a slot, member by member.
inline void PutMediaBuffer(MediaBuffer& slot, MediaBuffer&& from) {
    slot.audio = std::move(from.audio);
    slot.video = std::move(from.video);
    slot.streamId = std::move(from.streamId);
}

}  // namespace media
