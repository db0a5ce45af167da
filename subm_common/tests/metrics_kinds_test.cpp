/*
 * Exercises the live metric kinds by feeding them values and checking the ClientMetric record that
 * Collect returns. HistogramOf and SummaryOf collect a metric and unpack its record, and
 * ExpectBuckets compares cumulative buckets. Where time matters, a ManualClock is handed to the
 * metric, so that window rotation and measured durations follow explicit Advance calls rather than
 * real waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/Benchmark.h"
#include "metrics/ClientMetric.h"
#include "metrics/Counter.h"
#include "metrics/Gauge.h"
#include "metrics/Histogram.h"
#include "metrics/MetricsClock.h"
#include "metrics/Summary.h"
#include "metrics_test_clock.h"

namespace metrics_kinds_test {

using namespace metrics;
using namespace std::chrono_literals;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

ClientMetric::Histogram HistogramOf(const Metric& m) {
    ClientMetric record = m.Collect();
    // A wrong kind is reported here first; std::get then throws, which also ends the test.
    EXPECT_EQ(record.Kind(), 5);
    return std::get<ClientMetric::Histogram>(record.value);
}

ClientMetric::Summary SummaryOf(const Metric& m) {
    ClientMetric record = m.Collect();
    EXPECT_EQ(record.Kind(), 2);
    return std::get<ClientMetric::Summary>(record.value);
}

// Each expected pair is a cumulative count and an upper bound. The ASSERT guards the indexing
// below, but it leaves this helper only and the calling test goes on.
void ExpectBuckets(const ClientMetric::Histogram& h,
                   const std::vector<std::pair<uint64_t, double>>& expected) {
    ASSERT_EQ(h.buckets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(h.buckets[i].cumulativeCount, expected[i].first) << i;
        EXPECT_EQ(h.buckets[i].upperBound, expected[i].second) << i;
    }
}

}  // namespace

TEST(MetricsCounterGauge, CollectConvertsAndStampsTheTime) {
    int64_t before = NowMicroseconds();
    Counter<unsigned long> big;
    // The record stores a signed 64-bit value, so the largest unsigned long arrives as -1.
    big.Increment(std::numeric_limits<unsigned long>::max());
    ClientMetric record = big.Collect();
    EXPECT_EQ(record.Kind(), 0);
    EXPECT_EQ(std::get<ClientMetric::Counter>(record.value).value, -1);
    EXPECT_TRUE(record.labels.empty());
    EXPECT_GE(record.timestamp, before);
    EXPECT_LE(record.timestamp, NowMicroseconds());

    Counter<int> c;
    EXPECT_EQ(c.GetType(), Metric::Type::Counter);
    c.Increment();
    c.Increment(4);
    EXPECT_EQ(std::get<ClientMetric::Counter>(c.Collect().value).value, 5);
    c.Clear();
    EXPECT_EQ(c.Value(), 0);

    Gauge<long> g;
    EXPECT_EQ(g.GetType(), Metric::Type::Gauge);
    g.Set(10);
    g.Decrement(15);
    g.Increment();
    record = g.Collect();
    EXPECT_EQ(record.Kind(), 1);
    // 10 - 15 + 1 = -4: a gauge may go below zero, and its record holds a double whatever the
    // element type.
    EXPECT_EQ(std::get<ClientMetric::Gauge>(record.value).value, -4.0);
    g.Clear();
    EXPECT_EQ(g.Value(), 0);
}

TEST(MetricsHistogram, ObserveCollectAndClear) {
    // Three bounds give four buckets, the last one unbounded. Bounds are inclusive: of 0, 1, 3, 10
    // and 11, two values are at most 1, three at most 5, four at most 10, and all five fall under
    // infinity.
    Histogram<int> h({1, 5, 10});
    EXPECT_EQ(h.GetType(), Metric::Type::Histogram);
    for (int v : {0, 1, 3, 10, 11})
        h.Observe(v);
    ClientMetric::Histogram snap = HistogramOf(h);
    ExpectBuckets(snap, {{2, 1}, {3, 5}, {4, 10}, {5, kInf}});
    EXPECT_EQ(snap.count, 5u);
    EXPECT_EQ(snap.sum, 25.0);

    // The increments are per bucket, not cumulative. {1, 0, 2, 0} adds 1, 1, 3 and 3 to the
    // cumulative counts 2, 3, 4 and 5, and the second argument adds 7 to the sum of 25.
    h.ObserveMultiple({1, 0, 2, 0}, 7);
    snap = HistogramOf(h);
    ExpectBuckets(snap, {{3, 1}, {4, 5}, {7, 10}, {8, kInf}});
    EXPECT_EQ(snap.sum, 32.0);

    try {
        // Three increments do not match four buckets, since the unbounded one counts too. The call
        // throws before anything is changed, as the next snapshot shows.
        h.ObserveMultiple({1, 1, 1}, 100);
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(
            e.what(),
            "The size of bucket_increments was not equal to the number of buckets in the histogram.");
    }
    snap = HistogramOf(h);
    EXPECT_EQ(snap.count, 8u);
    EXPECT_EQ(snap.sum, 32.0);

    // Clear sets the sum back to zero but leaves the bucket counts as they were.
    h.Clear();
    snap = HistogramOf(h);
    ExpectBuckets(snap, {{3, 1}, {4, 5}, {7, 10}, {8, kInf}});
    EXPECT_EQ(snap.sum, 0.0);
}

TEST(MetricsHistogram, DefaultHistogramHasOnlyTheLastBucket) {
    Histogram<unsigned long> h;
    ExpectBuckets(HistogramOf(h), {{0, kInf}});
    h.Observe(42);
    h.Observe(std::numeric_limits<unsigned long>::max() / 4);
    ClientMetric::Histogram snap = HistogramOf(h);
    ExpectBuckets(snap, {{2, kInf}});
    // Even without bounds there is one bucket, so an empty list of increments is refused.
    EXPECT_THROW(h.ObserveMultiple({}, 0), std::length_error);
    h.ObserveMultiple({3}, 9);
    EXPECT_EQ(HistogramOf(h).count, 5u);
}

TEST(MetricsHistogram, ConcurrentObservationsAreAllCounted) {
    Histogram<long> h({10, 100});
    constexpr int kThreads = 4;
    // A multiple of 200, so each thread runs through whole cycles of the observed values and the
    // expected counts come out exact.
    constexpr int kPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&h] {
            for (int i = 0; i < kPerThread; ++i)
                h.Observe(i % 200);
        });
    // The snapshot must wait for all threads; taken earlier it would miss observations.
    for (auto& t : threads)
        t.join();
    ClientMetric::Histogram snap = HistogramOf(h);
    // Per thread: 0..10 twice per 200 values -> 11 of each 200 in the first bucket, etc.
    uint64_t rounds = uint64_t(kThreads) * kPerThread / 200;
    // There are 4 * 20000 / 200 = 400 cycles. Each has 11 values up to 10 and 101 up to 100,
    // giving 4400, 40400 and 80000. A cycle sums to 19900, so the total is 7960000, which a double
    // holds exactly.
    ExpectBuckets(snap, {{rounds * 11, 10}, {rounds * 101, 100}, {rounds * 200, kInf}});
    EXPECT_EQ(snap.sum, double(rounds) * (199.0 * 200.0 / 2));
}

TEST(MetricsSummary, DefaultSummaryFigures) {
    Summary empty;
    ClientMetric::Summary snap = SummaryOf(empty);
    EXPECT_EQ(snap.count, 0u);
    EXPECT_EQ(snap.sum, 0.0);
    EXPECT_EQ(snap.avg, 0.0);
    EXPECT_EQ(snap.max, 0.0);
    EXPECT_EQ(snap.min, 0.0);
    ASSERT_EQ(snap.quantiles.size(), 1u);
    EXPECT_EQ(snap.quantiles[0].quantile, 0.5);
    EXPECT_TRUE(std::isnan(snap.quantiles[0].value));

    Summary s;
    EXPECT_EQ(s.GetType(), Metric::Type::Summary);
    for (double v : {3.0, 1.0, 2.0})
        s.Observe(v);
    snap = SummaryOf(s);
    EXPECT_EQ(snap.count, 3u);
    EXPECT_EQ(snap.sum, 6.0);
    EXPECT_EQ(snap.avg, 2.0);
    EXPECT_EQ(snap.max, 3.0);
    EXPECT_EQ(snap.min, 1.0);
    EXPECT_EQ(snap.period, 12000000u);
    ASSERT_EQ(snap.quantiles.size(), 1u);
    // The quantile is an estimate: for the values 1, 2 and 3 it gives 1, not the middle value 2.
    EXPECT_EQ(snap.quantiles[0].value, 1.0);

    // The minimum has to come from the first observation. Starting from the 0 that an empty
    // summary reports would give 0 here instead of 4.
    Summary two;
    two.Observe(4);
    two.Observe(9);
    snap = SummaryOf(two);
    EXPECT_EQ(snap.min, 4.0);
    EXPECT_EQ(snap.max, 9.0);
}

TEST(MetricsSummary, QuantilesFollowTheWindowWhileTotalsStay) {
    metrics_test::ManualClock clock;
    // A window of 10 s split into 2 parts rotates every 5 s, which is the period of 5000000 µs
    // checked below.
    Summary s({{0.5, 0.05}, {0.9, 0.01}}, 10s, 2, clock.Fn());
    s.Observe(5);
    auto firstMax = clock.Now();
    clock.Advance(1s);
    s.Observe(1);  // a new minimum does not move the time of the maximum
    ClientMetric record = s.Collect();
    EXPECT_EQ(record.timestamp, ToMicroseconds(clock.Now()));
    ClientMetric::Summary snap = std::get<ClientMetric::Summary>(record.value);
    EXPECT_EQ(snap.maxTimeUs, ToMicroseconds(firstMax));
    EXPECT_EQ(snap.period, 5000000u);
    EXPECT_FALSE(std::isnan(snap.quantiles[0].value));

    clock.Advance(9s);  // 10 s after construction: the first rotation happened, values remain
    snap = SummaryOf(s);
    EXPECT_FALSE(std::isnan(snap.quantiles[1].value));
    clock.Advance(1ns);  // second rotation
    snap = SummaryOf(s);
    EXPECT_TRUE(std::isnan(snap.quantiles[0].value));
    EXPECT_TRUE(std::isnan(snap.quantiles[1].value));
    // Count, sum and average cover the whole life of the summary, so they stay when the window has
    // dropped its values.
    EXPECT_EQ(snap.count, 2u);
    EXPECT_EQ(snap.sum, 6.0);
    EXPECT_EQ(snap.avg, 3.0);

    s.Clear();  // no effect on a summary
    EXPECT_EQ(SummaryOf(s).count, 2u);

    EXPECT_THROW(Summary({{0.5, 0.05}}, 10s, 0), std::invalid_argument);
}

TEST(MetricsBenchmark, MeasuresWholeSecondsBetweenStartAndStop) {
    metrics_test::ManualClock clock;
    Benchmark b(clock.Fn());
    EXPECT_EQ(b.GetType(), Metric::Type::Counter);
    b.Stop();  // idle: ignored
    EXPECT_EQ(b.Get(), 0);

    b.Start();
    clock.Advance(1s);
    b.Start();  // running: ignored, the first start counts
    clock.Advance(1700ms);
    b.Stop();
    // From the first start 1 s + 1.7 s = 2.7 s have passed, cut to 2. Had the second Start
    // restarted the measurement, the result would be 1.
    EXPECT_EQ(b.Get(), 2);
    ClientMetric record = b.Collect();
    EXPECT_EQ(record.Kind(), 0);
    EXPECT_EQ(std::get<ClientMetric::Counter>(record.value).value, 2);

    clock.Advance(10s);
    b.Stop();  // idle again: the last duration stays
    EXPECT_EQ(b.Get(), 2);

    b.Start();
    clock.Advance(5s);
    b.Clear();  // stops and forgets
    // Ignored because Clear has already ended the run; otherwise the 5 s would be recorded.
    b.Stop();
    EXPECT_EQ(b.Get(), 0);
}

}  // namespace metrics_kinds_test
