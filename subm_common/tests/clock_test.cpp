/*
 * Checks the tick arithmetic of the hrt clock, how its readings relate to CLOCK_MONOTONIC, and the
 * conversions between TimeVal and FileTimeVal. Conversions are compared with fixed numbers. Clock
 * readings are taken in sequence and compared by inequality, so the order of those calls matters.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "time/TimeVal.h"
#include "time/hrt.h"

TEST(Hrt, ConversionsBetweenTicksAndUnits) {
    EXPECT_EQ(hrt::GetClockFreq(), 1000000000u);
    EXPECT_EQ(HRT_Freq(), 1000000000u);
    EXPECT_EQ(hrt::GetClockTicksByMillisecs(5), 5000000u);
    EXPECT_EQ(hrt::GetClockTicksBySeconds(2), 2000000000u);
    EXPECT_EQ(hrt::GetClockTicksByMicrosecs(7), 7000u);
    // 3 * 1000000000 / 48000 = 62500 ticks; the line below goes the other way, 1.5 s * 48000 =
    // 72000 units.
    EXPECT_EQ(hrt::GetClockTicksByResolution(3, 48000), 62500u);
    EXPECT_EQ(hrt::GetUnitsByClockTicks(1500000000, 48000), 72000u);
    // These three round down: one tick short of 3 s still gives 2.
    EXPECT_EQ(hrt::GetSecondsByClockTicks(2999999999), 2u);
    EXPECT_EQ(hrt::GetMillisecsByClockTicks(2999999), 2u);
    EXPECT_EQ(hrt::GetMicrosecsByClockTicks(2999), 2u);
    // Large counts do not overflow in the product.
    EXPECT_EQ(hrt::GetClockTicksByResolution(uint64_t(1) << 40, 1000000), (uint64_t(1) << 40) * 1000);
    // 2^62 * 48000 needs more than 64 bits; the quotient by 1000000000 is cut to a whole number.
    EXPECT_EQ(hrt::GetUnitsByClockTicks(uint64_t(1) << 62, 48000), 221360928884514u);
}

TEST(Hrt, ReadingsFollowTheMonotonicClock) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t before = uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
    // Taken between the two readings, so 3 units of 1/1000 s, or 3000000 ticks, bound it from both
    // sides.
    const uint64_t threshold = hrt::GetClockThreshold(3, 1000);
    const uint64_t reading = hrt::GetClock();
    EXPECT_GE(threshold, before + 3000000);
    EXPECT_LE(threshold, reading + 3000000);
    EXPECT_GE(hrt::GetClockThresholdByMillisecs(5), reading + 5000000);
    EXPECT_GE(hrt::GetClockThresholdBySeconds(1), reading + 1000000000);

    uint32_t freq = 7;
    EXPECT_GE(HRT_Get(&freq), reading);
    EXPECT_EQ(freq, 1000000000u);
    EXPECT_GE(HRT_Get(nullptr), reading);
    EXPECT_GE(HRT_GetMillisec(), reading / 1000000);
    EXPECT_GE(HRT_GetMicrosec(), reading / 1000);
    EXPECT_GE(HRT_GetNs100(), reading / 100);
    EXPECT_GE(HRT_GetSec(), double(reading) * 1e-9 - 1e-6);
    EXPECT_GE(HRT_GetInFreq(1000), int64_t(reading / 1000000));
    EXPECT_LE(hrt::GetClockHash16(), 0xFFFFFFFFu);
}

TEST(TimeVal, ConvertsToFileTimeAndBack) {
    FileTimeVal ft;
    // 10.5 s is 105000000 units of 100 ns; one unit more comes back as 100 ns.
    ft = TimeVal(10, 500000000);
    EXPECT_EQ(ft.value, 105000000);
    TimeVal tv;
    tv = FileTimeVal(105000001);
    EXPECT_EQ(tv, TimeVal(10, 500000100));
    static_assert(sizeof(TimeVal) == 8);
}

TEST(TimeVal, SystemTimeIsTheWallClock) {
    TimeVal tv;
    ASSERT_TRUE(os::GetSystemTime(tv));
    EXPECT_LE(std::llabs(int64_t(tv.sec) - int64_t(time(nullptr))), 2);
    EXPECT_GE(tv.nsec, 0);
    EXPECT_LT(tv.nsec, 1000000000);
    FileTimeVal ft;
    ASSERT_TRUE(os::GetSystemTime(ft));
    EXPECT_LE(std::llabs(ft.value / 10000000 - int64_t(time(nullptr))), 2);
}
