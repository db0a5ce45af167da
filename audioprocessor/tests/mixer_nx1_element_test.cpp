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
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/mixer-nx1-element.h"
#include "audioprocessor/noise-gate-element.h"
#include "audioprocessor/simple-gain-element.h"
#include "dynamics/time_constants.h"
#include "element_fixtures.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"
#include "signal_levels.h"
#include "test_elements.h"

namespace mixer_nx1_element_test {
namespace {

using namespace audioprocessor_test;

template <class T>
using Mixer = MixerNx1Element<T>;

constexpr uint32_t kRate = 48000;

// N inputs, each through a simple gain (the block gain the mixer applies), the mixer and one
// output, run cycle by cycle.
template <class T>
class MixerRig {
public:
    MixerRig(uint32_t numInputs, uint32_t numch, uint32_t cycleFrames)
        : arranger("Karbis", kRate, cycleFrames), numch(numch) {
        for (uint32_t i = 0; i < numInputs; ++i) {
            auto* in = arranger.Add<InputElement<T>>("in" + std::to_string(i + 1), numch);
            pre.push_back(arranger.Add<SimpleGainElement<T>>("pre" + std::to_string(i + 1), numch));
            pre.back()->ConnectSource(in);
        }
        mixer = arranger.Add<Mixer<T>>("mix", numInputs, numch, T(1.5));
        for (uint32_t i = 0; i < numInputs; ++i)
            mixer->ConnectSource(i, pre[i]);
        output = arranger.Add<OutputElement<T>>("out", numch);
        output->ConnectSource(mixer);
    }

    bool Setup() { return arranger._FinalSetup(); }

    // One signal per input, all of the same whole number of cycles.
    std::vector<T> Process(const std::vector<std::vector<T>>& signals) {
        const size_t cycle = size_t(arranger.GetCycleFrames()) * numch;
        const size_t total = signals.empty() ? cycle : signals[0].size();
        std::vector<T> out(total);
        std::vector<const void*> ins(signals.size());
        for (size_t pos = 0; pos < total; pos += cycle) {
            arranger._StartCycle();
            for (size_t i = 0; i < signals.size(); ++i)
                ins[i] = signals[i].data() + pos;
            void* o = out.data() + pos;
            arranger._SetCycleInputBuffers(ins.data());
            arranger._SetCycleOutputBuffers(&o);
            arranger._ProcessCycle();
        }
        return out;
    }
    // Every input a constant level, for `frames` frames.
    std::vector<T> ProcessLevels(const std::vector<T>& levels, size_t frames) {
        std::vector<std::vector<T>> signals;
        for (T level : levels)
            signals.emplace_back(frames * numch, level);
        return Process(signals);
    }
    T Read(uint32_t index) const {
        T v = T(-12345);
        EXPECT_TRUE(mixer->GetParameterValue(index, v)) << index;
        return v;
    }
    int32_t Mode(uint32_t input) const {
        int32_t v = -1;
        EXPECT_TRUE(mixer->GetParameterValue(2 * input, v));
        return v;
    }

