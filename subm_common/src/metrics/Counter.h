#pragma once

// A count that only its owner moves: atomic, so any number of threads may add at once.

#include <atomic>

#include "metrics/Metric.h"

namespace metrics {

template <typename T>
class Counter : public Metric {
public:
    Counter() : Metric(Type::Counter) {}

    void Increment(T by = 1) { m_value.fetch_add(by, std::memory_order_relaxed); }
    T Value() const { return m_value.load(std::memory_order_relaxed); }

    // The value as a signed 64-bit counter (an unsigned value of 2^63 or more becomes negative).
    ClientMetric Collect() const override;
    void Clear() override { m_value.store(0); }

private:
    std::atomic<T> m_value{0};
};

extern template class Counter<int>;
extern template class Counter<long>;
extern template class Counter<unsigned long>;

}  // namespace metrics
