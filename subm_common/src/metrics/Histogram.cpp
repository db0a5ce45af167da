/*
 * Sorts observed values into buckets and reports them as cumulative counts with their sum. The
 * counters hold separate counts per bucket, and Collect adds them up only in the snapshot. There
 * is one counter more than there are bounds, and that last one takes what exceeds every bound.
 */
#include "metrics/Histogram.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "metrics/ClientMetric.h"
#include "metrics/MetricsClock.h"

namespace metrics {

template <typename T>
Histogram<T>::Histogram() : Histogram(BucketBoundaries()) {}

template <typename T>
Histogram<T>::Histogram(const BucketBoundaries& boundaries)
    : Metric(Type::Histogram), m_boundaries(boundaries), m_counters(boundaries.size() + 1) {}

template <typename T>
void Histogram<T>::Observe(T value) {
    size_t index = 0;
    // With bounds 10 and 20, value 10 stops at index 0, 11 at index 1, and 25 runs on to index 2,
    // the last bucket.
    while (index < m_boundaries.size() && m_boundaries[index] < value)
        ++index;
    m_sum.Increment(value);
    m_counters[index].Increment();
}

template <typename T>
void Histogram<T>::ObserveMultiple(const std::vector<T>& bucketIncrements, T sumOfValues) {
    if (bucketIncrements.size() != m_counters.size())
        throw std::length_error(
            "The size of bucket_increments was not equal to the number of buckets in the histogram.");
    m_sum.Increment(sumOfValues);
    // Increments are per bucket, not cumulative, and the final element belongs to the bucket above
    // all bounds.
    for (size_t i = 0; i < bucketIncrements.size(); ++i)
        if (bucketIncrements[i] != 0)
            m_counters[i].Increment(bucketIncrements[i]);
}

template <typename T>
ClientMetric Histogram<T>::Collect() const {
    ClientMetric record;
    record.timestamp = NowMicroseconds();
    ClientMetric::Histogram histogram;
    histogram.buckets.reserve(m_counters.size());
    uint64_t cumulative = 0;
    for (size_t i = 0; i < m_counters.size(); ++i) {
        // Separate counts 2, 3, 1 become 2, 5, 6.
        cumulative += static_cast<uint64_t>(m_counters[i].Value());
        double bound = i < m_boundaries.size() ? static_cast<double>(m_boundaries[i])
                                               : std::numeric_limits<double>::infinity();
        histogram.buckets.emplace_back(cumulative, bound);
    }
    // Taken from the running total, so the count equals the last bucket even if observations
    // arrive during the loop.
    histogram.count = cumulative;
    histogram.sum = static_cast<double>(m_sum.Value());
    record.value = std::move(histogram);
    return record;
}

template <typename T>
void Histogram<T>::Clear() {
    m_sum.Clear();
}

template class Histogram<int>;
template class Histogram<long>;
template class Histogram<unsigned long>;

}  // namespace metrics
