/*
 * Pins down how gains are applied to samples of each supported type: constant gains, linear and
 * geometric ramps, and variants that touch only the channels chosen by a bit mask. The functions
 * are called in two forms, one typed by the sample pointer and one taking bit depth and a float
 * flag, whose bool result tells whether the format is supported. Expected values are mostly worked
 * by hand from three rules: integer results truncate toward zero, overflow saturates, and unsigned
 * 8-bit samples are centred on 128. Blocks are interleaved and changed in place, except in the
 * copying form, which must match a copy followed by the gain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "convert/sample_types.h"
#include "gain/apply_gain.h"

namespace dsp_test::gain_test {
namespace {

// Keeps the low 24 bits, lowest byte first: -100 becomes 9C FF FF. Going through unsigned makes
// the shifts of a negative value well defined.
dsp::Sample24 S24(std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return dsp::Sample24{{static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                          static_cast<unsigned char>(u >> 16)}};
}

// Places the three bytes at the top of a 32-bit word, so the shift back down by 8 extends the
// sign: 9C FF FF gives 0xFFFF9C00 and then -100.
std::int32_t Value(dsp::Sample24 s) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(s.bytes[0]) << 8 |
                                     static_cast<std::uint32_t>(s.bytes[1]) << 16 |
                                     static_cast<std::uint32_t>(s.bytes[2]) << 24) >>
           8;
}

TEST(Gain, ConstantGainSaturatesAndTruncatesTowardZero) {
    std::vector<int> i32 = {1073741824, 1073741824, -3};
    // 1073741824 is 2^30, so the product 2^31 is one above the largest int and must saturate
    // instead of wrapping.
    dsp::ApplyGain(i32.data(), 3, 1, 2.0);
    EXPECT_EQ(i32, (std::vector<int>{2147483647, 2147483647, -6}));
    i32 = {1073741824, 5};
    // Here the product is exactly -2^31, which still fits. The expectation is spelled as a
    // subtraction because 2147483648 is no int literal.
    dsp::ApplyGain(i32.data(), 2, 1, -2.0);
    EXPECT_EQ(i32, (std::vector<int>{-2147483647 - 1, -10}));

    std::vector<short> s16 = {-32768, 3, -3, 32767};
    // Two frames of two channels cover all four samples. Negating -32768 gives 32768, one too many
    // for a short, so it becomes 32767.
    ASSERT_TRUE(dsp::ApplyGain(s16.data(), 16, false, 2, 2, -1.0));
    EXPECT_EQ(s16, (std::vector<short>{32767, -3, 3, -32767}));
    // 32767 * 0.5 = 16383.5 and -3 * 0.5 = -1.5 separate truncation toward zero from rounding
    // down, which would give -2 for the latter.
    ASSERT_TRUE(dsp::ApplyGain(s16.data(), 16, false, 4, 1, 0.5));
    EXPECT_EQ(s16, (std::vector<short>{16383, -1, 1, -16383}));

    dsp::Sample24 s24[2] = {S24(-8388608), S24(100)};
    ASSERT_TRUE(dsp::ApplyGain(s24, 24, false, 2, 1, -1.0));
    // -8388608 negated saturates at 8388607, stored as FF FF 7F.
    EXPECT_EQ(std::vector<unsigned char>(s24[0].bytes, s24[0].bytes + 3),
              (std::vector<unsigned char>{0xFF, 0xFF, 0x7F}));
    EXPECT_EQ(Value(s24[1]), -100);

    // A gain of 1.0 still runs the product and leaves every sample as it was.
    std::vector<double> d = {0.25, -1e300, 7.0};
    dsp::ApplyGain(d.data(), 3, 1, 1.0);
    EXPECT_EQ(d, (std::vector<double>{0.25, -1e300, 7.0}));
}

TEST(Gain, GainsBelowTheThresholdWriteTheZeroLevel) {
    std::vector<short> s16 = {100, -100};
    dsp::ApplyGain(s16.data(), 1, 2, 0.0);
    EXPECT_EQ(s16, (std::vector<short>{0, 0}));

    std::vector<unsigned char> u8 = {0, 255};
    // Silence is 128 for unsigned bytes; writing 0 would leave the most negative level.
    dsp::ApplyGain(u8.data(), 2, 1, 0.0);
    EXPECT_EQ(u8, (std::vector<unsigned char>{128, 128}));

    std::vector<double> d = {-0.5, 0.5};
    // The threshold goes by magnitude, so a tiny negative gain silences too. The sign check is
    // needed because -0.0 compares equal to 0.0, and a multiplied 0.5 would have kept its minus
    // sign.
    dsp::ApplyGain(d.data(), 2, 1, -1e-18);
    for (double x : d) {
        EXPECT_EQ(x, 0.0);
        EXPECT_FALSE(std::signbit(x));
    }

    // 0.0078125 is not below the unsigned char threshold: the product runs.
    u8 = {0, 1, 128, 255};
    // The gain is 1/128. Byte 0 stands for -128 and becomes -1, stored as 127; byte 1 stands for
    // -127 and gives -0.99, which truncates to 0, stored as 128.
    dsp::ApplyGain(u8.data(), 4, 1, 0.0078125);
    EXPECT_EQ(u8, (std::vector<unsigned char>{127, 128, 128, 128}));
}

// Runs the gain both ways and compares the raw bytes. The odd length of 37 leaves a remainder
// after any even-sized group of samples, so a loop that works in groups also has its tail tested.
template <class T>
void ExpectCopyWithGainEqualsCopyThenGain(double gain) {
    // Bytes that cover the whole range of every type, 24-bit included.
    std::vector<T> src(37);
    auto* bytes = reinterpret_cast<unsigned char*>(src.data());
    for (std::size_t i = 0; i < src.size() * sizeof(T); ++i) {
        bytes[i] = static_cast<unsigned char>(i * 97 + 13);
    }
    // Arbitrary bytes can form NaNs or huge values, so floating types get a sine instead. Its peak
    // of about 1.5 lies beyond full scale, where a floating sample must not be clipped differently
    // by the two ways.
    if constexpr (std::is_floating_point_v<T>) {
        for (std::size_t i = 0; i < src.size(); ++i) {
            src[i] = static_cast<T>(std::sin(static_cast<double>(i)) * 1.5);
        }
    }
    std::vector<T> expected = src;
    dsp::ApplyGain(expected.data(), 37, 1, gain);
    std::vector<T> fused(src.size());
    dsp::CopyWithGain(fused.data(), src.data(), 37, 1, gain);
    EXPECT_EQ(std::memcmp(fused.data(), expected.data(), src.size() * sizeof(T)), 0) << "gain " << gain;
}

TEST(Gain, CopyWithGainEqualsACopyFollowedByTheGain) {
    // 1.0 and -1.0 keep the magnitude, 2.0 and -3.7 force integer saturation, and 0.0 and 1e-20
    // take the path that writes the zero level.
    for (double gain : {1.0, -1.0, 0.5, 2.0, 1.9952623149688795, 0.0, 1e-20, -3.7}) {
        ExpectCopyWithGainEqualsCopyThenGain<unsigned char>(gain);
        ExpectCopyWithGainEqualsCopyThenGain<short>(gain);
        ExpectCopyWithGainEqualsCopyThenGain<dsp::Sample24>(gain);
        ExpectCopyWithGainEqualsCopyThenGain<int>(gain);
        ExpectCopyWithGainEqualsCopyThenGain<float>(gain);
        ExpectCopyWithGainEqualsCopyThenGain<double>(gain);
    }
}

TEST(Gain, ProductPrecisionFollowsTheFamily) {
    // 1290 x 0.7 is 903 in float (the gain rounded to float) and 902.99999999999989 in double;
    // 1300 x 0.65 the other way round. Constant gains and geometric ramps multiply shorts in
    // float, linear ramps in double.
    std::vector<short> s16 = {1290, 1300};
    // Each call handles a single sample. The second result is 844 because 1300 times the float
    // nearest to 0.65 falls just short of 845.
    dsp::ApplyGain(s16.data(), 1, 1, 0.7);
    dsp::ApplyGain(s16.data() + 1, 1, 1, 0.65);
    EXPECT_EQ(s16, (std::vector<short>{903, 844}));
    s16 = {1290, 1290};
    // Frame 0 of a ramp has the start gain itself, so the first sample shows the precision of the
    // product alone. The second sample is not checked.
    dsp::ApplyLinGainFade(s16.data(), 2, 1, 0.7, 0.8);
    EXPECT_EQ(s16[0], 902);
    s16 = {1300, 1300};
    dsp::ApplyLinGainFade(s16.data(), 2, 1, 0.65, 0.8);
    EXPECT_EQ(s16[0], 845);
    s16 = {1290};
    dsp::ApplyLogGainFade(s16.data(), 1, 1, 0.7, 0.7);  // flat: the constant product
    EXPECT_EQ(s16[0], 903);
    // The byte 218 stands for 90 above the centre, and the gain applies to that 90.
    std::vector<unsigned char> u8 = {128 + 90, 128 + 90};
    dsp::ApplyLogGainFade(u8.data(), 2, 1, 0.7, 0.8);
    EXPECT_EQ(u8[0], 128 + 63);  // 90 x 0.7 is 63 in float, 62.99999999999999 in double
    u8 = {128 + 90, 128 + 90};
    dsp::ApplyLinGainFade(u8.data(), 2, 1, 0.7, 0.8);
    EXPECT_EQ(u8[0], 128 + 62);
}

TEST(Gain, LinearRampStepsOncePerFrameAndJoinsAcrossBlocks) {
    std::vector<double> d(8, 1.0);  // 4 frames of 2 channels
    // Frame k of n gets start + (end - start) * k / n, the same for all its channels. The end gain
    // is never reached inside the block: four frames get 0, 0.25, 0.5 and 0.75.
    ASSERT_TRUE(dsp::ApplyLinGainFade(d.data(), 64, true, 4, 2, 0.0, 1.0));
    EXPECT_EQ(d, (std::vector<double>{0.0, 0.0, 0.25, 0.25, 0.5, 0.5, 0.75, 0.75}));

    std::vector<double> halves(8, 1.0);
    // Because a block stops one step short of its end gain, the next one can start there without
    // repeating a value: 0, 0.25, then 0.5, 0.75.
    dsp::ApplyLinGainFade(halves.data(), 2, 2, 0.0, 0.5);
    dsp::ApplyLinGainFade(halves.data() + 4, 2, 2, 0.5, 1.0);
    EXPECT_EQ(halves, d);

    std::vector<float> flat(4, 2.0f);
    dsp::ApplyLinGainFade(flat.data(), 2, 2, 0.5, 0.5);
    EXPECT_EQ(flat, std::vector<float>(4, 1.0f));
    std::vector<unsigned char> u8(4, 200);
    // A flat ramp at zero must write the zero level of the type, which is 128 here.
    dsp::ApplyLinGainFade(u8.data(), 4, 1, 0.0, 0.0);
    EXPECT_EQ(u8, std::vector<unsigned char>(4, 128));
}

TEST(Gain, GeometricRampHalvesPerFrameInEveryTypeAndNeedsPositiveGains) {
    std::vector<short> s16 = {1000, 1000};
    // Frame k of n gets start * (end / start)^(k / n), so the second of two frames has 0.25^(1/2)
    // = 0.5.
    dsp::ApplyLogGainFade(s16.data(), 2, 1, 1.0, 0.25);
    EXPECT_EQ(s16, (std::vector<short>{1000, 500}));
    std::vector<unsigned char> u8 = {228, 228};  // signed 100
    // The byte 228 is 100 above the centre; halved to 50 it is stored as 178.
    dsp::ApplyLogGainFade(u8.data(), 2, 1, 1.0, 0.25);
    EXPECT_EQ(u8, (std::vector<unsigned char>{228, 178}));
    std::vector<int> i32 = {1000, 1000};
    dsp::ApplyLogGainFade(i32.data(), 2, 1, 1.0, 0.25);
    EXPECT_EQ(i32, (std::vector<int>{1000, 500}));
    std::vector<float> f = {1.0f, 1.0f};
    dsp::ApplyLogGainFade(f.data(), 2, 1, 1.0, 0.25);
    EXPECT_EQ(f, (std::vector<float>{1.0f, 0.5f}));

    // No geometric ramp leads to, from or across zero. Such a request leaves the samples as they
    // were, yet the call returns true because the format itself is supported.
    for (const auto& [start, end] : {std::pair{1.0, 0.0}, {1.0, -1.0}, {0.0, 1.0}}) {
        std::vector<double> d = {0.3, 0.4};
        ASSERT_TRUE(dsp::ApplyLogGainFade(d.data(), 64, true, 2, 1, start, end));
        EXPECT_EQ(d, (std::vector<double>{0.3, 0.4}));
        ASSERT_TRUE(dsp::ApplyLogGainFadeInterleavedByMask(d.data(), 64, true, 1, 2, 1, start, end));
        EXPECT_EQ(d, (std::vector<double>{0.3, 0.4}));
    }
}

// Block of frames x channels doubles, each 1.0; returns which samples changed.
std::vector<bool> ChangedByMask(std::uint32_t channels, std::uint32_t mask, int family) {
    // With two frames, the channel stride is tested as well as the first frame. Every gain used
    // below is under 1, so a selected sample can't stay at 1.0.
    const std::uint64_t frames = 2;
    std::vector<double> d(frames * channels, 1.0);
    switch (family) {
        case 0:
            dsp::ApplyGainInterleavedByMask(d.data(), frames, channels, mask, 0.5);
            break;
        case 1:
            dsp::ApplyLinGainFadeInterleavedByMask(d.data(), frames, channels, mask, 0.5, 0.25);
            break;
        default:
            dsp::ApplyLogGainFadeInterleavedByMask(d.data(), frames, channels, mask, 0.5, 0.25);
            break;
    }
    std::vector<bool> changed(channels);
    for (std::uint32_t k = 0; k < channels; ++k) {
        changed[k] = d[k] != 1.0 && d[channels + k] != 1.0;
        if (d[k] != 1.0) {
            EXPECT_EQ(d[k], 0.5) << "channel " << k;  // frame 0 always has the start gain
        }
    }
    return changed;
}

TEST(Gain, MaskedFamiliesChangeOnlySelectedChannelsBelow32) {
    struct Case {
        std::uint32_t channels, mask;
        std::vector<std::uint32_t> selected;
    };
    std::vector<std::uint32_t> first32(32);
    for (std::uint32_t k = 0; k < 32; ++k)
        first32[k] = k;
    // Mask 6 on two channels has a bit with no channel behind it, which must be ignored. With 40
    // channels, those from 32 up have no bit and stay unchanged. With 33 channels and mask 1,
    // channel 32 must not pick up bit 0 through a shift count that wraps.
    const Case cases[] = {
        {3, 5, {0, 2}}, {3, 7, {0, 1, 2}}, {2, 6, {1}}, {32, 0xFFFFFFFF, first32}, {40, 0xFFFFFFFF, first32},
        {33, 1, {0}},   {3, 0, {}},
    };
    for (int family = 0; family < 3; ++family) {
        for (const auto& c : cases) {
            std::vector<bool> want(c.channels, false);
            for (auto k : c.selected)
                want[k] = true;
            EXPECT_EQ(ChangedByMask(c.channels, c.mask, family), want)
                << "family " << family << " channels " << c.channels << " mask " << c.mask;
        }
    }

    // The masked ramps equal the unmasked ones for a full mask.
    std::vector<float> a(6, 0.9f), b(6, 0.9f);
    dsp::ApplyLinGainFade(a.data(), 3, 2, 1.0, 0.1);
    dsp::ApplyLinGainFadeInterleavedByMask(b.data(), 3, 2, 3, 1.0, 0.1);
    EXPECT_EQ(a, b);
}

TEST(Gain, MaskedZeroGainSilencesSelectedChannelsOnly) {
    std::vector<unsigned char> u8 = {10, 20, 30, 40};
    // Mask 1 selects channel 0 in both frames, so samples 0 and 2 go to 128 and their neighbours
    // keep their values.
    ASSERT_TRUE(dsp::ApplyGainInterleavedByMask(u8.data(), 8, false, 2, 2, 1, 0.0));
    EXPECT_EQ(u8, (std::vector<unsigned char>{128, 20, 128, 40}));
    std::vector<short> s16 = {10, 20, 30, 40};
    // Mask 2 selects channel 1, and the flat zero ramp must silence it just as a constant zero
    // gain does.
    dsp::ApplyLinGainFadeInterleavedByMask(s16.data(), 2, 2, 2, 0.0, 0.0);
    EXPECT_EQ(s16, (std::vector<short>{10, 0, 30, 0}));
}

TEST(Gain, EntriesRejectUnsupportedFormatsAndAcceptEmptyBlocks) {
    std::vector<short> s16 = {10, 20};
    // Bit depth and float flag are judged as a pair: 24 bits exist only as integer and 64 only as
    // float. The final comparison shows that a rejected call writes nothing.
    EXPECT_FALSE(dsp::ApplyGain(s16.data(), 24, true, 1, 2, 0.5));
    EXPECT_FALSE(dsp::ApplyGainInterleavedByMask(s16.data(), 12, false, 1, 2, 3, 0.5));
    EXPECT_FALSE(dsp::ApplyLinGainFade(s16.data(), 64, false, 1, 2, 0.5, 1.0));
    EXPECT_FALSE(dsp::ApplyLinGainFadeInterleavedByMask(s16.data(), 16, true, 1, 2, 3, 0.5, 1.0));
    EXPECT_FALSE(dsp::ApplyLogGainFade(s16.data(), 0, false, 1, 2, 0.5, 1.0));
    EXPECT_FALSE(dsp::ApplyLogGainFadeInterleavedByMask(s16.data(), 8, true, 1, 2, 3, 0.5, 1.0));
    // No frames, no channels or an empty mask count as success with nothing to do. The zero gains
    // would show at once if a sample were touched.
    EXPECT_TRUE(dsp::ApplyGain(s16.data(), 16, false, 0, 2, 0.0));
    EXPECT_TRUE(dsp::ApplyLinGainFade(s16.data(), 16, false, 1, 0, 0.0, 1.0));
    EXPECT_TRUE(dsp::ApplyGainInterleavedByMask(s16.data(), 16, false, 1, 2, 0, 0.0));
    EXPECT_EQ(s16, (std::vector<short>{10, 20}));
}

TEST(Gain, NonFiniteGainsNeverReachAnIntegerConversionOutOfRange) {
    // Callers pass finite gains; a stray NaN or infinity must still give defined samples.
    std::vector<int> i32 = {5, -5, 0};
    // A NaN product has no integer value, and converting it directly would be undefined, so it has
    // to become 0.
    dsp::ApplyGain(i32.data(), 3, 1, std::nan(""));
    EXPECT_EQ(i32, (std::vector<int>{0, 0, 0}));
    i32 = {5, -5, 0};
    // Infinity times 5 or -5 saturates at the matching limit, while infinity times 0 is NaN and
    // gives 0.
    dsp::ApplyGain(i32.data(), 3, 1, INFINITY);
    EXPECT_EQ(i32, (std::vector<int>{2147483647, -2147483647 - 1, 0}));
    std::vector<unsigned char> u8 = {200, 10};
    // The first sample is 72 above the centre, and 72 times infinity saturates at 127, stored as
    // 255.
    dsp::ApplyLinGainFade(u8.data(), 2, 1, INFINITY, 0.0);
    EXPECT_EQ(u8[0], 255);
}

}  // namespace
}  // namespace dsp_test::gain_test
