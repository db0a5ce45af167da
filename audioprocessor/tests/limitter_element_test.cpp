#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/limitter-element.h"
#include "element_chain.h"
#include "element_fixtures.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"
#include "signal_levels.h"

namespace limitter_element_test {
namespace {

using namespace audioprocessor_test;
using dsp::BiquadFilterType;

template <class T>
using LimChain = ElementChain<T, LimitterElement<T>>;
template <class T>
using Lim = LimitterElement<T>;

constexpr uint32_t kRate = 48000;

// Long enough for every ramp of a 1.5 ms element (982 frames) to land.
template <class T>
void Settle(LimChain<T>& chain) {
    chain.Process(std::vector<T>(size_t(2048) * chain.numch, T(0)));
}

// A chain with the factory defaults, every ramp landed.
template <class T>
void DefaultsSettled(LimChain<T>& chain) {
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    Settle(chain);
}

template <class T>
T Read(const Lim<T>& e, uint32_t index) {
    T v = T(-12345);
    EXPECT_TRUE(e.GetParameterValue(index, v)) << index;
    return v;
}

template <class T>
class LimitterTyped : public testing::Test {};
using SampleTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(LimitterTyped, SampleTypes);

// The gain computer, frame by frame: above the threshold (-6 dBFS) the gain falls by
// (1 - slope) of the excess, so an envelope 10 dB over it takes 8 dB off. The clipper is off
// here; it is checked on its own.
TYPED_TEST(LimitterTyped, ReductionIsTheExcessTimesOneMinusTheSlope) {
    using T = TypeParam;
    LimChain<T> chain(kRate, 1, 1, T(1.5));
    DefaultsSettled(chain);
    Lim<T>& e = *chain.element;
    e.SetHardClipperOn(false);
    // A tone rising from 0 to +8 dBFS: the level passes +4 dBFS, 10 dB over the threshold.
    const std::vector<T> x = SineSignal<T>(1000, kRate, 4800, 1);
    bool sawTenOver = false;
    double highest = -120;
    for (size_t i = 0; i < x.size(); ++i) {
        const T in = x[i] * T(DbfsToAmplitude(8.0 * double(i) / double(x.size())));
        const T out = chain.Process({in})[0];
        const double level = e.ControlChainLevelDb();
        highest = std::max(highest, level);
        if (i < 480 || std::fabs(in) < T(0.1))
            continue;
        // Within the steps of the table logarithm and exponential.
        const double expectedDb = level > -6.0 ? (-6.0 - level) * 0.8 : 0.0;
        ASSERT_NEAR(20 * std::log10(double(out / in)), expectedDb, 0.03) << i << " level " << level;
        if (std::fabs(level - 4.0) < 0.05) {
            sawTenOver = true;
            EXPECT_NEAR(20 * std::log10(double(out / in)), -8.0, 0.08) << i;
        }
    }
    EXPECT_TRUE(sawTenOver);
    EXPECT_NEAR(Read(e, Lim<T>::kCurrentGain), (-6.0 - highest) * 0.8, 0.03);
}

// The clipper at its default threshold with the reference at 0 dBFS and the soft limiter out
// of the way (slope 1): a +12 dBFS sweep never passes the ceiling, samples under the knee start
// pass unchanged, and the clipper's meter shows the deepest cut.
TYPED_TEST(LimitterTyped, ClipperBoundsEverySampleToTheCeiling) {
    using T = TypeParam;
    LimChain<T> chain(kRate, 480, 2, T(1.5));
    DefaultsSettled(chain);
    Lim<T>& e = *chain.element;
    ASSERT_TRUE(e.SetSoftLimitterSlope(T(1)));
    Settle(chain);
    const T ceiling = dsp::DbToValue(T(-0.1));
    const T kneeStart = T(0.9 - (101 - 45) * 0.0065) * ceiling;
    const std::vector<T> x = SweptSine<T>(20, 20000, kRate, 48000, DbfsToAmplitude(12.0), 2);
    const std::vector<T> out = chain.Process(x);
    size_t unchanged = 0, clipped = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_LE(std::fabs(out[i]), std::nextafter(ceiling, T(2))) << i;
        ASSERT_EQ(std::signbit(out[i]), std::signbit(x[i])) << i;
        if (std::fabs(x[i]) < kneeStart * T(0.999)) {
            ASSERT_EQ(out[i], x[i]) << i;
            ++unchanged;
        } else if (std::fabs(x[i]) > T(2) * ceiling - kneeStart) {
            ASSERT_NEAR(std::fabs(out[i]), ceiling, ceiling * T(1e-6)) << i;
            ++clipped;
        }
    }
    EXPECT_GT(unchanged, 1000u);
    EXPECT_GT(clipped, 10000u);
    EXPECT_NEAR(Read(e, Lim<T>::kClipperGain), -0.1 - 12.0, 0.01);
}

// The knee starts at (0.9 - (101 - hardness) * 0.0065) of the ceiling: 0.8935 at 100, 0.25 at 1.
// A slow ramp of magnitudes finds the largest one that passes unchanged.
TYPED_TEST(LimitterTyped, KneeStartFollowsTheHardness) {
    using T = TypeParam;
    for (const auto& [hardness, share] : {std::pair{100.0, 0.8935}, std::pair{1.0, 0.25}}) {
        LimChain<T> chain(kRate, 1000, 1, T(1.5));
        DefaultsSettled(chain);
        Lim<T>& e = *chain.element;
        ASSERT_TRUE(e.SetSoftLimitterSlope(T(1)));
        ASSERT_TRUE(e.SetHardClipperCrooking(T(hardness)));
        Settle(chain);
        const T ceiling = dsp::DbToValue(T(-0.1));
        std::vector<T> x(20000);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = T((i % 2 ? 1.0 : -1.0) * 1.2 * double(ceiling) * double(i) / double(x.size()));
        const std::vector<T> out = chain.Process(x);
        T lastUnchanged = 0;
        for (size_t i = 0; i < x.size() && out[i] == x[i]; ++i)
            lastUnchanged = std::fabs(x[i]);
        // Just past the knee start the change stays below a float's rounding for a while.
        const double tolerance = std::is_same_v<T, float> ? 3e-4 : 1e-4;
        EXPECT_NEAR(double(lastUnchanged), share * double(ceiling), tolerance) << hardness;
        EXPECT_LE(std::fabs(out.back()), std::nextafter(ceiling, T(2))) << hardness;
    }
}

TYPED_TEST(LimitterTyped, WetDryRatioChoosesThePath) {
    using T = TypeParam;
    const std::vector<T> x = SweptSine<T>(50, 5000, kRate, 9600, DbfsToAmplitude(6.0), 2);
    // 0: the direct path only, with its gain.
    {
        LimChain<T> chain(kRate, 480, 2, T(1.5));
        DefaultsSettled(chain);
        ASSERT_TRUE(chain.element->SetDryWetRatio(T(0)));
        ASSERT_TRUE(chain.element->SetDirectChainGainDb(T(-6)));
        Settle(chain);
        const std::vector<T> out = chain.Process(x);
        const T gain = dsp::DbToValue(T(-6));
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(out[i], x[i] * gain) << i;
    }
    // 1: the limiter path only; the direct gain does not matter.
    std::vector<T> outs[2];
    for (int k = 0; k < 2; ++k) {
        LimChain<T> chain(kRate, 480, 2, T(1.5));
        DefaultsSettled(chain);
        ASSERT_TRUE(chain.element->SetDirectChainGainDb(T(k == 0 ? 0 : 12)));
        Settle(chain);
        outs[k] = chain.Process(x);
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_NE(outs[0], x);
}

TEST(Limitter, LinkedGainsMoveOppositeWithinTheirRange) {
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<Lim<float>>("lim", 2u, 1.5f);
    e->SetDefaultParameterValues();
    auto gains = [&] { return std::pair{Read(*e, Lim<float>::kInGain), Read(*e, Lim<float>::kOutGain)}; };

    ASSERT_TRUE(e->SetLimitterInputGainDb(10.0f));
    EXPECT_EQ(gains(), std::pair(10.0f, 0.0f)) << "unlinked";
    e->SetDefaultParameterValues();
    ASSERT_TRUE(e->SetParameterValue(Lim<float>::kGainsLinked, int32_t(1)));
    ASSERT_TRUE(e->SetLimitterInputGainDb(10.0f));
    EXPECT_EQ(gains(), std::pair(10.0f, -10.0f));

    struct Case {
        float in, out;          // start
        bool input;             // which gain is set
        float value;            // to what
        float wantIn, wantOut;  // result
    };
    const Case cases[] = {
        {0, -25, true, 10, 5, -30},   // the output stops at -30: the input moves by 5 only
        {-25, 0, false, 10, -30, 5},  // the mirror
        {0, 25, true, -10, -5, 30},   // the output stops at +30
        {25, 0, false, -10, 30, -5},
        {0, -30, true, 10, 0, -30},   // no room at all
        {5, -5, true, 40, 30, -30},   // the value is clamped first
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(e->SetParameterValue(Lim<float>::kGainsLinked, int32_t(0)));
        ASSERT_TRUE(e->SetLimitterInputGainDb(c.in));
        ASSERT_TRUE(e->SetLimitterOutputGainDb(c.out));
        ASSERT_TRUE(e->SetParameterValue(Lim<float>::kGainsLinked, int32_t(1)));
        ASSERT_TRUE(c.input ? e->SetLimitterInputGainDb(c.value) : e->SetLimitterOutputGainDb(c.value));
        EXPECT_EQ(gains(), std::pair(c.wantIn, c.wantOut)) << c.in << " " << c.out << " " << c.value;
    }
}

// LPF at 20 Hz with quality 10 at 96 kHz puts its poles at radius 0.99993: refused, and the
// section in use stays the previous one.
TEST(Limitter, UnstableFilterIsRefusedAndThePreviousCoefficientsStay) {
    LimChain<double> chain(96000, 256, 1, 1.5);
    ASSERT_TRUE(chain.Setup());
    Lim<double>& e = *chain.element;
    ASSERT_TRUE(e.SetSoftLimitterBiquad(int32_t(BiquadFilterType::LPF), 1000.0, 0.0, 1.0, -20.0));
    chain.Process(std::vector<double>(4096, 0.0));
    dsp::_BiquadCoeffs<double> expected;
    dsp::CalculateBiquadCoefficients(expected, BiquadFilterType::LPF, 1000.0 / 96000, 1.0, 1.0, 0.1);
    ASSERT_EQ(e.LiveCoeffs(), expected);

    EXPECT_FALSE(e.SetSoftLimitterBiquad(int32_t(BiquadFilterType::LPF), 20.0, 0.0, 10.0, -20.0));
    ASSERT_TRUE(e.SetSoftLimitterBiquadFreq(20.0));  // quality 1: inside the limit
    EXPECT_FALSE(e.SetSoftLimitterBiquadQual(10.0));
    EXPECT_FALSE(e.SetParameterValue(Lim<double>::kFilterQual, 10.0));
    EXPECT_EQ(Read(e, Lim<double>::kFilterQual), 1.0);
    chain.Process(std::vector<double>(8192, 0.0));
    dsp::CalculateBiquadCoefficients(expected, BiquadFilterType::LPF, 20.0 / 96000, 1.0, 1.0, 0.1);
    EXPECT_EQ(e.LiveCoeffs(), expected);
}

TYPED_TEST(LimitterTyped, MonoAndStereoProcessOtherChannelCountsFailSetup) {
    using T = TypeParam;
    for (uint32_t numch : {1u, 2u, 3u}) {
        LimChain<T> chain(kRate, 64, numch, T(1.5));
        EXPECT_EQ(chain.Setup(), numch != 3) << numch;
    }
    // Stereo: one chain, one gain. A loud left channel lowers the quiet right one by as much.
    LimChain<T> chain(kRate, 480, 2, T(1.5));
    DefaultsSettled(chain);
    chain.element->SetHardClipperOn(false);
    std::vector<T> x = SineSignal<T>(440, kRate, 9600, 2);
    for (size_t i = 0; i < x.size(); i += 2) {
        x[i] *= T(4);
        x[i + 1] *= T(0.01);
    }
    const std::vector<T> out = chain.Process(x);
    double deepest = 0;
    for (size_t i = 4800; i < x.size(); i += 2) {
        if (std::fabs(x[i]) < T(0.1))
            continue;
        const double left = double(out[i] / x[i]), right = double(out[i + 1] / x[i + 1]);
        ASSERT_NEAR(left, right, 1e-5 * left) << i;
        deepest = std::min(deepest, 20 * std::log10(left));
    }
    EXPECT_LT(deepest, -2.0);
}

TYPED_TEST(LimitterTyped, EnvelopeBelowOneMillionthReadsMinus120) {
    using T = TypeParam;
    LimChain<T> chain(kRate, 480, 1, T(1.5));
    DefaultsSettled(chain);
    Lim<T>& e = *chain.element;
    EXPECT_EQ(e.ControlChainLevelDb(), -120.0);
    chain.Process(SineSignal<T>(1000, kRate, 4800, 1));
    EXPECT_GT(e.ControlChainLevelDb(), -10.0);
    std::vector<T> tiny = SineSignal<T>(1000, kRate, 48000, 1);
    for (T& v : tiny)
        v *= T(5e-7);
    chain.Process(tiny);
    EXPECT_EQ(e.ControlChainLevelDb(), -120.0);
    for (T& v : tiny)
        v *= T(20);  // 1e-5
    chain.Process(tiny);
    EXPECT_NEAR(e.ControlChainLevelDb(), -101.0, 3.0);  // the tone's ripple, the table's coarse bottom
}

// Each meter holds its extreme; a read releases it (to -80 dB, 0 dB and a clipper gain of 1)
// only when the hold last changed more than fs / 50 frames (960) before.
TYPED_TEST(LimitterTyped, MeterHoldsReleaseOnlyWhenReadOld) {
    using T = TypeParam;
    LimChain<T> chain(kRate, 8, 2, T(1.5));
    DefaultsSettled(chain);
    Lim<T>& e = *chain.element;
    const uint32_t meters[] = {Lim<T>::kControlChain, Lim<T>::kCurrentGain, Lim<T>::kClipperGain};
    const T floors[] = {T(-80), T(0), T(0)};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Read(e, meters[k]), floors[k]) << k;
    // A loud burst raises all three; the silence after it changes none of them.
    std::vector<T> burst = SineSignal<T>(1000, kRate, 480, 2);
    for (T& v : burst)
        v *= T(4);
    chain.Process(burst);
    T held[3];
    for (int k = 0; k < 3; ++k) {
        held[k] = Read(e, meters[k]);
        EXPECT_NE(held[k], floors[k]) << k;
    }
    const std::vector<T> silence(16, T(0));
    chain.Process(silence);  // 8 frames
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Read(e, meters[k]), held[k]) << k << ": younger than 960 frames, kept";
    for (int i = 0; i < 120; ++i)  // 960 frames more
        chain.Process(silence);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(Read(e, meters[k]), held[k]) << k;
        EXPECT_EQ(Read(e, meters[k]), floors[k]) << k << ": released by the read before";
    }
}

