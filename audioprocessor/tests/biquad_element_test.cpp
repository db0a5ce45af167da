/*
 * Checks a biquad filter element by running whole blocks through it and comparing samples, sine
 * levels and live coefficients, and by reading its indexed parameters back after each setter. The
 * audio tests put the element in a chain behind a gain stage, call Setup before the first Process,
 * and run enough frames for the coefficient glide to end before they measure. The parameter tests
 * need no audio and add the element to an arranger directly. The low-pass reference comes from
 * scipy, computed in a Python script that the test writes and runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_test_tools.h"
#include "audioprocessor/biquad-element.h"
#include "element_chain.h"
#include "signal_levels.h"

namespace audioprocessor_test {
namespace {

using dsp::BiquadFilterType;

template <class T>
using BiquadChain = ElementChain<T, BiquadElement<T>>;

// Half of this, 24000 Hz, is the limit that the 30000 Hz setting further down goes past.
constexpr uint32_t kRate = 48000;

// The gain stage leaves its 0.5 as a pending block gain instead of scaling samples. Exact equality
// holds because multiplying by 0.5 only changes the exponent, so the default coefficients must
// leave the samples bit for bit as they were.
TEST(BiquadElement, DefaultsPassTheInputWithItsPendingGainApplied) {
    BiquadChain<float> chain(kRate, 64, 2, 1.5f);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    chain.pre->SetGain(0.5f);
    const std::vector<float> in = SineSignal<float>(700, kRate, 256, 2);
    const std::vector<float> out = chain.Process(in);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], in[i] * 0.5f) << i;
    // A gain of 1 after the block shows that the 0.5 went into the samples; if it were still
    // pending, a reader applying it would scale twice.
    EXPECT_EQ(chain.element->GetAudioData().gain, 1.0f);
}

// Levels through an element with the given settings, after the glide and the transient.
template <class T>
std::vector<double> MeasureResponse(BiquadChain<T>& chain, const std::vector<double>& freqs) {
    // Each tone lasts 24000 frames, half a second, and the level skips the first 9600, 0.2 s. The
    // chain keeps its filter state from one tone to the next, so that skip also covers the change
    // of frequency.
    std::vector<double> levels;
    for (double f : freqs) {
        const std::vector<T> out = chain.Process(SineSignal<T>(f, kRate, 24000, 1));
        levels.push_back(SineLevelDb(out, 1, 0, f, kRate, 9600));
    }
    return levels;
}

TEST(BiquadElement, LowPassMatchesTheCookbookDesignOfScipy) {
    const std::vector<double> freqs = {100, 500, 1000, 2000, 5000, 10000};
    filter_test_tools::TempFolder folder("biquad-element");
    const std::string script = folder.File("lpf.py");
    {
        // The inner scope closes the stream, so the whole script is on disk before Python opens
        // it.
        std::ofstream py(script);
        // The frequency list is repeated by hand inside the script. It must keep the order and
        // length of freqs, since the printed levels are matched to it by position.
        py << "import numpy as np, scipy.signal as s\n"
              "fs, f0, q = 48000, 1000, 0.71\n"
              "w0 = 2 * np.pi * f0 / fs; al = np.sin(w0) / (2 * q); c = np.cos(w0)\n"
              "b = [(1 - c) / 2, 1 - c, (1 - c) / 2]; a = [1 + al, -2 * c, 1 - al]\n"
              "w, h = s.freqz(b, a, worN=np.array([100, 500, 1000, 2000, 5000, 10000.0]), fs=fs)\n"
              "print(' '.join('%.9f' % (20 * np.log10(abs(x))) for x in h))\n";
    }
    const filter_test_tools::CommandResult r = filter_test_tools::RunTool("/usr/bin/python3 '" + script + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream reference(r.output);
    std::vector<double> expected(freqs.size());
    // A short reply fails here instead of leaving zeros in expected to be compared as levels.
    for (double& v : expected)
        ASSERT_TRUE(reference >> v) << r.output;

    BiquadChain<double> d(kRate, 480, 1, 1.5);
    BiquadChain<float> f(kRate, 480, 1, 1.5f);
    ASSERT_TRUE(d.Setup() && f.Setup());
    // The arguments are type, frequency, boost in dB, quality and shelf in dB, in the order of the
    // parameter indices read back in the tests below.
    ASSERT_TRUE(d.element->SetBiquad(BiquadFilterType::LPF, 1000.0, 0.0, 0.71, -20.0));
    ASSERT_TRUE(f.element->SetBiquad(BiquadFilterType::LPF, 1000.0f, 0.0f, 0.71f, -20.0f));
    const std::vector<double> ld = MeasureResponse(d, freqs);
    const std::vector<double> lf = MeasureResponse(f, freqs);
    for (size_t i = 0; i < freqs.size(); ++i) {
        EXPECT_NEAR(ld[i], expected[i], 0.05) << freqs[i];
        EXPECT_NEAR(lf[i], expected[i], 0.05) << freqs[i];
    }
    // A check that does not depend on scipy: 10 kHz is a decade above the corner, where a
    // second-order slope is already past 40 dB down.
    EXPECT_LT(ld.back(), -30.0);
}

// For this type the output is the dry signal plus the filtered one, so a negative boost has
// nothing to add: -6 dB is accepted but stored as 0, and the signal passes unchanged.
TEST(BiquadElement, ResonanceOnlyBoostsTheDrySignal) {
    BiquadChain<double> chain(kRate, 480, 1, 1.5);
    ASSERT_TRUE(chain.Setup());
    BiquadElement<double>& e = *chain.element;
    ASSERT_TRUE(e.SetBiquad(BiquadFilterType::RES, 1000.0, -6.0, 1.0, -20.0));
    // Starts away from 0, so a getter that succeeds without writing is caught.
    double amp = 1;
    ASSERT_TRUE(e.GetParameterValue(2, amp));
    EXPECT_EQ(amp, 0.0);
    chain.Process(std::vector<double>(9600, 0.0));  // the glide from the construction set
    const std::vector<double> in = SineSignal<double>(1000, kRate, 4800, 1);
    const std::vector<double> out = chain.Process(in);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_NEAR(out[i], in[i], 1e-12) << i;

    ASSERT_TRUE(e.SetBiquadAmpDb(6.0));
    // The centre gets the full boost, while the two tones far to either side keep their level.
    const std::vector<double> freqs = {1000, 20, 20000};
    const std::vector<double> levels = MeasureResponse(chain, freqs);
    EXPECT_NEAR(levels[0], 6.0, 0.05);
    EXPECT_NEAR(levels[1], 0.0, 0.05);
    EXPECT_NEAR(levels[2], 0.0, 0.05);
}

TEST(BiquadElement, UnstableSettingIsRefusedAndTheOldValueStays) {
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<BiquadElement<double>>("bq", 2u, 1.5);
    e->SetDefaultParameterValues();
    ASSERT_TRUE(e->SetBiquadType(BiquadFilterType::LPF));
    ASSERT_TRUE(e->SetBiquadFreq(10.0));
    ASSERT_TRUE(e->SetBiquadQual(1.0));
    // By the formula in the script above, 10 Hz with quality 100 puts the poles only about 6.5e-6
    // inside the unit circle, against 6.5e-4 with quality 1.
    EXPECT_FALSE(e->SetBiquadQual(100.0));
    double q = 0;
    ASSERT_TRUE(e->GetParameterValue(3, q));
    EXPECT_EQ(q, 1.0);
    EXPECT_FALSE(e->SetParameterValue(3, 100.0));
    EXPECT_TRUE(e->SetBiquadQual(1.0));  // the same value again: nothing to do

    // All five at once: refused as a whole.
    EXPECT_FALSE(e->SetBiquad(BiquadFilterType::HPF, 10.0, 3.0, 100.0, -10.0));
    // Type and shelf still hold their earlier values, so no part of the refused call was stored.
    int32_t type = 0;
    ASSERT_TRUE(e->GetParameterValue(0, type));
    EXPECT_EQ(type, int32_t(BiquadFilterType::LPF));
    double shelf = 0;
    ASSERT_TRUE(e->GetParameterValue(4, shelf));
    EXPECT_EQ(shelf, -20.0);
}

TEST(BiquadElement, FrequencyAboveNyquistGivesThePassThroughSet) {
    for (BiquadFilterType type : {BiquadFilterType::LPF, BiquadFilterType::RES}) {
        BiquadChain<float> chain(kRate, 512, 2, 1.5f);
        ASSERT_TRUE(chain.Setup());
        BiquadElement<float>& e = *chain.element;
        ASSERT_TRUE(e.SetBiquad(type, 1000.0f, 6.0f, 0.71f, -20.0f));
        ASSERT_TRUE(e.SetBiquadFreq(30000.0f));
        chain.Process(std::vector<float>(4096, 0.0f));
        // Exact comparison, so the glide has to end on the target itself and not merely near it.
        EXPECT_EQ(e.LiveCoeffs(), dsp::_BiquadCoeffs<float>());
        const std::vector<float> in = SineSignal<float>(3000, kRate, 512, 2);
        const std::vector<float> out = chain.Process(in);
        // The resonance type adds the dry signal to the passed-through one, 1 + 1 = 2, whatever
        // the 6 dB setting would give.
        const float factor = type == BiquadFilterType::RES ? 2.0f : 1.0f;
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(out[i], in[i] * factor) << i;
    }
}

TEST(BiquadElement, FirstFrameUsesTheSetsRequestedBeforeIt) {
    BiquadChain<double> chain(kRate, 16, 1, 1.5);
    ASSERT_TRUE(chain.Setup());
    BiquadElement<double>& e = *chain.element;
    // Settings loaded after construction: no glide from the construction set.
    ASSERT_TRUE(e.SetBiquad(BiquadFilterType::LPF, 2000.0, 0.0, 0.71, -20.0));
    e.SetGainDb(-20.0);
    std::vector<double> impulse(16, 0.0);
    impulse[0] = 1.0;
    const std::vector<double> out = chain.Process(impulse);
    dsp::_BiquadCoeffs<double> expected;
    // The frequency is a fraction of the rate, 0 dB becomes 1.0, and the -20 dB shelf becomes
    // 10^(-20/10) = 0.01.
    dsp::CalculateBiquadCoefficients(expected, BiquadFilterType::LPF, 2000.0 / kRate, 1.0, 0.71, 0.01);
    EXPECT_EQ(e.LiveCoeffs(), expected);
    EXPECT_DOUBLE_EQ(out[0], expected.b0);  // the gain glides, from 0 dB
    double gainDb = 0;
    ASSERT_TRUE(e.GetParameterValue(5, gainDb));
    EXPECT_NEAR(gainDb, -20.0, 1e-12);
    // One block of 16 frames takes 16 glide steps, while the parameter above already reads back
    // the requested -20 dB.
    EXPECT_EQ(e.OutputGain().remaining, e.OutputGain().steps - 16);
}

TEST(BiquadElement, ParametersEnumerationsAndChannelCounts) {
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<BiquadElement<float>>("bq", 2u, 1.5f);
    e->SetDefaultParameterValues();
    EXPECT_EQ(e->GetNumberOfParameters(), 6u);
    EXPECT_EQ(e->GetParameterName(5), "Gain");
    EXPECT_EQ(e->GetParameterType(1), ParameterType::Float32);
    EXPECT_EQ(e->GetParameterType(6), ParameterType::None);
    EXPECT_EQ(e->GetParameterRange(0).i32.max, 8);
    EXPECT_EQ(e->GetParameterRange(4).f32.min, -80.0f);
    EXPECT_EQ(e->GetEnumParameterNumValues(0), 9u);
    EXPECT_EQ(e->EnumParameterToString(0, 8), "BND");
    EXPECT_EQ(e->EnumParameterToValue(0, "HPS"), 4);
    EXPECT_THROW(e->EnumParameterToValue(1, "HPS"), std::logic_error);
    try {
        (void)e->GetParameterName(6);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& x) {
        EXPECT_THAT(x.what(), testing::HasSubstr("wrong parameter index"));
    }
    // A double on this float element throws, whereas an unknown index or an int32_t read of a
    // float parameter only returns false.
    double wrongType = 0;
    EXPECT_THROW(e->GetParameterValue(1, wrongType), std::logic_error);  // the base's answer
    float value = 0;
    EXPECT_FALSE(e->GetParameterValue(9, value));
    int32_t type = 0;
    EXPECT_FALSE(e->GetParameterValue(1, type));

    // Type 12 through the element's own accessor: pass-through coefficients, read back as set.
    ASSERT_TRUE(e->SetParameterValue(0, int32_t(12)));
    // 12 lies above the range maximum of 8, yet it is stored as given and not clamped.
    ASSERT_TRUE(e->GetParameterValue(0, type));
    EXPECT_EQ(type, 12);

    // Only one or two channels.
    for (uint32_t numch : {1u, 2u, 3u}) {
        TestArranger b("Karbis", kRate, 64);
        auto* in = b.Add<InputElement<float>>("in", numch);
        auto* bq = b.Add<BiquadElement<float>>("bq", numch, 1.5f);
        bq->ConnectSource(in);
        EXPECT_EQ(b._FinalSetup(), numch != 3) << numch;
    }
}

}  // namespace
}  // namespace audioprocessor_test
