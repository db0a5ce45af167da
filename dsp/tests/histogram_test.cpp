/*
 * Checks how the histogram sorts samples into bins, underflow and overflow, and how it turns a
 * quantile back into a value. A table of small sample sets covers the search for the rank, and a
 * second test walks one object through setup, reset, bad arguments and cleanup.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "meters/histogram.h"

namespace dsp_test::histogram_test {
namespace {

struct QuantileCase {
    const char* what;
    double minimum, maximum;
    std::uint32_t bins;
    std::vector<double> values;
    double q;
    double expected;  // NaN: the empty answer
};

TEST(QuantileHistogram, AnswersTheCentreOfTheBinOfTheRank) {
    const double nan = std::nan("");
    // The expected values fit a rank of q times the count, cut to a whole number and counted from
    // 0. The median of four samples has rank 2, which is the value 3 in the bin from 3 to 4, so
    // the answer is 3.5.
    const QuantileCase cases[] = {
        {"median of 1..4", 0, 10, 10, {1, 2, 3, 4}, 0.5, 3.5},
        {"10 % of 1..4 is rank 0", 0, 10, 10, {1, 2, 3, 4}, 0.1, 1.5},
        {"only underflow answers the minimum", 0, 10, 10, {-1, -2, -3}, 0.99, 0.0},
        {"1.0 without overflow: centre of the highest used bin", 0, 10, 10, {1, 7.2, 3}, 1.0, 7.5},
        {"a rank in the overflow answers the maximum", 0, 10, 10, {1, 20, 30}, 0.9, 10.0},
        {"upward search (rank below half)", 0, 100, 100, {5, 5, 5, 50, 60, 70, 80, 90}, 0.25, 5.5},
        {"downward search (rank above half)", 0, 100, 100, {5, 10, 20, 30, 95, 95, 95, 95}, 0.75, 95.5},
        {"empty active histogram", 0, 10, 10, {}, 0.5, nan},
        {"inactive (minimum equals maximum)", 5, 5, 10, {5, 6}, 0.5, nan},
        {"inactive (no bins)", 0, 10, 0, {5}, 0.5, nan},
        {"0.1 LU bins of the loudness range", -70, 7, 770, {-23.04, -23.02, -13.01}, 0.95, -13.05},
    };
    for (const QuantileCase& c : cases) {
        statistic::Histogram h;
        h.Setup(c.minimum, c.maximum, c.bins);
        for (double v : c.values) {
            h.SieveNextSample(v);
        }
        const double got = h.GetQuantile(c.q);
        if (std::isnan(c.expected)) {
            // NaN never compares equal to itself, so the bits are compared; this also pins the
            // exact NaN pattern, which std::isnan would not.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got), 0x7FF4000000000000u) << c.what;
        } else {
            EXPECT_NEAR(got, c.expected, 1e-9) << c.what;
        }
    }
}

TEST(QuantileHistogram, BoundsCountsAndLifecycle) {
    statistic::Histogram h;
    EXPECT_FALSE(h.SieveNextSample(1.0));  // inactive before Setup
    h.Setup(0, 8, 8);
    EXPECT_TRUE(h.SieveNextSample(0.0));  // bin 0
    EXPECT_FALSE(h.SieveNextSample(8.0));  // the upper bound is overflow
    EXPECT_FALSE(h.SieveNextSample(-0.001));
    EXPECT_FALSE(h.SieveNextSample(std::nan("")));  // no bin for NaN
    EXPECT_EQ(h.InRangeCount(), 1u);
    EXPECT_EQ(h.OverflowCount(), 1u);
    // The two are -0.001 and the NaN, which counts as underflow although it was refused.
    EXPECT_EQ(h.UnderflowCount(), 2u);
    // Underflow takes ranks 0 and 1, so rank 2 of the four samples falls on the one in bin 0,
    // whose centre is 0.5.
    EXPECT_EQ(h.GetQuantile(0.5), 0.5);

    h.Reset();
    // Reset drops the counts but keeps the bounds, so the next sample is accepted without another
    // Setup.
    EXPECT_TRUE(std::isnan(h.GetQuantile(0.5)));
    EXPECT_TRUE(h.SieveNextSample(7.9));
    EXPECT_EQ(h.GetQuantile(0.0), 7.5);

    // Bad arguments leave it inactive: nothing counted, NaN answered.
    h.Setup(5, 5, 4);
    EXPECT_FALSE(h.IsActive());
    EXPECT_FALSE(h.SieveNextSample(5.0));
    EXPECT_TRUE(std::isnan(h.GetQuantile(0.5)));
    h.Setup(0, 1, 4);
    h.Cleanup();
    EXPECT_FALSE(h.SieveNextSample(0.5));
}

}  // namespace
}  // namespace dsp_test::histogram_test
