#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <ebur128.h>

#include "AllocationCounter.h"
#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/leveller-element.h"
#include "element_chain.h"
#include "element_fixtures.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"
#include "signal_levels.h"

namespace leveller_element_test {
namespace {

using namespace audioprocessor_test;

template <class T>
using Lev = LevellerElement<T>;
template <class T>
using LevChain = ElementChain<T, LevellerElement<T>>;

constexpr uint32_t kRate = 48000;

template <class T>
T Read(const Lev<T>& e, uint32_t index) {
    T v = T(-12345);
    EXPECT_TRUE(e.GetParameterValue(index, v)) << index;
    return v;
}

// A sine at `dbfs` on every channel, `seconds` long, from phase `start` frames on.
template <class T>
std::vector<T> Tone(double dbfs, double seconds, uint32_t numch, size_t start = 0) {
    const size_t frames = size_t(seconds * kRate);
    std::vector<T> v(frames * numch);
    const double a = DbfsToAmplitude(dbfs);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < numch; ++c)
            v[i * numch + c] = T(a * std::sin(2 * M_PI * 1000.0 * double(i + start) / kRate));
    return v;
}

// One cycle of the chain without any allocation of the test's own.
template <class T>
void RunCycle(LevChain<T>& chain, const T* in, T* out) {
    chain.arranger._StartCycle();
    const void* inputs[] = {in};
    void* outputs[] = {out};
    chain.arranger._SetCycleInputBuffers(inputs);
    chain.arranger._SetCycleOutputBuffers(outputs);
    chain.arranger._ProcessCycle();
}

// A chain with the factory defaults in `mode`: `e` is its leveller.
template <class T>
struct Defaulted {
    LevChain<T> chain;
    Lev<T>& e;
    explicit Defaulted(uint32_t cycleFrames, LevellerMode mode = LevellerMode::SLoudness)
        : chain(kRate, cycleFrames, 2, T(1.5)), e(*chain.element) {
        EXPECT_TRUE(chain.Setup());
        e.SetDefaultParameterValues();
        e.SetLevellerMode(int32_t(mode));
    }
};

template <class T>
class LevellerTyped : public testing::Test {};
using SampleTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(LevellerTyped, SampleTypes);

const std::vector<ExpectedParameter>& LevellerTable() {
    using P = ParameterType;
    static const std::vector<ExpectedParameter> table = {
        {"Bypass", P::Enum32, 0, 1, 0, 0, 1.2f, 0},
        {"LevellerMode", P::Enum32, 0, 4, 3, 0, 1.6f, 0},
        {"TargetLevel", P::Float32, -50, 0, -15, 1, 4.0f, 0},
        {"LowerTolerance", P::Float32, -9, 0, -1, 1, 3.0f, 0},
        {"UpperTolerance", P::Float32, 0, 9, 3, 1, 3.0f, 0},
        {"PauseThreshold", P::Float32, -70, 0, -20, 2, 4.5f, 0},
        {"Ret0dBThreshold", P::Float32, -90, -20, -32, 2, 5.5f, 0},
        {"MaxAmplification", P::Float32, 0, 30, 20, 0, 3.0f, 0},
        {"MinAttenuation", P::Float32, -30, 0, -24, 0, 3.0f, 0},
        {"EnvelopeRaising", P::Float32, 0.1, 100, 20, 3, 5.0f, 0},
        {"EnvelopeFalling", P::Float32, 0.1, 100, 16, 3, 5.0f, 0},
        {"PauseDetTime", P::Float32, 100, 5000, 999, 4, 3.7f, 0},
        {"Ret0dBTimeout", P::Float32, 10, 100000, 250, 4, 3.7f, 0},
        {"ILoudnessWindow", P::Float32, 5, 100, 10, 4, 2.6f, 0},
        {"FastTolerance", P::Float32, 1, 6, 2, 5, 3.0f, 0},
        {"FastRaising", P::Float32, 30, 3000, 300, 5, 3.5f, 0},
        {"FastFalling", P::Float32, 30, 10000, 150, 5, 3.5f, 0},
        {"LookAhead", P::Enum32, 0, 1, 1, 0, 1.3f, 0},
        {"ControlChainValue", P::ConstFloat32, -80, 20, 0, 6, 5.0f, 1},
        {"ControlPauseValue", P::ConstFloat32, -80, 20, 0, 6, 5.0f, 6},
        {"SlowLevellerGain", P::ConstFloat32, -30, 30, 0, 7, 5.0f, 0},
        {"FastLevellerGain", P::ConstFloat32, -15, 15, 0, 7, 5.0f, 7},
    };
    return table;
}

TYPED_TEST(LevellerTyped, ParameterTableAndWrongIndexes) {
    using T = TypeParam;
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<Lev<T>>("lev", 2u, T(1.5));
    EXPECT_EQ(e->GetElementType(), ElementType::Leveller);
    EXPECT_EQ(e->GetDescription(), "Leveller Element");
    EXPECT_TRUE(e->DoesElementHaveBuiltinParameterCheck());
    // Construction values: the defaults but for the fast times.
    EXPECT_EQ(Read(*e, Lev<T>::kFastRaising), T(100));
    EXPECT_EQ(Read(*e, Lev<T>::kFastFalling), T(500));
    ExpectParameterTable<T>(*e, LevellerTable());
    ExpectWrongIndexAnswers<T>(*e, "audioprocessor::LevellerElement::GetParameterName()", 8);
}

TEST(Leveller, EnumerationsModesAndRefusedValues) {
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<Lev<float>>("lev", 2u, 1.5f);
    const char* const modes[] = {"Peak meter", "True peak meter", "M-Loudness",
                                 "S-Loudness", "I-Loudness",      "RMS meter"};
    EXPECT_EQ(e->GetEnumParameterNumValues(Lev<float>::kMode), 5u);
    for (int32_t v = 0; v < 6; ++v) {
        EXPECT_EQ(e->EnumParameterToString(Lev<float>::kMode, v), modes[v]);
        EXPECT_EQ(e->EnumParameterToValue(Lev<float>::kMode, modes[v]), v);
    }
    // Mode 7 and "RMS meter" (5) select I-Loudness.
    struct ModeCase {
        int32_t set, stored;
    };
    for (const ModeCase c :
         {ModeCase{7, 4}, ModeCase{5, 4}, ModeCase{-1, 4}, ModeCase{2, 2}, ModeCase{0, 0}}) {
        ASSERT_TRUE(e->SetParameterValue(Lev<float>::kMode, c.set));
        int32_t mode = -1;
        ASSERT_TRUE(e->GetParameterValue(Lev<float>::kMode, mode));
        EXPECT_EQ(mode, c.stored) << c.set;
    }
    struct Texts {
        uint32_t index;
        const char* off;
        const char* on;
    };
    for (const Texts& t :
         {Texts{Lev<float>::kBypass, "Leveller", "Bypass"}, Texts{Lev<float>::kLookAhead, "Off", "400ms"}}) {
        EXPECT_EQ(e->GetEnumParameterNumValues(t.index), 2u);
        EXPECT_EQ(e->EnumParameterToString(t.index, 0), t.off);
        EXPECT_EQ(e->EnumParameterToString(t.index, 1), t.on);
        EXPECT_EQ(e->EnumParameterToValue(t.index, t.on), 1);
        EXPECT_EQ(e->EnumParameterToValue(t.index, t.off), 0);
    }
    EXPECT_THROW(e->GetEnumParameterNumValues(Lev<float>::kTargetLevel), std::logic_error);
    EXPECT_THROW(e->EnumParameterToString(Lev<float>::kTargetLevel, 0), std::logic_error);
    EXPECT_THROW(e->EnumParameterToValue(Lev<float>::kTargetLevel, "Off"), std::logic_error);

    // Clamped, never refused, but for values that are not numbers.
    ASSERT_TRUE(e->SetParameterValue(Lev<float>::kTargetLevel, -80.0f));
    EXPECT_EQ(Read(*e, Lev<float>::kTargetLevel), -50.0f);
    ASSERT_TRUE(e->SetParameterValue(Lev<float>::kFastFalling, 1e6f));
    EXPECT_EQ(Read(*e, Lev<float>::kFastFalling), 10000.0f);
    for (const float odd :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        for (uint32_t i = Lev<float>::kTargetLevel; i <= Lev<float>::kFastFalling; ++i) {
            const float before = Read(*e, i);
            EXPECT_FALSE(e->SetParameterValue(i, odd)) << i;
            EXPECT_EQ(Read(*e, i), before) << i;
        }
    }
    // Enumerations are not read or written as floats, meters not written.
    float v = 0;
    EXPECT_FALSE(e->GetParameterValue(Lev<float>::kBypass, v));
    EXPECT_FALSE(e->SetParameterValue(Lev<float>::kLookAhead, 1.0f));
    EXPECT_FALSE(e->SetParameterValue(Lev<float>::kSlowLevellerGain, 1.0f));
    EXPECT_FALSE(e->SetParameterValue(Lev<float>::kTargetLevel, int32_t(1)));
}

// The pause threshold lies between Ret0dBThreshold and LowerTolerance, Ret0dBThreshold at most at
// the pause threshold.
TEST(Leveller, ThresholdsStayInTheirOrder) {
    struct Case {
        uint32_t index;
        double set, stored;
    };
    const Case cases[] = {
        {Lev<double>::kPauseThreshold, -0.5, -1},  // above LowerTolerance (-1)
        {Lev<double>::kPauseThreshold, -40, -32},  // below Ret0dBThreshold (-32)
        {Lev<double>::kPauseThreshold, -25, -25},
        {Lev<double>::kRet0dBThreshold, -10, -20},  // clamped to -20, at most PauseThreshold (-20)
        {Lev<double>::kRet0dBThreshold, -95, -90},
        {Lev<double>::kRet0dBThreshold, -30, -30},
    };
    for (const Case& c : cases) {
        TestArranger a("Karbis", kRate, 64);
        auto* e = a.Add<Lev<double>>("lev", 2u, 1.5);
        e->SetDefaultParameterValues();
        ASSERT_TRUE(e->SetParameterValue(c.index, c.set));
        EXPECT_EQ(Read(*e, c.index), c.stored) << c.index << " " << c.set;
    }
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<Lev<double>>("lev", 2u, 1.5);
    e->SetDefaultParameterValues();
    ASSERT_TRUE(e->SetLevellerRevert0dbThresholdDb(-60));
    ASSERT_TRUE(e->SetLevellerPauseThresholdDb(-50));
    ASSERT_TRUE(e->SetLevellerRevert0dbThresholdDb(-40));  // at most -50
    EXPECT_EQ(Read(*e, Lev<double>::kRet0dBThreshold), -50.0);
}

TYPED_TEST(LevellerTyped, OneToEightChannelsOthersFailSetup) {
    using T = TypeParam;
    for (const uint32_t numch : {0u, 1u, 2u, 5u, 8u, 9u}) {
        LevChain<T> chain(kRate, 64, numch, T(1.5));
        EXPECT_EQ(chain.Setup(), numch >= 1 && numch <= 8) << numch;
        // The output area and the 400 ms delay line, in the element's own sample type.
        const size_t samples = size_t(19200 + 64) * numch;
        EXPECT_EQ(chain.element->GetRequiredBuffer32Size(), (std::is_same_v<T, float> ? samples : 0u));
        EXPECT_EQ(chain.element->GetRequiredBuffer64Size(), (std::is_same_v<T, double> ? samples : 0u));
    }
}

// An impulse leaves 4 x (fs / 10) frames later with the look-ahead, in its own frame without,
// at unity gain, on every channel.
TYPED_TEST(LevellerTyped, ImpulseLeavesAfterTheLookAhead) {
    using T = TypeParam;
    struct Case {
        uint32_t rate;
        bool lookAhead;
        uint32_t numch;
        size_t expected;
    };
    for (const Case& c : {Case{48000, true, 2, 19200}, Case{44100, true, 1, 17640}, Case{48000, false, 2, 0},
                          Case{44100, false, 3, 0}}) {
        LevChain<T> chain(c.rate, 1024, c.numch, T(1.5));
        ASSERT_TRUE(chain.Setup());
        chain.element->SetDefaultParameterValues();
        chain.element->SetDelayOn(c.lookAhead);
        EXPECT_EQ(chain.element->DelayFrames(), c.rate == 48000 ? 19200u : 17640u);
        std::vector<T> x(size_t(30 * 1024) * c.numch, T(0));
        for (uint32_t ch = 0; ch < c.numch; ++ch)
            x[ch] = T(0.5);
        const std::vector<T> out = chain.Process(x);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i / c.numch == c.expected ? T(0.5) : T(0))
                << c.rate << " frame " << i / c.numch;
    }
}

