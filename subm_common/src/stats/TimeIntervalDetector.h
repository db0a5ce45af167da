#pragma once

// Tells its owner that a given interval has passed since it last fired. The next interval is
// measured from the check that fired, not from the planned boundary. Instantiated for
// std::chrono::seconds and std::chrono::milliseconds.
//
// Not synchronised: one owner thread, or the owner's lock.

#include <chrono>
#include <cstdint>

// The system clock's current time. Tests pass their own function to drive time.
using WallClockNow = std::chrono::system_clock::time_point (*)();
std::chrono::system_clock::time_point SystemWallClockNow();

template <class D>
class TimeIntervalDetector {
public:
    // Not started: never fires until Reset with an interval.
    explicit TimeIntervalDetector(WallClockNow clock = &SystemWallClockNow);
    // Started now with the interval.
    explicit TimeIntervalDetector(D interval, WallClockNow clock = &SystemWallClockNow);

    // Starts a new interval now.
    void Reset();
    void Reset(D interval);
    void Reset(uint64_t intervalCount);

    // The clock's time since 1970 in units of D, truncated.
    int64_t Now() const;

    // False while not started; otherwise true (and a new interval starts now) once the interval
    // has passed since the last start.
    bool CheckTimeInterval();

private:
    int64_t _interval = 0;  // count of D
    int64_t _last = 0;      // count of D since 1970; 0 = not started
    WallClockNow _clock;
};

extern template class TimeIntervalDetector<std::chrono::seconds>;
extern template class TimeIntervalDetector<std::chrono::milliseconds>;
