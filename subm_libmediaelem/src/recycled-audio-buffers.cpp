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
    // Looked at through the array's own handles: choosing a slot touches no reference count.
    std::shared_ptr<Slot>* chosen = nullptr;
    for (std::shared_ptr<Slot>& candidate : _slots) {
        // Nobody else shares the memory: the buffer's reference is the only one.
        if (candidate && !candidate->leased.load(std::memory_order_acquire) &&
            candidate->buffer->MemoryHolders() <= 1) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) {
        AudioBufferPtr fresh = AudioBuffer::Allocate();
        if (!fresh)
            return {};
        // A slot still leased stays alive through its lease.
        chosen = &_slots[_next];
        _next = (_next + 1) % kSlots;
        *chosen = std::make_shared<Slot>();
        (*chosen)->buffer = std::move(fresh);
    }
    Slot* raw = chosen->get();
    // Consumers may have changed the buffer in place (format, size, position): set it up anew.
    if (!raw->buffer->SetupAudioBuffer(format, SampleCounter(frames)))
        return {};
    raw->leased.store(true, std::memory_order_relaxed);
    std::shared_ptr<Slot> lease(raw, [keep = *chosen](Slot* s) { s->leased.store(false, std::memory_order_release); });
    return AudioBufferPtr(std::shared_ptr<AudioBuffer>(std::move(lease), raw->buffer.get()));
}

}  // namespace media::impl
