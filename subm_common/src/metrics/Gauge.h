#pragma once

// A level that goes up and down: atomic, so any number of threads may change it at once.

#include <atomic>

#include "metrics/Metric.h"

namespace metrics {

template <typename T>
class Gauge : public Metric {
public:
    Gauge() : Metric(Type::Gauge) {}

    void Increment(T by = 1) { m_value.fetch_add(by, std::memory_order_relaxed); }
    void Decrement(T by = 1) { m_value.fetch_sub(by, std::memory_order_relaxed); }
    void Set(T value) { m_value.store(value, std::memory_order_relaxed); }
    T Value() const { return m_value.load(std::memory_order_relaxed); }

    // The value converted to double.
    ClientMetric Collect() const override;
    void Clear() override { m_value.store(0); }

private:
    std::atomic<T> m_value{0};
};

extern template class Gauge<int>;
extern template class Gauge<long>;
extern template class Gauge<unsigned long>;

}  // namespace metrics
