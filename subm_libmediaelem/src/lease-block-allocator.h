#pragma once

// The allocator a recycler's lease uses for its reference-count block: the block is placed in
// the slot the lease hands out, so handing a buffer out allocates nothing. The block is given
// back after the last strong and weak handle are gone and the standard library no longer touches
// it: only then is the slot free (its `leased` mark cleared with release; the recycler takes the
// slot again only after reading that mark with acquire). What the slot kept of itself is dropped
// last, as it may be the slot's last reference.
//
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace media::impl {

// One buffer a recycler hands out.
template <class Buffer>
struct LeaseSlot {
    Buffer buffer;
    std::atomic<bool> leased{false};
    // Set while leased: a slot outlives its recycler until its lease ends.
    std::shared_ptr<LeaseSlot> self;
    // The lease's reference-count block is made in here, so handing out allocates nothing.
    alignas(std::max_align_t) unsigned char leaseBlock[64];
};

template <class Slot, class T>
class LeaseBlockAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = LeaseBlockAllocator<Slot, U>;
    };

    explicit LeaseBlockAllocator(Slot* slot) noexcept : _slot(slot) {}
    template <class U>
    LeaseBlockAllocator(const LeaseBlockAllocator<Slot, U>& other) noexcept : _slot(other.slot()) {}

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
    bool operator==(const LeaseBlockAllocator<Slot, U>& other) const noexcept {
        return _slot == other.slot();
    }

private:
    Slot* _slot;
};

// Leases the slot's object: a handle sharing the slot's lifetime, whose count block lives in the
// slot. The slot must not be leased already.
template <class Object, class Slot>
std::shared_ptr<Object> LeaseSlotObject(const std::shared_ptr<Slot>& slot, Object* object) {
    Slot* raw = slot.get();
    raw->leased.store(true, std::memory_order_relaxed);
    raw->self = slot;
    std::shared_ptr<Slot> lease(
        raw, [](Slot*) {}, LeaseBlockAllocator<Slot, Slot>(raw));
    return std::shared_ptr<Object>(std::move(lease), object);
}

}  // namespace media::impl