    TestArranger arranger;
    uint32_t numch;
    std::vector<SimpleGainElement<T>*> pre;
    Mixer<T>* mixer = nullptr;
    OutputElement<T>* output = nullptr;
};

// The frames of a glide of 1.5 ms at 48 kHz: to within ten machine epsilons of T.
template <class T>
uint32_t GlideFrames() {
    const double eps = std::is_same_v<T, float> ? 1.1920928955078125e-06 : 2.220446049250313e-15;
    return uint32_t(dsp::NumExponentialSampleSteps(double(T(dsp::SampleStepFactorByTimeConst(1.5, kRate))), eps));
}

// What the output settles to: each level times the gain of its input, added in input order.
template <class T>
T Sum(const std::vector<T>& levels, const std::vector<double>& gainsDb) {
    T sum = 0;
    for (size_t i = 0; i < levels.size(); ++i)
        sum += levels[i] * (std::isinf(gainsDb[i]) ? T(0) : dsp::DbToValue(T(gainsDb[i])));
    return sum;
}

template <class T>
class MixerTyped : public testing::Test {};
using SampleTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(MixerTyped, SampleTypes);

TYPED_TEST(MixerTyped, DefaultsSumTheInputsTimesTheirBlockGains) {
    using T = TypeParam;
    MixerRig<T> rig(3, 2, 256);
    ASSERT_TRUE(rig.Setup());
    rig.mixer->SetDefaultParameterValues();
    const double gains[] = {0.5, 1.25, 2.0};
    std::vector<std::vector<T>> signals;
    for (uint32_t i = 0; i < 3; ++i) {
        rig.pre[i]->SetGain(T(gains[i]));
        const std::vector<double> noise = filter_test_tools::WhiteNoise(256 * 2 * 20, 40 + i);
        signals.emplace_back(noise.begin(), noise.end());
    }
    const std::vector<T> out = rig.Process(signals);

    filter_test_tools::TempFolder folder("mixer-sum");
    std::string cmd = filter_test_tools::Script("mixer_sum_reference.py");
    cmd += std::is_same_v<T, float> ? " f4 '" : " f8 '";
    filter_test_tools::WriteRaw(folder.File("out"), out);
    cmd += folder.File("out") + "'";
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string path = folder.File("in" + std::to_string(i));
        filter_test_tools::WriteRaw(path, signals[i]);
        cmd += " " + std::to_string(gains[i]) + " '" + path + "'";
    }
    const filter_test_tools::CommandResult r = filter_test_tools::RunTool(cmd);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "0.0 " + std::to_string(out.size()) + "\n");
}

TYPED_TEST(MixerTyped, SoloMutesTheOthersAndInMixBringsEveryInputBack) {
    using T = TypeParam;
    MixerRig<T> rig(3, 1, 256);
    ASSERT_TRUE(rig.Setup());
    Mixer<T>& m = *rig.mixer;
    m.SetDefaultParameterValues();
    const std::vector<T> levels = {T(0.1), T(0.2), T(0.4)};
    const size_t settle = 4096;  // past every glide
    auto settled = [&] { return rig.ProcessLevels(levels, settle).back(); };
    const double inf = std::numeric_limits<double>::infinity();
    m.SetGainDb(0, T(-6));
    m.SetGainDb(2, T(6));
    m.SetChMode(2, MixerInMode::Muted);  // muted before the solo
    EXPECT_NEAR(settled(), Sum(levels, {-6, 0, -inf}), 1e-6);

    ASSERT_TRUE(m.SetParameterValue(2, int32_t(MixerInMode::Solo)));  // Mode.2
    const std::vector<T> gliding = rig.ProcessLevels(levels, settle);
    EXPECT_GT(gliding[1], gliding[settle - 1]) << "glides, no jump";
    EXPECT_EQ(gliding[settle - 1], Sum(levels, {-inf, 0, -inf}));
    EXPECT_EQ(rig.Mode(0), int32_t(MixerInMode::Muted));
    EXPECT_EQ(rig.Mode(1), int32_t(MixerInMode::Solo));
    EXPECT_EQ(rig.Mode(2), int32_t(MixerInMode::Muted));

    m.SetChMode(1, MixerInMode::InMix);
    EXPECT_NEAR(settled(), Sum(levels, {-6, 0, 6}), 1e-6);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(rig.Mode(i), int32_t(MixerInMode::InMix)) << i;

    // A gain set on a muted input is kept, stays silent, and is what unmuting glides to.
    m.SetChMode(0, MixerInMode::Muted);
    ASSERT_TRUE(m.SetParameterValue(1, T(-12)));  // Gain.1
    EXPECT_EQ(rig.Read(1), T(-12));
    EXPECT_NEAR(settled(), Sum(levels, {-inf, 0, 6}), 1e-6);
    m.SetChMode(0, MixerInMode::InMix);
    EXPECT_NEAR(settled(), Sum(levels, {-12, 0, 6}), 1e-6);

    // Not clamped; not finite refused; another input index ignored; a mode outside the
    // enumeration stored without changing a gain.
    m.SetGainDb(1, T(30));
    EXPECT_EQ(rig.Read(3), T(30));
    EXPECT_FALSE(m.SetParameterValue(3, std::numeric_limits<T>::quiet_NaN()));
    EXPECT_EQ(rig.Read(3), T(30));
    m.SetGainDb(3, T(-20));
    m.SetChMode(3, MixerInMode::Muted);
    ASSERT_TRUE(m.SetParameterValue(4, int32_t(7)));
    EXPECT_EQ(rig.Mode(2), 7);
    EXPECT_NEAR(settled(), Sum(levels, {-12, 30, 6}), 1e-5);
}

