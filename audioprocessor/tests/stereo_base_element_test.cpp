#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/held-extreme.h"
#include "audioprocessor/stereo-base-element.h"
#include "element_chain.h"
#include "element_fixtures.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"

namespace stereo_base_element_test {
namespace {

using namespace audioprocessor_test;
using dsp::BiquadFilterType;

template <class T>
using SB = StereoBaseElement<T>;
template <class T>
using SBChain = ElementChain<T, SB<T>>;

constexpr uint32_t kRate = 48000;

// Longer than every ramp of a 1.5 ms element (2430 frames for the double one). Zeros: filter
// states stay at rest.
template <class T>
void Settle(SBChain<T>& chain) {
    chain.Process(std::vector<T>(size_t(4096) * 2, T(0)));
}

template <class T>
T Read(const SB<T>& e, uint32_t index) {
    T v = T(-12345);
    EXPECT_TRUE(e.GetParameterValue(index, v)) << index;
    return v;
}

template <class T>
std::vector<T> Noise(size_t frames, uint64_t seed, double amplitude = 0.5) {
    const std::vector<double> n = filter_test_tools::WhiteNoise(frames * 2, seed);
    std::vector<T> v(n.size());
    for (size_t i = 0; i < n.size(); ++i)
        v[i] = T(amplitude * n[i]);
    return v;
}

// One run for the reference: the element's settings (gain linear), its coefficients, the input
// with the block gain applied and the element's output.
struct ReferenceRun {
    double r = 1, e = 0, s = 0, b = 0, g = 1;
    dsp::_BiquadCoeffs<double> coeffs[3];
    std::vector<double> input, output;
};

// Per run: the largest deviation from the reference and the largest reference magnitude.
std::vector<std::pair<double, double>> ReferenceDeviation(const std::vector<ReferenceRun>& runs) {
    filter_test_tools::TempFolder folder("stereo-base");
    std::string cmd = filter_test_tools::Script("stereo_base_reference.py");
    for (size_t k = 0; k < runs.size(); ++k) {
        const ReferenceRun& r = runs[k];
        std::vector<double> data = {double(r.input.size() / 2), r.r, r.e, r.s, r.b, r.g};
        for (const dsp::_BiquadCoeffs<double>& c : r.coeffs)
            data.insert(data.end(), {c.b0, c.b1, c.b2, c.a1, c.a2});
        data.insert(data.end(), r.input.begin(), r.input.end());
        data.insert(data.end(), r.output.begin(), r.output.end());
        const std::string path = folder.File("run" + std::to_string(k) + ".f64");
        filter_test_tools::WriteRaw(path, data);
        cmd += " '" + path + "'";
    }
    const filter_test_tools::CommandResult result = filter_test_tools::RunTool(cmd);
    std::vector<std::pair<double, double>> deviations(runs.size(), {1e9, 0});
    if (result.status != 0) {
        ADD_FAILURE() << result.output;
        return deviations;
    }
    std::istringstream lines(result.output);
    for (auto& d : deviations)
        if (!(lines >> d.first >> d.second))
            ADD_FAILURE() << result.output;
    return deviations;
}

template <class T>
dsp::_BiquadCoeffs<double> AsDouble(const dsp::_BiquadCoeffs<T>& c) {
    dsp::_BiquadCoeffs<double> d;
    d.a2 = c.a2, d.b2 = c.b2, d.a1 = c.a1, d.b1 = c.b1, d.b0 = c.b0;
    return d;
}

template <class T>
class StereoBaseTyped : public testing::Test {};
using SampleTypes = testing::Types<float, double>;
TYPED_TEST_SUITE(StereoBaseTyped, SampleTypes);

// The mixing formulas with the filters off, against numpy on random stereo, and the closed
// forms they come to in the simple settings. Block gain 0.75 throughout.
TYPED_TEST(StereoBaseTyped, FormulasMatchNumpyWithFiltersOff) {
    using T = TypeParam;
    using Frame = std::pair<double, double>;
    struct Case {
        const char* what;
        double r, e, s, b, gainDb;
        bool mono;
        std::function<Frame(double l, double r)> closed;  // null: numpy only
    };
    const double effectOnly = 1.0;
    const Case cases[] = {
        {"defaults", 1, 0.7, 0, 0, 0, false, [](double l, double r) { return Frame{l, r}; }},
        {"effect alone", 1, effectOnly, 0.3, 0, 0, false, [](double l, double r) { return Frame{l, r}; }},
        {"side only", 0, 1, 0, 0, 0, false, [](double l, double r) { return Frame{l - r, r - l}; }},
        {"general", 0.35, -0.5, 0.45, 0.125, 6, false, nullptr},
        {"mono", 0.35, -0.8, 0.6, 0.25, -3, true,
         [](double l, double r) {
             const double gr = std::pow(10.0, -3.0 / 20) * 0.35;
             return Frame{gr * l * 0.75, gr * r * 1.25};
         }},
        {"balance -1", 1, 0.7, 0, -1, 0, false, [](double l, double) { return Frame{2 * l, 0}; }},
        {"balance +1", 1, 0.7, 0, 1, 0, false, [](double, double r) { return Frame{0, 2 * r}; }},
    };
    std::vector<ReferenceRun> runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SBChain<T> chain(kRate, 256, 2, T(1.5));
        ASSERT_TRUE(chain.Setup());
        SB<T>& e = *chain.element;
        e.SetDefaultParameterValues();
        ASSERT_TRUE(e.SetDryWetRatio(T(c.r)));
        ASSERT_TRUE(e.SetEffectLevel(T(c.e)));
        ASSERT_TRUE(e.SetEffectSkew(T(c.s)));
        ASSERT_TRUE(e.SetBalance(T(c.b)));
        ASSERT_TRUE(e.SetOutputGainDb(T(c.gainDb)));
        chain.pre->SetGain(T(0.75));
        Settle(chain);
        std::vector<T> x = Noise<T>(4096, 81);
        if (c.mono)
            for (size_t i = 0; i < x.size(); i += 2)
                x[i + 1] = x[i];
        const std::vector<T> out = chain.Process(x);
        ReferenceRun run;
        run.r = double(T(c.r)), run.e = double(T(c.e)), run.s = double(T(c.s)), run.b = double(T(c.b));
        run.g = double(dsp::DbToValue(T(c.gainDb)));
        for (uint32_t k = 0; k < 3; ++k)
            run.coeffs[k] = AsDouble(e.LiveCoeffs(k));
        for (size_t i = 0; i < x.size(); ++i) {
            run.input.push_back(double(x[i] * T(0.75)));
            run.output.push_back(double(out[i]));
        }
        if (c.closed)
            for (size_t i = 0; i < x.size(); i += 2) {
                const Frame want = c.closed(run.input[i], run.input[i + 1]);
                ASSERT_NEAR(double(out[i]), want.first, 1e-6) << i;
                ASSERT_NEAR(double(out[i + 1]), want.second, 1e-6) << i;
            }
        runs.push_back(std::move(run));
    }
    const auto deviations = ReferenceDeviation(runs);
    for (size_t k = 0; k < runs.size(); ++k) {
        EXPECT_LT(deviations[k].first, 1e-6) << cases[k].what;
        EXPECT_GT(deviations[k].second, 0.1) << cases[k].what;
    }
}

// The construction values (effect 0.75, dry ratio 0.5, +3 dB) shape the first frame; every
// ramp takes the same number of frames.
TYPED_TEST(StereoBaseTyped, FirstFrameUsesTheConstructionValues) {
    using T = TypeParam;
    SBChain<T> chain(kRate, 64, 2, T(1.5));
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    const std::vector<T> out = chain.Process({T(0.5), T(0.1)});
    const T g = dsp::DbToValue(T(3)), r = T(0.5), e = T(0.75);
    const T side = T(0.5) - T(0.1), effect = (1 - r) * g * e;
    EXPECT_NEAR(double(out[0]), double(g * r * T(0.5) + effect * side), 1e-6);
    EXPECT_NEAR(double(out[1]), double(g * r * T(0.1) - effect * side), 1e-6);
    const double epsilon = std::is_same_v<T, float> ? 1.1920928955078125e-06 : 2.220446049250313e-15;
    EXPECT_EQ(chain.element->RampSteps(),
              uint32_t(dsp::NumExponentialSampleSteps(dsp::SampleStepFactorByTimeConst(1.5, kRate), epsilon)));
}

// Three sections in series on each channel's way to the side signal, against scipy's lfilter
// cascade of the element's own coefficients.
TYPED_TEST(StereoBaseTyped, FiltersMatchScipyCascadesOfTheirCoefficients) {
    using T = TypeParam;
    SBChain<T> chain(kRate, 256, 2, T(1.5));
    ASSERT_TRUE(chain.Setup());
    SB<T>& e = *chain.element;
    e.SetDefaultParameterValues();
    ASSERT_TRUE(e.SetBiquad(0, int32_t(BiquadFilterType::HPF), T(150), T(0), T(0.71), T(-20)));
    ASSERT_TRUE(e.SetBiquad(1, int32_t(BiquadFilterType::RES), T(3000), T(6), T(2), T(-20)));
    ASSERT_TRUE(e.SetBiquad(2, int32_t(BiquadFilterType::LPS), T(8000), T(0), T(0.71), T(-12)));
    ASSERT_TRUE(e.SetDryWetRatio(T(0.35)));
    ASSERT_TRUE(e.SetEffectLevel(T(0.9)));
    ASSERT_TRUE(e.SetEffectSkew(T(-0.2)));
    Settle(chain);
    const std::vector<T> x = Noise<T>(9600, 82);
    const std::vector<T> out = chain.Process(x);
    ReferenceRun run;
    run.r = double(T(0.35)), run.e = double(T(0.9)), run.s = double(T(-0.2));
    for (uint32_t k = 0; k < 3; ++k) {
        run.coeffs[k] = AsDouble(e.LiveCoeffs(k));
        dsp::_BiquadCoeffs<T> designed;
        const BiquadFilterType types[] = {BiquadFilterType::HPF, BiquadFilterType::RES, BiquadFilterType::LPS};
        const double freq[] = {150, 3000, 8000}, amp[] = {0, 6, 0}, q[] = {0.71, 2, 0.71}, shelf[] = {-20, -20, -12};
        dsp::CalculateBiquadCoefficients(designed, types[k], T(freq[k]) / T(kRate), dsp::DbToValue(T(amp[k])), T(q[k]),
                                         dsp::DbToValue(T(shelf[k])));
        EXPECT_EQ(e.LiveCoeffs(k), designed) << k;
    }
    run.input.assign(x.begin(), x.end());
    run.output.assign(out.begin(), out.end());
    const auto deviation = ReferenceDeviation({run});
    // Float sections round in their recursions: within 1e-4 of a signal near 1.
    EXPECT_LT(deviation[0].first, (std::is_same_v<T, float> ? 1e-4 : 1e-12));
    EXPECT_GT(deviation[0].second, 0.3);
}

TEST(StereoBase, FilterSettingsAreClampedOrRefused) {
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<SB<float>>("sb", 1.5f);
    e->SetDefaultParameterValues();
    const uint32_t type = SB<float>::kFilter1 + SB<float>::kType;
    const uint32_t freq = SB<float>::kFilter1 + SB<float>::kFreq;
    auto typeNow = [&] {
        int32_t v = -1;
        EXPECT_TRUE(e->GetParameterValue(type, v));
        return v;
    };
    // By number (a negative one read as unsigned) and by text as a settings document gives it.
    struct TypeCase {
        int32_t value;
        int32_t stored;
    };
    for (const TypeCase& c : {TypeCase{9, 6}, TypeCase{-1, 6}, TypeCase{2, 2}, TypeCase{8, 6}, TypeCase{0, 0}}) {
        ASSERT_TRUE(e->SetParameterValue(type, c.value));
        EXPECT_EQ(typeNow(), c.stored) << c.value;
    }
    struct TextCase {
        const char* text;
        const char* stored;
    };
    for (const TextCase& c : {TextCase{"BND", "REJ"}, TextCase{"LPS", "LPS"}, TextCase{"x", "Off"}}) {
        ASSERT_TRUE(e->SetParameterValue(type, e->EnumParameterToValue(type, c.text)));
        EXPECT_EQ(e->EnumParameterToString(type, typeNow()), c.stored) << c.text;
    }
    EXPECT_EQ(e->GetEnumParameterNumValues(type), 7u);
    EXPECT_EQ(e->EnumParameterToString(SB<float>::kBypass, 0), "SBProc");
    EXPECT_EQ(e->EnumParameterToString(SB<float>::kBypass, 3), "Bypass");
    EXPECT_EQ(e->EnumParameterToValue(SB<float>::kBypass, "Bypass"), 1);
    EXPECT_EQ(e->EnumParameterToValue(SB<float>::kBypass, "SBProc"), 0);
    EXPECT_THROW(e->EnumParameterToValue(SB<float>::kEffect, "x"), std::logic_error);

    for (const auto& [set, stored] : {std::pair{5.0f, 10.0f}, std::pair{20000.0f, 16000.0f}}) {
        ASSERT_TRUE(e->SetParameterValue(freq, set));
        EXPECT_EQ(Read(*e, freq), stored) << set;
    }
    // Not a number: refused, nothing changes; control values too.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_FALSE(e->SetParameterValue(freq, nan));
    EXPECT_FALSE(e->SetBiquad(1, 1, 100.0f, 0.0f, nan, -20.0f));
    EXPECT_FALSE(e->SetParameterValue(SB<float>::kEffect, std::numeric_limits<float>::infinity()));
    EXPECT_FALSE(e->SetBiquadFreq(3, 100.0f));
    EXPECT_EQ(Read(*e, freq), 16000.0f);
    EXPECT_EQ(Read(*e, SB<float>::kEffect), 0.7f);
    // Enumerations are not floats; meters are not written.
    float v = 0;
    EXPECT_FALSE(e->GetParameterValue(SB<float>::kBypass, v));
    EXPECT_FALSE(e->SetParameterValue(SB<float>::kBypass, 1.0f));
    EXPECT_FALSE(e->SetParameterValue(SB<float>::kCorrelation, 0.5f));
    EXPECT_FALSE(e->SetParameterValue(SB<float>::kEffect, int32_t(1)));
    // Control values beyond their ranges are clamped (the gain reads back in dB).
    struct Clamp {
        uint32_t index;
        float set, stored;
    };
    for (const Clamp& c : {Clamp{SB<float>::kEffect, 5, 1}, Clamp{SB<float>::kSkew, -3, -1},
                           Clamp{SB<float>::kWetDryRatio, 2, 1}, Clamp{SB<float>::kWetDryRatio, -1, 0},
                           Clamp{SB<float>::kBalance, -2, -1}, Clamp{SB<float>::kOutGain, 30, 20}}) {
        ASSERT_TRUE(e->SetParameterValue(c.index, c.set));
        EXPECT_NEAR(Read(*e, c.index), c.stored, 1e-5) << c.index;
    }
}

// A settings document of the processor: type texts as they are written ("BND" is taken as
// "REJ", an unknown text as "Off"), a frequency beyond the range clamped, and an unstable
// filter reported as the setting error of the parameter that made it so.
TEST(StereoBase, SettingsDocumentLoadsClampsAndReportsAnUnstableFilter) {
    JSON::Value structure;
    ASSERT_TRUE(JSON::Value::Parse(LR"J({
 "in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2},
 "sb": {"element_type": "StereoBaseElement", "id": 1, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "in"},
 "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": "sb"}
})J",
                                   structure));
    DorvFlexy flexy("Karbis", kRate, 64, structure, "/tmp/karbis-work", false);
    ASSERT_TRUE(flexy.created);
    ASSERT_TRUE(flexy.SetFactoryValues(1));
    JSON::Value entry;
    flexy.ToJson(1, entry);
    auto set = [&](const wchar_t* name, auto value) {
        JSON::Value& params = entry[L"settings"][L"params"];
        for (unsigned int i = 0; i < params.ArraySize(); ++i)
            if (static_cast<const std::wstring&>(params[i][L"name"]) == name) {
                params[i][L"value"] = value;
                return;
            }
        ADD_FAILURE() << "no parameter";
    };
    set(L"F1.Type", L"BND");
    set(L"F1.Freq", 20000.0);
    set(L"F2.Type", L"x");
    set(L"Effect", -0.25);
    std::vector<std::string> warnings;
    EXPECT_TRUE(flexy.FromJson(1, entry, true, false, &warnings));
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(flexy.GetParameterValue<float>("Karbis:sb:F1.Freq"), 16000.0f);
    EXPECT_EQ(flexy.GetParameterValue<float>("Karbis:sb:Effect"), -0.25f);
    JSON::Value saved;
    flexy.ToJson(1, saved);
    for (unsigned int i = 0; i < saved[L"settings"][L"params"].ArraySize(); ++i) {
        const JSON::Value& p = saved[L"settings"][L"params"][i];
        const std::wstring& name = p[L"name"];
        if (name == L"F1.Type" || name == L"F2.Type") {
            EXPECT_EQ(static_cast<const std::wstring&>(p[L"value"]), name == L"F1.Type" ? L"REJ" : L"Off");
        }
    }

    set(L"F2.Type", L"LPF");
    set(L"F2.Freq", 10.0);
    set(L"F2.Qual", 10.0);
    EXPECT_FALSE(flexy.FromJson(1, entry, true, false, &warnings));
    // One warning for every pass that tried again.
    ASSERT_FALSE(warnings.empty());
    for (const std::string& w : warnings)
        EXPECT_EQ(w, "Karbis:sb parameter 14 with name \"F2.Qual\" setting error from JSON value");
    EXPECT_NEAR(flexy.GetParameterValue<float>("Karbis:sb:F2.Qual"), 0.71f, 1e-6f);
}

