/*
 * Exercises a streaming quantile estimator and the time window built on top of it. The estimator
 * tests insert values, which wait in a buffer until a batch is merged, and then look at the merged
 * samples, the counts and the estimates, in one case against exactly sorted data. The window tests
 * hand in a clock moved by hand, so bucket rotation can be checked to the nanosecond without
 * sleeping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "metrics/CKMSQuantiles.h"
#include "metrics/TimeWindowQuantiles.h"
#include "metrics_test_clock.h"

using metrics::detail::CKMSQuantiles;
using metrics::detail::TimeWindowQuantiles;
using namespace std::chrono_literals;

namespace {

using Targets = std::vector<CKMSQuantiles::Quantile>;

}  // namespace

TEST(MetricsCkms, TargetDerivesRankFactors) {
    CKMSQuantiles::Quantile median(0.5, 0.05);
    EXPECT_DOUBLE_EQ(median.u, 0.2);
    EXPECT_DOUBLE_EQ(median.v, 0.2);
    CKMSQuantiles::Quantile p90(0.9, 0.01);
    EXPECT_DOUBLE_EQ(p90.u, 0.2);
    EXPECT_DOUBLE_EQ(p90.v, 0.02 / 0.9);
}

TEST(MetricsCkms, EmptyGivesNanAndOneValueIsEveryQuantile) {
    Targets targets{{0.5, 0.05}, {0.9, 0.01}};
    CKMSQuantiles q(targets);
    // NaN compares unequal even to itself, so the empty result needs isnan instead of an equality
    // check.
    EXPECT_TRUE(std::isnan(q.get(0.5)));
    q.insert(7);
    // 0.01 and 0.99 are not among the targets; quantiles without a target must be answered too.
    for (double phi : {0.01, 0.5, 0.9, 0.99})
        EXPECT_EQ(q.get(phi), 7.0) << phi;
    q.reset();
    EXPECT_TRUE(std::isnan(q.get(0.5)));
    EXPECT_EQ(q.Count(), 0u);
}

TEST(MetricsCkms, ThreeValuesMergeIntoTheDocumentedSamples) {
    Targets targets{{0.5, 0.05}};
    CKMSQuantiles q(targets);
    q.insert(3);
    q.insert(1);
    q.insert(2);
    // The exact median is 2; the estimate is its neighbour 1, one rank away. The call also has to
    // come before Samples(), because reading a quantile merges the three values that are still
    // buffered.
    EXPECT_EQ(q.get(0.5), 1.0);
    const auto& s = q.Samples();
    ASSERT_EQ(s.size(), 3u);
    // In the CKMS scheme g is the rank distance to the preceding sample and delta the extra
    // uncertainty of the rank. The g values add up to the count, 1 + 1 + 1 = 3.
    struct Expected {
        double value;
        int g, delta;
    } expected[] = {{1, 1, 0}, {2, 1, 0}, {3, 1, 1}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].value, expected[i].value) << i;
        EXPECT_EQ(s[i].g, expected[i].g) << i;
        EXPECT_EQ(s[i].delta, expected[i].delta) << i;
    }
    EXPECT_EQ(q.Count(), 3u);
}

TEST(MetricsCkms, BuffersFiveHundredValuesBeforeMerging) {
    Targets targets{{0.5, 0.05}};
    CKMSQuantiles q(targets);
    for (int i = 0; i < 499; ++i)
        q.insert(i);
    EXPECT_EQ(q.Buffered(), 499u);
    // Count() covers merged values only, so the 499 waiting ones do not show yet.
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_TRUE(q.Samples().empty());
    // The 500th value fills the buffer and triggers the merge without any read.
    q.insert(499);
    EXPECT_EQ(q.Buffered(), 0u);
    EXPECT_EQ(q.Count(), 500u);
    EXPECT_LT(q.Samples().size(), 500u);  // compressed after the batch
}

TEST(MetricsCkms, AllowableErrorWithoutTargetsIsSampleCountPlusOne) {
    Targets none;
    CKMSQuantiles q(none);
    EXPECT_EQ(q.allowableError(0), 1.0);
    for (int i = 0; i < 3; ++i)
        q.insert(i);
    // Three values do not fill the buffer, so they are merged explicitly; the expected error is
    // then 3 + 1 = 4.
    q.insertBatch();
    EXPECT_EQ(q.allowableError(2), 4.0);
}

// Estimates against the exact quantiles of the same data: the rank of the estimate must lie
// within the target's error (a fraction of the count) of the wanted rank.
TEST(MetricsCkms, EstimatesStayWithinTheRankErrorOfExactQuantiles) {
    Targets targets{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
    struct Data {
        const char* name;
        std::vector<double> values;
    };
    // The fixed seed keeps the data the same from run to run.
    std::mt19937_64 rng(12345);
    std::vector<Data> sets;
    {
        std::vector<double> v(20000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = double(i);
        std::shuffle(v.begin(), v.end(), rng);
        sets.push_back({"permutation", v});
    }
    {
        std::exponential_distribution<double> dist(0.01);
        std::vector<double> v(12345);
        for (double& x : v)
            x = dist(rng);
        sets.push_back({"exponential", v});
    }
    {
        std::vector<double> v(8000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = double(i);  // ascending input
        sets.push_back({"ascending", v});
    }
    {
        // Only 21 distinct values fill 10000 places, so one value covers several hundred ranks.
        std::uniform_int_distribution<int> dist(0, 20);
        std::vector<double> v(10000);
        for (double& x : v)
            x = dist(rng);  // many duplicates
        sets.push_back({"duplicates", v});
    }

    for (const Data& data : sets) {
        CKMSQuantiles q(targets);
        for (double x : data.values)
            q.insert(x);
        std::vector<double> sorted = data.values;
        std::sort(sorted.begin(), sorted.end());
        double n = double(sorted.size());
        for (const auto& t : targets) {
            double estimate = q.get(t.quantile);
            // The ranks the estimate occupies in the sorted data.
            double lo = double(std::lower_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin());
            double hi = double(std::upper_bound(sorted.begin(), sorted.end(), estimate) - sorted.begin());
            double wanted = t.quantile * n;
            // For 20000 values and the 0.99 target the wanted rank is 19800 and the allowance 20 +
            // 1 = 21; the extra 1 covers rounding to whole ranks.
            double allowed = t.error * n + 1;
            // The range lo..hi only has to touch the allowed band, since a repeated value has no
            // single rank.
            EXPECT_TRUE(hi >= wanted - allowed && lo <= wanted + allowed)
                << data.name << " q=" << t.quantile << " estimate=" << estimate << " ranks " << lo << ".."
                << hi << " wanted " << wanted << " +- " << allowed;
        }
        EXPECT_LT(q.Samples().size(), data.values.size() / 4) << data.name;
    }
}

TEST(MetricsTimeWindow, RotatesOnlyAfterMoreThanOneInterval) {
    metrics_test::ManualClock clock;
    TimeWindowQuantiles window({{0.5, 0.05}}, 60s, 5, clock.Fn());
    EXPECT_EQ(window.RotationInterval(), 12s);

    // rotate() returns a reference to the current bucket, so comparing addresses shows whether the
    // window moved on.
    const CKMSQuantiles* first = &window.rotate();
    clock.Advance(12s);
    EXPECT_EQ(&window.rotate(), first);  // exactly one interval: no rotation
    clock.Advance(1ns);
    const CKMSQuantiles* second = &window.rotate();
    EXPECT_NE(second, first);
    // The next rotation counts from the last one, not from the query.
    clock.Advance(12s - 1ns);
    EXPECT_EQ(&window.rotate(), second);
    // The clock now stands at 24s + 1ns. Counted from the rotation due at 12s this is more than
    // one interval; counted from the query at 12s + 1ns it would be exactly 12s, and nothing would
    // rotate.
    clock.Advance(1ns);
    EXPECT_NE(&window.rotate(), second);
}

TEST(MetricsTimeWindow, ValueCountsUntilTheFifthRotationAfterIt) {
    metrics_test::ManualClock clock;
    TimeWindowQuantiles window({{0.5, 0.05}}, 60s, 5, clock.Fn());
    window.insert(42);
    clock.Advance(60s);  // four rotations so far
    EXPECT_EQ(window.get(0.5), 42.0);
    clock.Advance(1ns);  // the fifth empties the last bucket that held it
    EXPECT_TRUE(std::isnan(window.get(0.5)));

    // A value inserted late in an interval lives for the rest of it plus four intervals.
    window.insert(5);
    clock.Advance(11s);
    window.insert(9);
    clock.Advance(1s + 1ns);  // rotation 1 after the value 5
    EXPECT_FALSE(std::isnan(window.get(0.5)));
    // The value 9 was inserted 11s after the 5 but leaves with it, after about 49s instead of 60s.
    clock.Advance(48s);  // rotation 5 after 5: both gone
    EXPECT_TRUE(std::isnan(window.get(0.5)));
}

TEST(MetricsTimeWindow, ClockStepsForwardAndBack) {
    metrics_test::ManualClock clock;
    TimeWindowQuantiles window({{0.5, 0.05}}, 60s, 5, clock.Fn());
    window.insert(1);
    clock.Advance(-3600s);  // stepped back: nothing rotates
    EXPECT_EQ(window.get(0.5), 1.0);
    // This is 12s after the start, exactly one interval, so the excursion into the past has cost
    // the value nothing.
    clock.Advance(3600s + 12s);
    EXPECT_EQ(window.get(0.5), 1.0);
    // Decades ahead: every bucket emptied once, without one step per interval.
    window.insert(2);
    // 30 years hold 78,840,000 intervals of 12s, far too many to step through one by one.
    clock.Advance(std::chrono::hours(24 * 365 * 30));
    EXPECT_TRUE(std::isnan(window.get(0.5)));
    window.insert(3);
    EXPECT_EQ(window.get(0.5), 3.0);
}

TEST(MetricsTimeWindow, RejectsZeroBucketsAndIntervalsBelowOneNanosecond) {
    Targets targets{{0.5, 0.05}};
    EXPECT_THROW(TimeWindowQuantiles(targets, 60s, 0), std::invalid_argument);
    EXPECT_THROW(TimeWindowQuantiles(targets, 0s, 5), std::invalid_argument);
    // The interval is an integer division: 4ns / 5 gives 0 and is refused, while 5ns / 5 gives the
    // smallest accepted interval, 1ns.
    EXPECT_THROW(TimeWindowQuantiles(targets, 4ns, 5), std::invalid_argument);
    EXPECT_THROW(TimeWindowQuantiles(targets, -60s, 5), std::invalid_argument);
    TimeWindowQuantiles single(targets, 5ns, 5);
    EXPECT_EQ(single.RotationInterval(), 1ns);
}
