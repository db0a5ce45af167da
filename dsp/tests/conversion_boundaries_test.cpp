// The sample conversion rule at the edges of every type: limits, one unit either side, full
// scale, beyond full scale, infinities and NaN, through the untyped CopyConvertSamples entry.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "convert/copy_convert_samples.h"
#include "convert/layout_convert.h"
#include "sample_reference.h"

namespace dsp_test::conversion_boundaries_test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sample bytes from a number: unsigned char as its stored byte (128 = zero), the other integer
// types as signed values, floating types as values.
std::vector<unsigned char> Encode(Type t, double v) {
    std::vector<unsigned char> b(Info(t).bytes);
    switch (t) {
        case Type::U8:
            b[0] = static_cast<unsigned char>(v);
            break;
        case Type::S16: {
            const auto s = static_cast<std::int16_t>(v);
            std::memcpy(b.data(), &s, 2);
            break;
        }
        case Type::S24:
        case Type::S32: {
            const auto i = static_cast<std::int32_t>(v);
            std::memcpy(b.data(), &i, b.size());  // little-endian: the low bytes first
            break;
        }
        case Type::F32: {
            const auto f = static_cast<float>(v);
            std::memcpy(b.data(), &f, 4);
            break;
        }
        case Type::F64:
            std::memcpy(b.data(), &v, 8);
            break;
    }
    return b;
}

double Decode(Type t, const unsigned char* b) {
    switch (t) {
        case Type::U8:
            return b[0];
        case Type::S16: {
            std::int16_t s;
            std::memcpy(&s, b, 2);
            return s;
        }
        case Type::S24: {
            const std::int32_t w = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) << 8 |
                                                             static_cast<std::uint32_t>(b[1]) << 16 |
                                                             static_cast<std::uint32_t>(b[2]) << 24);
            return w >> 8;
        }
        case Type::S32: {
            std::int32_t i;
            std::memcpy(&i, b, 4);
            return i;
        }
        case Type::F32: {
            float f;
            std::memcpy(&f, b, 4);
            return f;
        }
        case Type::F64: {
            double d;
            std::memcpy(&d, b, 8);
            return d;
        }
    }
    return 0;
}

double Convert(Type from, double in, Type to) {
    const auto src = Encode(from, in);
    // Guard bytes on both sides; the sample itself stays aligned.
    std::vector<unsigned char> dst(Info(to).bytes + 16, 0xEE);
    EXPECT_TRUE(dsp::CopyConvertSamples(dst.data() + 8, Info(to).bits, Info(to).isFloat, src.data(),
                                        Info(from).bits, Info(from).isFloat, 1, 1));
    for (std::size_t i = 0; i < dst.size(); ++i) {
        if (i < 8 || i >= 8 + Info(to).bytes) {
            EXPECT_EQ(dst[i], 0xEE) << "guard byte " << i;
        }
    }
    return Decode(to, dst.data() + 8);
}

void ExpectSame(double got, double want) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got));
    } else {
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::signbit(got), std::signbit(want));
    }
}

// Floating source to the four integer types (u8 as stored bytes). Inputs are rounded to float
// first, so that both floating source types see the same value.
struct ToIntegerRow {
    double in;
    double u8, s16, s24, s32;
};

const double kLsb16 = std::ldexp(1.0, -15), kLsb24 = std::ldexp(1.0, -23), kLsb32 = std::ldexp(1.0, -31);