// LPF at 10 Hz with quality 10 at 48 kHz puts its poles at radius 0.99993: refused, with the
// settings and the coefficients in use unchanged.
TEST(StereoBase, UnstableFilterIsRefusedAndItsCoefficientsStay) {
    SBChain<double> chain(kRate, 256, 2, 1.5);
    ASSERT_TRUE(chain.Setup());
    SB<double>& e = *chain.element;
    ASSERT_TRUE(e.SetBiquad(1, int32_t(BiquadFilterType::LPF), 1000.0, 0.0, 10.0, -20.0));
    Settle(chain);
    const dsp::_BiquadCoeffs<double> before = e.LiveCoeffs(1);
    EXPECT_FALSE(e.SetBiquad(1, int32_t(BiquadFilterType::LPF), 10.0, 0.0, 10.0, -20.0));
    EXPECT_FALSE(e.SetParameterValue(SB<double>::kFilter1 + 5 + SB<double>::kFreq, 10.0));
    EXPECT_EQ(Read(e, SB<double>::kFilter1 + 5 + SB<double>::kFreq), 1000.0);
    Settle(chain);
    EXPECT_EQ(e.LiveCoeffs(1), before);
}

// A signal on the left only never reaches the right channel's sections.
TYPED_TEST(StereoBaseTyped, LeftOnlySignalLeavesTheRightFilterStatesAtZero) {
    using T = TypeParam;
    SBChain<T> chain(kRate, 128, 2, T(1.5));
    ASSERT_TRUE(chain.Setup());
    SB<T>& e = *chain.element;
    for (uint32_t k = 0; k < 3; ++k)
        ASSERT_TRUE(e.SetBiquad(k, int32_t(BiquadFilterType::HPF) + int32_t(k), T(500 * (k + 1)), T(3), T(1), T(-20)));
    std::vector<T> x = Noise<T>(4096, 83);
    for (size_t i = 1; i < x.size(); i += 2)
        x[i] = 0;
    chain.Process(x);
    for (uint32_t k = 0; k < 3; ++k) {
        EXPECT_NE(e.FilterState(k, 0).w1, T(0)) << k;
        EXPECT_EQ(e.FilterState(k, 1).w1, T(0)) << k;
        EXPECT_EQ(e.FilterState(k, 1).w2, T(0)) << k;
    }
}