// Bypass fades the limiter path out and the direct path in; once the limiter path is at 0 the
// input (times its block gain) passes bit for bit. Leaving bypass fades back.
TYPED_TEST(LimitterTyped, BypassCrossFadesThenPassesTheInputBitForBit) {
    using T = TypeParam;
    LimChain<T> chain(kRate, 256, 2, T(1.5));
    DefaultsSettled(chain);
    chain.pre->SetGain(T(0.75));
    const std::vector<T> x = SweptSine<T>(100, 3000, kRate, 4096, DbfsToAmplitude(6.0), 2);
    const std::vector<T> limited = chain.Process(x);
    ASSERT_TRUE(chain.element->SetParameterValue(Lim<T>::kBypass, int32_t(1)));
    const std::vector<T> fading = chain.Process(x);
    const std::vector<T> bypassed = chain.Process(x);
    size_t differ = 0;
    for (size_t i = 0; i < 2 * 256; ++i)
        differ += fading[i] != x[i] * T(0.75);
    EXPECT_GT(differ, 400u);
    for (size_t i = 2 * 1024; i < x.size(); ++i)
        ASSERT_EQ(fading[i], x[i] * T(0.75)) << i;
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(bypassed[i], x[i] * T(0.75)) << i;
    ASSERT_TRUE(chain.element->SetParameterValue(Lim<T>::kBypass, int32_t(0)));
    const std::vector<T> back = chain.Process(x);
    EXPECT_EQ(back[0], x[0] * T(0.75));
    // Limiting again; the detector and filter rested during the bypass, so only nearly the same.
    for (size_t i = x.size() - 1024; i < x.size(); ++i)
        ASSERT_NEAR(back[i], limited[i], T(1e-3)) << i;
    EXPECT_NE(back, x);
}

