/*
 * Runs a dynamics element over test signals cycle by cycle and compares its output, parameter
 * values and meters with a bare control chain, a known tone or fixed expected answers. Tests that
 * process audio call Setup on the rig first and keep one element throughout, so gain ramps,
 * detector state and meter maxima carry over from one Run or Cycle to the next. Tests of the
 * parameter interface add the element to a TestArranger and run no audio. One test also writes
 * settings from a second thread while cycles run, and the last one checks which channel counts
 * Setup accepts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <string>
#include <vector>

#include "audioprocessor/drproc1-element.h"
#include "crossover_test_tools.h"
#include "dynamics/drp_control_chain.h"
#include "dynamics/drp_parameters.h"
#include "levels/level_helpers.h"
#include "smoothing/smoothed_value.h"

namespace drproc1_element_test {
namespace {

using namespace crossover_test_tools;
using audioprocessor::DRProc1Element;
using E64 = DRProc1Element<double>;

// The chain settings the element starts with.
dsp::DrpParameters ElementStartParameters(uint32_t rate) {
    dsp::DrpParameters p;
    p.Init(dsp::DrpParSet::Set0);
    p.filter.type = dsp::BiquadFilterType::HPF;
    // The filter frequency is given as a fraction of the sample rate: 90 Hz at 48000 is 0.001875.
    p.filter.freq = 90.0f / float(rate);
    p.filter.qual = 0.71f;
    p.time = {10.0f, 100.0f, 300.0f};
    // The stereo test compares the element with a chain built from these values to 1e-12, so a
    // changed starting value in the element has to be changed here too.
    p.curve.referenceLevel = 0;
    p.curve.thresholdLimitter = -6;
    p.curve.thresholdCompressor = -50;
    p.curve.thresholdExpander = -80;
    p.curve.thresholdGate = -81;
    p.curve.slopeLimitter = 0.1f;
    p.curve.slopeCompressor = 0.6f;
    p.curve.slopeExpander = 2.0f;
    p.curve.curveType = dsp::DrpCurveType::Fix_0dB;
    p.bypass = false;
    return p;
}

double ReadT(E64* e, uint32_t index) {
    // A value no parameter here is expected to hold, so a read that reports success without
    // writing shows up in the caller's comparison.
    double v = -12345;
    EXPECT_TRUE(e->GetParameterValue(index, v)) << index;
    return v;
}

// Stereo: the chain hears the mean of both channels after the input gain (gliding here), and
// one gain serves both channels. A bare chain with the same settings gives the gains to expect.
TEST(DRProc1, StereoSideChainIsTheMeanAfterTheInputGain) {
    const uint32_t rate = 48000;
    ElementRig<E64, double> rig(rate, 64, 2);
    ASSERT_TRUE(rig.Setup());
    rig.element->SetInGainDb(6.0);
    // The chain carries state from sample to sample, so it must hear the same frames in the same
    // order as the element, beginning from an equally fresh state.
    dsp::DrpControlChain chain(rate, dsp::DrpParSet::Set0);
    ASSERT_TRUE(chain.Setup(ElementStartParameters(rate)));
    // Follows the element's own input gain ramp: it starts at 1.0 and moves towards 6 dB, a factor
    // of about 1.995. A reference that applied the target at once would miss the tolerance in the
    // first frames.
    dsp::SmoothedValue<double> inGain;
    inGain.Init(dsp::ExpPullFactor<double>(1.5, rate), 1.0);
    inGain.SetTarget(dsp::DbToValue(6.0));

    // 300 whole cycles of 64 frames, which is 19200 frames or 0.4 s.
    const std::vector<double> noise = filter_test_tools::WhiteNoise(64 * 300, 5);
    std::vector<double> x(2 * noise.size());
    for (size_t i = 0; i < noise.size(); ++i) {
        // The two channels carry different signals, so a side chain that heard just one of them,
        // or their sum, would give other gains than the mean does.
        x[2 * i] = 0.4 * noise[i];
        x[2 * i + 1] = 0.3 * std::sin(2 * M_PI * 330 * double(i) / rate);
    }
    const auto out = rig.Run(x)[0];
    double minGain = 1;
    for (size_t i = 0; i < noise.size(); ++i) {
        const double l = x[2 * i] * inGain.current, r = x[2 * i + 1] * inGain.current;
        // The current gain is used before Step, so frame 0 is still multiplied by exactly 1.0;
        // stepping first would shift the whole ramp by one frame.
        const double g = chain.ProcessSample((l + r) * 0.5);
        inGain.Step();
        ASSERT_NEAR(out[2 * i], l * g, 1e-12) << i;
        ASSERT_NEAR(out[2 * i + 1], r * g, 1e-12) << i;
        minGain = std::min(minGain, g);
    }
    // Without real gain reduction the comparison above could pass with a gain near 1 throughout
    // and prove little about the side chain.
    EXPECT_LT(minGain, 0.5) << "the test signal is compressed";
}

TEST(DRProc1, RefusedSettingsKeepTheOldValues) {
    TestArranger a("Karbis", 48000, 8);
    auto* e = a.Add<E64>("drp", 2u);
    // A refused write returns false and leaves the value as it was, unlike the out-of-range writes
    // in the next test, which are accepted and limited. The limiter slope of 0.6 tried below
    // equals the compressor slope in force.
    EXPECT_FALSE(e->SetParameterValue(E64::kCompSlope, 1.0));
    EXPECT_NEAR(ReadT(e, E64::kCompSlope), 0.6, 1e-6);
    EXPECT_FALSE(e->SetParameterValue(E64::kLimSlope, 0.6));
    EXPECT_NEAR(ReadT(e, E64::kLimSlope), 0.1, 1e-6);
}

TEST(DRProc1, ParameterInterfaceTable) {
    TestArranger a("Karbis", 48000, 8);
    auto* e = a.Add<DRProc1Element<float>>("drp", 1u);
    int32_t iv = -1;
    // An enumeration value beyond the range is accepted and limited: 9 is stored as 6, the value
    // named "REJ".
    EXPECT_TRUE(e->SetParameterValue(DRProc1Element<float>::kFilterType, int32_t(9)));
    EXPECT_TRUE(e->GetParameterValue(DRProc1Element<float>::kFilterType, iv));
    EXPECT_EQ(iv, 6);
    EXPECT_EQ(e->EnumParameterToString(DRProc1Element<float>::kFilterType, iv), "REJ");
    EXPECT_EQ(e->EnumParameterToValue(DRProc1Element<float>::kFilterType, "LPS"), 3);
    // The lower-case spelling gives 0, although the name printed for a set bypass is "Bypass";
    // printing also takes a value such as 5 as set.
    EXPECT_EQ(e->EnumParameterToValue(DRProc1Element<float>::kBypass, "bypass"), 0);
    EXPECT_EQ(e->EnumParameterToString(DRProc1Element<float>::kBypass, 5), "Bypass");
    EXPECT_EQ(e->EnumParameterToString(DRProc1Element<float>::kCurveType, 1), "Fix_1_1");

    float v = 0;
    // Meters and enumerations are not written through the float overload, enumerations not read.
    EXPECT_FALSE(e->SetParameterValue(DRProc1Element<float>::kControlChain, -10.0f));
    EXPECT_FALSE(e->SetParameterValue(DRProc1Element<float>::kDrpGain, 0.0f));
    EXPECT_FALSE(e->SetParameterValue(DRProc1Element<float>::kBypass, 1.0f));
    EXPECT_FALSE(e->GetParameterValue(DRProc1Element<float>::kBypass, v));
    EXPECT_FALSE(e->GetParameterValue(DRProc1Element<float>::kCurveType, v));
    EXPECT_FALSE(e->GetParameterValue(22u, v));
    // The overload has to fit the parameter's type: an integer write to a floating parameter is
    // refused, not converted.
    EXPECT_FALSE(e->SetParameterValue(DRProc1Element<float>::kInGain, int32_t(3)));
    EXPECT_THROW(e->GetParameterName(22), std::exception);
    // The write succeeds but the stored frequency is limited, so 20000 reads back as 16000.
    EXPECT_TRUE(e->SetParameterValue(DRProc1Element<float>::kFilterFreq, 20000.0f));
    EXPECT_TRUE(e->GetParameterValue(DRProc1Element<float>::kFilterFreq, v));
    EXPECT_NEAR(v, 16000.0f, 0.01f);
}

TEST(DRProc1, DefaultsChangeOnlyTheShelf) {
    TestArranger a("Karbis", 48000, 8);
    auto* e = a.Add<E64>("drp", 2u);
    auto snapshot = [&] {
        std::vector<double> values;
        // Stopping at kControlChain keeps that meter out of the comparison. One value is pushed
        // per index, which is what lets the parameter constants index the vector below.
        for (uint32_t i = 0; i < E64::kControlChain; ++i) {
            double v = 0;
            int32_t iv = 0;
            // Enumerations refuse the floating read, so the integer overload is tried next.
            if (e->GetParameterValue(i, v))
                values.push_back(v);
            else if (e->GetParameterValue(i, iv))
                values.push_back(iv);
            else
                ADD_FAILURE() << i;
        }
        return values;
    };
    std::vector<double> before = snapshot();
    e->SetDefaultParameterValues();
    std::vector<double> after = snapshot();
    EXPECT_EQ(before[E64::kFilterShelf], -40.0);
    EXPECT_EQ(after[E64::kFilterShelf], -20.0);
    // With the one expected difference evened out, the exact vector comparison covers the
    // remaining parameters.
    before[E64::kFilterShelf] = after[E64::kFilterShelf];
    EXPECT_EQ(before, after);
}

TEST(DRProc1, BypassGivesTheInputBackAfterTheRamps) {
    const uint32_t rate = 48000;
    ElementRig<E64, double> rig(rate, 64, 2);
    ASSERT_TRUE(rig.Setup());
    rig.element->SetInGainDb(10.0);
    rig.element->SetOutGainDb(-3.0);
    // 750 cycles of 64 frames make one second; the checks use the part from cycle 600 on, after
    // the ramps have had 0.8 s to settle.
    const std::vector<double> x = Sine<double>(440, rate, 64 * 750, 0.25, 2);
    const auto compressed = rig.Run(x)[0];
    EXPECT_GT(std::abs(ToneAmplitude(compressed, 2, 0, 440, rate, 64 * 600) - 0.25), 0.02);
    EXPECT_NE(ReadT(rig.element, E64::kDrpGain), 0.0);

    EXPECT_TRUE(rig.element->SetParameterValue(E64::kBypass, int32_t(1)));
    // No cycle has run since the write, so setting bypass itself must bring the gain meter to 0
    // dB.
    EXPECT_EQ(ReadT(rig.element, E64::kDrpGain), 0.0);
    const auto bypassed = rig.Run(x)[0];
    double worst = 0;
    // Bypass has to take out the input and output gains as well: 10 dB and -3 dB left in place
    // would scale the tone by about 2.24. The index counts interleaved samples, hence the factor
    // 2.
    for (size_t i = 64 * 600 * 2; i < x.size(); ++i)
        worst = std::max(worst, std::abs(bypassed[i] - x[i]));
    EXPECT_LT(worst, 1e-6);
}

TEST(DRProc1, MetersHoldTheirMaximumUntilAReadFindsItOld) {
    const uint32_t rate = 48000;
    ElementRig<E64, double> rig(rate, 8, 1);
    ASSERT_TRUE(rig.Setup());
    EXPECT_EQ(ReadT(rig.element, E64::kControlChain), -80.0);
    // A loud burst, then silence: the detected level peaks at the end of the burst.
    const std::vector<double> burst = Sine<double>(1000, rate, 480, 0.9);
    rig.Run(burst);
    const std::vector<double> silence(8, 0.0);
    rig.Cycle(silence.data());
    const double held = ReadT(rig.element, E64::kControlChain);
    EXPECT_GT(held, -10.0);
    EXPECT_EQ(ReadT(rig.element, E64::kControlChain), held) << "younger than 20 ms: kept";
    for (int i = 0; i < 130; ++i)  // 1040 frames > 960
        rig.Cycle(silence.data());
    // The read that finds the maximum too old still returns it and releases it afterwards, so the
    // next read, with no cycle in between, shows the empty meter at -80.
    EXPECT_EQ(ReadT(rig.element, E64::kControlChain), held);
    EXPECT_EQ(ReadT(rig.element, E64::kControlChain), -80.0) << "released by the read before";
    rig.Cycle(silence.data());
    const double now = ReadT(rig.element, E64::kControlChain);
    EXPECT_LT(now, held);
    EXPECT_GT(now, -80.0);

    // The gain meter: a rising level lowers the gain, so its maximum grows old.
    std::vector<double> rising(48000);
    for (size_t i = 0; i < rising.size(); ++i)
        rising[i] = (0.01 + 0.9 * double(i) / 48000.0) * std::sin(2 * M_PI * 500 * double(i) / rate);
    rig.Run(rising);
    const double gainHeld = ReadT(rig.element, E64::kDrpGain);
    EXPECT_LT(ReadT(rig.element, E64::kDrpGain), -700.0) << "released: no gain since";
    // One more cycle, the last 8 frames of the signal, gives the released meter a fresh maximum
    // taken at the loud end.
    rig.Cycle(rising.data() + rising.size() - 8);
    const double gainNow = ReadT(rig.element, E64::kDrpGain);
    EXPECT_LT(gainNow, gainHeld);
    EXPECT_GT(gainNow, -60.0);
}

// Settings, gains, bypass and meter reads from a control thread every 2 ms while cycles run
// (also under the thread sanitizer): the output stays finite and bounded.
TEST(DRProc1Threads, SettingsChangedWhileCyclesRun) {
    ElementRig<DRProc1Element<float>, float> rig(48000, 32, 2);
    ASSERT_TRUE(rig.Setup());
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    // Nothing between here and the join may leave the test early, such as a failing ASSERT:
    // destroying a joinable std::thread ends the program.
    std::thread control([&] {
        auto* e = rig.element;
        for (uint32_t n = 0; !done.load(); ++n) {
            const float t = float(n % 10) / 10.0f;
            e->SetParameterValue(DRProc1Element<float>::kInGain, -10.0f + 20.0f * t);
            e->SetParameterValue(DRProc1Element<float>::kCompThreshold, -40.0f + 20.0f * t);
            e->SetParameterValue(DRProc1Element<float>::kFilterFreq, 50.0f + 500.0f * t);
            e->SetParameterValue(DRProc1Element<float>::kAttack, 1.0f + 20.0f * t);
            // Bypass is on in one round of seven while the other settings repeat every ten, so 70
            // rounds combine bypass on and off with each of the ten settings.
            e->SetParameterValue(DRProc1Element<float>::kBypass, int32_t(n % 7 == 0));
            float v;
            e->GetParameterValue(DRProc1Element<float>::kControlChain, v);
            e->GetParameterValue(DRProc1Element<float>::kDrpGain, v);
            changes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // 1024 samples hold 16 stereo cycles of 32 frames (64 samples each), and the loop below goes
    // round them.
    const std::vector<double> noise = filter_test_tools::WhiteNoise(64 * 16, 13);
    const std::vector<float> x(noise.begin(), noise.end());
    double peak = 0;
    bool finite = true;
    for (int cycle = 0; cycle < 10000; ++cycle) {
        const auto out = rig.Cycle(x.data() + (cycle % 16) * 64);
        for (float s : out[0]) {
            finite = finite && std::isfinite(s);
            peak = std::max(peak, double(std::abs(s)));
        }
    }
    // The control loop ends on this flag alone, so it has to be set before the join or the join
    // would wait forever.
    done.store(true);
    control.join();
    EXPECT_TRUE(finite);
    EXPECT_LT(peak, 20.0);
    EXPECT_GT(changes.load(), 0);
}

TEST(DRProc1, RefusesChannelCountsOtherThanOneAndTwo) {
    for (uint32_t numch : {1u, 2u, 3u, 4u}) {
        // The refusal comes from Setup, not from building the rig, so counts 3 and 4 still
        // construct.
        ElementRig<DRProc1Element<float>, float> rig(48000, 8, numch);
        EXPECT_EQ(rig.Setup(), numch <= 2) << numch;
    }
}

}  // namespace
}  // namespace drproc1_element_test