// The first set after construction applies at the first frame; a later change glides over
// the ramp and lands exactly on its last frame.
TYPED_TEST(StereoBaseTyped, CoefficientChangeGlidesTheFirstSetDoesNot) {
    using T = TypeParam;
    SBChain<T> chain(kRate, 1, 2, T(1.5));
    ASSERT_TRUE(chain.Setup());
    SB<T>& e = *chain.element;
    ASSERT_TRUE(e.SetBiquad(0, int32_t(BiquadFilterType::LPF), T(2000), T(0), T(0.71), T(-20)));
    dsp::_BiquadCoeffs<T> first, second;
    dsp::CalculateBiquadCoefficients(first, BiquadFilterType::LPF, T(2000) / T(kRate), T(1), T(0.71), T(0.1));
    dsp::CalculateBiquadCoefficients(second, BiquadFilterType::LPF, T(4000) / T(kRate), T(1), T(0.71), T(0.1));
    chain.Process({T(0), T(0)});
    EXPECT_EQ(e.LiveCoeffs(0), first);
    chain.Process(std::vector<T>(64, T(0)));
    ASSERT_TRUE(e.SetBiquadFreq(0, T(4000)));
    const uint32_t steps = e.RampSteps();
    for (uint32_t f = 1; f < steps; ++f) {
        chain.Process({T(0), T(0)});
        ASSERT_NE(e.LiveCoeffs(0), second) << f;
    }
    chain.Process({T(0), T(0)});
    EXPECT_EQ(e.LiveCoeffs(0), second);
}

