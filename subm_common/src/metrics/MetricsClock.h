#pragma once

// The wall clock that metrics read: the system clock, or a clock handed in by the owner (tests
// drive window rotation with one).

#include <chrono>
#include <cstdint>
#include <functional>

namespace metrics {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The given clock, or the system clock when none is given.
inline Clock SystemClockOr(Clock clock) {
    if (clock)
        return clock;
    return [] { return std::chrono::system_clock::now(); };
}

inline int64_t ToNanoseconds(std::chrono::system_clock::time_point tp) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
}

// Metric timestamps: microseconds since 1970, truncated.
inline int64_t ToMicroseconds(std::chrono::system_clock::time_point tp) {
    return ToNanoseconds(tp) / 1000;
}

inline int64_t NowMicroseconds() {
    return ToMicroseconds(std::chrono::system_clock::now());
}

}  // namespace metrics
