#pragma once

// Quantile estimates over a sliding time window: every value goes into each of several age
// buckets, and the bucket that answers queries is emptied and replaced by the next one each
// rotation interval (maximum age / number of buckets). The bucket answering a query holds
// between (buckets - 1) and buckets intervals of values.

#include <chrono>
#include <cstdint>
#include <vector>

#include "metrics/CKMSQuantiles.h"
#include "metrics/MetricsClock.h"

namespace metrics::detail {

class TimeWindowQuantiles {
public:
    // Throws std::invalid_argument for 0 age buckets or a maximum age that gives a rotation
    // interval below 1 ns. The clock defaults to the system clock.
    TimeWindowQuantiles(const std::vector<CKMSQuantiles::Quantile>& targets, std::chrono::nanoseconds maxAge,
                        uint64_t ageBuckets, Clock clock = {});
    TimeWindowQuantiles(const TimeWindowQuantiles&) = delete;
    TimeWindowQuantiles& operator=(const TimeWindowQuantiles&) = delete;

    // Empties the buckets that went out of date and returns the one that answers queries.
    CKMSQuantiles& rotate() const;
    // Rotates, then adds the value to every bucket.
    void insert(double value);
    // Rotates, then asks the current bucket; NaN when it holds nothing.
    double get(double q) const;

    std::chrono::nanoseconds RotationInterval() const { return m_rotationInterval; }
    std::chrono::system_clock::time_point Now() const { return m_clock(); }

private:
    std::vector<CKMSQuantiles::Quantile> m_targets;
    mutable std::vector<CKMSQuantiles> m_buckets;
    mutable uint64_t m_currentBucket = 0;
    mutable std::chrono::system_clock::time_point m_lastRotation;
    std::chrono::nanoseconds m_rotationInterval;
    Clock m_clock;
};

}  // namespace metrics::detail