TYPED_TEST(MixerTyped, GainChangeLandsExactlyAfterTheGlideAndRestartsFromWhereItIs) {
    using T = TypeParam;
    MixerRig<T> rig(3, 1, 64);
    ASSERT_TRUE(rig.Setup());
    Mixer<T>& m = *rig.mixer;
    m.SetDefaultParameterValues();
    const uint32_t steps = GlideFrames<T>();
    EXPECT_EQ(m.RampSteps(), steps);
    const std::vector<T> levels = {T(1), T(0), T(0)};
    const size_t frames = (steps / 64 + 2) * 64;

    m.SetGainDb(0, T(-40));
    const std::vector<T> down = rig.ProcessLevels(levels, frames);
    const T target = dsp::DbToValue(T(-40));
    EXPECT_EQ(down[0], T(1)) << "the first frame still has the old gain";
    EXPECT_NE(down[steps - 1], target);
    for (size_t f = steps; f < frames; ++f)
        ASSERT_EQ(down[f], target) << f;
    // Falling, to within the rounding of the jump (the glide is computed in closed form).
    const T slack = 8 * std::numeric_limits<T>::epsilon();
    for (size_t f = 1; f < steps; ++f) {
        ASSERT_LE(down[f], down[f - 1] + slack) << f;
        ASSERT_NE(down[f], target) << f << ": not earlier";
    }

    // Half-way down a new target: the glide turns where it is and lands a whole glide later.
    m.SetGainDb(0, T(0));
    rig.ProcessLevels(levels, frames);
    m.SetGainDb(0, T(-40));
    const size_t half = (steps / 2) / 64 * 64;
    const std::vector<T> first = rig.ProcessLevels(levels, half);
    m.SetGainDb(0, T(0));
    const std::vector<T> back = rig.ProcessLevels(levels, frames);
    EXPECT_LT(back[0], first[half - 1]) << "no jump back";
    EXPECT_GT(back[0], target);
    EXPECT_NE(back[steps - 1], T(1));
    for (size_t f = steps; f < frames; ++f)
        ASSERT_EQ(back[f], T(1)) << f;
    for (size_t f = 2; f < steps; ++f)
        ASSERT_GE(back[f] + slack, back[f - 1]) << f;
}

