/*
 * Checks the true-peak meter in two ways: against a sine whose peak between the samples is known
 * by calculation, and against libebur128 on bursts of noise. A meter is first Reset with its
 * channel count and rate, then fed interleaved float frames through Process, and its peaks are
 * read in dB. Clear begins a new measurement without another Reset, so one meter can judge several
 * stretches of audio.
 */
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "levels/level_helpers.h"
#include "meters/true_peak_meter.h"

namespace dsp_test::true_peak_meter_test {
namespace {

// A full-scale sine at a quarter of the sample rate, 45 degrees off: every sample sits at
// +-0.7071, the waveform between them reaches 1.0.
TEST(TruePeakMeter, QuarterRateSineBetweenTheSamples) {
    // truePeak is in dB. With factor 1 at 192000 no points between the samples are computed, so
    // the expected value falls back to the sample peak, 20 * log10(0.7071) = -3.0103.
    struct Case {
        unsigned rate, factor;
        double truePeak;
    } const cases[] = {{44100, 4, 0.0}, {48000, 4, 0.0}, {96000, 2, 0.0}, {192000, 1, -3.0103}};
    for (const Case& c : cases) {
        std::vector<float> v(2 * 4800);
        for (std::size_t i = 0; i < 4800; ++i) {
            v[2 * i] = v[2 * i + 1] = static_cast<float>(std::sin(std::numbers::pi * (0.5 * i + 0.25)));
        }
        std::vector<double> plain;
        ASSERT_TRUE(dsp::PlainPeakSearch(plain, v.data(), 4800, 2, 32, true, false));
        EXPECT_NEAR(plain[0], -3.0103, 0.001);
        BS1770::AudioLevelTruePeakMeter tp;
        tp.Reset(2, c.rate);
        EXPECT_EQ(tp.Oversampling(), c.factor);
        tp.Process(v.data(), 4800);
        EXPECT_LE(tp.TruePeakValue(), c.truePeak + 0.2) << c.rate;
        EXPECT_GE(tp.TruePeakValue(), c.truePeak - 0.4) << c.rate;
        EXPECT_NEAR(tp.TruePeakValue(1), tp.TruePeakValue(), 1e-12);
        // Clear forgets the peaks; the interpolator keeps running, frame by frame too.
        tp.Clear();
        EXPECT_EQ(tp.TruePeakValue(), -6140.0);
        // The sine repeats every 4 frames and 4800 is a multiple of 4, so frame 0 continues the
        // waveform after frame 4799 without a jump.
        for (std::size_t i = 0; i < 8; ++i) {
            tp.Process(v.data() + 2 * i, 1);
        }
        EXPECT_GE(tp.TruePeakValue(), c.truePeak - 0.4) << c.rate;
        EXPECT_EQ(tp.TruePeakValue(5), -6140.0);  // no such channel
    }
}

TEST(TruePeakMeter, NoiseBurstsAgreeWithLibebur128) {
    constexpr unsigned kRate = 48000, kChannels = 2, kBurst = 12000;
    ebur128_state* ref = ebur128_init(kChannels, kRate, EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(ref, nullptr);
    BS1770::AudioLevelTruePeakMeter tp;
    tp.Reset(kChannels, kRate);
    std::vector<float> block(std::size_t{kBurst} * kChannels);
    std::uint64_t s = 7;
    // Falling levels matter: a peak of the -0.1 burst that outlived Clear would fail the -40 one.
    const double levels[] = {-1.0, -6.0, -20.0, -0.1, -40.0, -3.0};
    for (double db : levels) {
        const double amp = std::pow(10.0, db / 20.0);
        for (std::size_t i = 0; i < block.size(); ++i) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            // The top 53 bits divided by 2^52 give [0, 2), so white lies in [-1, 1).
            const double white = static_cast<double>(s >> 11) / static_cast<double>(1ull << 52) - 1.0;
            // a burst in the middle third, silence around it
            const std::size_t frame = i / kChannels;
            block[i] = frame > kBurst / 3 && frame < 2 * kBurst / 3 ? static_cast<float>(amp * white) : 0.0f;
        }
        tp.Clear();
        tp.Process(block.data(), kBurst);
        ASSERT_EQ(ebur128_add_frames_float(ref, block.data(), kBurst), EBUR128_SUCCESS);
        for (unsigned c = 0; c < kChannels; ++c) {
            double expected = 0;
            // libebur128 reports the peak of the latest add call alone, as a linear amplitude;
            // hence the Clear per burst and the log10 below.
            ASSERT_EQ(ebur128_prev_true_peak(ref, c, &expected), EBUR128_SUCCESS);
            EXPECT_NEAR(tp.TruePeakValue(c), 20 * std::log10(expected), 0.1) << db << " dB, channel " << c;
            EXPECT_GT(tp.TruePeakValue(c), db - 1.0);
        }
    }
    ebur128_destroy(&ref);
}

}  // namespace
}  // namespace dsp_test::true_peak_meter_test
