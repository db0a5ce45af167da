#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "dynamics/noise_gate_control.h"
#include "dynamics/peak_detector.h"
#include "dynamics/time_constants.h"

namespace dynamics_helpers_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TimeConstants, FactorsAndStepsTable) {
    const struct {
        double ms;
        unsigned rate;
        double factor;
        double tolerance;
    } factors[] = {
        {10.0, 48000, 0.0020811647, 1e-10},
        {100.0, 48000, 0.00020831163, 1e-11},
        {1.5, 48000, 1 - std::exp(-1.0 / 72), 1e-15},
        {0.0, 48000, 1.0, 0.0},
        {-3.0, 48000, 1.0, 0.0},
        {2.220446049250313e-15, 48000, 1.0, 0.0},
        {10.0, 0, 1.0, 0.0},
        {kNaN, 48000, 1.0, 0.0},
        {1e-9, 48000, 0.9999999999999978, 0.0},  // e^(-1/t) below eps
    };
    for (const auto& c : factors)
        EXPECT_NEAR(dsp::SampleStepFactorByTimeConst(c.ms, c.rate), c.factor, c.tolerance) << c.ms << " ms, " << c.rate;

    const double k10 = dsp::SampleStepFactorByTimeConst(10.0, 48000);
    const struct {
        double factor, remaining;
        int64_t steps;
    } steps[] = {
        {k10, 1.1920928955078125e-06, 6547},
        {k10, 2.220446049250313e-15, 16195},
        {0.5, 0.25, 2},
        {0.1, 0.6, 1},   // fraction above 0.5
        {1.0, 1e-6, 1},  // factor above 1 - eps
        {0.0, 1e-6, 1},
        {0.5, 0.0, 1},
        {kNaN, 1e-6, 1},
        {0.5, kNaN, 1},
        // Less than one step covers it: still one step, never none.
        {0.9999999999, 1.1920928955078125e-06, 1},
    };
    for (const auto& c : steps)
        EXPECT_EQ(dsp::NumExponentialSampleSteps(c.factor, c.remaining), c.steps) << c.factor << ", " << c.remaining;
}

// Following a constant in closed form lands where that many explicit steps land, from below
// (attack factor) and from above (release factor), for counts up to a million.
TEST(PeakDetector, FollowingAConstantInClosedFormEqualsExplicitSteps) {
    const struct {
        double start, value;
    } cases[] = {{0.0, 1.0}, {0.4, 1.0}, {10.0, 1.0}, {1.0, 1.0}, {0.2, -0.7}, {3.0, 0.0}};
    for (const auto& c : cases) {
        for (const uint64_t n : {uint64_t(1), uint64_t(17), uint64_t(48000), uint64_t(1000000)}) {
            dsp::PeakDetector stepped, closed;
            // Jump factors put the envelope on the start; then attack and release apart, their
            // time constants (0.32 and 0.26 million steps) within a million.
            stepped.SetFactors(dsp::PeakDetector::Factors{1.0, 1.0, 0.0});
            stepped.ProcessSamplePure(c.start);
            stepped.SetDynamic(6666.0, 5333.0, 48000);
            closed = stepped;
            ASSERT_EQ(closed.GetEnvelope(), c.start);
            for (uint64_t k = 0; k < n; ++k)
                stepped.ProcessSamplePure(c.value);
            closed.FollowConstantPure(c.value, n);
            EXPECT_NEAR(closed.GetEnvelope(), stepped.GetEnvelope(), 1e-9) << c.start << " -> " << c.value << ", " << n;
        }
    }
    dsp::PeakDetector det;
    det.SetDynamic(10.0, 10.0, 48000);
    det.FollowConstantPure(0.5, 0);
    EXPECT_EQ(det.GetEnvelope(), 0.0);
    det.FollowConstantPure(kNaN, 100);
    EXPECT_EQ(det.GetEnvelope(), 0.0);
}

TEST(PeakDetector, ReadsZeroUntilSetDynamic) {
    dsp::PeakDetector det;
    EXPECT_EQ(det.ProcessSamplePure(0.8), 0.0);
    EXPECT_EQ(det.ProcessSampleAbs(-0.5), 0.0);
    EXPECT_EQ(det.ProcessSampleSign(0.3), 0.0);
    const float block[4] = {0.5f, -0.25f, 0.75f, 1.0f};
    EXPECT_EQ(det.ProcessSampleBlockAbs(block, 2, 2), 0.0);
    const dsp::PeakDetector::Factors f = det.GetFactors();
    EXPECT_EQ(f.attackFactor, 0.0);
    EXPECT_EQ(f.releaseFactor, 0.0);
    EXPECT_EQ(f.dcBlockPole, 0.0);
}

