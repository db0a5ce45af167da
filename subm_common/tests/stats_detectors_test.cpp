/*
 * Checks when the minute and interval detectors report that a period has passed, on a clock the
 * tests control. The detectors receive TestSeconds or TestNow, which read the two atomics, so a
 * test moves time by assigning a number instead of sleeping. Checks change the detector: one that
 * fires also starts the next period, so the order of clock changes and checks matters. The last
 * test alone runs on the real system clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>

#include "stats/MinuteDetector.h"
#include "stats/TimeIntervalDetector.h"

namespace {

// The wall clock the detectors of this file read; tests set it.
std::atomic<int64_t> g_seconds{0};
std::atomic<int64_t> g_milliseconds{0};

int64_t TestSeconds() {
    return g_seconds.load();
}

std::chrono::system_clock::time_point TestNow() {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(g_milliseconds.load()));
}

// 2024-05-17 at the given UTC hour and minute, in seconds since 1970.
int64_t At(int hour, int minute, int second = 0) {
    return 1715904000 + hour * 3600 + minute * 60 + second;
}

// Periods are multiples of 300 seconds since 1970, not five minutes from construction: a detector
// made at 10:03 fires at 10:05, two minutes later.
TEST(MinuteDetector, FiveMinutePeriodsAlignedToTheEpoch) {
    g_seconds = At(10, 3);
    MinuteDetector d(5, &TestSeconds);
    EXPECT_EQ(d.GetMinuteNum(), 5u);
    struct Step {
        int64_t at;
        bool fires;
    };
    const Step steps[] = {
        {At(10, 3), false},      // first check only records the period
        {At(10, 4, 59), false},  // same period 10:00-10:05
        {At(10, 5), true},       // the first check at or after 10:05
        {At(10, 7), false},     {At(10, 9, 59), false},
        {At(10, 10), true},     {At(10, 40), true},  // several periods passed: one true
        {At(10, 41), false},
    };
    // One detector runs through all steps, so each expected result depends on the checks before
    // it.
    for (const Step& s : steps) {
        g_seconds = s.at;
        EXPECT_EQ(d.CheckMinue(), s.fires) << "at second " << s.at;
    }
}

TEST(MinuteDetector, ZeroMinutesIsOneAndResetWaitsForNextBoundary) {
    g_seconds = At(8, 0, 30);
    MinuteDetector d(0, &TestSeconds);
    EXPECT_EQ(d.GetMinuteNum(), 1u);
    d.SetMinuteNum(0);
    EXPECT_EQ(d.GetMinuteNum(), 1u);

    d.ResetMinue();  // records 08:00 without a check
    g_seconds = At(8, 0, 59);
    EXPECT_FALSE(d.CheckMinue());
    g_seconds = At(8, 1, 0);
    EXPECT_TRUE(d.CheckMinue());
    EXPECT_FALSE(d.CheckMinue());
}

TEST(TimeIntervalDetector, FiresAfterIntervalMeasuredFromFiringCheck) {
    g_milliseconds = 1'000'000;
    TimeIntervalDetector<std::chrono::milliseconds> d(std::chrono::milliseconds(500), &TestNow);
    EXPECT_EQ(d.Now(), 1'000'000);
    g_milliseconds = 1'000'499;
    EXPECT_FALSE(d.CheckTimeInterval());
    g_milliseconds = 1'000'700;  // late check: the next interval starts here, not at 1'000'500
    EXPECT_TRUE(d.CheckTimeInterval());
    // 400 ms after the check at 1'000'700. Counted from 1'000'500 it would be 600 ms and would
    // fire.
    g_milliseconds = 1'001'100;
    EXPECT_FALSE(d.CheckTimeInterval());
    g_milliseconds = 1'001'200;
    EXPECT_TRUE(d.CheckTimeInterval());
}

TEST(TimeIntervalDetector, DefaultMadeNeverFiresUntilResetWithInterval) {
    g_milliseconds = 5'000'000;
    TimeIntervalDetector<std::chrono::seconds> d(&TestNow);
    EXPECT_EQ(d.Now(), 5'000);
    g_milliseconds = 9'000'000;
    EXPECT_FALSE(d.CheckTimeInterval());

    d.Reset(uint64_t(2));
    // The detector counts whole seconds: 9'001'999 ms reads as 9001, one second after the reset at
    // 9000, so the interval of 2 is not reached yet.
    g_milliseconds = 9'001'999;
    EXPECT_FALSE(d.CheckTimeInterval());
    g_milliseconds = 9'002'000;
    EXPECT_TRUE(d.CheckTimeInterval());

    // Reset also restarts the measurement at the current 9002 seconds, so ten seconds end at 9012.
    d.Reset(std::chrono::seconds(10));
    g_milliseconds = 9'011'000;
    EXPECT_FALSE(d.CheckTimeInterval());
    g_milliseconds = 9'012'000;
    EXPECT_TRUE(d.CheckTimeInterval());
}

TEST(TimeIntervalDetector, SystemClockByDefault) {
    TimeIntervalDetector<std::chrono::seconds> d(std::chrono::seconds(3600));
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The two clock readings happen at different moments, so a few seconds of difference are
    // allowed.
    EXPECT_LE(std::abs(d.Now() - now), 5);
    EXPECT_FALSE(d.CheckTimeInterval());
}

}  // namespace
