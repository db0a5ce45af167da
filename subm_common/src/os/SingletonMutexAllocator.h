#pragma once

// Reference count and lazily made creation mutex behind every counted process-wide singleton.
// Instances are statics: constant-initialised, so usable before and during static construction.

#include <atomic>
#include <cstdint>
#include <mutex>

class SingletonMutexAllocator {
public:
    constexpr SingletonMutexAllocator() = default;
    SingletonMutexAllocator(const SingletonMutexAllocator&) = delete;
    SingletonMutexAllocator& operator=(const SingletonMutexAllocator&) = delete;

    // Counts one more reference and makes the mutex when there is none. When this call makes
    // it and keepExtraRef is true, one more reference is taken, which only the singleton's
    // final clean-up gives back. Never returns while the mutex is being destroyed.
    void EnsureAllocatedMutex(bool keepExtraRef);
    // Counts one reference less; when it was the last, destroys the mutex and returns true.
    // `destroyLast` (when given) runs first, inside the release: a user counting itself in
    // meanwhile waits until it has finished, so it never sees the singleton half gone.
    bool ReleaseMutex(void (*destroyLast)() = nullptr);

    // The mutex; valid while the caller holds a reference.
    std::mutex* GetMutex() const { return m_mutex.load(); }
    int64_t GetRefCount() const { return m_refCount.load(); }

private:
    void _LockState(uint64_t busyState);

    std::atomic<std::mutex*> m_mutex{nullptr};
    std::atomic<int64_t> m_refCount{0};
    // 0 idle, 1 allocating, 2 releasing.
    std::atomic<uint64_t> m_state{0};
};
