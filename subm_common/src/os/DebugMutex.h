#pragma once

// A named mutex and its scope guard. The guard measures how long the caller waited for the
// lock, held it and released it, and when the whole took at least its threshold writes one
// "LOCK: " record to the debug log (after the unlock, so the critical section is not longer
// for it):
//
//     DebugMutex<std::recursive_mutex> _sockMutex{L"TcpSock::_SockMutex"};
//     LockGuard<DebugMutex<std::recursive_mutex>> lock(_sockMutex, 5, L"Send", ERR_LOCATION);
//
// On a thread marked real-time (debuglog/RtLog.h) the record is built in a fixed buffer and
// goes into the real-time ring: the guard then neither allocates nor takes the log's lock.

#include <cstdint>
#include <mutex>
#include <string>

#include "time/hrt.h"

class DbgLockGuardImpl {
public:
    // Process-wide switch of the "LOCK: " records; on unless something turns it off.
    static bool LoggingIsOn;
    static bool IsLoggingOn() { return LoggingIsOn; }

    // Writes the record for one guard; the readings are monotonic clock ticks.
    static void WriteRecord(const std::wstring& mutexName, const wchar_t* guardName, uint64_t start,
                            uint64_t acquired, uint64_t beforeUnlock, uint64_t afterUnlock, const char* method,
                            const char* file, int32_t line);
};

template <class MutexT>
class DebugMutex {
public:
    using mutex_type = MutexT;

    explicit DebugMutex(std::wstring name) : _name(std::move(name)) {}
    DebugMutex(const DebugMutex&) = delete;
    DebugMutex& operator=(const DebugMutex&) = delete;

    // A failing lock throws std::system_error.
    void lock() { _mutex.lock(); }
    void unlock() { _mutex.unlock(); }
    bool try_lock() { return _mutex.try_lock(); }
    const std::wstring& GetName() const { return _name; }

private:
    MutexT _mutex;
    std::wstring _name;
};

template <class DebugMutexT>
class LockGuard {
public:
    // guardName is a short label (not copied, may be empty); method and file are static texts
    // or null. A failing lock throws std::system_error.
    LockGuard(DebugMutexT& mutex, uint32_t thresholdMs, const wchar_t* guardName, const char* method = nullptr,
              const char* file = nullptr, int32_t line = 0)
        : _mutex(&mutex),
          _start(hrt::GetClock()),
          _thresholdMs(thresholdMs),
          _guardName(guardName),
          _method(method),
          _file(file),
          _line(line) {
        _mutex->lock();
        _acquired = hrt::GetClock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

    // Lets go of the mutex for a stretch that must not hold it (a call out) and takes it again;
    // the record then times only the second holding.
    void Unlock() { _mutex->unlock(); }
    void Relock() {
        _start = hrt::GetClock();
        _mutex->lock();
        _acquired = hrt::GetClock();
    }

    ~LockGuard() {
        const uint64_t beforeUnlock = hrt::GetClock();
        _mutex->unlock();
        const uint64_t afterUnlock = hrt::GetClock();
        if (afterUnlock - _start < hrt::GetClockTicksByMillisecs(_thresholdMs) || !DbgLockGuardImpl::IsLoggingOn())
            return;
        DbgLockGuardImpl::WriteRecord(_mutex->GetName(), _guardName, _start, _acquired, beforeUnlock, afterUnlock,
                                      _method, _file, _line);
    }

private:
    DebugMutexT* _mutex;
    uint64_t _start;
    uint64_t _acquired = 0;
    uint32_t _thresholdMs;
    const wchar_t* _guardName;
    const char* _method;
    const char* _file;
    int32_t _line;
};
