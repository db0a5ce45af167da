#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "stats/Histogram.h"

namespace stats_histogram_test {

namespace {

std::atomic<int64_t> g_seconds{1715904000};  // a whole minute

int64_t TestSeconds() {
    return g_seconds.load();
}

constexpr int64_t kTicksPerSecond = 1000000000;

// Histograms write only when the log's level is above 2.
class HistogramTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_seconds = 1715904000;
        log = karbis_test::ProcessLog();
        previousLevel = log->SetLogLevel(3);
        log->Clear();
    }
    void TearDown() override { log->SetLogLevel(previousLevel); }

    // One sample of the given length in clock ticks.
    static void Sample(Histogram& h, int64_t ticks) {
        h.BeginTime(5 * kTicksPerSecond);
        h.EndTime(5 * kTicksPerSecond + ticks);
    }
    static void SampleMs(Histogram& h, int64_t ms) { Sample(h, ms * 1000000); }

    static std::wstring MaxTimeText(const HistogramStat& s) {
        wchar_t buf[32];
        std::swprintf(buf, 32, L"%02u:%02u:%02u.%03u", unsigned(s.MaxTime.hour), unsigned(s.MaxTime.minute),
                      unsigned(s.MaxTime.second), unsigned(s.MaxTime.millisecond));
        return buf;
    }

    std::shared_ptr<karbis_test::RecordingDebugLog> log;
    int32_t previousLevel = 2;
};

TEST_F(HistogramTest, ExampleLineWithAndWithoutBuckets) {
    Histogram h(L"X.Recv", &TestSeconds);
    h.Setup(HistogramModeFull, 1, kTicksPerSecond, 1000, 0, 50);
    for (int ms : {20, 20, 21, 23})
        SampleMs(h, ms);
    h.Print();
    const HistogramStat s = h.GetStat();
    const std::wstring line = L"STATISTICS: X.Recv: N=4, E=21, J=1, S=1.22474, Min=20, Max=23(" +
                              MaxTimeText(s) + L"), Unit=1/1000";
    h.SetBucketPrintEnabled(true);
    h.Print();
    EXPECT_EQ(log->Texts(),
              (std::vector<std::wstring>{line, line + L" Histogram:  [20]:50 [21]:25 [23]:25"}));
    EXPECT_EQ(s.Count, 4u);
    EXPECT_EQ(s.Unit, 1000u);
}

TEST_F(HistogramTest, BucketEdgesAndOuterValues) {
    Histogram h(L"Edges", &TestSeconds);
    h.Setup(HistogramModeFull, 1, 1000, 1000, 0, 50);  // step equal to divisor: raw differences
    h.SetBucketPrintEnabled(true);
    for (int v : {-1, -7, 0, 50, 51, 1000})
        Sample(h, v);
    h.PrintReset();
    // The outer buckets count as -1 and 51: E = (-1 - 1 + 0 + 50 + 51 + 51) / 6.
    ASSERT_EQ(log->Count(), 1u);
    const std::wstring text = log->Texts()[0];
    EXPECT_NE(text.find(L"N=6, E=25, "), std::wstring::npos) << text;
    EXPECT_NE(text.find(L", Min=-7, Max=1000("), std::wstring::npos) << text;
    const std::wstring buckets = L" Histogram:  least:33.3333 [0]:16.6667 [50]:16.6667 greatest:33.3333";
    EXPECT_EQ(text.substr(text.size() - buckets.size()), buckets);

    // The period was cleared: nothing more to print.
    log->Clear();
    h.Print();
    EXPECT_EQ(log->Count(), 0u);
}

TEST_F(HistogramTest, SampleValueRoundingTable) {
    struct Case {
        int64_t step;
        uint32_t divisor;
        int64_t ticks;
        double value;
    };
    const Case cases[] = {
        {kTicksPerSecond, 1000, 1499999, 1},  // below half a unit rounds down
        {kTicksPerSecond, 1000, 1500000, 2},  // half a unit rounds up
        {kTicksPerSecond, 1000, 20000000, 20},
        {7, 7, -5, -5},                                         // step equal to divisor: the raw difference
        {kTicksPerSecond, 1000, int64_t(1) << 62, 2147483647},  // a huge gap stops at the 32-bit end
    };
    for (const Case& c : cases) {
        Histogram h(L"R", &TestSeconds);
        h.Setup(HistogramModeFull, 1, c.step, c.divisor, 0, 10);
        Sample(h, c.ticks);
        h.CalculateStatistics();
        EXPECT_EQ(h.GetStat().Min, c.value) << c.ticks;
        EXPECT_EQ(h.GetStat().Max, c.value) << c.ticks;
    }
}

