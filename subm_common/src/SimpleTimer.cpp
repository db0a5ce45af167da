#include "SimpleTimer.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "time/hrt.h"

namespace cmn {

// The one timer thread of the process and its list of started timers, ordered by due time.
// Every state change of every timer happens under its mutex, except the clearing of a
// callback-running mark after a callback that did not destroy its timer.
class SimpleTimerManager {
public:
    // Made by the first timer, so it is destroyed after every timer that outlives main.
    static SimpleTimerManager& Instance() {
        static SimpleTimerManager manager;
        return manager;
    }

    ~SimpleTimerManager() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopRequested = true;
        }
        _cv.notify_all();
        if (_thread.joinable())
            _thread.join();
    }

    bool StartTimer(SimpleTimer& timer, uint32_t ms) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (timer._state.load() == SimpleTimer::StateDestroyed)
            return false;
        _RemoveTimer(timer);
        timer._dueTime = hrt::GetClock() + hrt::GetClockTicksByMillisecs(ms);
        if (!_threadStarted) {
            _threadStarted = true;
            _thread = std::thread(&SimpleTimerManager::_TimerThreadBody, this);
            _threadId = _thread.get_id();
        }
        timer._state.store(SimpleTimer::StateStarted);
        bool wake = false;
        if (_timers.empty() || timer._dueTime >= _timers.back()->_dueTime) {
            wake = _timers.empty();
            _timers.push_back(&timer);
        } else {
            // Before the first later one, so equal due times fire in start order.
            auto it = _timers.begin();
            while ((*it)->_dueTime <= timer._dueTime)
                ++it;
            wake = it == _timers.begin();
            _timers.insert(it, &timer);
        }
        if (wake)
            _cv.notify_all();
        return true;
    }

    bool CancelTimer(SimpleTimer& timer) {
        std::lock_guard<std::mutex> lock(_mutex);
        return _RemoveTimer(timer);
    }

    // True when the timer is destroyed now; false while its callback runs on the timer thread
    // and the caller is another thread.
    bool CheckDestroyTimer(SimpleTimer& timer) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (timer._callbackRunning.load()) {
            if (std::this_thread::get_id() != _threadId)
                return false;
            // A callback destroys its own timer or one fired in the same pass that has not run
            // yet: waiting would wait for this very thread. Take it out of the pass instead, so
            // the thread touches it no more.
            for (size_t i = _firingIndex; i < _fired.size(); ++i) {
                if (_fired[i] == &timer)
                    _fired[i] = nullptr;
            }
            timer._callbackRunning.store(false);
        }
        _RemoveTimer(timer);
        timer._state.store(SimpleTimer::StateDestroyed);
        return true;
    }

private:
    SimpleTimerManager() = default;

    // Under the mutex: unlinks a started timer and stops it.
    bool _RemoveTimer(SimpleTimer& timer) {
        if (timer._state.load() != SimpleTimer::StateStarted)
            return false;
        _timers.remove(&timer);
        timer._state.store(SimpleTimer::StateStopped);
        return true;
    }

    void _TimerThreadBody() {
        _fired.reserve(10);
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_stopRequested) {
            _cv.wait_for(lock, std::chrono::milliseconds(_NextWaitMs()));
            if (_stopRequested)
                break;
            const uint64_t now = hrt::GetClock();
            while (!_timers.empty() && _timers.front()->_dueTime <= now) {
                SimpleTimer* timer = _timers.front();
                _timers.pop_front();
                timer->_callbackRunning.store(true);
                timer->_state.store(SimpleTimer::StateStopped);
                _fired.push_back(timer);
            }
            for (size_t i = 0; i < _fired.size(); ++i) {
                SimpleTimer* timer = _fired[i];
                if (timer == nullptr)
                    continue;
                _firingIndex = i;
                lock.unlock();
                timer->Expired();
                lock.lock();
                if (_fired[i] == timer)
                    timer->_callbackRunning.store(false);
            }
            _fired.clear();
            _firingIndex = 0;
        }
    }

    // Under the mutex: the first timer's distance in whole milliseconds, 0 when it is due,
    // else held between the minimum and the maximum wait.
    uint32_t _NextWaitMs() const {
        if (_timers.empty())
            return kMaxWaitMs;
        const uint64_t now = hrt::GetClock();
        const uint64_t due = _timers.front()->_dueTime;
        if (due <= now)
            return 0;
        const uint64_t ms = hrt::GetMillisecsByClockTicks(due - now);
        if (ms < kMinWaitMs)
            return kMinWaitMs;
        return ms > kMaxWaitMs ? kMaxWaitMs : static_cast<uint32_t>(ms);
    }

    static constexpr uint32_t kMinWaitMs = 10;
    static constexpr uint32_t kMaxWaitMs = 1000;

    std::mutex _mutex;
    std::condition_variable _cv;
    std::list<SimpleTimer*> _timers;  // exactly the timers in state started
    std::thread _thread;
    std::thread::id _threadId;
    bool _threadStarted = false;
    bool _stopRequested = false;
    std::vector<SimpleTimer*> _fired;  // the pass being run; null for a timer taken out of it
    size_t _firingIndex = 0;
};

SimpleTimer::SimpleTimer() {
    (void)SimpleTimerManager::Instance();
}

SimpleTimer::~SimpleTimer() {
    SyncDestroy();
}

bool SimpleTimer::StartTimer(uint32_t ms) {
    return SimpleTimerManager::Instance().StartTimer(*this, ms);
}

bool SimpleTimer::CancelTimer() {
    return SimpleTimerManager::Instance().CancelTimer(*this);
}

uint8_t SimpleTimer::TimerState() const {
    return _callbackRunning.load() ? static_cast<uint8_t>(StateCallbackRunning) : _state.load();
}

void SimpleTimer::SyncDestroy() {
    while (!SimpleTimerManager::Instance().CheckDestroyTimer(*this))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SimpleTimerCb::~SimpleTimerCb() {
    SyncDestroy();
}

void SimpleTimerCb::Expired() {
    if (_callback)
        _callback();
}

}  // namespace cmn
