#pragma once

// Ends the process when the brain thread stops making progress. The brain reports activity
// from its own thread once a second (its new-second handler); a watchdog thread checks once a
// check period and aborts when no report came for more than time-out + 1 seconds: a brain
// thread stuck in a handler or a deadlock would otherwise leave a service that looks alive and
// does nothing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class IDebugLog;

namespace Core {

class BaseBrain;

class WatchDog {
public:
    // Stopped. The check period is one second in the service; tests shorten it.
    WatchDog(BaseBrain& brain, uint32_t timeoutSec,
             std::chrono::milliseconds checkPeriod = std::chrono::milliseconds(1000));
    // Stops the thread.
    virtual ~WatchDog();
    WatchDog(const WatchDog&) = delete;
    WatchDog& operator=(const WatchDog&) = delete;

    // Counts from now; a second Start does nothing.
    void Start();
    // Joins the thread; nothing when not started.
    void Stop();
    // Any thread; the brain calls it from its own.
    void OnMainThreadActivity();
    uint32_t GetTimeoutSec() const { return _timeoutSec; }

private:
    void _ThreadBody();
    [[noreturn]] void _OnActivityTimeout();

    bool _running = false;  // under _mutex
    BaseBrain& _brain;
    std::shared_ptr<IDebugLog> _debugLog;
    const uint32_t _timeoutSec;
    const uint64_t _limitTicks;  // (time-out + 1) seconds of the monotonic clock
    const std::chrono::milliseconds _checkPeriod;
    std::atomic<uint64_t> _lastActivity{0};
    std::mutex _mutex;
    std::condition_variable _cv;
    std::thread _thread;
};

}  // namespace Core