// With the pause envelope at or above the freeze target the slow gain settles on what the
// measured level asks for: 1 inside the window, the distance to the lower target below it (at
// most MaxAmplification), to the upper above it (at least MinAttenuation). A steady tone measured
// as momentary loudness (-X dBFS on both channels reads -X LUFS), fast envelope times, the
// freeze target at -65 dBFS.
TYPED_TEST(LevellerTyped, SlowGainSettlesOnWhatTheLevelAsks) {
    using T = TypeParam;
    struct Case {
        double dbfs;  // lower target -16 dBFS, upper -12 dBFS
        double gainDb;
    };
    for (const Case& c : {Case{-14, 0}, Case{-26, 10}, Case{-46, 20}, Case{18, -24}, Case{-12.5, 0}}) {
        Defaulted<T> d(960, LevellerMode::MLoudness);  // whole cycles: no padding at the end
        LevChain<T>& chain = d.chain;
        Lev<T>& e = d.e;
        e.SetDelayOn(false);
        ASSERT_TRUE(e.SetLevellerRevert0dbThresholdDb(T(-90)));
        ASSERT_TRUE(e.SetLevellerPauseThresholdDb(T(-50)));
        ASSERT_TRUE(e.SetLevellerEnvelopeRaisingTime(T(0.1)));
        ASSERT_TRUE(e.SetLevellerEnvelopeFallingTime(T(0.1)));
        const std::vector<T> out = chain.Process(Tone<T>(c.dbfs, 3.0, 2));
        EXPECT_NEAR(double(Read(e, Lev<T>::kSlowLevellerGain)), c.gainDb, 0.05) << c.dbfs;
        EXPECT_NEAR(double(Read(e, Lev<T>::kControlChainValue)), c.dbfs + 15, 0.05) << c.dbfs;
        EXPECT_GT(double(Read(e, Lev<T>::kControlPauseValue)), -50.0) << c.dbfs;
        // The output carries the gain (the fast leveller stays at unity on a steady tone); every
        // 48th sample is a crest.
        T peak = 0;
        for (size_t i = out.size() - 960 * 2; i < out.size(); ++i)
            peak = std::max(peak, std::fabs(out[i]));
        EXPECT_NEAR(20 * std::log10(double(peak)), c.dbfs + c.gainDb, 0.05) << c.dbfs;
    }
}

