#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "audioprocessor/noise-gate-element.h"
#include "dynamics/time_constants.h"
#include "element_chain.h"
#include "element_fixtures.h"
#include "levels/level_helpers.h"
#include "signal_levels.h"

namespace noise_gate_element_test {
namespace {

using namespace audioprocessor_test;

template <class T>
using Gate = NoiseGateElement<T>;
template <class T>
using GateChain = ElementChain<T, Gate<T>>;

constexpr uint32_t kRate = 48000;

template <class T>
T Read(const Gate<T>& e, uint32_t index) {
    T v = T(-12345);
    EXPECT_TRUE(e.GetParameterValue(index, v)) << index;
    return v;
}

// Noise at about -80 dBFS: under the default threshold after the detector.
template <class T>
std::vector<T> QuietNoise(size_t samples, uint64_t seed) {
    const std::vector<double> noise = filter_test_tools::WhiteNoise(samples, seed);
    std::vector<T> v(noise.size());
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = T(1e-4 * noise[i]);
    return v;
}

template <class T>
class NoiseGateTyped : public testing::Test {};
using SampleTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(NoiseGateTyped, SampleTypes);

TYPED_TEST(NoiseGateTyped, QuietNoiseIsSilencedAndABurstOpensAtFullGainOnTheNextFrame) {
    using T = TypeParam;
    for (uint32_t numch : {1u, 2u}) {
        SCOPED_TRACE(numch);
        GateChain<T> chain(kRate, 64, numch, T(1.5));
        ASSERT_TRUE(chain.Setup());
        chain.element->SetDefaultParameterValues();
        const std::vector<T> quiet = QuietNoise<T>(size_t(9600) * numch, 3);
        EXPECT_EQ(chain.Process(quiet), std::vector<T>(quiet.size(), T(0)));
        // The burst starts in the middle of a cycle.
        std::vector<T> x = QuietNoise<T>(size_t(4096) * numch, 4);
        const std::vector<T> tone = SineSignal<T>(1000, kRate, 2048, numch);
        for (size_t i = 0; i < tone.size(); ++i)
            x[size_t(1000) * numch + i] = T(0.5) * tone[(i + numch) % tone.size()];
        const std::vector<T> out = chain.Process(x);
        for (size_t i = 0; i < size_t(1001) * numch; ++i)
            ASSERT_EQ(out[i], T(0)) << i;
        for (size_t i = size_t(1001) * numch; i < x.size(); ++i)
            ASSERT_EQ(out[i], x[i]) << i;
    }
}

// After the burst a quiet DC level shows the gate's gain in every frame. The reference (numpy)
// finds where the detector last lay above the threshold and where the hold of 200 ms ran out;
// from the frame after that the gain glides to 0 and lands there after the glide's frames.
TYPED_TEST(NoiseGateTyped, HoldsOpenForTheHoldTimeThenGlidesClosed) {
    using T = TypeParam;
    GateChain<T> chain(kRate, 256, 1, T(1.5));
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    const size_t frames = 256 * 120;
    std::vector<T> x(frames, T(1e-4));
    const std::vector<T> tone = SineSignal<T>(1000, kRate, 4800, 1);
    for (size_t i = 0; i < tone.size(); ++i)
        x[1000 + i] = T(0.1) * tone[i];
    const std::vector<T> out = chain.Process(x);

    filter_test_tools::TempFolder folder("noise-gate");
    const std::string path = folder.File("detector.f64");
    filter_test_tools::WriteRaw(path, std::vector<double>(x.begin(), x.end()));
    const filter_test_tools::CommandResult r =
        filter_test_tools::RunTool(filter_test_tools::Script("noise_gate_reference.py") + " 48000 0.016927 28.912 -70 200 '" +
                                   path + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    long opened = -1, lastAbove = -1, closed = -1;
    std::istringstream(r.output) >> opened >> lastAbove >> closed;
    ASSERT_GE(opened, 1000) << r.output;
    ASSERT_LT(opened, 1010) << r.output;
    ASSERT_EQ(closed, lastAbove + 9600) << r.output;
    for (size_t f = 0; f <= size_t(opened); ++f)
        ASSERT_EQ(out[f], T(0)) << f;
    for (size_t f = size_t(opened) + 1; f <= size_t(closed); ++f)
        ASSERT_EQ(out[f], x[f]) << f;

    const size_t steps = chain.element->RampSteps();
    const double eps = std::is_same_v<T, float> ? 1.1920928955078125e-06 : 2.220446049250313e-15;
    EXPECT_EQ(steps, size_t(dsp::NumExponentialSampleSteps(double(T(dsp::SampleStepFactorByTimeConst(1.5, kRate))), eps)));
    ASSERT_LT(size_t(closed) + steps + 100, frames);
    for (size_t f = size_t(closed) + 1; f < size_t(closed) + steps; ++f) {
        ASSERT_GT(out[f], T(0)) << f;
        ASSERT_LT(out[f], out[f - 1]) << f;
    }
    for (size_t f = size_t(closed) + steps; f < frames; ++f)
        ASSERT_EQ(out[f], T(0)) << f;
}

TYPED_TEST(NoiseGateTyped, BypassGivesInputTimesOutputGainAndClearingItInQuietGlidesClosed) {
    using T = TypeParam;
    GateChain<T> chain(kRate, 2048, 2, T(1.5));
    ASSERT_TRUE(chain.Setup());
    Gate<T>& e = *chain.element;
    e.SetDefaultParameterValues();
    chain.pre->SetGain(T(0.5));
    ASSERT_TRUE(e.SetParameterValue(Gate<T>::kGain, T(6)));
    ASSERT_TRUE(e.SetParameterValue(Gate<T>::kBypass, int32_t(1)));
    // Loud and quiet alike; from the first frame after the bypass at the whole output gain. The
    // quiet stretch outlasts the detector's fall and the hold.
    std::vector<T> x = QuietNoise<T>(2048 * 2 * 15, 9);
    const std::vector<T> tone = SineSignal<T>(300, kRate, 2048, 2);
    std::copy(tone.begin(), tone.end(), x.begin());
    const std::vector<T> out = chain.Process(x);
    const T gb = T(1) * dsp::DbToValue(T(6)) * T(0.5);  // stereo: (gate gain x block gain) x sample
    for (size_t i = 2; i < x.size(); ++i)
        ASSERT_EQ(out[i], gb * x[i]) << i;

    ASSERT_TRUE(e.SetParameterValue(Gate<T>::kBypass, int32_t(0)));
    const size_t steps = e.RampSteps();
    const std::vector<T> quiet = QuietNoise<T>((steps / 2048 + 1) * 2048 * 2, 10);
    const std::vector<T> closing = chain.Process(quiet);
    EXPECT_EQ(closing[0], gb * quiet[0]);
    EXPECT_NE(closing[2 * (steps - 1)], T(0));
    for (size_t i = 2 * steps; i < closing.size(); ++i)
        ASSERT_EQ(closing[i], T(0)) << i;
}

// The pair (-0.5, 0.125) is heard as 0.125: the stereo gate's detector follows a mono gate fed
// 0.125, not one fed 0.5.
TYPED_TEST(NoiseGateTyped, StereoDetectorHearsTheGreaterSignedSample) {
    using T = TypeParam;
    auto level = [](uint32_t numch, std::vector<T> frame) {
        GateChain<T> chain(kRate, 16, numch, T(1.5));
        EXPECT_TRUE(chain.Setup());
        chain.element->SetDefaultParameterValues();
        std::vector<T> x;
        for (int i = 0; i < 16; ++i)
            x.insert(x.end(), frame.begin(), frame.end());
        chain.Process(x);
        return Read(*chain.element, Gate<T>::kControlChain);
    };
    const T stereo = level(2, {T(-0.5), T(0.125)});
    EXPECT_EQ(stereo, level(1, {T(0.125)}));
    EXPECT_LT(stereo, level(1, {T(0.5)}) - T(10));
}

const std::vector<ExpectedParameter>& PartTable() {
    using P = ParameterType;
    static const std::vector<ExpectedParameter> table = {
        {"Bypass", P::Enum32, 0, 1, 0, 0, 1.3f, 0},
        {"Threshold", P::Float32, -90, -10, -70, 0, 8.7f, 0},
        {"Delay", P::Float32, 1, 10000, 200, 1, 3.0f, 0},
        {"Attack", P::Float32, 0.001, 1000, 0.016927, 1, 3.5f, 0},
        {"Release", P::Float32, 0.01, 10000, 28.912, 1, 3.5f, 0},
        {"Gain", P::Float32, -20, 20, 0, 2, 5.0f, 0},
        {"NG_ControlChain", P::ConstFloat32, -90, 0, 0, 2, 2.5f, 0},
        {"NG_CurrentGain", P::ConstFloat32, -90, 20, 0, 2, 2.5f, 1},
    };
    return table;
}

TYPED_TEST(NoiseGateTyped, ParametersSettingsAndReadings) {
    using T = TypeParam;
    GateChain<T> chain(kRate, 64, 1, T(1.5));
    ASSERT_TRUE(chain.Setup());
    Gate<T>& e = *chain.element;
    EXPECT_EQ(e.GetElementType(), ElementType::NoiseGate);
    EXPECT_EQ(e.GetDescription(), "Noise Gate Element");
    EXPECT_FALSE(e.DoesElementHaveBuiltinParameterCheck());
    // After silence the held level is 0: the decibel floor of T.
    chain.Process(std::vector<T>(64, T(0)));
    EXPECT_EQ(Read(e, Gate<T>::kControlChain), (std::is_same_v<T, float> ? T(-740) : T(-6140)));
    ExpectParameterTable<T>(e, PartTable());
    ExpectWrongIndexAnswers<T>(e, "audioprocessor::NoiseGateElement::GetParameterName()", 3);

    // The gate control decides: above -6 dB refused, -100 taken though outside the range shown.
    EXPECT_FALSE(e.SetParameterValue(Gate<T>::kThreshold, T(-5)));
    EXPECT_EQ(Read(e, Gate<T>::kThreshold), T(-70));
    EXPECT_TRUE(e.SetParameterValue(Gate<T>::kThreshold, T(-100)));
    EXPECT_EQ(Read(e, Gate<T>::kThreshold), T(-100));
    EXPECT_FALSE(e.SetNgPdAttack(T(0)));
    EXPECT_FALSE(e.SetNgOffDelay(T(-1)));
    EXPECT_TRUE(e.SetNgOffDelay(T(0)));
    EXPECT_EQ(Read(e, Gate<T>::kAttack), T(0.016927));
    EXPECT_FALSE(e.SetParameterValue(Gate<T>::kGain, std::numeric_limits<T>::infinity()));

    // "Gain" reads back through the linear value; while the gate is open the applied gain is it.
    ASSERT_TRUE(e.SetParameterValue(Gate<T>::kGain, T(6)));
    EXPECT_NEAR(double(Read(e, Gate<T>::kGain)), 6.0, 1e-5);
    chain.Process(SineSignal<T>(1000, kRate, 4096, 1));
    EXPECT_NEAR(double(Read(e, Gate<T>::kCurrentGain)), 6.0, 1e-5);
    EXPECT_GT(Read(e, Gate<T>::kControlChain), T(-10));

    EXPECT_EQ(e.GetEnumParameterNumValues(0), 2u);
    EXPECT_EQ(e.EnumParameterToString(0, 0), "NoiseGate");
    EXPECT_EQ(e.EnumParameterToString(0, 5), "Bypass");
    EXPECT_EQ(e.EnumParameterToValue(0, "Bypass"), 1);
    EXPECT_EQ(e.EnumParameterToValue(0, "bypass"), 0);
    EXPECT_THROW((void)e.EnumParameterToString(1, 0), std::logic_error);
    EXPECT_THROW((void)e.GetEnumParameterNumValues(2), std::logic_error);
    int32_t i = 0;
    T v = 0;
    EXPECT_FALSE(e.GetParameterValue(Gate<T>::kThreshold, i));
    EXPECT_FALSE(e.GetParameterValue(Gate<T>::kBypass, v));
    EXPECT_FALSE(e.SetParameterValue(Gate<T>::kCurrentGain, T(0)));

    // Mono and stereo only.
    for (uint32_t numch : {1u, 2u, 3u}) {
        GateChain<T> c(kRate, 64, numch, T(1.5));
        EXPECT_EQ(c.Setup(), numch != 3) << numch;
    }
}

// Threshold, gain and bypass writes from a control thread every 0.5 ms while cycles run (also
// under the thread sanitizer): the output stays finite, and once the writes stop the glides land
// on the gain the parameters read.
TEST(NoiseGateThreads, ParameterWritesDuringCyclesAndTheGlidesLand) {
    GateChain<float> chain(kRate, 64, 2, 1.5f);
    ASSERT_TRUE(chain.Setup());
    Gate<float>& e = *chain.element;
    e.SetDefaultParameterValues();
    const std::vector<double> noise = filter_test_tools::WhiteNoise(64 * 2 * 16, 8);
    std::vector<float> x(noise.begin(), noise.end());
    for (size_t i = 0; i < x.size(); ++i)
        x[i] *= (i / 512) % 2 == 0 ? 0.5f : 1e-4f;  // loud and quiet stretches
    bool finite = true;
    uint64_t cycles = 0;
    const uint64_t writes = CyclesUnderParameterWrites<float>(
        e, 10000, 500, std::chrono::microseconds(500), true, [&] {
            const size_t at = (cycles++ % 16) * 128;
            for (float v : chain.Process(std::vector<float>(x.begin() + at, x.begin() + at + 128)))
                finite = finite && std::isfinite(v);
            return finite;
        });
    EXPECT_TRUE(finite);
    EXPECT_GE(cycles, 10000u);
    EXPECT_GE(writes, 500u);

    e.SetBypass(true);
    chain.Process(std::vector<float>(4096 * 2, 0.0f));
    const float g = dsp::DbToValue(Read(e, Gate<float>::kGain));
    const std::vector<float> out = chain.Process(std::vector<float>(128, 0.25f));
    EXPECT_NEAR(out.back(), 0.25f * g, 1e-5f * g);
    EXPECT_NEAR(double(Read(e, Gate<float>::kCurrentGain)), double(Read(e, Gate<float>::kGain)), 1e-4);
}

}  // namespace
}  // namespace noise_gate_element_test
