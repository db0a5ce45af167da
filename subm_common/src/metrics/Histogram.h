#pragma once

// Counts of observations in fixed buckets, each bucket holding the values up to and including
// its upper bound, plus one last bucket for everything above; and the sum of all values.
// Lock-free: several threads may observe at once.

#include <vector>

#include "metrics/Counter.h"
#include "metrics/Gauge.h"
#include "metrics/Metric.h"

namespace metrics {

template <typename T>
class Histogram : public Metric {
public:
    using BucketBoundaries = std::vector<T>;

    // Only the last bucket.
    Histogram();
    // Upper bounds of the finite buckets, ascending; taken as they are.
    explicit Histogram(const BucketBoundaries& boundaries);

    void Observe(T value);
    // Adds increment i to bucket i and the sum of the values to the sum. Throws std::length_error
    // without changing anything when the number of increments is not the number of buckets.
    void ObserveMultiple(const std::vector<T>& bucketIncrements, T sumOfValues);

    // Cumulative counts, lowest bucket first; the last bound is +infinity. Read without a lock,
    // so a snapshot taken during observations may mix old and new figures.
    ClientMetric Collect() const override;
    // The sum back to 0; the bucket counts stay.
    void Clear() override;

private:
    const BucketBoundaries m_boundaries;
    std::vector<Counter<T>> m_counters;
    Gauge<T> m_sum;
};

extern template class Histogram<int>;
extern template class Histogram<long>;
extern template class Histogram<unsigned long>;

}  // namespace metrics
