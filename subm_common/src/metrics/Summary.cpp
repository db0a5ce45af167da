/*
 * Each observation updates lifetime figures (count, sum, extremes) and also goes into a
 * sliding-window estimator that answers for the quantiles. Collect reads both under the mutex that
 * Observe takes, so the figures of one record belong together. The lifetime figures never age, so
 * an old maximum stays after its value has left the quantiles.
 */
#include "metrics/Summary.h"

#include "metrics/ClientMetric.h"

namespace metrics {

Summary::Summary() : Summary(Quantiles{{0.5, 0.05}}, std::chrono::seconds(60), 5) {}

Summary::Summary(const Quantiles& quantiles, std::chrono::milliseconds maxAge, uint64_t ageBuckets,
                 Clock clock)
    : Metric(Type::Summary),
      m_quantiles(quantiles),
      m_estimator(m_quantiles, std::chrono::nanoseconds(maxAge), ageBuckets, std::move(clock)) {}

void Summary::Observe(double value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The extremes start at 0.0, so the first value must replace them outright; otherwise a first
    // value of -3 would leave the maximum at 0.
    if (m_count == 0) {
        m_min = value;
        m_max = value;
        m_maxTime = m_estimator.Now();
    } else if (value > m_max) {
        m_max = value;
        m_maxTime = m_estimator.Now();
    } else if (value <= m_min) {
        m_min = value;
    }
    ++m_count;
    m_sum += value;
    m_estimator.insert(value);
}

ClientMetric Summary::Collect() const {
    // Asking for a quantile may rotate the estimator's buckets, so even this const method needs
    // the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    ClientMetric record;
    record.timestamp = ToMicroseconds(m_estimator.Now());
    ClientMetric::Summary summary;
    summary.quantiles.reserve(m_quantiles.size());
    for (const auto& q : m_quantiles)
        summary.quantiles.emplace_back(q.quantile, m_estimator.get(q.quantile));
    // Nanoseconds to microseconds: 60 s over 5 buckets rotates each 12 s, which gives 12000000.
    summary.period = static_cast<uint64_t>(m_estimator.RotationInterval().count() / 1000);
    summary.count = m_count;
    summary.sum = m_sum;
    summary.avg = m_count == 0 ? 0.0 : m_sum / static_cast<double>(m_count);
    summary.max = m_max;
    summary.min = m_min;
    summary.maxTimeUs = ToMicroseconds(m_maxTime);
    record.value = std::move(summary);
    return record;
}

}  // namespace metrics
