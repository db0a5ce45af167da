#include "recycled-audio-buffers.h"

#include <new>

#include "_libmediaelem-init.h"
#include "aligned-memory-buffer.h"
#include "audio-buffer.h"
#include "audio-format.h"

namespace media::impl {

namespace {
const LibraryInitTerm recycled_audio_buffers_library_holder;
}

// Places the lease's count block in its slot. The block is given back after the last strong and
// weak handle are gone and the standard library no longer touches it: only then is the slot
// free. What the slot kept of itself is dropped last, as it may be the slot's last reference.
template <class T>
class RecycledAudioBuffers::LeaseBlockAllocator {
public:
    using value_type = T;

    explicit LeaseBlockAllocator(Slot* slot) noexcept : _slot(slot) {}
    template <class U>
    LeaseBlockAllocator(const LeaseBlockAllocator<U>& other) noexcept : _slot(other.slot()) {}

    Slot* slot() const noexcept { return _slot; }

    T* allocate(size_t n) {
        static_assert(sizeof(T) <= sizeof(Slot::leaseBlock) && alignof(T) <= alignof(std::max_align_t),
                      "the lease's count block does not fit its slot");
        if (n != 1)
            throw std::bad_alloc();
        return reinterpret_cast<T*>(_slot->leaseBlock);
    }
    void deallocate(T*, size_t) noexcept {
        const std::shared_ptr<Slot> self = std::move(_slot->self);
        _slot->leased.store(false, std::memory_order_release);
    }

    template <class U>
    bool operator==(const LeaseBlockAllocator<U>& other) const noexcept {
        return _slot == other.slot();
    }

private:
    Slot* _slot;
};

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
    Slot* raw = slot.get();
    raw->leased.store(true, std::memory_order_relaxed);
    raw->self = slot;
    std::shared_ptr<Slot> lease(raw, [](Slot*) {}, LeaseBlockAllocator<Slot>(raw));
    return AudioBufferPtr(std::shared_ptr<AudioBuffer>(std::move(lease), raw->buffer.get()));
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
