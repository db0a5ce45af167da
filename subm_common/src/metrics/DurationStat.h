#pragma once

// Intervals between time marks on the owner's own scale (ticks, milliseconds, seconds; the mark
// 0 means "no mark"): their count, extremes (with the wall-clock time of the maximum), average,
// and the share of measured time in the time the marks span. End without Begin measures
// back-to-back intervals. One thread sets marks; Get and Collect may run on another thread but
// not while it does.

#include <mutex>
#include <type_traits>

#include "metrics/DurationStatData.h"
#include "metrics/Metric.h"

namespace metrics {

template <typename T>
class DurationStat : public Metric {
public:
    DurationStat() : Metric(Type::DurationStat) {}

    void Begin(T mark);
    void End(T mark);
    void Observe(T begin, T end) {
        Begin(begin);
        End(end);
    }
    // The figures with average and ratio; with reset the figures, total and span start again
    // while an interval under way goes on.
    DurationStatData<T> Get(bool reset);

    // Figures, total and span back to empty; an interval under way goes on.
    void Clear() override;
    // A duration-statistic record with 64-bit integer figures; a plain counter 0 without a
    // timestamp when empty.
    ClientMetric Collect() const override;

private:
    // At least 64 bits wide: see StatArithmetic.h.
    using SumType = std::conditional_t<std::is_floating_point_v<T>, double, long>;

    double Ratio() const;

    DurationStatData<T> m_figures;
    SumType m_total{};
    T m_beginMark{};
    T m_firstMark{};
    T m_lastMark{};
    mutable std::mutex m_mutex;
};

extern template class DurationStat<int>;
extern template class DurationStat<long>;
extern template class DurationStat<float>;
extern template class DurationStat<double>;

}  // namespace metrics
