#pragma once

// One-shot timers served by one process-wide timer thread, started with the first timer.
// A timer belongs to its user; it can be started, restarted, cancelled and destroyed from any
// thread, and destroying it waits until its callback is no longer running.
//
//     cmn::SimpleTimerCb timer([this] { OnTick(); });
//     timer.StartTimer(250);  // OnTick runs once, about 250 ms from now, on the timer thread
//
// Due times are on the monotonic clock. A callback runs up to about 10 ms after its due time;
// timers due at the same time fire in the order they were started. Callbacks run one after the
// other on the one thread, so a slow callback delays every other timer. A callback may start,
// restart or cancel any timer, its own included, and may destroy timers, its own included.

#include <atomic>
#include <cstdint>
#include <functional>

namespace cmn {

class SimpleTimerManager;

class SimpleTimer {
public:
    enum : uint8_t {
        StateDestroyed = 0,
        StateStopped = 1,
        StateStarted = 2,  // waiting in the timer thread's list
        StateCallbackRunning = 3,  // only as TimerState reports it
    };

    SimpleTimer();
    // SyncDestroy. A derived class whose Expired uses its own members calls SyncDestroy in its
    // own destructor: this one runs after those members are gone.
    virtual ~SimpleTimer();

    SimpleTimer(const SimpleTimer&) = delete;
    SimpleTimer& operator=(const SimpleTimer&) = delete;

    // Fires Expired once, ms milliseconds from now; a started timer is restarted with the new
    // delay. False only for a destroyed timer.
    bool StartTimer(uint32_t ms);
    // True when the timer was started and is now stopped; false when it was not started (its
    // callback may be running).
    bool CancelTimer();
    // StateCallbackRunning while the callback runs, else the state.
    uint8_t TimerState() const;
    // Stops the timer for good and waits for a running callback to return (unless called from
    // that callback). Afterwards StartTimer returns false.
    void SyncDestroy();

protected:
    // On the timer thread, without any lock held.
    virtual void Expired() = 0;

private:
    friend class SimpleTimerManager;

    uint64_t _dueTime = 0;  // monotonic clock ticks; under the manager's mutex
    std::atomic<uint8_t> _state{StateStopped};
    std::atomic<bool> _callbackRunning{false};
};

// A timer whose expiry runs a function (none: nothing happens).
class SimpleTimerCb : public SimpleTimer {
public:
    SimpleTimerCb() = default;
    explicit SimpleTimerCb(std::function<void()> callback) : _callback(std::move(callback)) {}
    // Waits as SyncDestroy does before the function is destroyed.
    ~SimpleTimerCb() override;

    // Replaces the function; only while the timer is neither started nor running.
    void SetCallback(std::function<void()> callback) { _callback = std::move(callback); }

protected:
    void Expired() override;

private:
    std::function<void()> _callback;
};

}  // namespace cmn