// Bypass cross-fades to the input over the ramp; then the filters rest, and clearing the bypass
// resumes them from the states they had.
TYPED_TEST(StereoBaseTyped, BypassCrossFadesThenTheFiltersRestAndResume) {
    using T = TypeParam;
    SBChain<T> chain(kRate, 1, 2, T(1.5));  // frame by frame
    ASSERT_TRUE(chain.Setup());
    SB<T>& e = *chain.element;
    e.SetDefaultParameterValues();
    ASSERT_TRUE(e.SetBiquad(0, int32_t(BiquadFilterType::HPF), T(300), T(0), T(0.71), T(-20)));
    ASSERT_TRUE(e.SetDryWetRatio(T(0.2)));
    chain.pre->SetGain(T(0.5));
    const std::vector<T> x = Noise<T>(4096, 84);
    chain.Process(x);
    e.SetBypass(true);
    int32_t bypass = 0;
    ASSERT_TRUE(e.GetParameterValue(SB<T>::kBypass, bypass));
    EXPECT_EQ(bypass, 1);
    const std::vector<T> fading = chain.Process(x);
    const uint32_t steps = e.RampSteps();
    size_t differ = 0;
    for (size_t i = 0; i < 2 * 256; ++i)
        differ += fading[i] != x[i] * T(0.5);
    EXPECT_GT(differ, 400u);
    for (size_t i = 2 * size_t(steps); i < fading.size(); ++i)
        ASSERT_EQ(fading[i], x[i] * T(0.5)) << i;
    const auto resting = e.FilterState(0, 0);
    const std::vector<T> bypassed = chain.Process(x);
    for (size_t i = 0; i < x.size(); ++i)
        ASSERT_EQ(bypassed[i], x[i] * T(0.5)) << i;
    EXPECT_EQ(e.FilterState(0, 0).w1, resting.w1);
    EXPECT_EQ(e.FilterState(0, 0).w2, resting.w2);
    // Back: the first frame still bypassed, the filters running from the next one on.
    ASSERT_TRUE(e.SetParameterValue(SB<T>::kBypass, int32_t(0)));
    const std::vector<T> back = chain.Process({x[0], x[1]});
    EXPECT_EQ(back[0], x[0] * T(0.5));
    EXPECT_EQ(e.FilterState(0, 0).w1, resting.w1);
    chain.Process({x[2], x[3]});
    const T w = x[2] * T(0.5) - e.LiveCoeffs(0).a1 * resting.w1 - e.LiveCoeffs(0).a2 * resting.w2;
    EXPECT_EQ(e.FilterState(0, 0).w1, w);
    EXPECT_EQ(e.FilterState(0, 0).w2, resting.w1);
}

