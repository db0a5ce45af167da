/*
 * Drives the parametric equaliser element with test signals and parameter calls, and checks both
 * the samples it gives and the values it reports. The audio tests place it behind a gain stage in
 * a chain, which is set up first, then configured, then fed. A changed parameter glides to its
 * target, so comparisons against settled values wait until enough frames have been processed. One
 * test takes its expected levels from scipy, run as a Python script on the element's own live
 * coefficients. The others need no audio and cover refused values, index errors and the brick and
 * channel counts that can run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "filter_test_tools.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "element_chain.h"
#include "signal_levels.h"

namespace audioprocessor_test {
namespace {

using dsp::BiquadFilterType;

// The arguments are the rate, the frames per block and the channels, then the element's own, of
// which the first is the brick count.
template <class T>
using PareqChain = ElementChain<T, BiquadPareqElement<T>>;

constexpr uint32_t kEqRate = 48000;

TEST(BiquadPareqElement, FreshElementPassesThrough) {
    PareqChain<float> chain(kEqRate, 64, 2, 5u, 1.5f);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    // 0.25 is a power of two, so scaling by it does not round and the samples can be compared for
    // exact equality.
    chain.pre->SetGain(0.25f);
    const std::vector<float> in = SineSignal<float>(440, kEqRate, 256, 2);
    const std::vector<float> out = chain.Process(in);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], in[i] * 0.25f) << i;
    EXPECT_EQ(chain.element->GetDescription(), "Parametric Equalizer Element (5x biquad 2nd order filters)");
}

// The sections as scipy writes them: a "RES" stage adds its input, B/A + 1 = (B + A)/A.
std::string SosRow(const dsp::_BiquadCoeffs<double>& c, bool res) {
    // Seventeen significant digits carry a double through text without loss. Five such numbers
    // take at most 24 characters each, so a row stays near 135 characters and fits.
    char row[256];
    // With add = 1 the numerator becomes b0 + 1, b1 + a1, b2 + a2, which is B + A over the same A.
    // With add = 0 the coefficients go out as they are.
    const double add = res ? 1.0 : 0.0;
    std::snprintf(row, sizeof row, "[%.17g, %.17g, %.17g, 1.0, %.17g, %.17g]", c.b0 + add, c.b1 + add * c.a1,
                  c.b2 + add * c.a2, c.a1, c.a2);
    return row;
}

// Compares levels measured on sines played through the cascade with the response scipy computes
// for the same five sections. The coefficients come from the element, so this checks the filtering
// and the RES rule, not the filter design.
TEST(BiquadPareqElement, FiveBricksMatchSosfreqzOfTheirDesigns) {
    PareqChain<double> chain(kEqRate, 480, 1, 5u, 1.5);
    ASSERT_TRUE(chain.Setup());
    BiquadPareqElement<double>& e = *chain.element;
    e.SetDefaultParameterValues();
    ASSERT_TRUE(e.SetBiquad(0, BiquadFilterType::HPF, 60.0, 0.0, 0.71, -20.0));
    ASSERT_TRUE(e.SetBiquad(1, BiquadFilterType::HPS, 200.0, 0.0, 0.71, -8.0));
    ASSERT_TRUE(e.SetBiquad(2, BiquadFilterType::RES, 1000.0, 6.0, 2.0, -20.0));
    ASSERT_TRUE(e.SetBiquad(3, BiquadFilterType::REJ, 3000.0, 0.0, 4.0, -20.0));
    ASSERT_TRUE(e.SetBiquad(4, BiquadFilterType::LPS, 8000.0, 0.0, 0.71, -6.0));
    // Glides advance only as frames are processed, so 20 blocks of silence run before the
    // coefficients are read. Read earlier, BrickCoeffs could give values still on their way and
    // the script would describe another filter.
    chain.Process(std::vector<double>(9600, 0.0));  // the glides land

    // Brick 2 is the only RES brick here, hence the k == 2 below. If the bricks set above change
    // places, that test has to follow.
    std::string sos = "[";
    for (uint32_t k = 0; k < 5; ++k)
        sos += SosRow(e.BrickCoeffs(k), k == 2) + (k < 4 ? ", " : "]");
    // The same list, in the same order, is written out in the script's worN. The results are
    // paired by position alone, so the two must change together.
    const std::vector<double> freqs = {40, 150, 500, 1000, 2500, 6000, 12000};
    filter_test_tools::TempFolder folder("pareq-element");
    const std::string script = folder.File("sos.py");
    {
        // The inner scope closes the stream at its end, which flushes the script to disk before
        // Python opens it.
        std::ofstream py(script);
        py << "import numpy as np, scipy.signal as s\n"
              "sos = np.array(" << sos << ")\n"
              "w, h = s.sosfreqz(sos, worN=np.array([40, 150, 500, 1000, 2500, 6000, 12000.0]), fs=48000)\n"
              "print(' '.join('%.9f' % (20 * np.log10(abs(x))) for x in h))\n";
    }
    // Python's exit status is asserted with its output as the message, so a missing scipy shows up
    // as its own error text and not as a failed number.
    const filter_test_tools::CommandResult r = filter_test_tools::RunTool("/usr/bin/python3 '" + script + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream reference(r.output);
    for (double f : freqs) {
        double expected = 0;
        ASSERT_TRUE(reference >> expected) << r.output;
        // Each tone lasts half a second, 50 blocks of 480 frames, so even 40 Hz gets 20 full
        // periods. The chain is reused between tones, so the start of each output still carries
        // the tail of the tone before.
        const std::vector<double> out = chain.Process(SineSignal<double>(f, kEqRate, 24000, 1));
        // 0.05 dB allows a deviation of about 0.6 % in amplitude.
        EXPECT_NEAR(SineLevelDb(out, 1, 0, f, kEqRate, 9600), expected, 0.05) << f;
    }
}

// Settled output should be g * (wet * filtered + (1 - wet) * input), so the output gain covers the
// dry part too. Each run isolates one term of that formula.
TEST(BiquadPareqElement, WetDryRatioAndWetGain) {
    // Three runs of the same input: full wet at 0 dB, full wet at -6 dB, dry only at -6 dB.
    const std::vector<float> in = SineSignal<float>(3000, kEqRate, 4096, 2);
    // Each call builds a new chain, so all runs start from the same states and glides and can be
    // compared sample by sample.
    auto run = [&](float wet, float gainDb, bool bypass) {
        PareqChain<float> chain(kEqRate, 512, 2, 2u, 1.5f);
        EXPECT_TRUE(chain.Setup());
        BiquadPareqElement<float>& e = *chain.element;
        e.SetDefaultParameterValues();
        // The tone lies at 3000 Hz, well above this 1000 Hz low-pass, so wet and dry signals
        // differ clearly and a wrong mix cannot hide. Brick 0 keeps its default.
        e.SetBiquad(1, BiquadFilterType::LPF, 1000.0f, 0.0f, 0.71f, -20.0f);
        e.SetDryWetRatio(wet);
        e.SetOutputGainDb(gainDb);
        e.SetBypass(bypass);
        std::vector<float> out = chain.Process(in);
        // This also holds for the run with ratio 0: the states keep following the input, so the
        // wet signal is ready when the ratio is raised again.
        EXPECT_NE(e.BrickState(1, 0).w1, 0.0f);  // the cascade runs even when not heard
        return out;
    };
    // 10^(-6/20) is about 0.501.
    const float g = dsp::DbToValue(-6.0f);
    const std::vector<float> wet0 = run(1.0f, 0.0f, false);
    const std::vector<float> wet6 = run(1.0f, -6.0f, false);
    const std::vector<float> dry6 = run(0.0f, -6.0f, false);
    const std::vector<float> half = run(0.5f, -6.0f, false);
    // Past the ramps (982 frames for float).
    for (size_t i = 2048; i < in.size(); ++i) {
        // Samples are interleaved, so index 2048 at two channels is frame 1024, just past the 982
        // frames of the ramps.
        ASSERT_NEAR(wet6[i], g * wet0[i], 1e-6f) << i;
        ASSERT_NEAR(dry6[i], g * in[i], 1e-6f) << i;
        ASSERT_NEAR(half[i], g * (0.5f * wet0[i] + 0.5f * in[i]), 1e-6f) << i;
    }
    // Once the bypass is fully on, the output gain no longer matters.
    PareqChain<float> chain(kEqRate, 512, 2, 2u, 1.5f);
    ASSERT_TRUE(chain.Setup());
    // Had the gain still applied, the bypassed samples would come out at about half the input and
    // fail the exact comparison below.
    chain.element->SetOutputGainDb(-6.0f);
    chain.element->SetBypass(true);
    const std::vector<float> bypassed = chain.Process(in);
    for (size_t i = 2048; i < in.size(); ++i)
        ASSERT_EQ(bypassed[i], in[i]) << i;
}

// Follows one element through settled filtering, the fade into bypass, full bypass and the return.
// The order matters: the states may only be recorded once the fade has ended, because they stand
// still from then on.
TEST(BiquadPareqElement, BypassFadesFreezesTheStateAndResumes) {
    PareqChain<double> chain(kEqRate, 512, 1, 1u, 1.5);
    ASSERT_TRUE(chain.Setup());
    BiquadPareqElement<double>& e = *chain.element;
    ASSERT_TRUE(e.SetBiquad(0, BiquadFilterType::LPF, 500.0, 0.0, 0.71, -20.0));
    const std::vector<double> in = SineSignal<double>(2000, kEqRate, 4096, 1);
    chain.Process(in);
    e.SetBypass(true);
    int32_t bypass = 0;
    // Parameter 0 is Bypass, an integer. It already reads 1 here, before a single frame of the
    // fade has run: the parameter gives the target, BypassValue() the progress.
    ASSERT_TRUE(e.GetParameterValue(0, bypass));
    EXPECT_EQ(bypass, 1);
    std::vector<double> out = chain.Process(in);
    EXPECT_GT(e.BypassValue().current, 0.0);
    // The fade is gradual: 2429 frames for double.
    EXPECT_NE(out[1000], in[1000]);
    out = chain.Process(in);
    // Exactly 1.0 is required, since a value just below it would still mix in some of the filtered
    // signal.
    ASSERT_EQ(e.BypassValue().current, 1.0);
    const double w1 = e.BrickState(0, 0).w1, w2 = e.BrickState(0, 0).w2;
    // A further 4096 frames of tone go by, and both states must stay bit for bit the same while
    // the output is the plain input.
    out = chain.Process(in);
    EXPECT_EQ(e.BrickState(0, 0).w1, w1);
    EXPECT_EQ(e.BrickState(0, 0).w2, w2);
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], in[i]) << i;

    e.SetBypass(false);
    // The input is silence, yet w1 moves: its next value is formed from the kept w1 and w2 through
    // the feedback coefficients.
    chain.Process(std::vector<double>(512, 0.0));
    EXPECT_NE(e.BrickState(0, 0).w1, w1);  // resumed from where it stopped
}

// Separates two outcomes of a set call: a value that is accepted but limited, and a value that is
// refused and leaves the old one in place.
TEST(BiquadPareqElement, RefusedSetsAndResonanceAmplitude) {
    TestArranger a("Karbis", kEqRate, 64);
    auto* e = a.Add<BiquadPareqElement<double>>("eq", 2u, 5u, 1.5);
    e->SetDefaultParameterValues();
    // Brick 2, Amp: index 3 + 5 + 2.
    ASSERT_TRUE(e->SetParameterValue(8, int32_t(BiquadFilterType::RES)));
    // The call succeeds, but a RES brick does not go below 0 dB, so -6 reads back as 0. The type
    // is set first so that the limit applies.
    ASSERT_TRUE(e->SetParameterValue(10, -6.0));
    // Starts at 1 so that the expected 0 can only come from the call.
    double amp = 1;
    ASSERT_TRUE(e->GetParameterValue(10, amp));
    EXPECT_EQ(amp, 0.0);

    ASSERT_TRUE(e->SetBiquad(0, BiquadFilterType::LPF, 10.0, 0.0, 1.0, -20.0));
    // Index 6 is Q of the first brick: 3 + 0 * 5 + 3.
    EXPECT_FALSE(e->SetParameterValue(6, 100.0));  // Q 100 at 10 Hz puts the poles on the circle
    double q = 0;
    ASSERT_TRUE(e->GetParameterValue(6, q));
    EXPECT_EQ(q, 1.0);
}

// Indices 0 to 2 belong to the whole element; brick k (from 0) then has five in a row from 3 + 5 *
// k: type, frequency, amplitude, Q, shelf. Five bricks give 3 + 25 = 28 parameters, so 27 is the
// last valid index and 23 is the type of the fifth brick.
TEST(BiquadPareqElement, IndexAndAccessorErrors) {
    TestArranger a("Karbis", kEqRate, 64);
    auto* e = a.Add<BiquadPareqElement<float>>("eq", 2u, 5u, 1.5f);
    e->SetDefaultParameterValues();
    int32_t i = 0;
    float f = 0;
    struct Case {
        const char* what;
        std::function<bool()> holds;
    };
    // The lambdas capture by reference and run only in the loop below, so a failing case is
    // reported by its text and the others are still checked.
    const Case cases[] = {
        {"28 parameters", [&] { return e->GetNumberOfParameters() == 28; }},
        {"index 27 is F5.Shelf", [&] { return e->GetParameterName(27) == "F5.Shelf"; }},
        {"index 8 is F2.Type", [&] { return e->GetParameterName(8) == "F2.Type"; }},
        {"int on WetDryRatio", [&] { return !e->SetParameterValue(1, int32_t(1)); }},
        {"float on Bypass", [&] { return !e->SetParameterValue(0, 1.0f); }},
        {"float read of a type", [&] { return !e->GetParameterValue(3, f); }},
        {"int read of a frequency", [&] { return !e->GetParameterValue(4, i); }},
        {"int write past the end", [&] { return !e->SetParameterValue(28, int32_t(1)); }},
        {"float write past the end", [&] { return !e->SetParameterValue(29, 1.0f); }},
        {"brick 5 does not exist", [&] { return !e->SetBiquad(5, BiquadFilterType::LPF, 100.f, 0.f, 1.f, -20.f); }},
        {"type past the end", [&] { return e->GetParameterType(28) == ParameterType::None; }},
        {"range past the end", [&] { return e->GetParameterRange(28).f32.max == 0.0f; }},
        {"GUI row of brick 5", [&] { return e->GetParameterGuiRow(27) == 5; }},
        {"types name 7 values", [&] { return e->GetEnumParameterNumValues(23) == 7; }},
        {"Bypass names", [&] { return e->EnumParameterToValue(0, "Bypass") == 1 && e->EnumParameterToValue(0, "bypass") == 0; }},
        {"type names", [&] { return e->EnumParameterToString(3, 6) == "REJ" && e->EnumParameterToValue(3, "HPS") == 4; }},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(c.holds()) << c.what;

    // The type and range queries answer a bad index with an empty value, but the name query
    // throws. The try block is there to check the message as well as the exception type.
    try {
        (void)e->GetParameterName(28);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& x) {
        EXPECT_THAT(x.what(), testing::HasSubstr("wrong parameter index"));
    }
    // Index 1 and index 4 are valid but are not enumerations, while 30 lies past the end.
    // EXPECT_THROW also accepts classes derived from logic_error, such as invalid_argument.
    EXPECT_THROW(e->GetEnumParameterNumValues(1), std::logic_error);
    EXPECT_THROW(e->EnumParameterToString(4, 0), std::logic_error);
    EXPECT_THROW(e->EnumParameterToValue(30, "Off"), std::logic_error);
}

// Counts are refused at two stages: more than 64 bricks already in the constructor, zero bricks or
// three channels only in _FinalSetup().
TEST(BiquadPareqElement, BrickAndChannelCountsThatCannotRun) {
    TestArranger a("Karbis", kEqRate, 64);
    EXPECT_THROW(BiquadPareqElement<float>(a, "big", 2u, 65u, 1.5f), std::invalid_argument);
    EXPECT_NO_THROW(BiquadPareqElement<float>(a, "max", 2u, 64u, 1.5f));
    for (auto [numch, bricks, ok] : {std::tuple{2u, 0u, false}, {3u, 5u, false}, {1u, 1u, true}}) {
        // A new arranger for each case keeps a refused element from affecting the setup of the
        // next one.
        TestArranger b("Karbis", kEqRate, 64);
        auto* in = b.Add<InputElement<double>>("in", numch);
        auto* eq = b.Add<BiquadPareqElement<double>>("eq", numch, bricks, 1.5);
        eq->ConnectSource(in);
        EXPECT_EQ(b._FinalSetup(), ok) << numch << " " << bricks;
    }
}

}  // namespace
}  // namespace audioprocessor_test
