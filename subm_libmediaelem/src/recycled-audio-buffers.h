#pragma once

// Output buffers of a node that makes one new buffer per pull, used again once every consumer has
// let go of them, so that a steady chain stops allocating sample memory. A buffer is handed out
// through a lease: when the last handle to it is gone the lease marks it free (release), and the
// node takes it again only after seeing that mark (acquire). A buffer whose memory another buffer
// still shares is never taken again. Used by the one thread that pulls the node.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "object-pool.h"

namespace media {

class AudioBuffer;
class AudioFormat;
using AudioBufferPtr = pool_shared_ptr<AudioBuffer>;

namespace impl {

class RecycledAudioBuffers {
public:
    // A buffer of `frames` frames in `format` at position 0; null when it cannot be made.
    AudioBufferPtr Take(const std::shared_ptr<const AudioFormat>& format, int64_t frames);

private:
    struct Slot {
        AudioBufferPtr buffer;
        std::atomic<bool> leased{false};
    };
    static constexpr size_t kSlots = 4;

    std::array<std::shared_ptr<Slot>, kSlots> _slots;
    size_t _next = 0;
};

}  // namespace impl
}  // namespace media
