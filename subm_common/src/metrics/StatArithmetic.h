#pragma once

// Arithmetic shared by the value and duration statistics (internal).
//
// Sums run in a type at least 64 bits wide (double for float), so that a 32-bit statistic does
// not overflow after a few thousand large observations; a 64-bit integer sum that would leave its
// range stays at the limit instead.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "metrics/MetricsClock.h"

namespace metrics::stat_arith {

template <typename T>
using Sum = std::conditional_t<std::is_floating_point_v<T>, double,
                               std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>;

template <typename S>
S AddSaturated(S a, S b) {
    if constexpr (std::is_floating_point_v<S>) {
        return a + b;
    } else {
        S r;
        if (__builtin_add_overflow(a, b, &r))
            return b > 0 ? std::numeric_limits<S>::max() : std::numeric_limits<S>::min();
        return r;
    }
}

// sum / steps in the arithmetic of T: integer division toward zero for the integer types.
template <typename T>
T Average(Sum<T> sum, uint64_t steps) {
    if (steps == 0)
        return T{};
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(sum / static_cast<double>(steps));
    else if constexpr (std::is_signed_v<T>)
        return steps > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? T{}
                   : static_cast<T>(sum / static_cast<int64_t>(steps));
    else
        return static_cast<T>(sum / steps);
}

// end - begin; for the integer types it wraps instead of overflowing.
template <typename T>
T Difference(T end, T begin) {
    if constexpr (std::is_floating_point_v<T>)
        return end - begin;
    else
        return static_cast<T>(static_cast<std::make_unsigned_t<T>>(end) -
                              static_cast<std::make_unsigned_t<T>>(begin));
}

// Truncated toward zero and held at the int64 limits; NaN gives 0.
template <typename T>
int64_t ToInt64(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(value))
            return 0;
        if (value >= 9223372036854775807.0)
            return std::numeric_limits<int64_t>::max();
        if (value <= -9223372036854775808.0)
            return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(value);
    } else {
        return static_cast<int64_t>(value);
    }
}

// One sample into figures (steps, min, max, maxTimeNs) and their sum: the first sample sets
// the minimum (and, with firstSetsMax, the maximum); a new maximum takes the current wall-clock
// time. A duration statistic keeps its maximum at 0 until an interval is longer than that.
template <bool firstSetsMax, typename Figures, typename S, typename T>
void AddSample(Figures& figures, S& sum, T value) {
    const bool first = figures.steps == 0;
    if (first) {
        sum = value;
        figures.min = value;
        figures.steps = 1;
    } else {
        if (value < figures.min)
            figures.min = value;
        sum = AddSaturated<S>(sum, value);
        ++figures.steps;
    }
    if (value > figures.max || (first && firstSetsMax)) {
        figures.max = value;
        figures.maxTimeNs = ToNanoseconds(std::chrono::system_clock::now());
    }
}

// The figures every snapshot shares: steps, extremes, when the maximum came, the average.
template <typename T, typename Snapshot, typename Figures>
void CopyFigures(Snapshot& to, const Figures& from, Sum<T> sum) {
    to.steps = from.steps;
    to.min = from.min;
    to.max = from.max;
    to.maxTimeNs = from.maxTimeNs;
    to.avg = Average<T>(sum, from.steps);
}

}  // namespace metrics::stat_arith
