#include "os/SingletonMutexAllocator.h"

#include "os/MyThread.h"

void SingletonMutexAllocator::_LockState(uint64_t busyState) {
    for (;;) {
        uint64_t expected = 0;
        if (m_state.compare_exchange_strong(expected, busyState)) {
            return;
        }
        os::MyThread::Sleep(10);
    }
}

void SingletonMutexAllocator::EnsureAllocatedMutex(bool keepExtraRef) {
    m_refCount.fetch_add(1);
    // Fast path. The state is read after our count is published: a release that could still
    // destroy the mutex has set its state before it checks the count, so we see it busy.
    if (m_state.load() == 0 && m_mutex.load() != nullptr) {
        return;
    }
    _LockState(1);
    if (m_mutex.load() == nullptr) {
        m_mutex.store(new std::mutex());
        if (keepExtraRef) {
            m_refCount.fetch_add(1);
        }
    }
    m_state.store(0);
}

bool SingletonMutexAllocator::ReleaseMutex(void (*destroyLast)()) {
    if (m_refCount.fetch_sub(1) != 1) {
        return false;
    }
    _LockState(2);
    bool destroyed = false;
    // A new user may have counted itself in meanwhile; it keeps the mutex.
    if (m_refCount.load() == 0) {
        if (destroyLast != nullptr) {
            destroyLast();
        }
        std::mutex* m = m_mutex.exchange(nullptr);
        delete m;
        destroyed = m != nullptr;
    }
    m_state.store(0);
    return destroyed;
}
