#include "marks-sample-count.h"

#include <cmath>

#include "_libmediaelem-init.h"

namespace media::impl {

namespace {

const LibraryInitTerm marks_sample_count_library_holder;

// Far below the spacing of whole counts for every count a 32-bit sample position can hold, and
// far above the error of one division and one multiplication at that size.
constexpr double kMarkCountTolerance = 1e-6;

}  // namespace

int64_t MarkSecondsToSamples(double seconds, double rate) {
    // Runs for every envelope point the marking meets on the output path, so it stays in double:
    // the product's error is a few units of 2^-53 of the count, far below the tolerance.
    const double x = seconds * rate;
    if (std::isnan(x))
        return 0;
    const double magnitude = std::floor(std::fabs(x) + kMarkCountTolerance);
    // 2^63 is exactly representable; anything at or beyond it is clamped.
    constexpr double kLimit = 9223372036854775808.0;
    if (magnitude >= kLimit)
        return x < 0 ? INT64_MIN : INT64_MAX;
    const int64_t count = static_cast<int64_t>(magnitude);
    return x < 0 ? -count : count;
}

}  // namespace media::impl
