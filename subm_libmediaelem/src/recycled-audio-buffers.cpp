#include "recycled-audio-buffers.h"

#include <new>

#include "_libmediaelem-init.h"
#include "aligned-memory-buffer.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "lease-block-allocator.h"

namespace media::impl {

namespace {
const LibraryInitTerm recycled_audio_buffers_library_holder;
}

std::shared_ptr<RecycledAudioBuffers::Slot>* RecycledAudioBuffers::_FreeSlot() {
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
            return nullptr;
        // A slot still leased stays alive through its lease.
        chosen = &_slots[_next];
        _next = (_next + 1) % kSlots;
        *chosen = std::make_shared<Slot>();
        (*chosen)->buffer = std::move(fresh);
    }
    return chosen;
}

AudioBufferPtr RecycledAudioBuffers::_Lease(const std::shared_ptr<Slot>& slot) {
    return AudioBufferPtr(LeaseSlotObject(slot, slot->buffer.get()));
}

AudioBufferPtr RecycledAudioBuffers::Take(const std::shared_ptr<const AudioFormat>& format, int64_t frames) {
    std::shared_ptr<Slot>* slot = _FreeSlot();
    // Consumers may have changed the buffer in place (format, size, position): set it up anew.
    if (!slot || !(*slot)->buffer->SetupAudioBuffer(format, SampleCounter(frames)))
        return {};
    return _Lease(*slot);
}

AudioBufferPtr RecycledAudioBuffers::Take(const std::shared_ptr<const AudioFormat>& format, ByteCount bytes) {
    std::shared_ptr<Slot>* slot = _FreeSlot();
    if (!slot || !(*slot)->buffer->SetupAudioBuffer(format, bytes))
        return {};
    return _Lease(*slot);
}

}  // namespace media::impl
