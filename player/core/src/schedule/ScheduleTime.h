#pragma once

// Seconds of the schedule's planning data as nanoseconds of an instant: multiplied by 10^9 and
// rounded to the nearest nanosecond. A value that is not a number counts as 0 and one beyond the range of
// an instant is held at its end, so a damaged block cannot make a wrong time by overflow.

#include <cmath>
#include <cstdint>
#include <limits>

namespace VexoPlayer::schedule_time {

inline int64_t SecondsToNs(double seconds) {
    if (std::isnan(seconds))
        return 0;
    const double ns = seconds * 1e9;
    if (ns >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (ns <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    // To the nearest nanosecond: a time stated in milliseconds comes as a double just below or
    // above its value (45.468 is 45.467999…), and truncating it would move it a millisecond
    // earlier wherever it is read back in milliseconds.
    return std::llround(ns);
}

}  // namespace VexoPlayer::schedule_time