const ToIntegerRow kToInteger[] = {
    {0.0, 128, 0, 0, 0},
    {-0.0, 128, 0, 0, 0},
    {1.0, 255, 32767, 8388607, 2147483647},
    {-1.0, 0, -32768, -8388608, -2147483648.0},
    {0.5, 192, 16384, 4194304, 1073741824},
    {-0.5, 64, -16384, -4194304, -1073741824},
    {2.0, 255, 32767, 8388607, 2147483647},
    {100.0, 255, 32767, 8388607, 2147483647},
    {1e10, 255, 32767, 8388607, 2147483647},
    {kInf, 255, 32767, 8388607, 2147483647},
    {-2.0, 0, -32768, -8388608, -2147483648.0},
    {-1e10, 0, -32768, -8388608, -2147483648.0},
    {-kInf, 0, -32768, -8388608, -2147483648.0},
    {kNaN, 128, 0, 0, 0},  // NaN gives the zero level
    // Truncation toward zero, never to nearest.
    {-0.00001, 128, 0, -83, -21474},
    {0.99999, 255, 32767, 8388524, 2147462144},
    {-0.99999, 1, -32767, -8388524, -2147462144},
    // One unit of each type, and just under it.
    {1.0 / 128, 129, 256, 65536, 16777216},
    {-1.0 / 128, 127, -256, -65536, -16777216},
    {kLsb16, 128, 1, 256, 65536},
    {-kLsb16, 128, -1, -256, -65536},
    {kLsb24, 128, 0, 1, 256},
    {-kLsb24, 128, 0, -1, -256},
    {kLsb32, 128, 0, 0, 1},
    {-kLsb32, 128, 0, 0, -1},
    {kLsb16 * 0.75f, 128, 0, 192, 49152},
    // Just inside full scale.
    {1.0 - std::ldexp(1.0, -24), 255, 32767, 8388607, 2147483520},
    {-1.0 + std::ldexp(1.0, -24), 1, -32767, -8388607, -2147483520},
};

// One run of every input, from both floating types to the four integer types, against the
// conversion of each sample on its own.
void ExpectRunFollowsTheRule(const std::vector<double>& inputs) {
    for (Type from : {Type::F32, Type::F64}) {
        std::vector<unsigned char> block;
        for (double in : inputs) {
            const auto bytes = Encode(from, in);
            block.insert(block.end(), bytes.begin(), bytes.end());
        }
        for (Type to : {Type::U8, Type::S16, Type::S24, Type::S32}) {
            SCOPED_TRACE(std::string(Info(from).name) + " -> " + Info(to).name);
            std::vector<unsigned char> out(inputs.size() * Info(to).bytes);
            ASSERT_TRUE(dsp::CopyConvertSamples(out.data(), Info(to).bits, false, block.data(),
                                                Info(from).bits, true, inputs.size(), 1));
            for (std::size_t i = 0; i < inputs.size(); ++i) {
                ExpectSame(Decode(to, out.data() + i * Info(to).bytes), Convert(from, inputs[i], to));
            }
        }
    }
}

TEST(ConversionBoundaries, FloatingToIntegerSaturatesTruncatesAndMapsNanToZeroLevel) {
    for (Type from : {Type::F32, Type::F64}) {
        for (const auto& row : kToInteger) {
            const double in = static_cast<float>(row.in);
            SCOPED_TRACE(std::string(Info(from).name) + " " + std::to_string(in));
            ExpectSame(Convert(from, in, Type::U8), row.u8);
            ExpectSame(Convert(from, in, Type::S16), row.s16);
            ExpectSame(Convert(from, in, Type::S24), row.s24);
            ExpectSame(Convert(from, in, Type::S32), row.s32);
        }
    }
}

TEST(ConversionBoundaries, BlocksGiveTheSameBitsAsSingleSamples) {
    // Long runs take the vector forms; each sample must still follow the rule exactly.
    std::vector<double> inputs;
    for (int repeat = 0; repeat < 5; ++repeat) {
        for (const auto& row : kToInteger) {
            inputs.push_back(static_cast<float>(row.in * (repeat + 1)));
        }
    }
    ExpectRunFollowsTheRule(inputs);
}

TEST(ConversionBoundaries, LongRunsInsideFullScaleWithRareEdgeValuesFollowTheRule) {
    // Long runs convert block by block, and a block takes a second pass by the rule only where an
    // edge value needs it: runs where most blocks hold none, a few hold one, and both layouts of
    // stereo planar float to interleaved 16-bit.
    std::mt19937_64 rng(20261217);
    std::uniform_real_distribution<double> inside(-1.0, 1.0);
    std::vector<double> inputs(1000);
    for (double& x : inputs) {
        x = static_cast<float>(inside(rng));
    }
    const std::pair<std::size_t, double> kEdges[] = {
        {130, kNaN}, {400, 1.5}, {401, -1.0}, {777, -1e10}, {999, kInf}};
    for (const auto& [at, value] : kEdges) {
        inputs[at] = value;
    }
    ExpectRunFollowsTheRule(inputs);
    // The first half of the inputs is the left plane, the second the right one.
    std::vector<float> planes(inputs.begin(), inputs.end());
    const std::size_t frames = planes.size() / 2;
    std::vector<std::int16_t> frames16(planes.size());
    ASSERT_TRUE(
        dsp::CopyConvertPlanarToInterleaved(frames16.data(), 16, false, planes.data(), frames, 2, 32, true));
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < 2; ++k) {
            ExpectSame(frames16[2 * f + k], Convert(Type::F32, planes[k * frames + f], Type::S16));
        }
    }
}