TEST(PeakDetector, DcDecaysThroughTheHighPassAndSettlesWithout) {
    dsp::PeakDetector withHighPass, pure;
    withHighPass.SetDynamic(1.0, 20.0, 48000);
    pure.SetDynamic(1.0, 20.0, 48000);
    double first = 0, env = 0, pureEnv = 0;
    for (int i = 0; i < 48000; ++i) {
        env = withHighPass.ProcessSampleAbs(-0.5);
        pureEnv = pure.ProcessSamplePure(-0.5);
        if (i == 0)
            first = env;
    }
    EXPECT_GT(first, 0.0);
    // One second at a 5 Hz corner: e^(-2 pi 5) of the step, then the 20 ms release follows it.
    EXPECT_LT(env, 1e-9);
    EXPECT_NEAR(pureEnv, 0.5, 1e-12);
    // SetDynamic keeps the state; Reset keeps the factors.
    pure.SetDynamic(5.0, 50.0, 44100);
    EXPECT_NEAR(pure.GetEnvelope(), 0.5, 1e-12);
    pure.Reset();
    EXPECT_EQ(pure.GetEnvelope(), 0.0);
    EXPECT_EQ(pure.GetFactors().attackFactor, dsp::SampleStepFactorByTimeConst(5.0, 44100));
    EXPECT_EQ(pure.GetFactors().dcBlockPole, 1.0 - 31.41592653589793 / 44100);
    // A rate of 0: factors 1 and a plain difference, not a pole of minus infinity.
    withHighPass.SetDynamic(1.0, 20.0, 0);
    EXPECT_EQ(withHighPass.GetFactors().attackFactor, 1.0);
    EXPECT_EQ(withHighPass.GetFactors().dcBlockPole, 0.0);
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(std::isfinite(withHighPass.ProcessSampleAbs(i % 2 ? 0.5 : -0.5)));
}

TEST(PeakDetector, AttackReleaseAndSignedFollower) {
    dsp::PeakDetector det;
    det.SetDynamic(10.0, 100.0, 48000);
    const double ka = dsp::SampleStepFactorByTimeConst(10.0, 48000);
    const double kr = dsp::SampleStepFactorByTimeConst(100.0, 48000);
    EXPECT_EQ(det.ProcessSamplePure(1.0), ka);
    EXPECT_EQ(det.ProcessSamplePure(0.0), ka + kr * (0.0 - ka));
    // The signed follower goes below zero; the others floor at it.
    dsp::PeakDetector sign;
    sign.SetDynamic(10.0, 100.0, 48000);
    EXPECT_LT(sign.ProcessSampleSign(-1.0), 0.0);
}

TEST(PeakDetector, BlocksFeedTheChannelMean) {
    dsp::PeakDetector blockDet, sampleDet;
    blockDet.SetDynamic(0.5, 10.0, 48000);
    sampleDet.SetDynamic(0.5, 10.0, 48000);
    // Planar, 3 channels of 4 samples; the float mean is computed in float.
    const float block[12] = {0.1f, 0.7f, -0.3f, 0.9f, 0.2f, -0.6f, 0.4f, 0.3f, 0.33f, 0.05f, -0.8f, 0.0f};
    double expected = 0;
    for (int i = 0; i < 4; ++i) {
        const float mean = (block[i] + block[4 + i] + block[8 + i]) * (1.0f / 3.0f);
        expected = sampleDet.ProcessSampleAbs(double(mean));
    }
    EXPECT_EQ(blockDet.ProcessSampleBlockAbs(block, 4, 3), expected);
    // No channels: nothing fed.
    EXPECT_EQ(blockDet.ProcessSampleBlockAbs(block, 4, 0), expected);
    // Two equal channels of opposite sign feed zeros: the same as feeding 0.0.
    const double opposite[4] = {0.5, -0.25, -0.5, 0.25};
    sampleDet.ProcessSampleAbs(0.0);
    EXPECT_EQ(blockDet.ProcessSampleBlockAbs(opposite, 2, 2), sampleDet.ProcessSampleAbs(0.0));
    // One channel: sample by sample.
    const double mono[3] = {0.2, -0.9, 0.4};
    for (double x : mono)
        expected = sampleDet.ProcessSampleAbs(x);
    EXPECT_EQ(blockDet.ProcessSampleBlockAbs(mono, 3, 1), expected);
}