// The pause envelope follows the frame peak itself: a tone of steady peak (every sample at
// +-A) and a quiet programme are programme, not pause or silence; through a DC-blocking
// high-pass the steady peak would read as silence and bring the gains back to 0 dB.
TYPED_TEST(LevellerTyped, SteadyPeakIsProgrammeNotSilence) {
    using T = TypeParam;
    for (const double dbfs : {-20.0, -34.0}) {
        Defaulted<T> d(960, LevellerMode::PeakMeter);
        LevChain<T>& chain = d.chain;
        Lev<T>& e = d.e;
        const T a = T(DbfsToAmplitude(dbfs));
        std::vector<T> x(size_t(3 * kRate) * 2);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (i / 2) % 2 ? -a : a;
        chain.Process(x);
        EXPECT_EQ(e.ReturnsToUnity(), 0u) << dbfs;
        EXPECT_NEAR(double(Read(e, Lev<T>::kControlPauseValue)), dbfs + 15, 0.01) << dbfs;
        EXPECT_GT(double(Read(e, Lev<T>::kSlowLevellerGain)), 1.0) << dbfs;  // rising towards -16 dBFS
    }
}

// Samples that are not finite leave the levelling as it was: after an infinite and a NaN sample
// (each passing through the delay line as it came) the slow gain goes on rising on a quiet
// programme and no silence is taken.
TYPED_TEST(LevellerTyped, InfiniteAndNanSamplesDoNotStopTheLevelling) {
    using T = TypeParam;
    Defaulted<T> d(960, LevellerMode::PeakMeter);
    LevChain<T>& chain = d.chain;
    Lev<T>& e = d.e;
    e.SetDelayOn(false);
    std::vector<T> x = Tone<T>(-30, 4.0, 2);
    x[size_t(kRate) * 2] = std::numeric_limits<T>::infinity();
    x[size_t(kRate) * 2 + 3] = std::numeric_limits<T>::quiet_NaN();
    chain.Process(std::vector<T>(x.begin(), x.begin() + x.size() / 2));
    const T first = e.SlowGain();
    chain.Process(std::vector<T>(x.begin() + x.size() / 2, x.end()));
    EXPECT_TRUE(std::isfinite(double(e.SlowGain())));
    EXPECT_GT(e.SlowGain(), first);
    EXPECT_EQ(e.ReturnsToUnity(), 0u);
    EXPECT_GT(double(Read(e, Lev<T>::kControlPauseValue)), -25.0);
}