TEST(ConversionBoundaries, DoubleOnlyValuesAroundTheInt32Bounds) {
    // Values that a float cannot hold: the clamp compares in double before truncating.
    const double top = 2147483648.0;
    EXPECT_EQ(Convert(Type::F64, (top - 0.5) / top, Type::S32), 2147483647);
    EXPECT_EQ(Convert(Type::F64, (top - 1.5) / top, Type::S32), 2147483646);
    EXPECT_EQ(Convert(Type::F64, -(top + 0.5) / top, Type::S32), -2147483648.0);
    EXPECT_EQ(Convert(Type::F64, -(top - 0.5) / top, Type::S32), -2147483647);
    EXPECT_EQ(Convert(Type::F64, 32767.5 / 32768, Type::S16), 32767);
    EXPECT_EQ(Convert(Type::F64, -32768.5 / 32768, Type::S16), -32768);
    EXPECT_EQ(Convert(Type::F64, -1.0000001, Type::S24), -8388608);
    EXPECT_EQ(Convert(Type::F64, 1e300, Type::S32), 2147483647);
}

struct Row {
    Type from;
    double in;
    Type to;
    double out;
};

const Row kRows[] = {
    // Integer to floating: exact scales; int to float rounds to nearest, ties to even.
    {Type::U8, 128, Type::F32, 0.0},
    {Type::U8, 0, Type::F64, -1.0},
    {Type::U8, 255, Type::F32, 0.9921875},
    {Type::S16, -32768, Type::F32, -1.0},
    {Type::S16, 32767, Type::F64, 32767.0 / 32768},
    {Type::S24, 8388607, Type::F32, 0.99999988079071044921875},
    {Type::S24, -8388608, Type::F64, -1.0},
    {Type::S32, 2147483647, Type::F32, 1.0},
    {Type::S32, 2147483647, Type::F64, 2147483647.0 / 2147483648.0},
    {Type::S32, -2147483648.0, Type::F32, -1.0},
    {Type::S32, 1, Type::F64, 4.656612873077392578125e-10},
    {Type::S32, 2147483584, Type::F32, 1.0},  // a tie, to even
    {Type::S32, 2147483583, Type::F32, 2147483520.0 / 2147483648.0},
    {Type::S32, 16777217, Type::F32, 0.0078125},
    // Floating to floating.
    {Type::F64, 1e300, Type::F32, kInf},
    {Type::F64, -1e300, Type::F32, -kInf},
    {Type::F64, 0.1, Type::F32, static_cast<double>(0.1f)},
    {Type::F32, 1e-45, Type::F64, static_cast<double>(1e-45f)},
    {Type::F32, kNaN, Type::F64, kNaN},
    {Type::F32, 1.5, Type::F64, 1.5},
    // Back again: the round trip of the largest codes.
    {Type::F32, 1.0, Type::S32, 2147483647},
    {Type::F32, 0.99999988079071044921875, Type::S24, 8388607},
    // unsigned char to wider integers.
    {Type::U8, 0, Type::S16, -32768},
    {Type::U8, 0, Type::S24, -8388608},
    {Type::U8, 0, Type::S32, -2147483648.0},
    {Type::U8, 255, Type::S16, 32512},
    {Type::U8, 255, Type::S24, 8323072},
    {Type::U8, 255, Type::S32, 2130706432},
    {Type::U8, 128, Type::S32, 0},
    // Narrowing keeps the top bits (rounds toward minus infinity), no saturation.
    {Type::S16, -1, Type::U8, 127},
    {Type::S16, 32767, Type::U8, 255},
    {Type::S16, -32768, Type::U8, 0},
    {Type::S32, -1, Type::S16, -1},
    {Type::S32, 65535, Type::S16, 0},
    {Type::S32, 0x12345678, Type::S16, 0x1234},
    {Type::S32, 0x12345678, Type::S24, 0x123456},
    {Type::S32, 0x12345678, Type::U8, 0x92},
    {Type::S32, -2147483648.0, Type::U8, 0},
    {Type::S24, -1, Type::S16, -1},
    {Type::S24, -1, Type::U8, 127},
    {Type::S24, 8388607, Type::S16, 32767},
    // Widening fills the low bits with zeros.
    {Type::S24, -1, Type::S32, -256},
    {Type::S24, 8388607, Type::S32, 0x7FFFFF00},
    {Type::S16, 0x1234, Type::S24, 0x123400},
    {Type::S16, 0x1234, Type::S32, 0x12340000},
    {Type::S16, -32768, Type::S32, -2147483648.0},
};

