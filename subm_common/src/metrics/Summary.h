#pragma once

// Count, sum and extremes of all observations, and estimates of chosen quantiles over a sliding
// time window. Observing and collecting are serialized by the summary's mutex.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "metrics/CKMSQuantiles.h"
#include "metrics/Metric.h"
#include "metrics/MetricsClock.h"
#include "metrics/TimeWindowQuantiles.h"

namespace metrics {

class Summary : public Metric {
public:
    using Quantiles = std::vector<detail::CKMSQuantiles::Quantile>;

    // The median with a rank error of 0.05, over 60 seconds in 5 age buckets.
    Summary();
    // Throws std::invalid_argument for 0 age buckets or a maximum age below 1 ns per bucket.
    // The clock defaults to the system clock.
    Summary(const Quantiles& quantiles, std::chrono::milliseconds maxAge, uint64_t ageBuckets,
            Clock clock = {});

    void Observe(double value);
    // Count, sum, average and extremes of every observation, and each quantile's estimate over
    // the window (NaN when the window holds nothing).
    ClientMetric Collect() const override;
    // The figures stay.
    void Clear() override {}

private:
    const Quantiles m_quantiles;
    mutable std::mutex m_mutex;
    uint64_t m_count = 0;
    double m_sum = 0.0;
    double m_max = 0.0;
    double m_min = 0.0;
    std::chrono::system_clock::time_point m_maxTime{};
    detail::TimeWindowQuantiles m_estimator;
};

}  // namespace metrics