// The silence rule with the default settings: once the pause envelope has stayed under -47 dBFS
// for 12000 frames both gains are 1 and the loudness measurement starts again, once per silence.
// Frame by frame (cycles of one frame) around the silences.
TYPED_TEST(LevellerTyped, SilenceRestoresUnityOncePerSilence) {
    using T = TypeParam;
    Defaulted<T> d(1);
    LevChain<T>& chain = d.chain;
    Lev<T>& e = d.e;
    // A level step: the slow gain rises towards the window, the fast gain falls after the step.
    std::vector<T> x = Tone<T>(-30, 3.5, 2);
    const std::vector<T> louder = Tone<T>(-20, 1.0, 2, x.size() / 2);
    x.insert(x.end(), louder.begin(), louder.end());
    for (uint64_t silence = 1; silence <= 2; ++silence) {
        chain.Process(x);
        ASSERT_GT(double(Read(e, Lev<T>::kSlowLevellerGain)), 0.5);
        ASSERT_LT(double(e.FastGain()), 0.99);
        ASSERT_GT(double(Read(e, Lev<T>::kControlChainValue)), -30.0);
        const std::vector<T> zero(2, T(0));
        int64_t firstBelow = -1;
        int64_t returned = -1;
        for (int64_t frame = 0; frame < 3 * int64_t(kRate); ++frame) {
            chain.Process(zero);
            // -47 dBFS: TargetLevel -15 plus Ret0dBThreshold -32.
            if (firstBelow < 0 && Read(e, Lev<T>::kControlPauseValue) < T(-32))
                firstBelow = frame;
            if (returned < 0 && e.ReturnsToUnity() == silence) {
                returned = frame;
                EXPECT_EQ(Read(e, Lev<T>::kSlowLevellerGain), T(0));
                EXPECT_EQ(e.FastGain(), T(1));
                EXPECT_EQ(e.SlowGain(), T(1));
            }
            if (returned < 0) {
                ASSERT_NE(e.SlowGain(), T(1)) << frame;  // frozen in the pause, not yet back
            } else if (frame == returned + 1) {
                // The short-term loudness measured from scratch: none yet.
                EXPECT_LT(double(Read(e, Lev<T>::kControlChainValue)), -600.0);
            }
        }
        ASSERT_GE(firstBelow, 0);
        EXPECT_EQ(returned, firstBelow + 11999);
        EXPECT_EQ(e.ReturnsToUnity(), silence);  // once for this silence
    }
}

