/*
 * Every value is inserted into all buckets, while a query reads only the current one, which no
 * other bucket predates. Time is noticed only when insert or get calls rotate, so there is no
 * timer. Queries therefore change buckets too, which is why that state is mutable and why callers
 * must serialize both calls.
 */
#include "metrics/TimeWindowQuantiles.h"

#include <algorithm>
#include <stdexcept>

namespace metrics::detail {

TimeWindowQuantiles::TimeWindowQuantiles(const std::vector<CKMSQuantiles::Quantile>& targets,
                                         std::chrono::nanoseconds maxAge, uint64_t ageBuckets, Clock clock)
    : m_targets(targets), m_rotationInterval(0), m_clock(SystemClockOr(std::move(clock))) {
    if (ageBuckets == 0)
        throw std::invalid_argument("The number of age buckets must be at least 1");
    // A zero interval would make every rotation endless.
    if (maxAge.count() <= 0 || ageBuckets > static_cast<uint64_t>(maxAge.count()))
        throw std::invalid_argument("The maximum age must be at least 1 ns per age bucket");
    m_rotationInterval = std::chrono::nanoseconds(maxAge.count() / static_cast<int64_t>(ageBuckets));
    m_buckets.reserve(ageBuckets);
    for (uint64_t i = 0; i < ageBuckets; ++i)
        m_buckets.emplace_back(m_targets);
    m_lastRotation = m_clock();
}

CKMSQuantiles& TimeWindowQuantiles::rotate() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(m_clock() - m_lastRotation);
    // At exactly one interval nothing rotates, nor when the clock stepped back and elapsed is
    // negative. With 12 s intervals, 24 s counts as one rotation and 25 s as two.
    if (elapsed > m_rotationInterval) {
        // Rotations while more than one interval is left, counted at once so that a large step
        // of the clock costs no more than emptying every bucket.
        uint64_t rotations = static_cast<uint64_t>((elapsed.count() - 1) / m_rotationInterval.count());
        uint64_t n = m_buckets.size();
        // Empties the current bucket and those after it, up to the new current one: with 5
        // buckets, current 3 and 4 rotations, buckets 3, 4, 0 and 1 are reset and 2 answers next.
        for (uint64_t i = 0; i < std::min(rotations, n); ++i)
            m_buckets[(m_currentBucket + i) % n].reset();
        m_currentBucket = (m_currentBucket + rotations % n) % n;
        // Advances by whole intervals, not to the present time, so the remainder counts toward the
        // next rotation.
        m_lastRotation += std::chrono::duration_cast<std::chrono::system_clock::duration>(
            m_rotationInterval * static_cast<int64_t>(rotations));
    }
    return m_buckets[m_currentBucket];
}

void TimeWindowQuantiles::insert(double value) {
    rotate();
    for (CKMSQuantiles& bucket : m_buckets)
        bucket.insert(value);
}

double TimeWindowQuantiles::get(double q) const {
    return rotate().get(q);
}

}  // namespace metrics::detail
