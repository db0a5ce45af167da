#pragma once

// The table of per-socket one-shot timers behind ITLSTimerManager, keyed by descriptor.
// Implementation header: only the reactor includes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "network/ITLSTimerManager.h"

namespace Network {

// One timer. It keeps its socket alive until the table drops it. Time is measured on the
// monotonic clock, so that setting the system clock neither fires nor holds back a time-out.
class Timeout {
public:
    Timeout() = default;
    explicit Timeout(std::shared_ptr<BaseSock> socket);
    Timeout(std::shared_ptr<BaseSock> socket, uint32_t milliseconds);

    void Set(uint32_t milliseconds);
    void Disarm();
    // Milliseconds left; 0 once expired.
    int64_t TimeLeft() const;
    // Runs the callback once the timer has expired; true when it ran.
    bool Check();
    // Runs the callback unless the socket has lost its descriptor meanwhile.
    void Trigger();
    bool IsArmed() const { return _armed; }
    const std::shared_ptr<BaseSock>& Socket() const { return _socket; }

private:
    bool _armed = false;
    int64_t _start = 0;     // nanoseconds of the monotonic clock
    uint64_t _duration = 0;  // milliseconds
    std::shared_ptr<BaseSock> _socket;
    std::function<void(BaseSock&)> _callback;
};

class TlsTimerManagerImpl : public ITLSTimerManager {
public:
    bool SetTimerEvent(BaseSock& socket, uint32_t milliseconds) override;
    bool ClearTimerEvent(BaseSock& socket) override;
    // Runs the expired timers (outside the lock) and drops them and the disarmed ones; the
    // smallest time left in milliseconds among those still armed, or -1 when none is.
    int CheckAndRunAll();
    size_t Size();

private:
    std::recursive_mutex _mutex;
    std::unordered_map<int, Timeout> _timers;
};

}  // namespace Network