// Loudness.1 and "Out Loudness" hold the loudest value indicated: read twice within 20 ms of a
// new maximum they give it both times, read again later without a new one it is given once more
// and released; the next read gives the loudest value since, or -70. The first read after
// construction gives -200. 480-frame cycles, 100 ms meter blocks (every 10th cycle ends one).
TYPED_TEST(MixerTyped, LoudnessReadsHoldTheLoudestUntilReadOld) {
    using T = TypeParam;
    MixerRig<T> rig(3, 2, 480);
    ASSERT_TRUE(rig.Setup());
    rig.mixer->SetDefaultParameterValues();
    const std::vector<T> tone = [] {
        std::vector<T> v = SineSignal<T>(1000, kRate, 480, 2);
        for (T& s : v)
            s *= T(0.5);
        return v;
    }();
    const std::vector<T> silence(480 * 2, T(0));
    enum Want { First, Floor, Full, ThreeQuarters };
    struct Step {
        int cycles;
        bool loud;
        Want want;
    };
    const Step steps[] = {
        {0, false, First},
        {10, false, First},          // 100 ms old: read once more, then released
        {0, false, Floor},           // nothing above -70 since
        {40, true, Full},            // 400 ms of tone: the meter's window is full of it
        {1, false, Full},            // 10 ms later: the same maximum
        {1, false, Full},            // 20 ms later: once more, then released
        // The meter shows the full window until its next block ends: held again from the next
        // frame, then older than 20 ms: given and released.
        {8, false, Full},
        {0, false, Floor},
        {1, false, ThreeQuarters},   // that block: a quarter of the window silent
        {0, false, ThreeQuarters},
    };
    T full = 0;
    for (const Step& s : steps) {
        for (int c = 0; c < s.cycles; ++c)
            rig.Process({s.loud ? tone : silence, silence, silence});
        const T in = rig.Read(7), out = rig.Read(10), quiet = rig.Read(8);  // Loudness.1, Out, Loudness.2
        SCOPED_TRACE(testing::Message() << "step want " << s.want);
        EXPECT_EQ(in, out);
        switch (s.want) {
            case First: EXPECT_EQ(in, T(-200)); break;
            case Floor: EXPECT_EQ(in, T(-70)); break;
            case Full:
                if (full == 0)
                    full = in;
                EXPECT_EQ(in, full);
                EXPECT_NEAR(double(full), -6.02, 0.1);  // a stereo sine of amplitude 0.5
                break;
            case ThreeQuarters: EXPECT_NEAR(double(in), double(full) + 10 * std::log10(0.75), 0.01); break;
        }
        EXPECT_EQ(quiet, s.want == First ? T(-200) : T(-70));
    }
}

// The same signal in cycles whose ends fall anywhere in a meter block: every read at the same
// frame gives the same value.
TYPED_TEST(MixerTyped, LoudnessHoldDoesNotDependOnTheCycleLength) {
    using T = TypeParam;
    const uint32_t cycles[] = {480, 700};
    const size_t readEvery = 16800;  // a multiple of both
    std::vector<T> reads[2];
    for (int k = 0; k < 2; ++k) {
        MixerRig<T> rig(2, 1, cycles[k]);
        ASSERT_TRUE(rig.Setup());
        rig.mixer->SetDefaultParameterValues();
        ASSERT_TRUE(rig.mixer->SetParameterValue(4, int32_t(1)));  // S-Loudness
        for (size_t at = 0; at < 30 * readEvery; at += readEvery) {
            // A tone whose level steps every 150 ms, up and down.
            std::vector<T> x = SineSignal<T>(500, kRate, readEvery, 1);
            for (size_t f = 0; f < readEvery; ++f)
                x[f] *= T(std::pow(10.0, -1.0 - 1.5 * double(((at + f) / 7200) % 9)));
            rig.Process({x, std::vector<T>(readEvery, T(0))});
            reads[k].push_back(rig.Read(5));  // Loudness.1
            reads[k].push_back(rig.Read(7));  // Out Loudness
        }
    }
    ASSERT_EQ(reads[0].size(), reads[1].size());
    for (size_t i = 0; i < reads[0].size(); ++i)
        EXPECT_NEAR(double(reads[0][i]), double(reads[1][i]), 1e-4) << i;
}