TEST(NoiseGateControl, DefaultsAndSetupBounds) {
    dsp::NoiseGateControl gate;
    EXPECT_EQ(gate.GetSampleFreq(), 48000u);
    EXPECT_NEAR(gate.GetGateThresholdDB(), -50.0, 1e-9);
    EXPECT_DOUBLE_EQ(gate.GetGateMuteDelay(), 1000.0);

    const struct {
        dsp::NoiseGateControlPars pars;
        bool accepted;
        double muteDelayMs;  // when accepted
    } cases[] = {
        {{48000, -6.0, 100.0, 1.0, 10.0}, true, 100.0},
        {{48000, -5.9, 100.0, 1.0, 10.0}, false, 0},
        {{48000, -130.0, 100.0, 1.0, 10.0}, true, 100.0},
        {{48000, -130.1, 100.0, 1.0, 10.0}, false, 0},
        {{48000, kNaN, 100.0, 1.0, 10.0}, false, 0},
        {{48000, -40.0, 0.0, 1.0, 10.0}, true, 1000.0 / 48000},  // hold 0 ms: one sample
        {{48000, -40.0, -1.0, 1.0, 10.0}, false, 0},
        {{48000, -40.0, 1e300, 1.0, 10.0}, true, 4294967295.0 * 1000.0 / 48000},
        {{0, -40.0, 100.0, 1.0, 10.0}, false, 0},
        {{48000, -40.0, 100.0, 0.0, 10.0}, false, 0},
        {{48000, -40.0, 100.0, 1.0, -10.0}, false, 0},
        {{44100, -20.0, 10.0, 1.0, 10.0}, true, 441.0 * 1000.0 / 44100},
    };
    for (const auto& c : cases) {
        dsp::NoiseGateControl g;
        g.Setup({32000, -30.0, 250.0, 2.0, 20.0});
        EXPECT_EQ(g.Setup(c.pars), c.accepted) << c.pars.gateThresholdDB << " dB, " << c.pars.gateMuteDelayMs << " ms";
        if (c.accepted) {
            EXPECT_EQ(g.GetSampleFreq(), c.pars.sampleFreq);
            EXPECT_NEAR(g.GetGateThresholdDB(), c.pars.gateThresholdDB, 1e-9);
            EXPECT_DOUBLE_EQ(g.GetGateMuteDelay(), c.muteDelayMs);
        } else {  // nothing changed
            EXPECT_EQ(g.GetSampleFreq(), 32000u);
            EXPECT_NEAR(g.GetGateThresholdDB(), -30.0, 1e-9);
            EXPECT_DOUBLE_EQ(g.GetGateMuteDelay(), 250.0);
        }
    }
}

// A gate at 1000 Hz with a 10-sample hold and a follower that jumps at once; loud samples
// alternate in sign so that the high-pass passes them.
class GateHold : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(gate.Setup({1000, -50.0, 10.0, 1e-9, 1e-9})); }
    bool Loud() { return gate.ProcessSample((sign = -sign) * 0.05); }
    bool Quiet() { return gate.ProcessSample(0.0); }

    dsp::NoiseGateControl gate;
    double sign = 1.0;
};

TEST_F(GateHold, LoudSamplesDoNotReArmTheCountdown) {
    EXPECT_FALSE(Quiet());
    EXPECT_TRUE(Loud());
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(Quiet()) << i;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(Loud()) << i;
    // Five quiet samples were counted already: the fifth of the next ones closes it.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Quiet()) << i;
    EXPECT_FALSE(Quiet());
    // Reopened with a full countdown.
    EXPECT_TRUE(Loud());
    for (int i = 0; i < 9; ++i)
        EXPECT_TRUE(Quiet()) << i;
    EXPECT_FALSE(Quiet());
}

TEST_F(GateHold, BlocksCountTheirFrames) {
    std::vector<double> quiet(4, 0.0), loud{0.05, -0.05, 0.05, -0.05};
    EXPECT_TRUE(gate.ProcessSampleBlock(loud.data(), 4, 1));
    EXPECT_TRUE(gate.ProcessSampleBlock(quiet.data(), 4, 1));  // 6 left
    EXPECT_TRUE(gate.ProcessSampleBlock(quiet.data(), 4, 1));  // 2 left
    EXPECT_FALSE(gate.ProcessSampleBlock(quiet.data(), 2, 1));
    EXPECT_EQ(gate.ProcessSampleBlock(quiet.data(), 2, 0), false);
    gate.Reset();
    EXPECT_EQ(gate.GetEnvelope(), 0.0);
}

// Setups from a control thread while samples are processed: the processing side takes each one
// whole at a sample, and the last one is in force afterwards.
TEST(NoiseGateControl, SetupsFromAnotherThread) {
    dsp::NoiseGateControl gate;
    const dsp::NoiseGateControlPars low{1000, -60.0, 5.0, 1e-9, 1e-9}, high{1000, -20.0, 5.0, 1e-9, 1e-9};
    ASSERT_TRUE(gate.Setup(low));
    // Taken before the control thread starts: a first sample that met a setup half-written would
    // open the gate under the construction defaults, whose one-second hold outlasts the checks.
    gate.ProcessSample(0.01);
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed) && i < 50000; ++i)
            EXPECT_TRUE(gate.Setup(i % 2 ? low : high));
        EXPECT_TRUE(gate.Setup(high));
    });
    double sign = 1;
    for (int i = 0; i < 200000; ++i)
        gate.ProcessSample((sign = -sign) * 0.01);  // -40 dB: open under low, closing under high
    stop.store(true);
    control.join();
    EXPECT_NEAR(gate.GetGateThresholdDB(), -20.0, 1e-9);
    // Under the high threshold -40 dB does not hold the gate open: it closes within the hold.
    bool open = true;
    for (int i = 0; i < 10 && open; ++i)
        open = gate.ProcessSample((sign = -sign) * 0.01);
    EXPECT_FALSE(open);
}

}  // namespace dynamics_helpers_test
