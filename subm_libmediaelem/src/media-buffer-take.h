#pragma once

// Queues that hand buffers on take them out of a slot, or put them into one, leaving the source
// empty and the buffers' reference counts unchanged.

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