TYPED_TEST(MixerTyped, ParameterTableAndWrongIndexes) {
    using T = TypeParam;
    using P = ParameterType;
    TestArranger a("Karbis", kRate, 64);
    auto* m = a.Add<Mixer<T>>("mix", 3u, 2u, T(1.5));
    EXPECT_EQ(m->GetElementType(), ElementType::MixerNx1);
    EXPECT_EQ(m->GetDescription(), "Nx1 Mixer Element");
    EXPECT_FALSE(m->DoesElementHaveBuiltinParameterCheck());
    ExpectParameterTable<T>(*m, {
                                    {"Mode.1", P::Enum32, 0, 2, 0, 0, 1.5f, 0},
                                    {"Gain.1", P::Float32, -40, 20, 0, 0, 4.5f, 0},
                                    {"Mode.2", P::Enum32, 0, 2, 0, 1, 1.5f, 0},
                                    {"Gain.2", P::Float32, -40, 20, 0, 1, 4.5f, 0},
                                    {"Mode.3", P::Enum32, 0, 2, 0, 2, 1.5f, 0},
                                    {"Gain.3", P::Float32, -40, 20, 0, 2, 4.5f, 0},
                                    {"Indication", P::Enum32, 0, 3, 0, 3, 2.0f, 0},
                                    {"Loudness.1", P::ConstFloat32, -70, 6, 0, 0, 6.0f, 8},
                                    {"Loudness.2", P::ConstFloat32, -70, 6, 0, 1, 6.0f, 0},
                                    {"Loudness.3", P::ConstFloat32, -70, 6, 0, 2, 6.0f, 7},
                                    {"Out Loudness", P::ConstFloat32, -70, 10, 0, 3, 6.0f, 1},
                                });
    EXPECT_EQ(m->GetParameterType(11), P::None);
    EXPECT_EQ(m->GetParameterGuiRow(11), 3u);
    EXPECT_EQ(m->GetParameterGuiWidthFactor(11), 1.0f);
    EXPECT_EQ(m->GetParameterGuiClr(11), 0u);

    // Enumerations: exact texts, anything else the first value.
    const struct {
        uint32_t index;
        const char* text;
        int32_t value;
    } parses[] = {{0, "InMix", 0},      {0, "", 0},           {0, "Solo", 2},
                  {0, "solo", 0},       {0, "Muted", 1},      {6, "S-Loudness", 1},
                  {6, "I-Loudness 10s", 2}, {6, "Upper LRA bound", 3}, {6, "upper lra bound", 0}};
    for (const auto& p : parses)
        EXPECT_EQ(m->EnumParameterToValue(p.index, p.text), p.value) << p.text;
    EXPECT_EQ(m->EnumParameterToString(2, 1), "Muted");
    EXPECT_EQ(m->EnumParameterToString(6, 2), "I-Loudness 10s");
    EXPECT_EQ(m->GetEnumParameterNumValues(4), 3u);
    EXPECT_EQ(m->GetEnumParameterNumValues(6), 4u);

    // Every wrong index or type: "wrong parameter index" naming the method.
    auto expectWrong = [&](const char* method, uint32_t index, auto&& call) {
        try {
            call();
            ADD_FAILURE() << method << " " << index << ": no exception";
        } catch (const std::invalid_argument& x) {
            EXPECT_THAT(x.what(), testing::StartsWith(std::string("audioprocessor::MixerNx1Element::") + method +
                                                      "() : Exception : wrong parameter index : " +
                                                      std::to_string(index) + " : Karbis:mix"));
        }
    };
    T v;
    int32_t i;
    expectWrong("GetParameterRange", 11, [&] { (void)m->GetParameterRange(11); });
    expectWrong("GetParameterName", 11, [&] { (void)m->GetParameterName(11); });
    expectWrong("GetParameterValue", 1, [&] { (void)m->GetParameterValue(1, i); });
    expectWrong("GetParameterValue", 6, [&] { (void)m->GetParameterValue(6, v); });
    expectWrong("SetParameterValue", 7, [&] { (void)m->SetParameterValue(7, T(0)); });
    expectWrong("SetParameterValue", 11, [&] { (void)m->SetParameterValue(11, int32_t(0)); });
    expectWrong("GetEnumParameterNumValues", 1, [&] { (void)m->GetEnumParameterNumValues(1); });
    expectWrong("EnumParameterToString", 0, [&] { (void)m->EnumParameterToString(0, 3); });
    expectWrong("EnumParameterToString", 6, [&] { (void)m->EnumParameterToString(6, -1); });
    expectWrong("EnumParameterToValue", 7, [&] { (void)m->EnumParameterToValue(7, "Solo"); });

    // An indication outside the enumeration is stored; every meter then reports -1000.
    ASSERT_TRUE(m->SetParameterValue(6, int32_t(9)));
    ASSERT_TRUE(m->GetParameterValue(6, i));
    EXPECT_EQ(i, 9);
}

