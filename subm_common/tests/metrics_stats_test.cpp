/*
 * Checks the statistics that gather single values and measured durations. Observations go into a
 * live statistic; Get copies the figures out, with or without a reset, and Collect turns them into
 * a record. Durations come from marks, where an end mark also starts the next interval unless a
 * begin mark replaces it. Further tests pin the wide text forms and what remains after a reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/ClientMetric.h"
#include "metrics/DurationStat.h"
#include "metrics/DurationStatData.h"
#include "metrics/MetricsClock.h"
#include "metrics/ValueStat.h"
#include "metrics/ValueStatData.h"

namespace metrics_stats_test {

using namespace metrics;

namespace {

// " at HH:MM:SS" of an instant in the local zone, made with the C library.
std::wstring LocalTimeText(int64_t ns) {
    // Whole seconds are enough, because the text shows no fraction.
    std::time_t t = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, " at %H:%M:%S", &tm);
    // Widening char by char works because the format produces only ASCII characters.
    return std::wstring(buf, buf + std::strlen(buf));
}

template <typename Data>
std::wstring Text(const Data& d) {
    std::wostringstream os;
    d.ToStream(os);
    return os.str();
}

}  // namespace

TEST(MetricsValueStat, IntegerFiguresAndAverageTowardZero) {
    // The sum is divided as integers: 5 - 3 + 10 = 12 gives 4, and -7 / 3 gives -2 because the
    // fraction is cut toward zero. A floor would give -3.
    struct Case {
        std::vector<int> values;
        int min, max, avg;
    } cases[] = {
        {{5, -3, 10}, -3, 10, 4},
        {{-1, -2, -4}, -4, -1, -2},
        {{7}, 7, 7, 7},
        {{-7, 0, 0}, -7, 0, -2},
    };
    for (const Case& c : cases) {
        ValueStat<int> stat;
        EXPECT_TRUE(stat.IsEmpty());
        for (int v : c.values)
            stat.Observe(v);
        ValueStatData<int> d = stat.Get(false);
        EXPECT_EQ(d.steps, c.values.size());
        EXPECT_EQ(d.min, c.min);
        EXPECT_EQ(d.max, c.max);
        EXPECT_EQ(d.avg, c.avg);
        EXPECT_FALSE(stat.IsEmpty());
    }
}

TEST(MetricsValueStat, GetWithResetEmptiesAndTheNextSumStartsFresh) {
    ValueStat<long> stat;
    // Wall clock readings before and after the observations bracket the time stored for the
    // maximum.
    int64_t before = ToNanoseconds(std::chrono::system_clock::now());
    stat.Observe(10);
    stat.Observe(30);
    int64_t after = ToNanoseconds(std::chrono::system_clock::now());
    ValueStatData<long> d = stat.Get(true);
    EXPECT_EQ(d.steps, 2u);
    EXPECT_EQ(d.avg, 20);
    EXPECT_GE(d.maxTimeNs, before);
    EXPECT_LE(d.maxTimeNs, after);
    EXPECT_TRUE(stat.IsEmpty());
    ValueStatData<long> empty = stat.Get(false);
    EXPECT_EQ(empty.steps, 0u);
    EXPECT_EQ(empty.max, 0);
    EXPECT_EQ(empty.maxTimeNs, 0);

    stat.Observe(4);
    d = stat.Get(false);
    // A sum left over from before the reset would give 44 here instead of 4.
    EXPECT_EQ(d.avg, 4);
    EXPECT_EQ(d.min, 4);

    stat.Clear();
    EXPECT_TRUE(stat.IsEmpty());
}

TEST(MetricsValueStat, LargeIntegerSumsDoNotWrap) {
    ValueStat<int> stat;
    // The sum is 10,000,000,000, well beyond 32 bits, although the values and the average fit an
    // int.
    for (int i = 0; i < 5000; ++i)
        stat.Observe(2000000);
    EXPECT_EQ(stat.Get(false).avg, 2000000);

    ValueStat<unsigned int> u;
    u.Observe(4000000000u);
    u.Observe(4000000000u);
    EXPECT_EQ(u.Get(false).avg, 4000000000u);

    ValueStat<long> huge;
    huge.Observe(INT64_MAX);
    huge.Observe(INT64_MAX);  // the sum stays at the limit instead of overflowing
    // The sum stops at INT64_MAX and is still divided by 2 steps, so the average of such inputs is
    // half the limit and not the true mean.
    EXPECT_EQ(huge.Get(false).avg, INT64_MAX / 2);
}

TEST(MetricsValueStat, TextForm) {
    ValueStat<double> stat;
    ValueStatData<double> empty = stat.Get(false);
    EXPECT_EQ(Text(empty), L": steps=0");

    stat.Observe(1.0);
    stat.Observe(2.0);
    ValueStatData<double> d = stat.Get(false);
    EXPECT_EQ(d.avg, 1.5);
    // The expected time is built from the returned maxTimeNs, so the check does not depend on the
    // clock or the time zone. Without a precision the average 1.5 is printed as 2.
    EXPECT_EQ(Text(d), L" steps=2 max=2" + LocalTimeText(d.maxTimeNs) + L" avg=2 min=1");
    d.precision = 2;
    EXPECT_EQ(Text(d), L" steps=2 max=2.00" + LocalTimeText(d.maxTimeNs) + L" avg=1.50 min=1.00");
}

TEST(MetricsValueStat, CollectGivesAValueStatisticRecord) {
    ValueStat<unsigned int> stat;
    ClientMetric empty = stat.Collect();
    // An empty statistic yields a default record: kind 0, a counter of 0, and timestamp 0.
    EXPECT_EQ(empty.Kind(), 0);
    EXPECT_EQ(empty.timestamp, 0);
    EXPECT_EQ(std::get<ClientMetric::Counter>(empty.value).value, 0);

    stat.Observe(3);
    stat.Observe(4);
    ClientMetric record = stat.Collect();
    ASSERT_EQ(record.Kind(), 4);
    EXPECT_GT(record.timestamp, 0);
    const auto& v = std::get<ClientMetric::ValueStat>(record.value);
    EXPECT_EQ(v.steps, 2u);
    // (3 + 4) / 2 is cut to 3 before the conversion to double, so the record does not show 3.5.
    EXPECT_EQ(v.avg, 3.0);  // integer average, then converted
    EXPECT_EQ(v.min, 3.0);
    EXPECT_EQ(v.max, 4.0);
    EXPECT_EQ(v.precision, 0);
    EXPECT_FALSE(stat.IsEmpty());  // collecting never resets
}

TEST(MetricsDurationStat, MarksMeasureBackToBackAndPairedIntervals) {
    DurationStat<long> stat;
    stat.End(100);  // only sets the marks
    EXPECT_EQ(stat.Get(false).steps, 0u);
    // No begin mark was set since 100, so this interval runs from the previous end: 50.
    stat.End(150);
    // Moves the start to 200; the gap from 150 to 200 is not measured but still counts in the span
    // used for the ratio.
    stat.Begin(200);
    stat.End(260);
    DurationStatData<long> d = stat.Get(false);
    EXPECT_EQ(d.steps, 2u);
    EXPECT_EQ(d.min, 50);
    EXPECT_EQ(d.max, 60);
    EXPECT_EQ(d.avg, 55);
    EXPECT_EQ(d.ratio, 0.6875);  // 110 measured over the span 100..260
    EXPECT_GT(d.maxTimeNs, 0);

    ClientMetric record = stat.Collect();
    ASSERT_EQ(record.Kind(), 3);
    const auto& c = std::get<ClientMetric::DurationStat>(record.value);
    EXPECT_EQ(c.steps, 2u);
    EXPECT_EQ(c.min, 50);
    EXPECT_EQ(c.avg, 55);
    EXPECT_EQ(c.ratio, 0.6875);
}

TEST(MetricsDurationStat, ZeroMarkMeansNoMark) {
    DurationStat<int> stat;
    // A start of 0 counts as missing, so nothing is measured, but 10 is kept as the mark from
    // which the next End measures.
    stat.Observe(0, 10);
    EXPECT_EQ(stat.Get(false).steps, 0u);
    stat.End(15);
    DurationStatData<int> d = stat.Get(false);
    EXPECT_EQ(d.steps, 1u);
    EXPECT_EQ(d.min, 5);
    EXPECT_EQ(d.ratio, 1.0);  // first mark 10, last 15
}

TEST(MetricsDurationStat, EmptyAndZeroLengthTextForms) {
    DurationStat<long> stat;
    DurationStatData<long> empty = stat.Get(false);
    // A minimum of -1 stands for no measurement, since 0 is a valid duration.
    EXPECT_EQ(empty.min, -1);
    EXPECT_EQ(Text(empty), L"steps = 0");
    ClientMetric record = stat.Collect();
    EXPECT_EQ(record.Kind(), 0);
    EXPECT_EQ(record.timestamp, 0);

    // The first call only sets the marks; the next two measure intervals of length 0.
    stat.End(5);
    stat.End(5);
    stat.End(5);
    DurationStatData<long> d = stat.Get(false);
    EXPECT_EQ(d.steps, 2u);
    EXPECT_EQ(d.max, 0);
    EXPECT_EQ(d.maxTimeNs, 0);
    // The span is 0 as well, and the ratio is reported as 0 instead of dividing by it. With no
    // time stored for the maximum, the time text is left out.
    EXPECT_EQ(Text(d), L"Steps = 2 max=0 avg=0 min=0 ratio=0.000000");

    stat.End(9);
    d = stat.Get(false);
    // The average is 4 / 3 cut to 1, and the ratio is 4 measured over the span 5..9.
    EXPECT_EQ(Text(d), L"Steps = 3 max=4" + LocalTimeText(d.maxTimeNs) + L" avg=1 min=0 ratio=1.000000");
}

TEST(MetricsDurationStat, FloatingMarks) {
    DurationStat<double> stat;
    // Quarters are exact in binary, so the results can be compared without a tolerance.
    for (double m : {0.25, 0.5, 0.75})
        stat.End(m);
    DurationStatData<double> d = stat.Get(false);
    EXPECT_EQ(d.steps, 2u);
    EXPECT_EQ(d.avg, 0.25);
    EXPECT_EQ(d.ratio, 1.0);

    DurationStat<float> f;
    f.End(1.0f);
    f.End(3.75f);
    ClientMetric record = f.Collect();
    const auto& c = std::get<ClientMetric::DurationStat>(record.value);
    // 3.75 - 1.0 = 2.75 becomes 2, because the record holds whole numbers.
    EXPECT_EQ(c.min, 2);  // truncated toward zero
    EXPECT_EQ(c.max, 2);
}

TEST(MetricsDurationStat, ResetKeepsTheRunningIntervalAndStartsANewSpan) {
    DurationStat<long> stat;
    stat.End(1000);
    stat.End(1010);
    stat.Begin(1020);  // under way across the reset
    // The reset drops the figures but keeps the begin mark 1020.
    DurationStatData<long> d = stat.Get(true);
    EXPECT_EQ(d.steps, 1u);
    EXPECT_EQ(stat.Get(false).steps, 0u);
    EXPECT_EQ(stat.Get(false).min, -1);

    stat.End(1050);  // measured from the begin mark before the reset
    stat.End(1060);
    d = stat.Get(true);
    EXPECT_EQ(d.steps, 2u);
    EXPECT_EQ(d.min, 10);
    EXPECT_EQ(d.max, 30);
    // The new span starts where the first measured interval began, not at mark 0.
    EXPECT_EQ(d.ratio, 1.0);

    stat.End(1070);
    // Clear discards the measured 10 but keeps the mark 1070, so the next End measures 1100 - 1070
    // = 30.
    stat.Clear();
    stat.End(1100);
    d = stat.Get(false);
    EXPECT_EQ(d.steps, 1u);
    EXPECT_EQ(d.min, 30);
    EXPECT_EQ(d.ratio, 1.0);
}

}  // namespace metrics_stats_test
