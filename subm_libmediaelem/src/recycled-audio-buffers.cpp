#include "recycled-audio-buffers.h"

#include "_libmediaelem-init.h"
#include "aligned-memory-buffer.h"
#include "audio-buffer.h"
#include "audio-format.h"

namespace media::impl {

namespace {
const LibraryInitTerm recycled_audio_buffers_library_holder;
}

AudioBufferPtr RecycledAudioBuffers::Take(const std::shared_ptr<const AudioFormat>& format, int64_t frames) {
    std::shared_ptr<Slot> slot;
    for (const std::shared_ptr<Slot>& candidate : _slots) {
        // The slot's own reference plus the copy made here: nobody else shares the memory.
        if (candidate && !candidate->leased.load(std::memory_order_acquire) &&
            candidate->buffer->GetBufferPtr().use_count() <= 2) {
            slot = candidate;
            break;
        }
    }
    if (!slot) {
        AudioBufferPtr fresh = AudioBuffer::Allocate();
        if (!fresh)
            return {};
        slot = std::make_shared<Slot>();
        slot->buffer = std::move(fresh);
        // A slot still leased stays alive through its lease.
        _slots[_next] = slot;
        _next = (_next + 1) % kSlots;
    }
    // Consumers may have changed the buffer in place (format, size, position): set it up anew.
    if (!slot->buffer->SetupAudioBuffer(format, SampleCounter(frames)))
        return {};
    slot->leased.store(true, std::memory_order_relaxed);
    Slot* raw = slot.get();
    std::shared_ptr<Slot> lease(raw, [keep = slot](Slot* s) { s->leased.store(false, std::memory_order_release); });
    return AudioBufferPtr(std::shared_ptr<AudioBuffer>(lease, raw->buffer.get()));
}

}  // namespace media::impl