// "FastLevellerGain" reads the held fast gain; a read more than 20 ms (960 frames) after the hold
// last changed releases it to 0 dB for the next read, until a fast update finds the gain away
// from 1 again. Cycles of 10 ms: the fast leveller updates at the end of every tenth.
TYPED_TEST(LevellerTyped, FastGainMeterHoldsUntilReadOld) {
    using T = TypeParam;
    Defaulted<T> d(480);
    LevChain<T>& chain = d.chain;
    Lev<T>& e = d.e;
    chain.Process(Tone<T>(-30, 4.0, 2));  // 400 cycles: fast gain at unity
    const std::vector<T> loud = Tone<T>(-10, 1.0, 2);
    auto cycle = [&](size_t k) {
        chain.Process(std::vector<T>(loud.begin() + k * 960, loud.begin() + (k + 1) * 960));
    };
    // Cycles 400 to 409: the first update after the step lowers the fast gain, and the hold takes it.
    for (size_t k = 0; k < 10; ++k)
        cycle(k);
    const T g = e.FastGain();
    ASSERT_LT(g, T(0.9));
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), dsp::ValueToDb(g));
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), dsp::ValueToDb(g));  // 1 frame old: kept
    cycle(10);
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), dsp::ValueToDb(g));  // 481 frames old: kept
    cycle(11);
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), dsp::ValueToDb(g));  // 961 frames old: released
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), T(0));
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), T(0));
    for (size_t k = 12; k < 20; ++k)
        cycle(k);
    // The next update finds the gain still below 1: held again.
    ASSERT_LT(e.FastGain(), T(1));
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), dsp::ValueToDb(e.FastGain()));
    // Bypassed, both gain meters read 0 dB, and the output lands on the input.
    e.SetBypass(true);
    EXPECT_EQ(Read(e, Lev<T>::kFastLevellerGain), T(0));
    EXPECT_EQ(Read(e, Lev<T>::kSlowLevellerGain), T(0));
    e.SetDelayOn(false);
    const std::vector<T> in(loud.begin() + 20 * 960, loud.begin() + 24 * 960);
    const std::vector<T> out = chain.Process(in);
    for (size_t i = 3 * 960; i < in.size(); ++i)  // after the 982 frames of the ramp
        ASSERT_EQ(out[i], in[i]) << i;
    e.SetBypass(false);
    EXPECT_NE(Read(e, Lev<T>::kSlowLevellerGain), T(0));
}

// Momentary loudness under -60 LUFS asks the fast leveller for unity, which it approaches with
// the falling factor (1 - e^-0.1 per update for 1000 ms), not the raising one (30 ms).
TYPED_TEST(LevellerTyped, FastGainReturnsWithTheFallingFactorInSilence) {
    using T = TypeParam;
    Defaulted<T> d(480, LevellerMode::MLoudness);  // "ControlChainValue" shows M
    LevChain<T>& chain = d.chain;
    Lev<T>& e = d.e;
    ASSERT_TRUE(e.SetFastLevellerRaisingTime(T(30)));
    ASSERT_TRUE(e.SetFastLevellerFallingTime(T(1000)));
    ASSERT_TRUE(e.SetLevellerRevert0dbTimeout(T(100000)));
    chain.Process(Tone<T>(-30, 4.0, 2));
    chain.Process(Tone<T>(-10, 1.0, 2));
    ASSERT_LT(e.FastGain(), T(0.9));
    const double keep = std::exp(-0.1);
    const std::vector<T> silence(size_t(4800) * 2, T(0));  // ten cycles: one update
    int checked = 0;
    double previous = std::fabs(1.0 - double(e.FastGain()));
    bool quiet = false;
    for (int update = 0; update < 20; ++update) {
        chain.Process(silence);
        const double distance = std::fabs(1.0 - double(e.FastGain()));
        // The last frame of the cycle is the update's: M as it saw it.
        const double m = double(Read(e, Lev<T>::kControlChainValue)) - 15.0;
        if (m < -60) {
            if (quiet) {
                EXPECT_NEAR(distance, previous * keep, previous * 1e-4 + 1e-6) << update;
                ++checked;
            }
            quiet = true;
        }
        previous = distance;
    }
    EXPECT_GE(checked, 10);
}

