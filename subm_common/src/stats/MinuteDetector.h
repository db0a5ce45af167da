#pragma once

// Tells its owner, once per wall-clock period of N minutes, that a new period has begun, so that
// statistics are written and restarted at most once a period. Periods are aligned to multiples
// of N minutes counted from 1970-01-01 00:00 UTC, not to the moment the detector was made, and
// are found from the clock's whole seconds without a timer or a thread.
//
// Not synchronised: one owner thread, or the owner's lock.

#include <cstdint>

// Seconds since 1970 by the system clock. Owners that must drive time themselves (tests) pass
// their own function to the detectors and to the objects that embed one.
using WallClockSeconds = int64_t (*)();
// The C library's time().
int64_t SystemWallClockSeconds();

class MinuteDetector {
public:
    // A period of 0 minutes is taken as 1.
    explicit MinuteDetector(uint32_t minutes = 1, WallClockSeconds clock = &SystemWallClockSeconds);

    void SetMinuteNum(uint32_t minutes);
    uint32_t GetMinuteNum() const { return _minutes; }

    // True once per new period. The first call after construction only records the current
    // period and answers false; several periods passed between two calls still give one true.
    bool CheckMinue();
    // Records the current period, so that the next true comes at the next period boundary.
    void ResetMinue();

private:
    uint64_t _CurrentPeriod() const;

    uint64_t _lastPeriod = 0;  // start of the last seen period, minutes since 1970; 0 = none yet
    uint32_t _minutes;
    WallClockSeconds _clock;
};
