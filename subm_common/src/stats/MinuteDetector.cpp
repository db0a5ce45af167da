/*
 * Turns clock seconds into an aligned period start and compares it with the remembered one for
 * inequality, so a clock set back into another period fires too.
 */
#include "stats/MinuteDetector.h"

#include <ctime>

int64_t SystemWallClockSeconds() {
    return static_cast<int64_t>(::time(nullptr));
}

MinuteDetector::MinuteDetector(uint32_t minutes, WallClockSeconds clock)
    : _minutes(minutes == 0 ? 1 : minutes), _clock(clock != nullptr ? clock : &SystemWallClockSeconds) {}

void MinuteDetector::SetMinuteNum(uint32_t minutes) {
    _minutes = minutes == 0 ? 1 : minutes;
}

uint64_t MinuteDetector::_CurrentPeriod() const {
    const uint64_t seconds = static_cast<uint64_t>(_clock());
    // Each integer division drops its remainder: with 5 minutes, 725 seconds become 12, then 2,
    // then 10.
    return seconds / 60 / _minutes * _minutes;
}

bool MinuteDetector::CheckMinue() {
    const uint64_t current = _CurrentPeriod();
    if (current == _lastPeriod)
        return false;
    const uint64_t previous = _lastPeriod;
    _lastPeriod = current;
    return previous != 0;
}

void MinuteDetector::ResetMinue() {
    _lastPeriod = _CurrentPeriod();
}