// The fast leveller takes no correction before a short-term loudness exists (the first 3 s after
// a start): a steady programme from the start keeps unity fast gain, where comparing with a
// short-term loudness that is not there would take the full -15 dB off.
TYPED_TEST(LevellerTyped, FastGainWaitsForAShortTermLoudness) {
    using T = TypeParam;
    Defaulted<T> d(4800);
    LevChain<T>& chain = d.chain;
    Lev<T>& e = d.e;
    const std::vector<T> x = Tone<T>(-20, 6.0, 2);
    for (size_t k = 0; k < 60; ++k) {
        chain.Process(std::vector<T>(x.begin() + k * 9600, x.begin() + (k + 1) * 9600));
        if (k < 29)
            ASSERT_EQ(e.FastGain(), T(1)) << k;
        else
            ASSERT_NEAR(double(dsp::ValueToDb(e.FastGain())), 0.0, 0.01) << k;
    }
}

// The start with the factory settings, from start-up and after a return to 0 dB (3 s of
// silence), measured on the output by libebur128: while no short-term loudness exists the slow
// gain holds, so a programme is never amplified towards the loudness of nothing. The output's
// short-term loudness stays within 1 LU of the window's top (-12 LUFS), or of the programme's own
// loudness where that is above the window (the slow gain comes down at its own pace); a
// programme inside the window keeps its gain, one above it is only ever attenuated.
TEST(LevellerStart, NoAmplificationBeforeALoudnessIsMeasured) {
    constexpr uint32_t kCycle = kRate / 10;
    constexpr double kWindowTop = -12.0;
    // A 1 kHz tone of `lufs` as libebur128 measures it.
    const std::vector<float> unit = Tone<float>(0.0, 3.0, 2);
    double unitLufs = 0;
    {
        ebur128_state* ref = ebur128_init(2, kRate, EBUR128_MODE_I);
        ASSERT_NE(ref, nullptr);
        ASSERT_EQ(ebur128_add_frames_float(ref, unit.data(), unit.size() / 2), EBUR128_SUCCESS);
        ASSERT_EQ(ebur128_loudness_global(ref, &unitLufs), EBUR128_SUCCESS);
        ebur128_destroy(&ref);
    }
    for (const double lufs : {-30.0, -14.0, -10.0}) {
        SCOPED_TRACE(lufs);
        // 12 s of programme, 3 s of silence, 10 s of programme again.
        const double seconds[] = {12, 3, 10};
        std::vector<float> x;
        for (int part = 0; part < 3; ++part) {
            std::vector<float> tone = Tone<float>(part == 1 ? -400.0 : lufs - unitLufs, seconds[part], 2,
                                                  x.size() / 2);
            x.insert(x.end(), tone.begin(), tone.end());
        }
        Defaulted<float> d(kCycle);
        ebur128_state* ref = ebur128_init(2, kRate, EBUR128_MODE_S);
        ASSERT_NE(ref, nullptr);
        std::vector<float> out(size_t(kCycle) * 2);
        const double bound = std::max(kWindowTop, lufs) + 1.0;
        double loudest = -1000, highestSlowDb = -1000, lowestSlowDb = 1000;
        const uint64_t returnsBefore = d.e.ReturnsToUnity();
        bool over = false;
        for (size_t pos = 0; pos + out.size() <= x.size(); pos += out.size()) {
            RunCycle(d.chain, x.data() + pos, out.data());
            ASSERT_EQ(ebur128_add_frames_float(ref, out.data(), kCycle), EBUR128_SUCCESS);
            double st = 0;
            ASSERT_EQ(ebur128_loudness_shortterm(ref, &st), EBUR128_SUCCESS);
            const double t = double(pos / 2 + kCycle) / kRate;
            if (st > bound) {
                ADD_FAILURE() << "short-term " << st << " LUFS at " << t << " s";
                over = true;
                break;
            }
            loudest = std::max(loudest, st);
            const double slow = double(Read(d.e, Lev<float>::kSlowLevellerGain));
            highestSlowDb = std::max(highestSlowDb, slow);
            lowestSlowDb = std::min(lowestSlowDb, slow);
        }
        ebur128_destroy(&ref);
        if (over)
            continue;
        EXPECT_EQ(d.e.ReturnsToUnity(), returnsBefore + 1) << "the silence returns to 0 dB";
        if (lufs >= -16.0) {
            EXPECT_LE(highestSlowDb, 0.01) << "a programme at or above the window is never amplified";
        }
        if (lufs <= -12.0) {
            EXPECT_GE(lowestSlowDb, -0.01) << "a programme at or below the window is never attenuated";
        }
        // The levelling still works: the quiet programme is raised.
        if (lufs < -16.0) {
            EXPECT_GT(highestSlowDb, 3.0);
        }
        EXPECT_GT(loudest, std::min(lufs, kWindowTop) - 1.0);
    }
}

