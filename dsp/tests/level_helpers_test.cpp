/*
 * Pins the sample readers, the decibel conversions and the peak search to exact values at their
 * edges. The readers take raw memory plus a bit count and a float flag, and the tests cover full
 * scale, rounding direction, saturation, NaN and unsupported formats. The peak search tests then
 * show how interleaved samples become one level per channel and what happens to levels already in
 * the vector.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "levels/level_helpers.h"

namespace dsp_test::level_helpers_test {
namespace {

// Deriving the bit count and the float flag from T keeps the two from contradicting the value
// passed in.
template <class T>
short AsShort(T v) {
    return dsp::GetSampleAsShort(&v, sizeof(T) * 8, std::is_floating_point_v<T>);
}
template <class T>
int As2012(T v) {
    return dsp::GetSampleAs_20_12(&v, sizeof(T) * 8, std::is_floating_point_v<T>);
}

TEST(LevelHelpers, ShortReaderScalesIntegersExactlyAndSaturatesFloats) {
    EXPECT_EQ(AsShort<unsigned char>(0), -32768);
    // Unsigned bytes are centred on 128 and scaled by 256: (255 - 128) * 256 = 32512.
    EXPECT_EQ(AsShort<unsigned char>(255), 32512);
    const unsigned char s24[3] = {0x00, 0x34, 0x12};
    // The bytes are little-endian, so this is 0x123400 and the reader keeps its upper 16 bits.
    EXPECT_EQ(dsp::GetSampleAsShort(s24, 24, false), 0x1234);
    EXPECT_EQ(AsShort<int>(0x12345678), 0x1234);
    // Narrowing rounds towards minus infinity, so the smallest negative value stays -1 and does
    // not become 0.
    EXPECT_EQ(AsShort<int>(-1), -1);
    EXPECT_EQ(AsShort<short>(-32768), -32768);
    EXPECT_EQ(AsShort<float>(1.0f), 32767);
    EXPECT_EQ(AsShort<float>(-1.0f), -32767);
    // Floats scale by 32767 and lose their fraction towards zero: 32766.67 becomes 32766, and
    // -16383.5 below becomes -16383.
    EXPECT_EQ(AsShort<float>(0.99999f), 32766);
    EXPECT_EQ(AsShort<double>(-0.5), -16383);
    // Beyond full scale the reading saturates instead of wrapping into a sign-flipped value.
    EXPECT_EQ(AsShort<float>(1.5f), 32767);
    EXPECT_EQ(AsShort<double>(-1.5), -32768);
    EXPECT_EQ(AsShort<double>(1e12), 32767);
    EXPECT_EQ(AsShort<float>(-std::numeric_limits<float>::infinity()), -32768);
    EXPECT_EQ(AsShort<double>(std::nan("")), 0);
    const unsigned char any[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // A bit count the reader does not support answers 0.
    EXPECT_EQ(dsp::GetSampleAsShort(any, 12, false), 0);
}

TEST(LevelHelpers, Reader2012HasFullScaleAt2To19) {
    // A 16-bit value gains four bits, -32768 * 16 = -524288, while 24-bit and 32-bit values lose 4
    // and 12, so 15 below becomes 0.
    EXPECT_EQ(As2012<short>(-32768), -524288);
    EXPECT_EQ(As2012<int>(-1), -1);
    EXPECT_EQ(As2012<int>(2147483647), 524287);
    const unsigned char fifteen[3] = {15, 0, 0}, minusOne[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(dsp::GetSampleAs_20_12(fifteen, 24, false), 0);
    EXPECT_EQ(dsp::GetSampleAs_20_12(minusOne, 24, false), -1);
    EXPECT_EQ(As2012<unsigned char>(255), 520192);
    EXPECT_EQ(As2012<double>(1.0), 524288);
    EXPECT_EQ(As2012<double>(-0.5), -262144);
    EXPECT_EQ(As2012<float>(0.25f), 131072);
    // Floats saturate at 524288 itself, one above the 524287 that the largest 32-bit integer
    // reaches.
    EXPECT_EQ(As2012<float>(1e30f), 524288);
    EXPECT_EQ(As2012<double>(-8000.0), -524288);
    EXPECT_EQ(As2012<float>(std::nanf("")), 0);
    EXPECT_EQ(dsp::GetSampleAs_20_12(fifteen, 64, false), 0);
}

TEST(LevelHelpers, FloatAndDoubleReadersFollowTheConversionRule) {
    int big = 2147483647;
    // A float cannot hold 2147483647 and rounds it up to 2 to the 31st, so the quotient is exactly
    // 1; the double form keeps the difference.
    EXPECT_EQ(dsp::GetSampleAsFloat(&big, 32, false), 1.0f);
    EXPECT_EQ(dsp::GetSampleAsDouble(&big, 32, false), 2147483647.0 / 2147483648.0);
    unsigned char zero = 128;
    EXPECT_EQ(dsp::GetSampleAsFloat(&zero, 8, false), 0.0f);
    double x = 0.1;
    EXPECT_EQ(dsp::GetSampleAsFloat(&x, 64, true), 0.1f);
    float y = 0.1f;
    // Widening keeps the rounding error of the float, so the result is not the double 0.1.
    EXPECT_EQ(dsp::GetSampleAsDouble(&y, 32, true), static_cast<double>(0.1f));
    EXPECT_EQ(dsp::GetSampleAsFloat(&x, 64, false), 0.0f);
    EXPECT_EQ(dsp::GetSampleAsDouble(&x, 24, true), 0.0);
}

TEST(LevelHelpers, DecibelConversionsAndTheirFloors) {
    EXPECT_EQ(dsp::ValueToDb(1.0), 0.0);
    EXPECT_NEAR(dsp::ValueToDb(0.1), -20.0, 1e-12);
    EXPECT_EQ(dsp::ValueToDb(0.0), -6140.0);
    EXPECT_EQ(dsp::ValueToDb(-1.0), dsp::min_Db_value);
    EXPECT_EQ(dsp::ValueToDb(0.0f), -740.0f);
    EXPECT_EQ(dsp::ValueToDb(-3.0f), -740.0f);
    EXPECT_NEAR(dsp::ValueToDb(0.5f), -6.0206f, 1e-4f);
    // NaN passes through and does not land on the floor, so a floor test written as "not greater
    // than zero" would break this.
    EXPECT_TRUE(std::isnan(dsp::ValueToDb(std::nan(""))));

    EXPECT_EQ(dsp::DbToValue(0.0), 1.0);
    EXPECT_NEAR(dsp::DbToValue(-20.0), 0.1, 1e-15);
    EXPECT_NEAR(dsp::DbToValue(-6.0), 0.501187, 1e-6);
    // The float form scales by 0.05 in float before the power.
    const float exponent = -6.0f * 0.05f;
    EXPECT_EQ(dsp::DbToValue(-6.0f), static_cast<float>(std::pow(10.0, static_cast<double>(exponent))));
    EXPECT_EQ(dsp::DbToValue(0.0f), 1.0f);
}

TEST(LevelHelpers, PeakSearchPerChannelLevels) {
    std::vector<double> levels;
    const short s16[] = {100, -32768, -5, 7};
    // Two frames of two interleaved channels: the first channel holds 100 and -5, the second
    // -32768 and 7.
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, s16, 2, 2, 16, false, false));
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NEAR(levels[0], 20 * std::log10(100.0 / 32768), 1e-12);
    EXPECT_NEAR(levels[0], -50.309, 1e-3);
    EXPECT_EQ(levels[1], 0.0);

    // Sample24: -8388608 counts as 8388607 and -1 as silence.
    const unsigned char s24[] = {0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, s24, 1, 2, 24, false, false));
    EXPECT_EQ(levels[0], 20 * std::log10(8388607.0 / 8388608.0));
    EXPECT_LT(levels[0], 0.0);
    EXPECT_EQ(levels[1], -6140.0);

    // Written as a subtraction because 2147483648 does not fit an int.
    const int s32[] = {-2147483647 - 1};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, s32, 1, 1, 32, false, false));
    EXPECT_EQ(levels, std::vector<double>{0.0});

    const unsigned char u8[] = {0, 128, 192, 128};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, u8, 2, 2, 8, false, false));
    EXPECT_EQ(levels[0], 0.0);  // |0 - 128| = 128, full scale
    EXPECT_EQ(levels[1], -6140.0);

    // The NaN comes first, where it would stick if it were ever taken as the starting maximum.
    const float f32[] = {std::nanf(""), -0.5f, 0.25f};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, f32, 3, 1, 32, true, false));
    EXPECT_EQ(levels, std::vector<double>{20 * std::log10(0.5)});
    const double f64[] = {std::nan(""), 2.0};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, f64, 2, 1, 64, true, false));
    // Float samples above full scale are not clamped and give a positive level.
    EXPECT_EQ(levels, std::vector<double>{20 * std::log10(2.0)});
}

TEST(LevelHelpers, PeakSearchKeepsTheRunningMaximumAndResizes) {
    const short quiet[] = {10362};  // about -10 dB
    std::vector<double> levels = {-3.0};
    // The last argument keeps an earlier, louder level; with false, as in the next call, the old
    // -3 is discarded.
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, quiet, 1, 1, 16, false, true));
    EXPECT_EQ(levels[0], -3.0);
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, quiet, 1, 1, 16, false, false));
    EXPECT_NEAR(levels[0], -10.0, 0.01);

    levels = {1, 2, 3, 4, 5};
    const short two[] = {0, 0};
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, two, 1, 2, 16, false, true));
    // The vector shrinks to the channel count and the surviving entries keep their values.
    EXPECT_EQ(levels, (std::vector<double>{1, 2}));  // silence is not greater

    levels.clear();
    ASSERT_TRUE(dsp::PlainPeakSearch(levels, two, 0, 3, 16, false, false));
    // With no frames at all, each channel still gets an entry at the floor.
    EXPECT_EQ(levels, std::vector<double>(3, -6140.0));

    levels = {7.0};
    EXPECT_FALSE(dsp::PlainPeakSearch(levels, two, 1, 2, 20, false, false));
    // An unsupported bit count returns false after the resize: the old entry is untouched and the
    // added one holds the floor.
    EXPECT_EQ(levels, (std::vector<double>{7.0, -6140.0}));
}

}  // namespace
}  // namespace dsp_test::level_helpers_test
