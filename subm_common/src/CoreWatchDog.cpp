/*
 * Runs a thread that compares the time stamp of the last reported activity with the clock once per
 * check period and aborts the process when the stamp is too old. The stamp is atomic, so reporting
 * never waits for the mutex. That mutex guards only the running flag, which Stop clears to end the
 * thread's wait early.
 */
#include "CoreWatchDog.h"

#include <cstdlib>
#include <string>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "time/hrt.h"

namespace Core {

WatchDog::WatchDog(BaseBrain& brain, uint32_t timeoutSec, std::chrono::milliseconds checkPeriod)
    : _brain(brain),
      _timeoutSec(timeoutSec),
      _limitTicks((static_cast<uint64_t>(timeoutSec) + 1) * hrt::GetClockFreq()),
      _checkPeriod(checkPeriod) {
    Environment env;
    _debugLog = env->DebugLog();
}

WatchDog::~WatchDog() {
    Stop();
}

void WatchDog::Start() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_running)
            return;
        _running = true;
    }
    // Stamped before the thread exists, so its first check does not measure from zero or from a
    // stamp left by an earlier run.
    _lastActivity.store(hrt::GetClock(), std::memory_order_seq_cst);
    _thread = std::thread([this] { _ThreadBody(); });
}

void WatchDog::Stop() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_running)
            return;
        _running = false;
    }
    _cv.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void WatchDog::OnMainThreadActivity() {
    _lastActivity.store(hrt::GetClock(), std::memory_order_seq_cst);
}

void WatchDog::_ThreadBody() {
    if (_debugLog)
        _debugLog->LogRecord(L"CoreWatchDog: Started. TimeoutSec = " + std::to_wstring(_timeoutSec), 1);
    std::unique_lock<std::mutex> lock(_mutex);
    while (_running) {
        const auto deadline = std::chrono::steady_clock::now() + _checkPeriod;
        if (_cv.wait_until(lock, deadline, [this] { return !_running; }))
            break;
        // The comparison is strict: with a time-out of 30 the limit is 31 seconds of ticks, and a
        // stamp exactly that old still passes.
        if (_lastActivity.load(std::memory_order_seq_cst) + _limitTicks < hrt::GetClock())
            _OnActivityTimeout();
    }
    lock.unlock();
    if (_debugLog)
        _debugLog->LogRecord(std::wstring_view(L"CoreWatchDog: Stopped"), 1);
}

void WatchDog::_OnActivityTimeout() {
    static const char kText[] = "CoreWatchDog: Main thread activity timeout detected. abort()";
    if (_debugLog)
        _debugLog->LogRecordDirect(kText);
    std::abort();
}

}  // namespace Core