// The construction values: every gain starts at 0 and rises over the first ramp; a quiet signal
// then passes unchanged.
TYPED_TEST(LimitterTyped, FirstFramesRiseFromZero) {
    using T = TypeParam;
    LimChain<T> chain(kRate, 64, 1, T(1.5));
    ASSERT_TRUE(chain.Setup());
    std::vector<T> x(4096, T(0.1));
    const std::vector<T> out = chain.Process(x);
    EXPECT_EQ(out[0], T(0));
    EXPECT_GT(out[1], T(0));
    for (size_t i = 1; i < 2048; ++i)
        ASSERT_GE(out[i], out[i - 1]) << i;
    EXPECT_LT(out[100], T(0.08));
    const uint32_t steps = chain.element->RampSteps();
    EXPECT_EQ(steps, uint32_t(dsp::NumExponentialSampleSteps(dsp::SampleStepFactorByTimeConst(1.5, kRate),
                                                              1.1920928955078125e-06)));
    for (size_t i = steps; i < x.size(); ++i)
        ASSERT_EQ(out[i], x[i]) << i;
}

const std::vector<ExpectedParameter>& PartTable() {
    using P = ParameterType;
    static const std::vector<ExpectedParameter> table = {
        {"Bypass", P::Enum32, 0, 1, 0, 0, 1.2f, 0},
        {"WetDryRatio", P::Float32, 0, 1, 1, 0, 5.0f, 0},
        {"DirectGain", P::Float32, -20, 20, 0, 0, 3.8f, 0},
        {"Lim_InGain", P::Float32, -30, 30, 0, 1, 3.1f, 0},
        {"Lim_OutGain", P::Float32, -30, 30, 0, 1, 3.1f, 0},
        {"Lim_GainsLinked", P::Enum32, 0, 1, 0, 1, 1.3f, 0},
        {"Lim_0dBref", P::Float32, -20, 0, 0, 1, 2.5f, 0},
        {"Lim_Threshold", P::Float32, -20, 0, -6, 2, 3.5f, 0},
        {"Lim_Slope", P::Float32, 0.001, 1, 0.2, 2, 4.5f, 0},
        {"Lim_Attack", P::Float32, 1, 100, 1.5, 2, 4.0f, 0},
        {"Lim_Return", P::Float32, 10, 1000, 10, 2, 4.0f, 0},
        {"Clipper_Enabled", P::Enum32, 0, 1, 1, 3, 1.4f, 0},
        {"Clipper_Threshold", P::Float32, -6, 0, -0.1, 3, 4.3f, 0},
        {"Clipper_Hardness", P::Float32, 1, 100, 45, 3, 4.3f, 0},
        {"Lim_Filter_Type", P::Enum32, 0, 6, 2, 4, 1.5f, 0},
        {"Lim_Filter_Freq", P::Float32, 20, 16000, 90, 4, 4.0f, 0},
        {"Lim_Filter_Amp", P::Float32, -20, 20, 0, 4, 3.0f, 0},
        {"Lim_Filter_Qual", P::Float32, 0.1, 10, 0.71, 4, 4.0f, 0},
        {"Lim_Filter_Shelf", P::Float32, -60, 0, -20, 4, 2.5f, 0},
        {"Lim_ControlChain", P::ConstFloat32, -80, 20, 0, 5, 4.0f, 0},
        {"Lim_CurrentGain", P::ConstFloat32, -60, 0, 0, 5, 3.0f, 1},
        {"Clipper_Gain", P::ConstFloat32, -60, 0, 0, 5, 3.0f, 1},
    };
    return table;
}

