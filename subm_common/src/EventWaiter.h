#pragma once

// An auto-reset waitable flag: NotifyOne sets it and wakes one waiter, a wait consumes it.
// Several signals given while nobody waits collapse into one, which the next wait takes at
// once. Time-outs run on the monotonic clock, so a step of the wall clock neither stretches
// nor cuts a wait.

#include <chrono>
#include <condition_variable>
#include <mutex>

class EventWaiter {
public:
    EventWaiter() = default;
    virtual ~EventWaiter() = default;

    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;

    void NotifyOne();
    // Until the flag is set; clears it.
    void Wait();
    // True (the flag cleared) when the flag was set within the time, false when the time ran
    // out first. A time of 0 only tests.
    bool WaitFor(std::chrono::milliseconds timeout);
    bool WaitFor(std::chrono::seconds timeout);
    void Reset();

private:
    bool _signalled = false;
    std::mutex _mutex;
    std::condition_variable _cv;
};