// A window change is taken at the end of the next cycle: the cycle measures on with the old
// window, the meter then starts again with the new one, and the change allocates nothing.
TYPED_TEST(LevellerTyped, WindowChangeIsTakenAtTheCyclesEnd) {
    using T = TypeParam;
    Defaulted<T> d(1024, LevellerMode::ILoudness);
    LevChain<T>& chain = d.chain;
    Lev<T>& e = d.e;
    const std::vector<T> x = Tone<T>(-20, 8.0, 2);
    std::vector<T> out(1024 * 2);
    size_t at = 0;
    for (; at < 250; ++at)
        RunCycle(chain, x.data() + at * 2048, out.data());
    EXPECT_NEAR(double(Read(e, Lev<T>::kControlChainValue)), -5.0, 0.05);  // -20 LUFS, target -15
    for (const unsigned window : {20u, 5u, 100u}) {
        ASSERT_TRUE(e.SetLevellerILoudnessWindow(T(window) + T(0.7)));
        EXPECT_EQ(e.MeterWindowSeconds(), window == 20 ? 10u : window == 5 ? 20u : 5u);
        {
            karbis_test::AllocationCounter count;
            RunCycle(chain, x.data() + at * 2048, out.data());
            EXPECT_EQ(count.Allocations(), 0u);
        }
        ++at;
        EXPECT_NEAR(double(Read(e, Lev<T>::kControlChainValue)), -5.0, 0.05);  // the old measurement
        EXPECT_EQ(e.MeterWindowSeconds(), window);
        RunCycle(chain, x.data() + at * 2048, out.data());
        ++at;
        EXPECT_LT(double(Read(e, Lev<T>::kControlChainValue)), -600.0);  // started again
        for (int k = 0; k < 25; ++k, ++at)                               // 400 ms for the first gating block
            RunCycle(chain, x.data() + at * 2048, out.data());
        EXPECT_NEAR(double(Read(e, Lev<T>::kControlChainValue)), -5.0, 0.05);
    }
    // The same window again changes nothing.
    ASSERT_TRUE(e.SetLevellerILoudnessWindow(T(100)));
    RunCycle(chain, x.data() + at * 2048, out.data());
    RunCycle(chain, x.data() + (at + 1) * 2048, out.data());
    EXPECT_NEAR(double(Read(e, Lev<T>::kControlChainValue)), -5.0, 0.05);
}

// Every setter from a control thread while 10,000 cycles run (also under the thread sanitizer),
// with values beyond the ranges and not numbers now and then: the output stays finite and within
// the largest gain.
TEST(LevellerThreads, ParameterWritesDuringCycles) {
    LevChain<float> chain(kRate, 64, 2, 1.5f);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    const std::vector<double> noise = filter_test_tools::WhiteNoise(64 * 2 * 16, 7);
    std::vector<float> x(noise.begin(), noise.end());
    for (float& v : x)
        v *= 0.1f;
    std::vector<float> out(64 * 2);
    bool finite = true;
    float peak = 0;
    uint64_t cycles = 0;
    const uint64_t writes = CyclesUnderParameterWrites<float>(
        *chain.element, 10000, 2000, std::chrono::microseconds(0), true, [&] {
            RunCycle(chain, x.data() + (cycles++ % 16) * 128, out.data());
            for (float v : out) {
                finite = finite && std::isfinite(v);
                peak = std::max(peak, std::fabs(v));
            }
            return finite;
        });
    EXPECT_TRUE(finite);
    EXPECT_LT(peak, 0.1f * 178.0f);  // +30 dB slow at most, +15 dB fast
    EXPECT_GE(cycles, 10000u);
    EXPECT_GE(writes, 2000u);
}

// --- End to end: a preset of input, leveller (factory defaults, S-Loudness) and output over
// 160 s of pink noise from sox, 40 s each at -30, -8, -30 and -8 LUFS; ffmpeg's loudness meter
// on the result finds the short-term loudness of the last 10 s of every segment at -16 ... -12
// LUFS (within 1 LU).

constexpr std::wstring_view kLevellerPreset =
    LR"J({
 "in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2, "pullmsecs": 1.5},
 "lev": {"element_type": "LevellerElement", "id": 1, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "in"},
 "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "lev"}
})J";

// ffmpeg's ebur128 filter over a raw stereo float file: (t, S) every 100 ms, and the integrated
// loudness of the whole.
struct Ebur128Log {
    std::vector<std::pair<double, double>> shortTerm;
    double integrated = std::nan("");
};

