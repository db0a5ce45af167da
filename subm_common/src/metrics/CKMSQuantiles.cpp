/*
 * Values gather in a fixed buffer, and a full buffer or a call to get sorts them into the sample
 * list and then compresses it. Samples stay in ascending order and their g values add up to
 * m_count, so summing g along the list gives ranks. The error allowance limits which neighbours
 * may merge and how far a query may look past its rank.
 */
#include "metrics/CKMSQuantiles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace metrics::detail {

CKMSQuantiles::CKMSQuantiles(const std::vector<Quantile>& targets) : m_targets(targets) {}

void CKMSQuantiles::insert(double value) {
    m_buffer[m_buffered++] = value;
    if (m_buffered == kBufferSize) {
        insertBatch();
        compress();
    }
}

double CKMSQuantiles::get(double q) {
    insertBatch();
    compress();
    if (m_samples.empty())
        return std::numeric_limits<double>::quiet_NaN();

    // Ranks are 32-bit like the samples' g; far beyond that the estimate stays at the top rank.
    double wanted = q * static_cast<double>(m_count);
    int32_t desired = wanted >= static_cast<double>(std::numeric_limits<int32_t>::max())
                          ? std::numeric_limits<int32_t>::max()
                          : static_cast<int32_t>(std::max(wanted, 0.0));
    double bound = desired + allowableError(desired) / 2;

    int64_t rankMin = 0;
    for (size_t i = 1; i < m_samples.size(); ++i) {
        const Sample& prev = m_samples[i - 1];
        const Sample& cur = m_samples[i];
        rankMin += prev.g;
        // With g of 1 and delta of 0 throughout and a bound of 5.5, this stops at i = 5, since 5 +
        // 1 > 5.5, and returns the fifth sample.
        if (static_cast<double>(rankMin + cur.g + cur.delta) > bound)
            return prev.value;
    }
    return m_samples.back().value;
}

void CKMSQuantiles::reset() {
    m_count = 0;
    m_samples.clear();
    m_buffered = 0;
}

double CKMSQuantiles::allowableError(int32_t rank) const {
    double n = static_cast<double>(m_samples.size());
    double r = static_cast<double>(rank);
    double minError = n + 1;
    for (const Quantile& target : m_targets) {
        // The tightest target wins. For quantile 0.5 and error 0.05, u and v are both 0.2, so with
        // n = 100 rank 50 allows 10 but ranks 20 and 80 allow 16.
        double error = r <= target.quantile * n ? target.u * (n - r) : target.v * r;
        minError = std::min(minError, error);
    }
    return minError;
}

void CKMSQuantiles::insertBatch() {
    if (m_buffered == 0)
        return;
    std::sort(m_buffer.begin(), m_buffer.begin() + m_buffered);

    size_t start = 0;
    // The search below reads m_samples[item] at once, so an empty list is seeded with the smallest
    // value.
    if (m_samples.empty()) {
        m_samples.push_back(Sample{m_buffer[0], 1, 0});
        ++m_count;
        start = 1;
    }

    size_t idx = 1;
    size_t item = idx - 1;
    for (size_t i = start; i < m_buffered; ++i) {
        double value = m_buffer[i];
        // The batch is sorted, so the position only moves forward. For 15 in 10, 20, 30 the loop
        // stops with item on 20, and idx steps back to insert before it; an equal value goes after
        // its match.
        while (idx < m_samples.size() && m_samples[item].value < value) {
            item = idx;
            ++idx;
        }
        if (m_samples[item].value > value)
            --idx;

        int32_t delta = 0;
        if (idx != 1 && idx + 1 != m_samples.size())
            delta = static_cast<int32_t>(std::floor(allowableError(static_cast<int32_t>(idx + 1)))) + 1;

        m_samples.insert(m_samples.begin() + static_cast<std::ptrdiff_t>(idx), Sample{value, 1, delta});
        ++m_count;
        item = idx;
        ++idx;
    }
    m_buffered = 0;
}

void CKMSQuantiles::compress() {
    if (m_samples.size() < 2)
        return;
    size_t next = 0;
    for (size_t i = 1; i < m_samples.size(); ++i) {
        size_t prev = next;
        next = i;
        Sample& p = m_samples[prev];
        Sample& n = m_samples[next];
        if (static_cast<double>(int64_t(p.g) + n.g + n.delta) <= allowableError(static_cast<int32_t>(i))) {
            // The upper sample survives and takes over the lower one's g, which keeps the sum of g
            // unchanged. This comes before the erase, which shifts the elements under both
            // references.
            n.g += p.g;
            m_samples.erase(m_samples.begin() + static_cast<std::ptrdiff_t>(prev));
        }
    }
}

}  // namespace metrics::detail
