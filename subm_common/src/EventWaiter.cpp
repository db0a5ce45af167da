/*
 * Keeps the signal in a flag under a mutex, so one given before the wait begins is not lost and a
 * spurious wake-up does not end a wait.
 */
#include "EventWaiter.h"

void EventWaiter::NotifyOne() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _signalled = true;
    }
    _cv.notify_one();
}

void EventWaiter::Wait() {
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return _signalled; });
    _signalled = false;
}

bool EventWaiter::WaitFor(std::chrono::milliseconds timeout) {
    // Taken before the lock, so time spent waiting for the mutex counts towards the time-out.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(_mutex);
    if (!_cv.wait_until(lock, deadline, [this] { return _signalled; }))
        return false;
    _signalled = false;
    return true;
}

bool EventWaiter::WaitFor(std::chrono::seconds timeout) {
    return WaitFor(std::chrono::milliseconds(timeout));
}

void EventWaiter::Reset() {
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = false;
}
