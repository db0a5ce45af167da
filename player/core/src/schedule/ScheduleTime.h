#pragma once

// Seconds of the schedule's planning data as nanoseconds of an instant: multiplied by 10^9 and
// truncated toward zero. A value that is not a number counts as 0 and one beyond the range of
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
    return static_cast<int64_t>(ns);
}

}  // namespace VexoPlayer::schedule_time