TEST(MixerNx1, LoudnessColoursByInputCount) {
    TestArranger a("Karbis", kRate, 64);
    const struct {
        uint32_t n;
        std::vector<uint32_t> colours;
    } cases[] = {{2, {8, 5}}, {4, {8, 7, 4, 5}}, {9, {8, 0, 7, 4, 5, 3, 2, 6, 1}}};
    for (const auto& c : cases) {
        auto* m = a.Add<Mixer<float>>("mix" + std::to_string(c.n), c.n, 2u, 1.5f);
        for (uint32_t j = 0; j < c.n; ++j)
            EXPECT_EQ(m->GetParameterGuiClr(2 * c.n + 1 + j), c.colours[j]) << c.n << " " << j;
        EXPECT_EQ(m->GetParameterName(2 * c.n + c.n), "Loudness." + std::to_string(c.n));
    }
}

TEST(MixerNx1, InputCountsBeyond64ThrowAndNoInputsGiveSilence) {
    TestArranger a("Karbis", kRate, 64);
    EXPECT_THROW(Mixer<float>(a, "big", 65, 2, 1.5f), std::invalid_argument);
    EXPECT_NE(a.Add<Mixer<double>>("wide", 64u, 1u, 1.5), nullptr);

    MixerRig<float> rig(0, 2, 64);
    ASSERT_TRUE(rig.Setup());
    EXPECT_EQ(rig.Process({}), std::vector<float>(128, 0.0f));

    MixerRig<float> noChannels(2, 0, 64);
    EXPECT_FALSE(noChannels.Setup());
}

// A preset with a mixer and a noise gate of each sample type: built by the factory, run, its
// structure and settings saved and loaded back; 65 inputs do not build.
constexpr std::wstring_view kMixerGatePreset = LR"J({
 "in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2, "pullmsecs": 1.5},
 "gate": {"element_type": "NoiseGateElement", "id": 1, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "in"},
 "mix": {"element_type": "MixerNx1Element", "id": 2, "bitness": 32, "numch": 2, "numinputs": 2, "pullmsecs": 1.5, "inputs": ["in", "gate"]},
 "out": {"element_type": "OutputElement", "id": 3, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "mix"},
 "in64": {"element_type": "InputElement", "id": 4, "bitness": 64, "numch": 1, "pullmsecs": 1.5},
 "gate64": {"element_type": "NoiseGateElement", "id": 5, "bitness": 64, "numch": 1, "pullmsecs": 1.5, "input": "in64"},
 "mix64": {"element_type": "MixerNx1Element", "id": 6, "bitness": 64, "numch": 1, "numinputs": 1, "pullmsecs": 1.5, "inputs": ["gate64"]},
 "out64": {"element_type": "OutputElement", "id": 7, "bitness": 64, "numch": 1, "pullmsecs": 1.5, "input": "mix64"}
})J";

