#pragma once

// A first-in first-out queue of a fixed capacity whose slots are allocated once, when it is
// made: pushing and popping never allocate, so a real-time thread may use it (under its owner's
// lock). A popped slot is reset to an empty T at once, so it holds no reference while it waits.

#include <cstddef>
#include <memory>
#include <utility>

namespace media::impl {

template <class T>
class FixedRing {
public:
    explicit FixedRing(size_t capacity)
        : _slots(std::make_unique<T[]>(capacity ? capacity : 1)), _capacity(capacity ? capacity : 1) {}
    FixedRing(const FixedRing&) = delete;
    FixedRing& operator=(const FixedRing&) = delete;

    size_t size() const { return _size; }
    size_t capacity() const { return _capacity; }
    bool empty() const { return _size == 0; }
    bool full() const { return _size == _capacity; }

    // Only while not empty.
    T& front() { return _slots[_head]; }
    const T& front() const { return _slots[_head]; }
    T& back() { return _slots[(_head + _size - 1) % _capacity]; }
    const T& back() const { return _slots[(_head + _size - 1) % _capacity]; }

    // Only while not full.
    void PushBack(T value) {
        _slots[(_head + _size) % _capacity] = std::move(value);
        ++_size;
    }
    // Only while not empty.
    void PopFront() {
        _slots[_head] = T();
        _head = (_head + 1) % _capacity;
        --_size;
    }

private:
    std::unique_ptr<T[]> _slots;
    const size_t _capacity;
    size_t _head = 0;
    size_t _size = 0;
};

}  // namespace media::impl