// The held correlation and loudness difference keep the deepest value below 0 until a value of
// 0 or more comes, then the highest of those.
TEST(StereoBase, CorrelationHoldFollowsTheSignRule) {
    struct Case {
        double held, next, shown;
    };
    const Case cases[] = {
        {0.5, 0.35, 0.5}, {0.5, -0.05, -0.05}, {-0.05, -0.02, -0.05}, {-0.05, 0.35, 0.35},
        {-0.05, -0.3, -0.3}, {0.5, 0.7, 0.7},  {-0.05, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        for (bool perBlock : {false, true}) {
            HeldBySign<double> hold(0.0);
            hold.Update(c.held);
            if (perBlock) {
                HeldBySign<double>::Frames frames(hold);
                frames.Update(c.next);
                frames.Publish();
            } else {
                hold.Update(c.next);
            }
            EXPECT_EQ(hold.Read(960), c.shown) << c.held << " then " << c.next << (perBlock ? " per block" : "");
        }
    }
}

// The held correlation the element shows equals a hold fed frame by frame from the correlation
// meter run on the element's output, through new extremes of either sign and releases.
TYPED_TEST(StereoBaseTyped, CorrelationHoldEqualsAHoldOfEveryFramesValue) {
    using T = TypeParam;
    SBChain<T> chain(kRate, 64, 2, T(1.5));
    ASSERT_TRUE(chain.Setup());
    SB<T>& e = *chain.element;
    e.SetDefaultParameterValues();
    dsp::AudioCorrelometer meter(kRate, 2);
    meter.SetIntegrationTime(200);
    meter.SetGateThreshold(-70);
    HeldBySign<T> hold(T(0));
    // The right channel's share of the left one sweeps from +1 to -1 and back to +0.5.
    const size_t frames = 96000;
    const std::vector<T> a = Noise<T>(frames, 86), b = Noise<T>(frames, 87);
    std::vector<T> x(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / double(frames);
        const double c = t < 0.5 ? 1 - 4 * t : -1 + 3 * (t - 0.5);
        x[2 * i] = a[2 * i];
        x[2 * i + 1] = T(c * double(a[2 * i]) + std::sqrt(std::max(0.0, 1 - c * c)) * double(b[2 * i]));
    }
    size_t reads = 0, negative = 0;
    for (size_t at = 0; at < x.size(); at += 128) {
        const std::vector<T> out = chain.Process(std::vector<T>(x.begin() + at, x.begin() + at + 128));
        for (size_t i = 0; i < out.size(); i += 2) {
            meter.Process(out.data() + i, 1);
            hold.Update(T(meter.CorrelationValue()));
        }
        if ((at / 128) % 20 == 19) {
            const T shown = Read(e, SB<T>::kCorrelation);
            ASSERT_EQ(shown, hold.Read(960)) << at;
            negative += shown < T(0);
            ++reads;
        }
    }
    EXPECT_GT(reads, 70u);
    EXPECT_GT(negative, 10u);
}

// The right channel 3 dB louder reads a loudness difference of 3 LU; the holds release to -70
// and 0 on a read that finds them older than fs / 50 frames, and not before.
TYPED_TEST(StereoBaseTyped, LoudnessDifferenceAndTheHoldsRelease) {
    using T = TypeParam;
    SBChain<T> chain(kRate, 240, 2, T(1.5));
    ASSERT_TRUE(chain.Setup());
    SB<T>& e = *chain.element;
    e.SetDefaultParameterValues();
    std::vector<T> x = Noise<T>(4 * 48000, 85, 0.2);
    const T louder = dsp::DbToValue(T(3));
    for (size_t i = 0; i < x.size(); i += 2)
        x[i + 1] = x[i] * louder;
    chain.Process(x);
    EXPECT_NEAR(double(Read(e, SB<T>::kLoudnessDelta)), 3.0, 0.5);
    EXPECT_NEAR(double(Read(e, SB<T>::kLoudnessR) - Read(e, SB<T>::kLoudnessL)), 3.0, 0.5);
    EXPECT_GT(Read(e, SB<T>::kLoudnessL), T(-30));
    EXPECT_NEAR(double(Read(e, SB<T>::kCorrelation)), 1.0, 1e-6);

    const uint32_t meters[] = {SB<T>::kLoudnessL, SB<T>::kLoudnessR, SB<T>::kLoudnessDelta, SB<T>::kCorrelation};
    const T floors[] = {T(-70), T(-70), T(0), T(0)};
    // Released by these reads or not, each hold takes the next cycle's value.
    for (uint32_t m : meters)
        (void)Read(e, m);
    chain.Process(std::vector<T>(x.begin(), x.begin() + 240 * 2));
    // Silence exceeds none of them; younger than 960 frames they are kept.
    chain.Process(std::vector<T>(240 * 2, T(0)));
    T held[4];
    for (int k = 0; k < 4; ++k) {
        held[k] = Read(e, meters[k]);
        EXPECT_NE(held[k], floors[k]) << k;
        EXPECT_EQ(Read(e, meters[k]), held[k]) << k;
    }
    chain.Process(std::vector<T>(960 * 2, T(0)));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(Read(e, meters[k]), held[k]) << k;
        EXPECT_EQ(Read(e, meters[k]), floors[k]) << k << ": released by the read before";
    }
}