TEST(MixerNx1, PresetWithGatesFromStructureJsonRunsAndSavesBack) {
    JSON::Value structure;
    ASSERT_TRUE(JSON::Value::Parse(kMixerGatePreset, structure));
    DorvFlexy flexy("Karbis", kRate, 256, structure, "/tmp/karbis-work", false);
    ASSERT_TRUE(flexy.created);
    ASSERT_NE(dynamic_cast<Mixer<float>*>(flexy.GetElement(2)), nullptr);
    ASSERT_NE(dynamic_cast<NoiseGateElement<double>*>(flexy.GetElement(5)), nullptr);
    for (uint32_t id : {1u, 2u, 5u, 6u})
        ASSERT_TRUE(flexy.SetFactoryValues(id));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:mix:Gain.2", -6.0f));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:mix64:Indication", int32_t(1)));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:gate64:Threshold", -40.0));

    // A tone over the gates' thresholds: both paths carry it.
    const std::vector<float> x = SineSignal<float>(440, kRate, 256 * 20, 2);
    const std::vector<double> x64 = SineSignal<double>(440, kRate, 256 * 20, 1);
    std::vector<float> out(256 * 2);
    std::vector<double> out64(256);
    for (size_t cycle = 0; cycle < 20; ++cycle) {
        const void* inputs[] = {x.data() + cycle * 512, x64.data() + cycle * 256};
        void* outputs[] = {out.data(), out64.data()};
        flexy._StartCycle();
        flexy._SetCycleInputBuffers(inputs);
        flexy._SetCycleOutputBuffers(outputs);
        flexy._ProcessCycle();
    }
    const float g = 1.0f + dsp::DbToValue(-6.0f);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], x[x.size() - out.size() + i] * g, 1e-5f) << i;
    for (size_t i = 0; i < out64.size(); ++i)
        ASSERT_NEAR(out64[i], x64[x64.size() - out64.size() + i], 1e-12) << i;

    JSON::Value saved;
    flexy.SaveElementsToJson(saved);
    EXPECT_EQ(saved.GetString(), structure.GetString());
    JSON::Value settings;
    flexy.ToJson(settings);
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:mix:Gain.2", 3.0f));
    ASSERT_TRUE(flexy.SetParameterValue("Karbis:gate64:Threshold", -60.0));
    std::vector<std::string> warnings;
    EXPECT_TRUE(flexy.FromJson(settings, true, false, &warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(flexy.GetParameterValue<float>("Karbis:mix:Gain.2"), -6.0f);
    EXPECT_EQ(flexy.GetParameterValue<double>("Karbis:gate64:Threshold"), -40.0);
    EXPECT_EQ(flexy.GetParameterValue<int32_t>("Karbis:mix64:Indication"), 1);

    std::wstring text = std::wstring(kMixerGatePreset);
    text.replace(text.find(L"\"numinputs\": 2"), 14, L"\"numinputs\": 65");
    JSON::Value tooMany;
    ASSERT_TRUE(JSON::Value::Parse(text, tooMany));
    EXPECT_FALSE(DorvFlexy("Karbis", kRate, 256, tooMany, "/tmp/karbis-work", false).created);
}

// Gain, mode and indication writes from a control thread every 0.5 ms while cycles run (also
// under the thread sanitizer): the output stays finite, and once the writes stop every glide
// lands on the gains the parameters read.
TEST(MixerNx1Threads, ParameterWritesDuringCyclesAndEveryGlideLands) {
    MixerRig<float> rig(3, 2, 64);
    ASSERT_TRUE(rig.Setup());
    rig.mixer->SetDefaultParameterValues();
    const std::vector<double> noise = filter_test_tools::WhiteNoise(64 * 2, 5);
    const std::vector<float> x(noise.begin(), noise.end());
    bool finite = true;
    uint64_t cycles = 0;
    const uint64_t writes = CyclesUnderParameterWrites<float>(
        *rig.mixer, 10000, 500, std::chrono::microseconds(500), true, [&] {
            ++cycles;
            for (float v : rig.Process({x, x, x}))
                finite = finite && std::isfinite(v);
            return finite;
        });
    EXPECT_TRUE(finite);
    EXPECT_GE(cycles, 10000u);
    EXPECT_GE(writes, 500u);

    rig.mixer->SetParameterValue(6, int32_t(0));
    const std::vector<float> levels = {0.25f, 0.5f, 1.0f};
    std::vector<double> gains;
    for (uint32_t i = 0; i < 3; ++i) {
        const int32_t mode = rig.Mode(i);
        gains.push_back(mode == int32_t(MixerInMode::Muted) ? -std::numeric_limits<double>::infinity()
                                                            : double(rig.Read(2 * i + 1)));
    }
    const float expected = Sum(levels, gains);
    EXPECT_NEAR(rig.ProcessLevels(levels, 4096).back(), expected, 1e-5f * std::max(1.0f, std::fabs(expected)));
}

}  // namespace
}  // namespace mixer_nx1_element_test
