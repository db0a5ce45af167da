/*
 * Runs tones through a two-band crossover element and checks the low band in out[0], the high band
 * in out[1] and the five parameters. Tests that need audio build an ElementRig, call Setup(), set
 * parameters and then feed cycles; the clamping test works on elements added to a TestArranger
 * without running one. Split and gains glide over the cycles, so comparisons of settled values
 * skip a first stretch. Loudness reads change state: a read can release the held maximum, so the
 * order of reads and cycles matters there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audioprocessor/linkwitz-riley-element.h"
#include "crossover_test_tools.h"
#include "meters/loudness_meter.h"

namespace linkwitz_riley_element_test {
namespace {

using namespace crossover_test_tools;
using audioprocessor::LinkwitzRileyElement;

// Parameter indexes of the element; 5 is the first one past its table. Gains are in dB, and the
// two loudness values can only be read.
constexpr uint32_t kFreq = 0, kGainLP = 1, kGainHP = 2, kLoudLP = 3, kLoudHP = 4;

template <class T>
class TwoBandCrossover : public ::testing::Test {};
using SampleTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(TwoBandCrossover, SampleTypes);

TYPED_TEST(TwoBandCrossover, StartsAsPassThroughAndGlidesToTheSplit) {
    using T = TypeParam;
    ElementRig<LinkwitzRileyElement<T>, T> rig(48000, 64, 2);
    ASSERT_TRUE(rig.Setup());
    // 100 Hz, far below the first split at 5 % of the rate (2400 Hz): the high band starts as the
    // input and fades as the coefficients arrive.
    const std::vector<T> x = Sine<T>(100, 48000, 64 * 200, 0.5, 2);
    const auto out = rig.Run(x);
    // Samples are interleaved, so indexes 0 and 1 are the two channels of frame 0. There both
    // bands must still equal the input bit for bit.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out[0][i], x[i]);
        EXPECT_EQ(out[1][i], x[i]);
    }
    for (size_t i = 2; i < 16; ++i)
        EXPECT_NEAR(double(out[1][i]), double(x[i]), 0.02) << i;
    // Measures from frame 9600 (200 ms) on, when the glide is over: the tone has left the high
    // band and keeps its amplitude of 0.5 in the low one.
    EXPECT_LT(ToneAmplitude(out[1], 2, 0, 100, 48000, 64 * 150), 1e-4);
    EXPECT_NEAR(ToneAmplitude(out[0], 2, 1, 100, 48000, 64 * 150), 0.5, 1e-3);
}

TYPED_TEST(TwoBandCrossover, SettledBandsMatchTheReference) {
    using T = TypeParam;
    const double rate = 48000, split = 1000;
    const std::vector<double> freqs = TwentyFrequencies();
    // The low-pass curve comes first and the high-pass second, so that ref[band] lines up with
    // out[band].
    const auto ref = ReferenceDb(rate, freqs, {"L1000", "H1000"});
    ASSERT_EQ(ref.size(), 2u);
    for (size_t k = 0; k < freqs.size(); ++k) {
        // A new rig for each frequency keeps filter state left by one tone out of the next
        // measurement.
        ElementRig<LinkwitzRileyElement<T>, T> rig(48000, 480, 1);
        ASSERT_TRUE(rig.Setup());
        rig.element->SetCrossFrequency(T(split));
        const auto out = rig.Run(Sine<T>(freqs[k], rate, 480 * 40, 0.5));
        for (int band = 0; band < 2; ++band) {
            // Level relative to the input amplitude of 0.5. The first 20 of 40 cycles (9600
            // frames, 200 ms) are skipped, as the split still has to glide to 1000 Hz.
            const double db = 20 * std::log10(ToneAmplitude(out[band], 1, 0, freqs[k], rate, 480 * 20) / 0.5);
            ExpectBandDb(db, ref[band][k], "band " + std::to_string(band) + " at " + std::to_string(freqs[k]));
        }
    }
}

TYPED_TEST(TwoBandCrossover, LowGainScalesOnlyTheLowBand) {
    using T = TypeParam;
    ElementRig<LinkwitzRileyElement<T>, T> plain(48000, 64, 2);
    // Both rigs get the same input, so a difference between their outputs can only come from the
    // low gain.
    ElementRig<LinkwitzRileyElement<T>, T> cut(48000, 64, 2);
    ASSERT_TRUE(plain.Setup() && cut.Setup());
    EXPECT_TRUE(cut.element->SetParameterValue(kGainLP, T(-20)));
    const std::vector<T> x = Sine<T>(700, 48000, 64 * 100, 0.5, 2);
    const auto a = plain.Run(x);
    const auto b = cut.Run(x);
    // The gain glides first; compare what follows.
    for (size_t i = 64 * 60; i < x.size(); ++i) {
        // -20 dB is a factor of 10^(-20/20) = 0.1. The low band is compared with a tolerance
        // because of rounding, the high band exactly because the low gain must not touch it.
        EXPECT_NEAR(double(b[0][i]), 0.1 * double(a[0][i]), 1e-5) << i;
        EXPECT_EQ(b[1][i], a[1][i]) << i;
    }
}

TYPED_TEST(TwoBandCrossover, CrossoverIsClampedAndIgnoredAtHalfTheRate) {
    using T = TypeParam;
    TestArranger a48("Karbis", 48000, 8), a32("Karbis", 32000, 8);
    auto* e48 = a48.Add<LinkwitzRileyElement<T>>("x", 1u);
    auto* e32 = a32.Add<LinkwitzRileyElement<T>>("x", 1u);
    T v = 0;
    // A value out of range is accepted and clamped: 20000 becomes 16000 and 3 becomes 10, and the
    // call still returns true.
    EXPECT_TRUE(e48->SetParameterValue(kFreq, T(20000)));
    EXPECT_TRUE(e48->GetParameterValue(kFreq, v));
    EXPECT_EQ(v, T(16000));
    EXPECT_TRUE(e48->SetParameterValue(kFreq, T(3)));
    EXPECT_TRUE(e48->GetParameterValue(kFreq, v));
    EXPECT_EQ(v, T(10));

    EXPECT_TRUE(e32->SetParameterValue(kFreq, T(500)));
    // 16000 is half of this element's rate. The call returns true but the earlier 500 stays, so a
    // true result does not prove that the value was taken.
    EXPECT_TRUE(e32->SetParameterValue(kFreq, T(16000)));
    EXPECT_TRUE(e32->GetParameterValue(kFreq, v));
    EXPECT_EQ(v, T(500));

    // Gains clamp; loudness values are read-only; an index past the table is refused.
    EXPECT_TRUE(e48->SetParameterValue(kGainHP, T(30)));
    EXPECT_FALSE(e48->SetParameterValue(kLoudLP, T(-10)));
    EXPECT_FALSE(e48->SetParameterValue(5, T(0)));
    EXPECT_FALSE(e48->GetParameterValue(5, v));
    EXPECT_THROW(e48->GetParameterName(5), std::exception);
}

TYPED_TEST(TwoBandCrossover, GainReadsTheRampingValue) {
    using T = TypeParam;
    ElementRig<LinkwitzRileyElement<T>, T> rig(48000, 8, 1);
    ASSERT_TRUE(rig.Setup());
    ASSERT_TRUE(rig.element->SetParameterValue(kGainLP, T(-20)));
    T v = 0;
    ASSERT_TRUE(rig.element->GetParameterValue(kGainLP, v));
    // A read gives the gain in effect, not the target: no cycle has run since the write, so it is
    // still 0 dB.
    EXPECT_NEAR(double(v), 0.0, 1e-6);
    const std::vector<T> zeros(8, T(0));
    // Cycles move the ramp on even when the input is silent. Eight frames are short enough to
    // catch it between its ends.
    rig.Cycle(zeros.data());
    ASSERT_TRUE(rig.element->GetParameterValue(kGainLP, v));
    EXPECT_LT(v, T(-0.01));
    EXPECT_GT(v, T(-19.9));
    // 2000 cycles of 8 frames are 16000 frames, a third of a second, enough for the ramp to
    // arrive.
    for (int i = 0; i < 2000; ++i)
        rig.Cycle(zeros.data());
    ASSERT_TRUE(rig.element->GetParameterValue(kGainLP, v));
    EXPECT_NEAR(double(v), -20.0, 1e-4);
}

TYPED_TEST(TwoBandCrossover, LoudnessHoldsTheMaximumUntilAReadFindsItOld) {
    using T = TypeParam;
    const uint32_t rate = 48000, frames = 8;
    ElementRig<LinkwitzRileyElement<T>, T> rig(rate, frames, 1);
    ASSERT_TRUE(rig.Setup());
    T v = 0;
    ASSERT_TRUE(rig.element->GetParameterValue(kLoudLP, v));
    EXPECT_EQ(v, T(-70));
    ASSERT_TRUE(rig.element->GetParameterValue(kLoudHP, v));
    EXPECT_EQ(v, T(-70));

    // An independent meter, fed the low band frame by frame, gives the maximum to expect.
    BS1770::AudioLoudnessMeter meter(10, 5);
    meter.Setup(rate, 1, 10, 10, 5, meter.GetMaxHistorySeconds(), nullptr);
    meter.Continue();
    // Starts at the floor the element reports before it has measured anything.
    double maxS = -70;
    size_t lastRaise = 0, frame = 0;
    // A 200 Hz tone that grows, so that every new short-term value is a new maximum.
    std::vector<T> in(frames);
    // `frame` runs on across calls, so tone phase, growth and the age of the maximum continue.
    // `count` has to be a multiple of 8 to be run exactly.
    auto runFrames = [&](size_t count) {
        for (size_t n = 0; n < count; n += frames, frame += frames) {
            for (uint32_t i = 0; i < frames; ++i) {
                const double t = double(frame + i);
                in[i] = T((0.05 + 0.4 * t / 480000.0) * std::sin(2 * M_PI * 200 * t / rate));
            }
            const auto out = rig.Cycle(in.data());
            for (uint32_t i = 0; i < frames; ++i) {
                meter.Process(&out[0][i], 1);
                // Compared after rounding to T, the type the element reports in; a rise too small
                // for a float must not count as a new maximum.
                if (T(meter.Loudness_S()) > T(maxS)) {
                    maxS = double(T(meter.Loudness_S()));
                    lastRaise = frame + i;
                }
            }
        }
    };
    // Short-term values exist after 3 s; up to just past a block boundary (the meter updates
    // every 4800 frames) the maximum is new.
    runFrames(4800 * 31 + 8);
    ASSERT_GT(maxS, -70.0);
    // Precondition of the next reads: 960 frames are 20 ms at 48 kHz, and only a maximum no older
    // than that survives being read.
    ASSERT_LE(frame - lastRaise, 960u);
    ASSERT_TRUE(rig.element->GetParameterValue(kLoudLP, v));
    EXPECT_EQ(double(v), maxS);
    ASSERT_TRUE(rig.element->GetParameterValue(kLoudLP, v));
    EXPECT_EQ(double(v), maxS) << "a maximum younger than 20 ms survives a read";

    // More than 20 ms later the read still returns it, then releases it.
    runFrames(1600);
    // The 1600 frames end well before the next 4800-frame block, so no new maximum renews the
    // hold. One raised at frame 148800 is now 150408 - 148800 = 1608 frames old.
    ASSERT_GT(frame - lastRaise, 960u);
    ASSERT_TRUE(rig.element->GetParameterValue(kLoudLP, v));
    EXPECT_EQ(double(v), maxS);
    ASSERT_TRUE(rig.element->GetParameterValue(kLoudLP, v));
    // No cycle ran between the two reads, so the floor shows that the previous read did the
    // releasing.
    EXPECT_EQ(v, T(-70));
    runFrames(8);
    ASSERT_TRUE(rig.element->GetParameterValue(kLoudLP, v));
    // One cycle is enough to pick up the meter's present value again.
    EXPECT_EQ(double(v), double(T(meter.Loudness_S())));
}

TEST(TwoBandCrossoverSetup, RefusesChannelCountsOtherThanOneAndTwo) {
    // Construction succeeds for each of these counts; the refusal of 3 and 6 shows up in Setup().
    for (uint32_t numch : {1u, 2u, 3u, 6u}) {
        ElementRig<LinkwitzRileyElement<float>, float> rig(48000, 8, numch);
        EXPECT_EQ(rig.Setup(), numch <= 2) << numch;
    }
}

}  // namespace
}  // namespace linkwitz_riley_element_test