const std::vector<ExpectedParameter>& PartTable() {
    using P = ParameterType;
    static const std::vector<ExpectedParameter> table = [] {
        std::vector<ExpectedParameter> t = {
            {"Bypass", P::Enum32, 0, 1, 0, 0, 1.5f, 0},
            {"Effect", P::Float32, -1, 1, 0.7, 0, 5.0f, 0},
            {"Skew", P::Float32, -1, 1, 0, 0, 3.5f, 0},
            {"OutGain", P::Float32, -20, 20, 0, 1, 2.0f, 0},
            {"WetDryRatio", P::Float32, 0, 1, 1, 1, 4.5f, 0},
            {"StereoBalance", P::Float32, -1, 1, 0, 1, 3.5f, 0},
        };
        static const char* const names[3][5] = {{"F1.Type", "F1.Freq", "F1.Amp", "F1.Qual", "F1.Shelf"},
                                                {"F2.Type", "F2.Freq", "F2.Amp", "F2.Qual", "F2.Shelf"},
                                                {"F3.Type", "F3.Freq", "F3.Amp", "F3.Qual", "F3.Shelf"}};
        for (uint32_t n = 0; n < 3; ++n) {
            t.push_back({names[n][0], P::Enum32, 0, 6, 0, 2 + n, 1.5f, 0});
            t.push_back({names[n][1], P::Float32, 10, 16000, 1000, 2 + n, 4.0f, 0});
            t.push_back({names[n][2], P::Float32, -20, 20, 0, 2 + n, 3.0f, 0});
            t.push_back({names[n][3], P::Float32, 0.1, 10, 0.71, 2 + n, 4.0f, 0});
            t.push_back({names[n][4], P::Float32, -60, 0, -20, 2 + n, 2.5f, 0});
        }
        t.push_back({"Loudness.L", P::ConstFloat32, -70, 0, 0, 5, 5.0f, 7});
        t.push_back({"Loudness.R", P::ConstFloat32, -70, 0, 0, 6, 5.0f, 7});
        t.push_back({"Loudness.Delta", P::ConstFloat32, -20, 20, 0, 5, 7.0f, 2});
        t.push_back({"Correlation", P::ConstFloat32, -1, 1, 0, 6, 7.0f, 1});
        return t;
    }();
    return table;
}