Ebur128Log MeasureWithFfmpeg(const std::string& path) {
    const filter_test_tools::CommandResult r =
        filter_test_tools::RunTool("ffmpeg -hide_banner -nostats -f f32le -ar 48000 -ac 2 -i '" + path +
                                   "' -af ebur128=framelog=info -f null - 2>&1 | grep -E ' t: | I: '");
    Ebur128Log log;
    size_t from = 0;
    while (from < r.output.size()) {
        size_t to = r.output.find('\n', from);
        if (to == std::string::npos)
            to = r.output.size();
        const std::string line = r.output.substr(from, to - from);
        from = to + 1;
        double t, m, s, i;
        const size_t tAt = line.find(" t: ");
        if (tAt != std::string::npos &&
            std::sscanf(line.c_str() + tAt, " t: %lf TARGET:-23 LUFS M: %lf S: %lf", &t, &m, &s) == 3) {
            log.shortTerm.emplace_back(t, s);
        } else if (tAt == std::string::npos && std::sscanf(line.c_str(), " I: %lf", &i) == 1) {
            log.integrated = i;
        }
    }
    return log;
}

// The preset's structure saves back as it was read, and the leveller's settings (enumerations by
// their texts) load back into a changed element.
TEST(LevellerEndToEnd, PresetAndSettingsSaveAndLoadBack) {
    JSON::Value structure;
    ASSERT_TRUE(JSON::Value::Parse(kLevellerPreset, structure));
    DorvFlexy flexy("Karbis", kRate, 1024, structure, "/tmp/karbis-work", false);
    ASSERT_TRUE(flexy.created);
    JSON::Value saved;
    flexy.SaveElementsToJson(saved);
    EXPECT_EQ(saved.GetString(), structure.GetString());
    ASSERT_TRUE(flexy.SetFactoryValues(1));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:lev:TargetLevel", -20.0f));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:lev:LevellerMode", int32_t(LevellerMode::TruePeakMeter)));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:lev:LookAhead", int32_t(0)));
    JSON::Value settings;
    flexy.ToJson(settings);
    EXPECT_NE(settings.GetString().find(L"True peak meter"), std::wstring::npos);
    ASSERT_TRUE(flexy.SetFactoryValues(1));
    std::vector<std::string> warnings;
    EXPECT_TRUE(flexy.FromJson(settings, true, false, &warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(flexy.GetParameterValue<float>("Karbis:lev:TargetLevel"), -20.0f);
    EXPECT_EQ(flexy.GetParameterValue<int32_t>("Karbis:lev:LevellerMode"), 1);
    EXPECT_EQ(flexy.GetParameterValue<int32_t>("Karbis:lev:LookAhead"), 0);
}

TEST(LevellerEndToEnd, PinkNoiseStepsLandInTheWindowAsFfmpegMeasures) {
    filter_test_tools::TempFolder folder("leveller");
    const std::string noisePath = folder.File("pink.f32");
    const filter_test_tools::CommandResult made = filter_test_tools::RunTool(
        "sox -R -n -r 48000 -c 2 -b 32 -e floating-point -t raw '" + noisePath + "' synth 160 pinknoise");
    ASSERT_EQ(made.status, 0) << made.output;
    std::vector<float> x = filter_test_tools::ReadRaw<float>(noisePath);
    ASSERT_EQ(x.size(), size_t(160) * kRate * 2);
    const double noiseLufs = MeasureWithFfmpeg(noisePath).integrated;
    ASSERT_TRUE(std::isfinite(noiseLufs));
    const double segmentLufs[] = {-30, -8, -30, -8};
    for (size_t i = 0; i < x.size(); ++i)
        x[i] *= float(DbfsToAmplitude(segmentLufs[i / (size_t(40) * kRate * 2)] - noiseLufs));

    JSON::Value structure;
    ASSERT_TRUE(JSON::Value::Parse(kLevellerPreset, structure));
    DorvFlexy flexy("Karbis", kRate, 1024, structure, "/tmp/karbis-work", false);
    ASSERT_TRUE(flexy.created);
    ASSERT_NE(dynamic_cast<Lev<float>*>(flexy.GetElement(1)), nullptr);
    ASSERT_TRUE(flexy.SetFactoryValues(1));
    std::vector<float> out(x.size());
    for (size_t pos = 0; pos + 2048 <= x.size(); pos += 2048) {
        const void* inputs[] = {x.data() + pos};
        void* outputs[] = {out.data() + pos};
        flexy._StartCycle();
        flexy._SetCycleInputBuffers(inputs);
        flexy._SetCycleOutputBuffers(outputs);
        flexy._ProcessCycle();
    }
    const std::string outPath = folder.File("levelled.f32");
    filter_test_tools::WriteRaw(outPath, out);
    const Ebur128Log log = MeasureWithFfmpeg(outPath);
    ASSERT_GT(log.shortTerm.size(), 1500u);
    for (int segment = 0; segment < 4; ++segment) {
        size_t seen = 0;
        for (const auto& [t, s] : log.shortTerm) {
            if (t < 40.0 * segment + 30.0 || t > 40.0 * segment + 40.0)
                continue;
            ++seen;
            EXPECT_GE(s, -17.0) << "segment " << segment << " at " << t;
            EXPECT_LE(s, -11.0) << "segment " << segment << " at " << t;
        }
        EXPECT_GE(seen, 95u) << segment;
    }
}

}  // namespace
}  // namespace leveller_element_test
