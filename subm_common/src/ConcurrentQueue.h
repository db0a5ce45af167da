#pragma once

// A first-in first-out container guarded by a mutex of its own, with a closed flag that makes
// it refuse new elements. Every operation takes the mutex for its own short step only; callers
// that need a larger critical section hold a lock of their own outside it (the event queue
// takes its wait mutex first, this mutex inside). No size limit: producers that may outrun
// their consumer bound the queue themselves.

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

template <class T>
class ConcurrentQueue {
public:
    ConcurrentQueue() = default;
    virtual ~ConcurrentQueue() = default;

    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // Appends at the back; false (the element is not taken) while the queue is closed.
    bool PushBack(T item) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_closed)
            return false;
        _items.push_back(std::move(item));
        return true;
    }
    // Puts an element back at the front (a partly sent packet); the closed flag is not tested.
    void PushFront(T item) {
        std::lock_guard<std::mutex> lock(_mutex);
        _items.push_front(std::move(item));
    }
    // Moves the oldest element into `out`; false, leaving `out` alone, when the queue is empty.
    bool TryPopFront(T& out) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_items.empty())
            return false;
        out = std::move(_items.front());
        _items.pop_front();
        return true;
    }
    // The oldest element, removed; a default-made element when the queue is empty.
    T TryPopFront() {
        T out{};
        TryPopFront(out);
        return out;
    }

    bool Empty() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items.empty();
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items.size();
    }
    // Drops every element. They are destroyed after the mutex is released, so an element whose
    // destructor posts to this queue again does not deadlock.
    void Clear() {
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            dropped.swap(_items);
        }
    }

    void SetClosed(bool closed) {
        std::lock_guard<std::mutex> lock(_mutex);
        _closed = closed;
    }
    bool IsClosed() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _closed;
    }

private:
    mutable std::mutex _mutex;
    std::deque<T> _items;
    bool _closed = false;
};