TYPED_TEST(LimitterTyped, ParameterTableAndWrongIndexes) {
    using T = TypeParam;
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<Lim<T>>("lim", 1u, T(1.5));
    EXPECT_EQ(e->GetElementType(), ElementType::Limitter);
    EXPECT_EQ(e->GetDescription(), "Limitter Element");
    EXPECT_TRUE(e->DoesElementHaveBuiltinParameterCheck());
    ExpectParameterTable<T>(*e, PartTable());
    ExpectWrongIndexAnswers<T>(*e, "audioprocessor::LimitterElement::GetParameterName()", 6);
    EXPECT_THROW((void)e->GetParameterName(22), std::invalid_argument);
}

// Construction values that differ from the factory defaults.
TEST(Limitter, ConstructionValuesDifferFromTheDefaults) {
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<Lim<double>>("lim", 2u, 1.5);
    EXPECT_EQ(Read(*e, Lim<double>::kRefLevel), -1.0);
    EXPECT_EQ(Read(*e, Lim<double>::kClipperHardness), 3.0);
    EXPECT_EQ(Read(*e, Lim<double>::kAttack), 2.0);
    int32_t type = -1;
    ASSERT_TRUE(e->GetParameterValue(Lim<double>::kFilterType, type));
    EXPECT_EQ(type, int32_t(BiquadFilterType::HPF));
    EXPECT_EQ(Read(*e, Lim<double>::kFilterQual), 0.71);
}

