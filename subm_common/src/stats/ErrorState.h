#pragma once

// Follows a repeating operation (sending on a socket, writing to a connection, reading system
// files) through its ErrInfo results and keeps the debug log readable: the change from OK to
// failing and back is reported once each, and while the failure lasts at most one failure per
// minute gets through (with the running count); the rest are counted and silenced.
//
//     ErrInfo ei = Send(...);
//     _sendState.SetState(ei);   // may add an "ErrState: " line to ei, or silence it
//     return ei;
//
// SetState may be called from several threads; IsOk reads without the lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "stats/MinuteDetector.h"

class ErrInfo;

class ErrorState {
public:
    explicit ErrorState(std::wstring info, WallClockSeconds clock = &SystemWallClockSeconds);
    virtual ~ErrorState() = default;

    ErrorState(const ErrorState&) = delete;
    ErrorState& operator=(const ErrorState&) = delete;

    // What is being watched, quoted in every message.
    void SetInfoStr(std::wstring info);
    bool IsOk() const { return _errorCount.load() == 0; }

    // Feeds one result of the watched operation. An OK result ending a failing run logs
    // "ErrState: Error->OK" with the number of failures of the run. A failure starting a run gets
    // "ErrState: Ok->Error" added; the first failure after each minute boundary gets
    // "ErrState: Error->Error" with the running count; any other failure is marked silent.
    ErrInfo& SetState(ErrInfo& result);

private:
    std::wstring _info;
    std::atomic<uint32_t> _errorCount{0};
    MinuteDetector _minute;
    std::mutex _mutex;
};
