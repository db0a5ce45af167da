#pragma once

// Output buffers of a node that makes one new buffer per pull, used again once every consumer has
// let go of them, so that a steady chain stops allocating sample memory. A buffer is handed out
// through a lease: when the last handle to it (strong or weak) is gone the lease marks it free
// (release), and the node takes it again only after seeing that mark (acquire). A buffer whose
// memory another buffer still shares is never taken again. Taking a recycled buffer allocates
// nothing. Used by the one thread that pulls the node.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lease-block-allocator.h"
#include "object-pool.h"

namespace media {

class AudioBuffer;
class AudioFormat;
struct ByteCount;
using AudioBufferPtr = pool_shared_ptr<AudioBuffer>;

namespace impl {

class RecycledAudioBuffers {
public:
    // A buffer of `frames` frames in `format` at position 0; null when it cannot be made.
    AudioBufferPtr Take(const std::shared_ptr<const AudioFormat>& format, int64_t frames);
    // A buffer of `bytes` bytes in `format` (an encoded format too) at position 0; its memory
    // only grows, so a steady size stops allocating.
    AudioBufferPtr Take(const std::shared_ptr<const AudioFormat>& format, ByteCount bytes);

private:
    using Slot = LeaseSlot<AudioBufferPtr>;
    // A slot whose buffer nobody holds, else a new one; null when no buffer can be made.
    std::shared_ptr<Slot>* _FreeSlot();
    AudioBufferPtr _Lease(const std::shared_ptr<Slot>& slot);

    static constexpr size_t kSlots = 4;

    std::array<std::shared_ptr<Slot>, kSlots> _slots;
    size_t _next = 0;
};

}  // namespace impl
}  // namespace media
