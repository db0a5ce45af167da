#pragma once

// Count, extremes (with when the maximum occurred) and average of sampled values. One thread
// observes; Get and Collect may run on another thread but not while it observes.

#include <mutex>
#include <type_traits>

#include "metrics/Metric.h"
#include "metrics/ValueStatData.h"

namespace metrics {

template <typename T>
class ValueStat : public Metric {
public:
    ValueStat() : Metric(Type::ValueStat) {}

    bool IsEmpty() const { return m_figures.steps == 0; }
    void Observe(T value);
    // The figures with the average; with reset the statistic is empty afterwards.
    ValueStatData<T> Get(bool reset);

    // Steps, average and extremes back to 0.
    void Clear() override;
    // A value-statistic record; a plain counter 0 without a timestamp when empty.
    ClientMetric Collect() const override;

private:
    // At least 64 bits wide: see StatArithmetic.h.
    using SumType = std::conditional_t<std::is_floating_point_v<T>, double,
                                       std::conditional_t<std::is_signed_v<T>, long, unsigned long>>;

    SumType m_sum{};
    ValueStatData<T> m_figures;
    mutable std::mutex m_mutex;
};

extern template class ValueStat<int>;
extern template class ValueStat<unsigned int>;
extern template class ValueStat<long>;
extern template class ValueStat<unsigned long>;
extern template class ValueStat<float>;
extern template class ValueStat<double>;

}  // namespace metrics
