#pragma once

// Streaming estimate of targeted quantiles, each with its own allowed rank error, after the
// CKMS algorithm for biased quantiles over data streams. Values are buffered and merged in
// sorted batches; neighbouring samples are merged while the rank error allows it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace metrics::detail {

class CKMSQuantiles {
public:
    struct Quantile {
        double quantile;  // target, in (0, 1)
        double error;     // allowed rank error, as a fraction of the observations
        double u;         // 2 * error / (1 - quantile)
        double v;         // 2 * error / quantile

        Quantile(double q, double e) : quantile(q), error(e), u(2.0 * e / (1.0 - q)), v(2.0 * e / q) {}
    };

    struct Sample {
        double value;
        int32_t g;      // rank distance from the previous sample
        int32_t delta;  // uncertainty of the rank
    };

    static constexpr size_t kBufferSize = 500;

    // The targets are not copied and must outlive the estimator.
    explicit CKMSQuantiles(const std::vector<Quantile>& targets);

    void insert(double value);
    // The estimate for the target; NaN when nothing was inserted.
    double get(double q);
    // Forgets every value.
    void reset();

    // Merges the buffered values into the samples.
    void insertBatch();
    // Merges neighbouring samples within the allowed error.
    void compress();
    // The allowed rank distance around a rank.
    double allowableError(int32_t rank) const;

    uint64_t Count() const { return m_count; }
    uint64_t Buffered() const { return m_buffered; }
    const std::vector<Sample>& Samples() const { return m_samples; }

private:
    const std::vector<Quantile>& m_targets;
    uint64_t m_count = 0;
    std::vector<Sample> m_samples;
    std::array<double, kBufferSize> m_buffer;
    uint64_t m_buffered = 0;
};

}  // namespace metrics::detail