TYPED_TEST(StereoBaseTyped, ParameterTableAndWrongIndexes) {
    using T = TypeParam;
    TestArranger a("Karbis", kRate, 64);
    auto* e = a.Add<SB<T>>("sb", T(1.5));
    EXPECT_EQ(e->GetElementType(), ElementType::StereoBase);
    EXPECT_EQ(e->GetDescription(), "Stereo Base Processor Element (Stereobase Expander/Compressor)");
    EXPECT_TRUE(e->DoesElementHaveBuiltinParameterCheck());
    EXPECT_EQ(e->GetSourceNumChans(), 2u);
    EXPECT_EQ(e->GetRequiredBuffer32Size(), (std::is_same_v<T, float> ? 128u : 0u));
    EXPECT_EQ(e->GetRequiredBuffer64Size(), (std::is_same_v<T, double> ? 128u : 0u));
    ExpectParameterTable<T>(*e, PartTable());
    ExpectWrongIndexAnswers<T>(*e, "audioprocessor::StereoBaseElement::GetParameterName()", 7, 1);
}

// Parameter writes from a control thread while cycles run (also under the thread sanitizer):
// the output stays finite, and once the writes end and the defaults are set again the element
// sounds exactly as a new one. No fixed peak is asserted while the writes run: the filters'
// coefficients glide, and a set on the way between two stable ones can boost more than either
// (written between cycles from one thread, the same writes reached 2.5 times the +20 dB per
// section bound), so the peak depends on how the writes fall between the cycles, that is, on the
// machine's speed.
TEST(StereoBaseThreads, ParameterWritesDuringCycles) {
    SBChain<float> chain(kRate, 64, 2, 1.5f);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    const std::vector<float> noise = Noise<float>(64 * 16, 7, 1.0);
    const ChainUnderWrites<float> r =
        RunChainUnderParameterWrites(chain, noise, 128, 10000, 500, std::chrono::microseconds(200));
    EXPECT_TRUE(r.finite);
    EXPECT_GE(r.cycles, 10000u);
    EXPECT_GE(r.writes, 500u);
    // Back to the defaults: after the glides (far below a second of audio) the written element
    // and a new one give the same output from the same input.
    SBChain<float> fresh(kRate, 64, 2, 1.5f);
    ASSERT_TRUE(fresh.Setup());
    fresh.element->SetDefaultParameterValues();
    chain.element->SetDefaultParameterValues();
    const std::vector<float> settle(size_t(kRate) * 2, 0.0f);
    chain.Process(settle);
    fresh.Process(settle);
    const std::vector<float> written = chain.Process(noise);
    const std::vector<float> reference = fresh.Process(noise);
    ASSERT_EQ(written.size(), reference.size());
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_NEAR(written[i], reference[i], 1e-5f) << i;
}

}  // namespace
}  // namespace stereo_base_element_test