TEST(ConversionBoundaries, IntegerAndFloatingPairsFollowTheRule) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(std::string(Info(row.from).name) + " " + std::to_string(row.in) + " -> " +
                     Info(row.to).name);
        ExpectSame(Convert(row.from, row.in, row.to), row.out);
    }
}

TEST(ConversionBoundaries, Sample24BytesAreLeastSignificantFirst) {
    const auto s16 = Encode(Type::S16, 0x1234);
    unsigned char s24[3];
    ASSERT_TRUE(dsp::CopyConvertSamples(s24, 24, false, s16.data(), 16, false, 1, 1));
    EXPECT_EQ(s24[0], 0x00);
    EXPECT_EQ(s24[1], 0x34);
    EXPECT_EQ(s24[2], 0x12);

    const auto one = Encode(Type::F64, 1.0), minus = Encode(Type::F64, -1.0);
    ASSERT_TRUE(dsp::CopyConvertSamples(s24, 24, false, one.data(), 64, true, 1, 1));
    EXPECT_EQ(std::vector<unsigned char>(s24, s24 + 3), (std::vector<unsigned char>{0xFF, 0xFF, 0x7F}));
    ASSERT_TRUE(dsp::CopyConvertSamples(s24, 24, false, minus.data(), 64, true, 1, 1));
    EXPECT_EQ(std::vector<unsigned char>(s24, s24 + 3), (std::vector<unsigned char>{0x00, 0x00, 0x80}));
}

TEST(ConversionBoundaries, SameTypeCopiesKeepEveryBitIncludingNanPayloads) {
    const std::uint32_t nan32 = 0x7FC01234u;
    std::uint32_t out32 = 0;
    ASSERT_TRUE(dsp::CopyConvertSamples(&out32, 32, true, &nan32, 32, true, 1, 1));
    EXPECT_EQ(out32, nan32);
    const std::uint64_t nan64 = 0xFFF8000000ABCDEFull;
    std::uint64_t out64 = 0;
    ASSERT_TRUE(dsp::CopyConvertSamples(&out64, 64, true, &nan64, 64, true, 1, 1));
    EXPECT_EQ(out64, nan64);
}

TEST(ConversionBoundaries, UnsupportedPairsReturnFalseAndWriteNothingEvenForEmptyBlocks) {
    const std::uint32_t badBits[][2] = {{24, 1}, {64, 0}, {12, 0}, {16, 1}, {0, 0}};
    unsigned char src[16] = {1, 2, 3};
    for (const auto& bad : badBits) {
        for (std::uint64_t frames : {0ull, 2ull}) {
            unsigned char dst[16];
            std::memset(dst, 0xAB, sizeof dst);
            EXPECT_FALSE(dsp::CopyConvertSamples(dst, bad[0], bad[1] != 0, src, 16, false, frames, 2));
            EXPECT_FALSE(dsp::CopyConvertSamples(dst, 16, false, src, bad[0], bad[1] != 0, frames, 2));
            EXPECT_FALSE(dsp::CopyConvertSamples<short>(reinterpret_cast<short*>(dst), src, frames, 2, bad[0],
                                                        bad[1] != 0));
            EXPECT_FALSE(dsp::CopyConvertSamples<short>(dst, bad[0], bad[1] != 0,
                                                        reinterpret_cast<short*>(src), frames, 2));
            for (unsigned char b : dst) {
                ASSERT_EQ(b, 0xAB);
            }
        }
    }
    unsigned char dst[4] = {7, 7, 7, 7};
    EXPECT_TRUE(dsp::CopyConvertSamples(dst, 16, false, src, 32, true, 0, 2));
    EXPECT_TRUE(dsp::CopyConvertSamples(dst, 16, false, src, 32, true, 2, 0));
    EXPECT_EQ(dst[0], 7);
}

}  // namespace
}  // namespace dsp_test::conversion_boundaries_test
