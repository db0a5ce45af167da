/*
 * Checks the duration and value statistics: the figures they gather, their text form, their log
 * records and how a period ends. Tests feed steps or values, then take a snapshot. ReadStatData
 * and GetStatData(false) leave the period running, while GetStatData(true), Log, GetLogStr and
 * streaming a live statistic start a new one, so anything needed from the old period has to be
 * read first. The last test covers the locked variants, where a reader asks for the reset and the
 * writer carries it out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "os/SpinLock.h"
#include "stats/Statistics.h"

namespace {

// " at HH:MM:SS" of a wall-clock time, formatted here independently of the statistics code.
std::wstring AtLocal(std::chrono::system_clock::time_point tp) {
    const time_t t = std::chrono::system_clock::to_time_t(tp);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
    return L" at " + std::wstring(buf, buf + std::strlen(buf));
}

// Today at the given local time.
std::chrono::system_clock::time_point TodayAt(int h, int m, int s) {
    const time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    // A negative value lets mktime work out whether daylight saving applies at the new hour,
    // instead of keeping the flag of the current time.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// One row of the table: the feed supplies steps after Init has set divisor and scale, and the
// remaining fields are the snapshot expected from it. With no steps the minimum is -1, which tells
// an empty statistic from one with a step of length 0.
struct DurCase {
    const char* what;
    std::function<void(DurStatistic&)> feed;
    int32_t divisor;
    double scale;
    int32_t steps;
    int64_t min, max, avg, total, span;
    double ratio;
};

TEST(DurStatistic, FiguresFromStepsTable) {
    const DurCase cases[] = {
        {"new statistic", [](DurStatistic&) {}, 1, 1.0, 0, -1, 0, 0, 0, 0, 0.0},
        {"End only measures gaps",
         [](DurStatistic& s) {
             // With no Begin, the first End only marks a starting point. The later ones give 150 -
             // 100 = 50 and 400 - 150 = 250, so two steps with an average of 150.
             s.End(100);
             s.End(150);
             s.End(400);
         },
         1, 1.0, 2, 50, 250, 150, 300, 300, 1.0},
        {"AddStep with begin 0 only starts the span",
         [](DurStatistic& s) {
             // The span starts at 50, the end of this call, and runs to 110. One step of 10 in a
             // span of 60 gives the ratio.
             s.AddStep(0, 50);
             s.AddStep(100, 110);
         },
         1, 1.0, 1, 10, 10, 10, 10, 60, 10.0 / 60.0},
        {"Begin and End with pauses between",
         [](DurStatistic& s) {
             // The steps last 5, 7, 9 and 15, in total 36, while the span from 100 to 244 is 144
             // and includes the pauses.
             s.Begin(100);
             s.End(105);
             s.Begin(150);
             s.End(157);
             s.Begin(200);
             s.End(209);
             s.Begin(229);
             s.End(244);
         },
         1, 1.0, 4, 5, 15, 9, 36, 144, 0.25},
        {"scale 1000", [](DurStatistic& s) { s.AddStep(10, 17); }, 1, 1000.0, 1, 7000, 7000, 7000, 7000, 7000,
         1.0},
        {"divisor 4 truncates each figure",
         [](DurStatistic& s) {
             // Steps of 3 and 4 become 0 and 1, and the total 7 becomes 1. The total is divided as
             // a whole, not summed from the divided steps.
             s.AddStep(10, 13);
             s.AddStep(13, 17);
         },
         4, 1.0, 2, 0, 1, 0, 1, 1, 1.0},
        {"scale applied to the average after it was computed",
         [](DurStatistic& s) {
             // Steps of 1 and 2 in a span of 12. The ratio comes from the unscaled numbers, 3 / 12
             // = 0.25; the scaled and truncated ones would give 1 / 6.
             s.AddStep(10, 11);
             s.AddStep(20, 22);
         },
         1, 0.5, 2, 0, 1, 0, 1, 6, 0.25},
    };
    for (const DurCase& c : cases) {
        SCOPED_TRACE(c.what);
        DurStatistic s(L"T");
        s.Init(c.divisor, c.scale);
        c.feed(s);
        const DurStatData d = s.ReadStatData();
        // Stops the test here if there is no name, as the next line dereferences the pointer.
        ASSERT_TRUE(d.Name);
        EXPECT_EQ(*d.Name, L"T");
        EXPECT_EQ(d.Steps, c.steps);
        EXPECT_EQ(d.Min, c.min);
        EXPECT_EQ(d.Max, c.max);
        EXPECT_EQ(d.Avg, c.avg);
        EXPECT_EQ(d.Total, c.total);
        EXPECT_EQ(d.Span, c.span);
        EXPECT_DOUBLE_EQ(d.Ratio, c.ratio);
    }
}

TEST(DurStatistic, ResetStartsNewPeriodButKeepsOpenStep) {
    DurStatistic s(L"T");
    s.AddStep(100, 110);
    EXPECT_EQ(s.GetStatData(false).Steps, 1);
    EXPECT_EQ(s.GetStatData(false).Total, 10);  // reading without reset changes nothing

    s.Begin(200);
    // Returns the figures of the period that ends and clears them in the same call. The step begun
    // at 200 is still open and is not among them.
    const DurStatData before = s.GetStatData(true);
    EXPECT_EQ(before.Steps, 1);
    EXPECT_EQ(s.ReadStatData().Steps, 0);
    EXPECT_EQ(s.ReadStatData().Min, -1);

    s.End(230);  // the step opened before the reset is measured in the new period
    const DurStatData after = s.ReadStatData();
    EXPECT_EQ(after.Steps, 1);
    EXPECT_EQ(after.Total, 30);
    EXPECT_EQ(after.Span, 30);  // the new span starts where that step began
    EXPECT_DOUBLE_EQ(after.Ratio, 1.0);
}

TEST(DurStatistic, EqualMaximumKeepsFirstTime) {
    DurStatistic s(L"T");
    s.AddStep(100, 110);
    const auto first = s.ReadStatData().MaxTime;
    EXPECT_NE(first.time_since_epoch().count(), 0);
    // Equals the maximum without exceeding it, so the recorded time must stay that of the earlier
    // step.
    s.AddStep(200, 210);
    EXPECT_EQ(s.ReadStatData().MaxTime, first);
    s.AddStep(300, 311);
    // Not a strict comparison, because both maxima may be stamped with the same clock reading.
    EXPECT_GE(s.ReadStatData().MaxTime, first);
    EXPECT_EQ(s.ReadStatData().Max, 11);
}

TEST(DurStatistic, TextAndRecordMatchExamples) {
    // The text form of a snapshot with a known maximum time.
    DurStatData d;
    d.Name = std::make_shared<const std::wstring>(L"Net (mks)");
    d.Steps = 4;
    d.Max = 15;
    d.Avg = 9;
    d.Min = 5;
    d.Total = 36;
    d.Span = 144;
    d.Ratio = 0.25;
    d.MaxTime = TodayAt(10, 0, 1);
    // Total and Span are part of the snapshot but not of the text, and the ratio is printed with
    // six decimals.
    EXPECT_EQ(d.ToString(), L"Net (mks): steps=4 max=15 at 10:00:01 avg=9 min=5 ratio=0.250000");
    std::wostringstream os;
    os << d;
    EXPECT_EQ(os.str(), d.ToString());

    // A live statistic through the log: the same steps, the time of its own maximum.
    auto log = karbis_test::ProcessLog();
    log->Clear();
    DurStatistic net(L"Net (mks)");
    net.AddStep(100, 105);
    net.AddStep(150, 157);
    net.AddStep(200, 209);
    net.AddStep(229, 244);
    // Read before Log, which clears the period and the time of its maximum with it.
    const auto maxTime = net.ReadStatData().MaxTime;
    net.Log();
    net.Log();  // the first Log started a new, empty period
    EXPECT_EQ(log->Texts(), (std::vector<std::wstring>{L"Net (mks): steps=4 max=15" + AtLocal(maxTime) +
                                                           L" avg=9 min=5 ratio=0.250000",
                                                       L"Net (mks): steps=0"}));

    DurStatistic streamed(L"S");
    streamed.AddStep(1, 3);
    std::wostringstream out;
    out << streamed;
    // Only the first 17 characters are fixed; the time of the maximum follows them.
    EXPECT_EQ(out.str().substr(0, 17), L"S: steps=1 max=2 ");
    // Streaming the statistic above ended its period, so nothing is left to print.
    EXPECT_EQ(streamed.StatDataToString(), L"S: steps=0");

    EXPECT_EQ(DurStatData().ToString(), L"");  // no name, no text
}

TEST(ValStatistic, FiguresTable) {
    {
        ValStatistic<int32_t> s(L"I", 0.5, 1);
        for (int32_t v : {5, -3, 10})
            s.AddVal(v);
        // The scale of 0.5 applies to the results: the sum 12 over 3 values is 4, giving an
        // average of 2.0, and the maximum 10 becomes 5.
        const auto d = s.ReadStatData();
        EXPECT_EQ(d.Steps, 3u);
        EXPECT_EQ(d.Min, -1);  // -1.5 truncated toward zero
        EXPECT_EQ(d.Max, 5);
        EXPECT_DOUBLE_EQ(d.Avg, 2.0);
    }
    {
        ValStatistic<uint64_t> s(L"U", 1.0, 0);
        for (uint64_t v : {100u, 200u, 300u})
            s.AddVal(v);
        s.Clear();
        EXPECT_TRUE(s.IsEmpty());
        // The first value after Clear must set both ends. A leftover 300 would show as the
        // maximum, and a minimum reset to plain 0 would stay below 4.
        s.AddVal(4);
        const auto d = s.ReadStatData();
        EXPECT_EQ(d.Min, 4u);
        EXPECT_EQ(d.Max, 4u);
        EXPECT_DOUBLE_EQ(d.Avg, 4.0);
    }
    {
        ValStatistic<double> s(L"D", 1.0, 2);
        s.AddVal(1.5);
        // Every ordering comparison with NaN is false, so it cannot replace the minimum or the
        // maximum.
        s.AddVal(std::nan(""));
        s.AddVal(2.5);
        const auto d = s.ReadStatData();
        EXPECT_EQ(d.Min, 1.5);  // NaN moves neither end ...
        EXPECT_EQ(d.Max, 2.5);
        EXPECT_TRUE(std::isnan(d.Avg));  // ... but is added to the sum
    }
    {
        // Scaling beyond the type's range sticks at its end.
        ValStatistic<int32_t> s(L"Big", 1e12, 0);
        // Scaled, this is -7e12, far below what 32 bits hold. Converting such a double to an
        // integer type is undefined in C++, so the limit has to be applied before the conversion.
        s.AddVal(-7);
        s.AddVal(7);
        const auto d = s.ReadStatData();
        EXPECT_EQ(d.Min, std::numeric_limits<int32_t>::lowest());
        EXPECT_EQ(d.Max, std::numeric_limits<int32_t>::max());
    }
    {
        ValStatistic<uint32_t> s(L"E", 1.0, 2);
        const auto d = s.ReadStatData();
        EXPECT_EQ(d.Steps, 0u);
        // An empty snapshot has precision 0, although the statistic was made with 2.
        EXPECT_EQ(d.Precision, 0);
        EXPECT_EQ(s.GetId().get(), d.Name.get());  // the shared name, not a copy
    }
}

TEST(ValStatistic, TextAndRecordMatchExamples) {
    ValStatData<uint64_t> q;
    q.Name = std::make_shared<const std::wstring>(L"Queue");
    q.Steps = 3;
    q.Min = 3;
    q.Max = 12;
    // 7.333..., printed as 7.33 with a precision of 2.
    q.Avg = 22.0 / 3.0;
    q.Precision = 2;
    q.MaxTime = TodayAt(14, 3, 7);
    EXPECT_EQ(q.ToString(), L"Queue: steps=3 max=12 at 14:03:07 avg=7.33 min=3");

    auto log = karbis_test::ProcessLog();
    log->Clear();
    ValStatistic<uint64_t> queue(L"Queue", 1.0, 2);
    for (uint64_t v : {3u, 12u, 7u})
        queue.AddVal(v);
    const auto maxTime = queue.ReadStatData().MaxTime;
    queue.Log();
    ValStatistic<float> f(L"F", 1.0, 3);
    // Both values and their average, 1.75 / 2 = 0.875, are exact in binary, so three decimals show
    // them without rounding.
    f.AddVal(0.25f);
    f.AddVal(1.5f);
    const auto fMax = f.ReadStatData().MaxTime;
    EXPECT_EQ(f.GetLogStr(), L"F: steps=2 max=1.500" + AtLocal(fMax) + L" avg=0.875 min=0.250");
    // The call above ended the period, so the second text has no figures.
    EXPECT_EQ(f.GetLogStr(), L"F: steps=0");
    queue.Log();
    EXPECT_EQ(log->Texts(),
              (std::vector<std::wstring>{L"Queue: steps=3 max=12" + AtLocal(maxTime) + L" avg=7.33 min=3",
                                         L"Queue: steps=0"}));

    // Clears the figures but keeps the name, which the text still shows.
    q.Reset();
    EXPECT_EQ(q.ToString(), L"Queue: steps=0");
}

TEST(Statistics, ToLogWithoutDebugLogWritesNothing) {
    Environment::Finalize();
    // The null second argument leaves this environment without a debug log, so both Log calls
    // below have nowhere to write.
    ASSERT_TRUE(Environment::InitWithEnvironment(
        std::make_unique<EnvironmentCommon>(karbis_test::TempRoot().c_str(), nullptr)));
    DurStatistic d(L"D");
    d.AddStep(1, 2);
    d.Log();
    ValStatistic<int64_t> v(L"V", 1.0, 0);
    v.AddVal(1);
    v.Log();
    EXPECT_EQ(d.ReadStatData().Steps, 0);  // logging still started the next period
    // Comes last because the environment made above applies to the whole process and would
    // otherwise stay in place for the tests that follow.
    karbis_test::ResetEnvironment();
}

TEST(StatisticLocked, ReaderResetTakesEffectAtWritersNextUpdate) {
    DurStatisticLocked<SpinLockOneWriterSharedRead> d(L"Graph (ms)");
    d.AddStep(100, 110);
    d.AddStep(200, 230);
    // Returns the full figures and asks for a new period. From here on readers must see an empty
    // statistic, even before the writer has cleared anything.
    const DurStatData first = d.GetStatData(true);
    EXPECT_EQ(first.Steps, 2);
    EXPECT_EQ(first.Total, 40);

    const DurStatData second = d.GetStatData(false);  // another reader before the writer's update
    ASSERT_TRUE(second.Name);
    EXPECT_EQ(*second.Name, L"Graph (ms)");
    EXPECT_EQ(second.Steps, 0);
    EXPECT_EQ(second.Min, -1);

    d.AddStep(300, 305);
    const DurStatData third = d.GetStatData(false);
    EXPECT_EQ(third.Steps, 1);
    // The total is 5, not 45: the writer dropped the old steps before adding this one.
    EXPECT_EQ(third.Total, 5);

    ValStatisticLocked<SpinLockOneWriterSharedRead, uint64_t> v(L"Q", 1.0, 0);
    v.AddVal(10);
    v.AddVal(20);
    EXPECT_EQ(v.GetStatData(true).Steps, 2u);
    const auto empty = v.GetStatData(false);
    EXPECT_EQ(empty.Steps, 0u);
    ASSERT_TRUE(empty.Name);
    EXPECT_EQ(*empty.Name, L"Q");
    // The old values 10 and 20 must be gone from both ends, so the single 7 is minimum and
    // maximum.
    v.AddVal(7);
    const auto after = v.GetStatData(false);
    EXPECT_EQ(after.Steps, 1u);
    EXPECT_EQ(after.Min, 7u);
    EXPECT_EQ(after.Max, 7u);
}

}  // namespace