TEST(Limitter, EnumerationsAndRefusedValues) {
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<Lim<float>>("lim", 2u, 1.5f);
    e->SetDefaultParameterValues();
    const char* const types[] = {"Off", "LPF", "HPF", "LPS", "HPS", "RES", "REJ", "ROT", "BND"};
    for (int32_t v = 0; v < 9; ++v) {
        EXPECT_EQ(e->EnumParameterToString(Lim<float>::kFilterType, v), types[v]);
        EXPECT_EQ(e->EnumParameterToValue(Lim<float>::kFilterType, types[v]), std::min(v, 6)) << types[v];
    }
    EXPECT_EQ(e->EnumParameterToValue(Lim<float>::kFilterType, "lpf"), 0);
    struct Texts {
        uint32_t index;
        const char* off;
        const char* on;
    };
    for (const Texts& t : {Texts{Lim<float>::kBypass, "Limitter", "Bypass"},
                           Texts{Lim<float>::kGainsLinked, "Unlinked", "Linked"},
                           Texts{Lim<float>::kClipperEnabled, "ClipperOFF", "ClipperON"}}) {
        EXPECT_EQ(e->GetEnumParameterNumValues(t.index), 2u);
        EXPECT_EQ(e->EnumParameterToString(t.index, 0), t.off);
        EXPECT_EQ(e->EnumParameterToString(t.index, 1), t.on);
        EXPECT_EQ(e->EnumParameterToValue(t.index, t.on), 1);
        EXPECT_EQ(e->EnumParameterToValue(t.index, t.off), 0);
        EXPECT_EQ(e->EnumParameterToValue(t.index, "anything"), 0);
    }
    EXPECT_EQ(e->GetEnumParameterNumValues(Lim<float>::kFilterType), 7u);
    EXPECT_THROW(e->GetEnumParameterNumValues(Lim<float>::kSlope), std::logic_error);
    EXPECT_THROW(e->EnumParameterToValue(Lim<float>::kSlope, "LPF"), std::logic_error);

    // Types beyond "REJ" are set as "REJ"; values out of range are clamped; NaN and infinity
    // are refused and change nothing.
    ASSERT_TRUE(e->SetParameterValue(Lim<float>::kFilterType, int32_t(8)));
    int32_t type = 0;
    ASSERT_TRUE(e->GetParameterValue(Lim<float>::kFilterType, type));
    EXPECT_EQ(type, 6);
    ASSERT_TRUE(e->SetParameterValue(Lim<float>::kThreshold, -50.0f));
    EXPECT_EQ(Read(*e, Lim<float>::kThreshold), -20.0f);
    EXPECT_FALSE(e->SetParameterValue(Lim<float>::kThreshold, std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(e->SetParameterValue(Lim<float>::kInGain, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(e->SetSoftLimitterBiquad(2, 100.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f, -20.0f));
    EXPECT_EQ(Read(*e, Lim<float>::kThreshold), -20.0f);
    EXPECT_EQ(Read(*e, Lim<float>::kInGain), 0.0f);
    // Enumerations are not read or written as floats, meters not written.
    float v = 0;
    EXPECT_FALSE(e->GetParameterValue(Lim<float>::kBypass, v));
    EXPECT_FALSE(e->SetParameterValue(Lim<float>::kBypass, 1.0f));
    EXPECT_FALSE(e->SetParameterValue(Lim<float>::kControlChain, -10.0f));
    EXPECT_FALSE(e->SetParameterValue(Lim<float>::kSlope, int32_t(1)));
}

// The control chain frame by frame against scipy: the section the element filters with
// (lfilter), the DC-blocking high-pass and the peak detector, for several filter types and for
// the mean of two channels.
TEST(Limitter, ControlChainMatchesScipyWithTheElementsCoefficients) {
    struct Setting {
        BiquadFilterType type;
        double freq, ampDb, qual, shelfDb;
        uint32_t numch;
    };
    const Setting settings[] = {
        {BiquadFilterType::HPF, 90, 0, 0.71, -20, 1},   {BiquadFilterType::LPF, 2000, 6, 2, -20, 1},
        {BiquadFilterType::RES, 1000, -3, 4, -20, 2},   {BiquadFilterType::LPS, 3000, 0, 0.71, -12, 1},
        {BiquadFilterType::REJ, 800, 0, 1, -20, 2},     {BiquadFilterType::Off, 1000, 0, 1, -20, 1},
    };
    std::vector<ControlChainRun> runs;
    for (const Setting& s : settings) {
        LimChain<double> chain(kRate, 1, s.numch, 1.5);
        ASSERT_TRUE(chain.Setup());
        Lim<double>& e = *chain.element;
        e.SetDefaultParameterValues();
        ASSERT_TRUE(e.SetSoftLimitterAttackMs(3.0));
        ASSERT_TRUE(e.SetSoftLimitterReleaseMs(40.0));
        ASSERT_TRUE(e.SetSoftLimitterBiquad(int32_t(s.type), s.freq, s.ampDb, s.qual, s.shelfDb));
        Settle(chain);  // the input gain lands at 1; the coefficients were set before any frame
        ControlChainRun run;
        run.numch = s.numch;
        run.coeffs = e.LiveCoeffs();
        run.attackMs = 3.0;
        run.releaseMs = 40.0;
        // The detector has seen only zeros: the reference starts from an empty state too.
        const std::vector<double> noise = filter_test_tools::WhiteNoise(9600 * s.numch, 78);
        const std::vector<double> sweep = SweptSine<double>(30, 15000, kRate, 9600, 0.5, s.numch);
        for (size_t i = 0; i < sweep.size(); ++i) {
            const double v = sweep[i] + 0.2 * noise[i];
            run.input.push_back(v);
        }
        for (size_t i = 0; i < run.input.size(); i += s.numch) {
            chain.Process(std::vector<double>(run.input.begin() + i, run.input.begin() + i + s.numch));
            run.levelsDb.push_back(e.ControlChainLevelDb());
        }
        runs.push_back(std::move(run));
    }
    const std::vector<double> deviations = ControlChainDeviationDb(runs, 1e-3);
    for (size_t k = 0; k < runs.size(); ++k)
        EXPECT_LT(deviations[k], 0.02) << k;  // within the table logarithm's precision
}

// A preset whose structure holds limiters of both sample types: built by the factory, run, its
// structure and its settings saved and loaded back.
constexpr std::wstring_view kLimiterPreset = LR"J({
 "in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2, "pullmsecs": 1.5},
 "lim": {"element_type": "LimitterElement", "id": 1, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "in"},
 "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "lim"},
 "in64": {"element_type": "InputElement", "id": 3, "bitness": 64, "numch": 1, "pullmsecs": 1.5},
 "lim64": {"element_type": "LimitterElement", "id": 4, "bitness": 64, "numch": 1, "pullmsecs": 1.5, "input": "in64"},
 "out64": {"element_type": "OutputElement", "id": 5, "bitness": 64, "numch": 1, "pullmsecs": 1.5, "input": "lim64"}
})J";

TEST(Limitter, PresetFromStructureJsonRunsAndSavesBack) {
    JSON::Value structure;
    ASSERT_TRUE(JSON::Value::Parse(kLimiterPreset, structure));
    DorvFlexy flexy("Karbis", kRate, 256, structure, "/tmp/karbis-work", false);
    ASSERT_TRUE(flexy.created);
    ASSERT_EQ(flexy.GetNumberOfElements(), 6u);
    auto* lim = dynamic_cast<Lim<float>*>(flexy.GetElement(1));
    auto* lim64 = dynamic_cast<Lim<double>*>(flexy.GetElement(4));
    ASSERT_NE(lim, nullptr);
    ASSERT_NE(lim64, nullptr);
    ASSERT_TRUE(flexy.SetFactoryValues(1));
    ASSERT_TRUE(flexy.SetFactoryValues(4));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:lim:Lim_Threshold", -10.0f));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:lim64:Clipper_Hardness", 80.0));

    // A +12 dBFS sweep: after the first ramp every output sample stays within the ceilings.
    const std::vector<float> x = SweptSine<float>(40, 8000, kRate, 256 * 40, DbfsToAmplitude(12.0), 2);
    const std::vector<double> x64 = SweptSine<double>(40, 8000, kRate, 256 * 40, DbfsToAmplitude(12.0), 1);
    std::vector<float> out(256 * 2);
    std::vector<double> out64(256);
    float peak = 0;
    double peak64 = 0;
    for (size_t cycle = 0; cycle < 40; ++cycle) {
        const void* inputs[] = {x.data() + cycle * 512, x64.data() + cycle * 256};
        void* outputs[] = {out.data(), out64.data()};
        flexy._StartCycle();
        flexy._SetCycleInputBuffers(inputs);
        flexy._SetCycleOutputBuffers(outputs);
        flexy._ProcessCycle();
        if (cycle < 8)
            continue;
        for (float v : out)
            peak = std::max(peak, std::fabs(v));
        for (double v : out64)
            peak64 = std::max(peak64, std::fabs(v));
    }
    EXPECT_LE(peak, std::nextafter(dsp::DbToValue(-0.1f), 2.0f));
    EXPECT_GT(peak, 0.3f);
    EXPECT_LE(peak64, std::nextafter(dsp::DbToValue(-0.1), 2.0));
    EXPECT_LT(flexy.GetParameterValue<float>("Karbis:lim:Lim_CurrentGain"), -6.0f);

    JSON::Value saved;
    flexy.SaveElementsToJson(saved);
    EXPECT_EQ(saved.GetString(), structure.GetString());

    JSON::Value settings;
    flexy.ToJson(settings);
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:lim:Lim_Threshold", -3.0f));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:lim64:Clipper_Hardness", 10.0));
    std::vector<std::string> warnings;
    EXPECT_TRUE(flexy.FromJson(settings, true, false, &warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(flexy.GetParameterValue<float>("Karbis:lim:Lim_Threshold"), -10.0f);
    EXPECT_EQ(flexy.GetParameterValue<double>("Karbis:lim64:Clipper_Hardness"), 80.0);

    DorvFlexy again("Karbis", kRate, 256, saved, "/tmp/karbis-work", false);
    EXPECT_TRUE(again.created);
    EXPECT_NE(dynamic_cast<Lim<double>*>(again.GetElement(4)), nullptr);
}

// Parameter writes from a control thread every millisecond while cycles run (also under the
// thread sanitizer): the output stays finite and bounded.
TEST(LimitterThreads, ParameterWritesDuringCycles) {
    LimChain<float> chain(kRate, 64, 2, 1.5f);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    const std::vector<double> noise = filter_test_tools::WhiteNoise(64 * 2 * 16, 7);
    const ChainUnderWrites<float> r = RunChainUnderParameterWrites(
        chain, std::vector<float>(noise.begin(), noise.end()), 128, 10000, 500, std::chrono::milliseconds(1));
    EXPECT_TRUE(r.finite);
    // The direct path at most +20 dB, the limiter path at most +30 dB in and out.
    EXPECT_LT(r.peak, 10.0f + 1000.0f);
    EXPECT_GE(r.cycles, 10000u);
    EXPECT_GE(r.writes, 500u);
}

}  // namespace
}  // namespace limitter_element_test