TEST_F(HistogramTest, CountersModesAndSwitches) {
    Histogram h(L"C", &TestSeconds);
    h.Setup(HistogramModeNoDeviations, 1, 1, 1, 0, 10);
    h.Print();  // nothing at all in the period: no line
    h.IncCounter(L"b");
    h.IncCounter(L"b");
    h.SetCounter(L"a", 5);
    h.Print();
    Sample(h, 3);
    Sample(h, 5);
    h.Print();
    h.PrintReset();
    h.PrintReset();  // counters are kept at 0 and still printed
    h.SetPrintEnabled(false);
    h.IncCounter(L"a");
    h.PrintReset();

    const HistogramStat s = h.GetStat();
    EXPECT_EQ(log->Texts(),
              (std::vector<std::wstring>{
                  L"STATISTICS: C: a=5 b=2",
                  L"STATISTICS: C: a=5 b=2 N=2, E=4, Min=3, Max=5(" + MaxTimeText(s) + L"), Unit=1/1",
                  L"STATISTICS: C: a=5 b=2 N=2, E=4, Min=3, Max=5(" + MaxTimeText(s) + L"), Unit=1/1",
                  L"STATISTICS: C: a=0 b=0",
              }));

    log->Clear();
    log->SetLogLevel(2);
    h.SetPrintEnabled(true);
    h.IncCounter(L"a");
    h.PrintReset();
    EXPECT_EQ(log->Count(), 0u);
}

TEST_F(HistogramTest, NewPrintPeriodPrintsAndClearsAtSample) {
    Histogram h(L"P", &TestSeconds);
    h.Setup(HistogramModeFull, 2, 1, 1, 0, 10);
    Sample(h, 1);  // records the period
    g_seconds += 60;
    Sample(h, 2);  // same two-minute period
    g_seconds += 60;
    Sample(h, 4);  // a new period: printed with this sample, then cleared
    ASSERT_EQ(log->Count(), 1u);
    EXPECT_EQ(log->Texts()[0].rfind(L"STATISTICS: P: N=3, E=", 0), 0u) << log->Texts()[0];
    h.CheckPrint();  // no new period
    EXPECT_EQ(log->Count(), 1u);
    g_seconds += 120;
    h.CheckPrint();  // a new period with no samples: nothing to write, but a new period starts
    EXPECT_EQ(log->Count(), 1u);
}

TEST_F(HistogramTest, SetupRefusalsLeaveHistogramUnchanged) {
    Histogram h(L"S", &TestSeconds);
    Sample(h, 5);  // before Setup there is nowhere to count: dropped
    h.Setup(HistogramModeFull, 1, 1, 1, 0, 10);
    EXPECT_THROW(h.Setup(HistogramModeFull, 1, 1, 0, 0, 10), std::invalid_argument);
    EXPECT_THROW(h.Setup(HistogramModeFull, 1, 1, 1, 10, 10), std::invalid_argument);
    EXPECT_THROW(h.Setup(HistogramModeFull, 1, 0, 1, 0, 10), std::invalid_argument);
    EXPECT_THROW(h.Setup(HistogramModeFull, 1, 1, 1, 0, 2147483647), std::invalid_argument);
    Sample(h, 12);
    h.SetBucketPrintEnabled(true);
    h.PrintReset();
    ASSERT_EQ(log->Count(), 1u);
    EXPECT_NE(log->Texts()[0].find(L"N=1, E=11,"), std::wstring::npos) << log->Texts()[0];
    EXPECT_NE(log->Texts()[0].find(L" greatest:100"), std::wstring::npos) << log->Texts()[0];
}

}  // namespace

}  // namespace stats_histogram_test
