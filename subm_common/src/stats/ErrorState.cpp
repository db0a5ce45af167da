/*
 * Counts the failures in a row of a watched operation and decides which results reach the log. An
 * atomic counter holds the length of the run, with zero meaning OK, so successes in a healthy
 * state return without locking. Transitions, minute checks and the quoted text are handled under
 * one mutex.
 */
#include "stats/ErrorState.h"

#include "errors/ErrInfo.h"
#include "text/string_format.h"

ErrorState::ErrorState(std::wstring info, WallClockSeconds clock)
    : _info(std::move(info)), _minute(1, clock) {}

void ErrorState::SetInfoStr(std::wstring info) {
    std::lock_guard<std::mutex> lock(_mutex);
    _info = std::move(info);
}

ErrInfo& ErrorState::SetState(ErrInfo& result) {
    if (result.IsOk()) {
        if (_errorCount.load() == 0)
            return result;
        std::lock_guard<std::mutex> lock(_mutex);
        // Read again under the lock: another thread may have ended the run since the unlocked
        // test, and the recovery must be logged once.
        const uint32_t count = _errorCount.load();
        if (count != 0) {
            // Logged when it goes out of scope, like any unhandled error.
            ErrInfo recovered(ERR_LOCATION);
            recovered.StrError(
                wstring_format(L"ErrState: Error->OK, Info='%ls', ErrCount = %u", _info.c_str(), count));
            _errorCount.store(0);
        }
        return result;
    }

    std::lock_guard<std::mutex> lock(_mutex);
    const uint32_t count = _errorCount.fetch_add(1) + 1;
    if (count == 1) {
        _minute.ResetMinue();
        result.AddError(
            wstring_format(L"ErrState: Ok->Error, Info='%ls', ErrCount = %u", _info.c_str(), count));
    } else if (_minute.CheckMinue()) {
        result.AddError(
            wstring_format(L"ErrState: Error->Error, Info='%ls', ErrCount = %u", _info.c_str(), count));
    } else {
        result.Silent();
    }
    return result;
}
