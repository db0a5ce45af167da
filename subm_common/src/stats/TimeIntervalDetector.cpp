/*
 * Keeps the clock count of the last start and fires once the current count is at least the
 * interval beyond it; construction with an interval, every Reset and a firing check move that
 * start.
 */
#include "stats/TimeIntervalDetector.h"

std::chrono::system_clock::time_point SystemWallClockNow() {
    return std::chrono::system_clock::now();
}

template <class D>
TimeIntervalDetector<D>::TimeIntervalDetector(WallClockNow clock)
    : _clock(clock != nullptr ? clock : &SystemWallClockNow) {}

template <class D>
TimeIntervalDetector<D>::TimeIntervalDetector(D interval, WallClockNow clock)
    : _interval(static_cast<int64_t>(interval.count())),
      _clock(clock != nullptr ? clock : &SystemWallClockNow) {
    _last = Now();
}

template <class D>
void TimeIntervalDetector<D>::Reset() {
    _last = Now();
}

template <class D>
void TimeIntervalDetector<D>::Reset(D interval) {
    _interval = static_cast<int64_t>(interval.count());
    _last = Now();
}

template <class D>
void TimeIntervalDetector<D>::Reset(uint64_t intervalCount) {
    _interval = static_cast<int64_t>(intervalCount);
    _last = Now();
}

template <class D>
int64_t TimeIntervalDetector<D>::Now() const {
    // Truncation can shorten an interval: started at 10.9 s and checked at 12.0 s, 2 seconds count
    // as passed.
    return static_cast<int64_t>(std::chrono::duration_cast<D>(_clock().time_since_epoch()).count());
}

template <class D>
bool TimeIntervalDetector<D>::CheckTimeInterval() {
    if (_last == 0)
        return false;
    const int64_t now = Now();
    if (now - _last < _interval)
        return false;
    // With interval 10 and start 100, a check at 117 fires and the next can fire from 127, not
    // 120.
    _last = now;
    return true;
}

template class TimeIntervalDetector<std::chrono::seconds>;
template class TimeIntervalDetector<std::chrono::milliseconds>;
