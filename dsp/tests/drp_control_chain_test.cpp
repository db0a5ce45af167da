#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dynamics/drp_control_chain.h"
#include "filter_test_tools.h"

namespace drp_control_chain_test {

using dsp::DrpCurveType;
using dsp::DrpParSet;

constexpr double kPole = 1 - 31.41592653589793 / 48000;

// A set with an instant follower (attack and release factors 1), not bypassed.
dsp::DrpParameters InstantParams(DrpParSet set, DrpCurveType curve, float holdMs) {
    dsp::DrpParameters p;
    p.Init(set);
    p.bypass = false;
    p.time = {1e-30f, 1e-30f, holdMs};
    p.curve.curveType = curve;
    return p;
}

// Feeds a side chain that alternates in sign (passed by the high-pass) with the amplitude that
// the detector reads as `levelDb`; returns the last gain.
class ChainDrive {
public:
    explicit ChainDrive(DrpParSet set) : chain(48000, set) {}
    double Feed(double levelDb, int samples) {
        const double amplitude = levelDb <= -300 ? 0.0 : std::pow(10.0, levelDb / 20) * (1 + kPole) / 2;
        double g = 0;
        for (int i = 0; i < samples; ++i)
            g = chain.ProcessSample((sign = -sign) * amplitude);
        return g;
    }
    double GainDb() const { return 20 * std::log10(chain.GetGain()); }

    dsp::DrpControlChain chain;
    double sign = 1;
};

constexpr double kGateClosed = -1000;  // expected: gain 0
constexpr double kExactUnity = 1000;   // expected: gain exactly 1

TEST(DrpControlChain, CurvesOfBothSetsAsLevelToGain) {
    const struct {
        DrpParSet set;
        DrpCurveType curve;
        float holdMs;
        double levelDb, gainDb;
    } cases[] = {
        // Set 0, Fix_0dB: TL -24, YL -12.6; TC -44, YC -17.6; TE -50, YE -23.6; TG -62.
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -6, -5.7},     // limiter
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -12, 0.0},     // the reference stays
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -30, 15.9},    // compressor
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -44, 26.4},    // at TC
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -47, 26.4},    // unity slope
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -55, 16.4},    // expander
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -70, -13.6},   // below TG, holding
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 500, -66, -5.6},
        {DrpParSet::Set0, DrpCurveType::Fix_0dB, 0.001f, -70, kGateClosed},
        // Set 1: TL -16, YL -12.004; TC -46, YC -18.004; TE -51.7, YE -23.704; TG -101.
        {DrpParSet::Set1, DrpCurveType::Fix_0dB, 500, -3, -8.991},
        {DrpParSet::Set1, DrpCurveType::Fix_0dB, 500, -30, 15.196},
        {DrpParSet::Set1, DrpCurveType::Fix_0dB, 500, -48, 27.996},
        {DrpParSet::Set1, DrpCurveType::Fix_0dB, 500, -80, 22.336},
        {DrpParSet::Set1, DrpCurveType::Fix_0dB, 0.001f, -90, 20.376},
        {DrpParSet::Set1, DrpCurveType::Fix_0dB, 0.001f, -110, kGateClosed},
        // Set 0, Fix_1_1: YC = TC, YE = TE, YL = -39: flat between TE and TC.
        {DrpParSet::Set0, DrpCurveType::Fix_1_1, 500, -6, -32.1},
        {DrpParSet::Set0, DrpCurveType::Fix_1_1, 500, -30, -10.5},
        {DrpParSet::Set0, DrpCurveType::Fix_1_1, 500, -44, kExactUnity},
        {DrpParSet::Set0, DrpCurveType::Fix_1_1, 500, -47.3, kExactUnity},
        {DrpParSet::Set0, DrpCurveType::Fix_1_1, 500, -49.9, kExactUnity},
        {DrpParSet::Set0, DrpCurveType::Fix_1_1, 500, -55, -10.0},
    };
    for (const auto& c : cases) {
        ChainDrive d(c.set);
        ASSERT_TRUE(d.chain.Setup(InstantParams(c.set, c.curve, c.holdMs)));
        d.Feed(-30, 100);  // the gate opens: a hold runs from here
        d.Feed(c.levelDb, 3000);
        const std::string name = "set " + std::to_string(int(c.set)) + " curve " + std::to_string(int(c.curve)) +
                                 " at " + std::to_string(c.levelDb) + " dB";
        // The logarithm table reads to 0.011 dB from -80 dB up, coarser below.
        EXPECT_NEAR(d.chain.GetLevelDb(), c.levelDb, c.levelDb >= -80 ? 0.02 : 0.1) << name;
        if (c.gainDb == kGateClosed)
            EXPECT_EQ(d.chain.GetGain(), 0.0) << name;
        else if (c.gainDb == kExactUnity)
            EXPECT_EQ(d.chain.GetGain(), 1.0) << name;
        else
            EXPECT_NEAR(d.GainDb(), c.gainDb, 0.05) << name;
    }
}

TEST(DrpControlChain, EnvelopeBelowOneMillionthCountsAsMinus120) {
    ChainDrive d(DrpParSet::Set1);
    ASSERT_TRUE(d.chain.Setup(InstantParams(DrpParSet::Set1, DrpCurveType::Fix_0dB, 500)));
    d.Feed(-125, 10);
    EXPECT_EQ(d.chain.GetLevelDb(), -120.0);
}

// The gain drops to 0 on the (h + 1)-th consecutive sample below the gate threshold.
TEST(DrpControlChain, GateHoldsForItsSamples) {
    const struct {
        float holdMs;
        int holdSamples;
    } cases[] = {{0.25f, 12}, {1.0f, 48}, {0.01f, 0}};
    for (const auto& c : cases) {
        ChainDrive d(DrpParSet::Set0);
        ASSERT_TRUE(d.chain.Setup(InstantParams(DrpParSet::Set0, DrpCurveType::Fix_0dB, c.holdMs)));
        ASSERT_GT(d.Feed(-30, 2000), 1.0);
        for (int i = 0; i < c.holdSamples; ++i) {
            EXPECT_GT(d.Feed(-400, 1), 0.0) << c.holdMs << " ms, quiet sample " << i + 1;
            EXPECT_LT(d.chain.GetLevelDb(), -62.0);
        }
        EXPECT_EQ(d.Feed(-400, 1), 0.0) << c.holdMs << " ms";
        // One loud sample reopens it.
        EXPECT_GT(d.Feed(-30, 1), 0.0);
    }
}

TEST(DrpControlChain, AttackRisesThreeDbASampleFromOneMillionth) {
    dsp::DrpControlChain chain(0, DrpParSet::Set0);  // rate 0: 48000, bypassed: target 1
    EXPECT_EQ(chain.GetSampleFreq(), 48000u);
    double expected = 1e-6;
    EXPECT_EQ(chain.ProcessSample(0.5), expected);
    int samples = 1;
    while (expected < 1.0) {
        expected = std::min(expected * 1.4125, 1.0);
        ASSERT_EQ(chain.ProcessSample(0.5), expected) << samples;
        ++samples;
    }
    EXPECT_EQ(samples, 42);
    chain.Reset();
    EXPECT_EQ(chain.GetGain(), 0.0);
    EXPECT_EQ(chain.ProcessSample(0.5), 1e-6);
}

// Falling: 1 dB a sample while the hold counts, 0.1 dB when it is 0 (a hold of 0 samples).
TEST(DrpControlChain, ReleaseSlewsByTheHoldState) {
    const struct {
        float holdMs;
        double factor;
    } cases[] = {{500, 0.89125}, {0.01f, 0.988553}};
    for (const auto& c : cases) {
        ChainDrive d(DrpParSet::Set0);
        ASSERT_TRUE(d.chain.Setup(InstantParams(DrpParSet::Set0, DrpCurveType::Fix_0dB, c.holdMs)));
        d.Feed(-44, 2000);  // +26.4 dB
        double previous = d.Feed(-6, 1);
        for (int i = 0; i < 20; ++i) {  // toward -5.7 dB: far away still
            const double g = d.Feed(-6, 1);
            ASSERT_EQ(g, previous * c.factor) << c.holdMs << " ms, sample " << i;
            previous = g;
        }
    }
}

TEST(DrpControlChain, UnstableFilterRefusedWithTheOldCoefficientsKept) {
    ChainDrive d(DrpParSet::Set0);
    ASSERT_TRUE(d.chain.Setup(InstantParams(DrpParSet::Set0, DrpCurveType::Fix_0dB, 500)));
    // Poles at a radius of about 1 - 3e-8: valid values, outside the 0.9999 margin.
    dsp::DrpParameters unstable = InstantParams(DrpParSet::Set1, DrpCurveType::Fix_0dB, 500);
    unstable.filter = {dsp::BiquadFilterType::LPF, 1e-6f, 0.0f, 100.0f, -40.0f};
    EXPECT_FALSE(d.chain.SetupFilter(unstable.filter));
    EXPECT_FALSE(d.chain.Setup(unstable));
    // The alternating side chain still passes the old (pass-through) filter, and the new curve
    // (set 1: +15.196 dB at -30 dB, set 0 gave +15.9) is in force.
    d.Feed(-30, 3000);
    EXPECT_NEAR(d.chain.GetLevelDb(), -30, 0.02);
    EXPECT_NEAR(d.GainDb(), 15.196, 0.05);
    // An invalid record changes nothing.
    dsp::DrpParameters invalid = InstantParams(DrpParSet::Set0, DrpCurveType::Fix_0dB, 500);
    invalid.time.attackMs = 0;
    EXPECT_FALSE(d.chain.Setup(invalid));
    EXPECT_FALSE(d.chain.SetupPeakDet(invalid.time));
    invalid.curve.slopeExpander = 0.5f;
    EXPECT_FALSE(d.chain.SetupCurve(invalid.curve));
    d.Feed(-30, 100);
    EXPECT_NEAR(d.GainDb(), 15.196, 0.05);
}

// Two setups between two samples both arrive.
TEST(DrpControlChain, PartialSetupsBetweenTwoSamplesBothArrive) {
    ChainDrive d(DrpParSet::Set0);
    ASSERT_TRUE(d.chain.Setup(InstantParams(DrpParSet::Set0, DrpCurveType::Fix_0dB, 500)));
    d.Feed(-47, 2000);
    EXPECT_NEAR(d.GainDb(), 26.4, 0.05);
    dsp::DrpCurveParameters curve;
    curve.Init(DrpParSet::Set0);
    curve.curveType = DrpCurveType::Fix_1_1;
    ASSERT_TRUE(d.chain.SetupCurve(curve));
    ASSERT_TRUE(d.chain.SetupBypass(true));
    ASSERT_TRUE(d.chain.SetupBypass(false));
    ASSERT_TRUE(d.chain.SetupPeakDet({1e-30f, 1e-30f, 0.01f}));
    d.Feed(-47, 2000);
    EXPECT_EQ(d.chain.GetGain(), 1.0);
    // The hold of 0 samples arrived with the curve: the first quiet sample closes the gate.
    EXPECT_EQ(d.Feed(-400, 1), 0.0);
}

// Setups from another thread while samples are processed: the last one is in force afterwards.
TEST(DrpControlChain, SetupsFromAnotherThread) {
    ChainDrive d(DrpParSet::Set0);
    dsp::DrpParameters a = InstantParams(DrpParSet::Set0, DrpCurveType::Fix_0dB, 500);
    dsp::DrpParameters b = InstantParams(DrpParSet::Set1, DrpCurveType::Fix_1_1, 500);
    b.filter = {dsp::BiquadFilterType::HPF, 0.001f, 0.0f, 0.7f, -40.0f};
    ASSERT_TRUE(d.chain.Setup(a));
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed) && i < 20000; ++i) {
            EXPECT_TRUE(d.chain.Setup(i % 2 ? a : b));
            EXPECT_TRUE(d.chain.SetupCurve(i % 3 ? a.curve : b.curve));
        }
        EXPECT_TRUE(d.chain.Setup(a));
    });
    for (int i = 0; i < 200000; ++i) {
        const double g = d.Feed(-30, 1);
        ASSERT_TRUE(std::isfinite(g));
    }
    stop.store(true);
    control.join();
    d.Feed(-30, 3000);
    EXPECT_NEAR(d.GainDb(), 15.9, 0.05);
}

// The chain's filter against the Cookbook biquad in scipy lfilter, on white noise from sox, seen
// through an instant follower: the detected level in dB against the reference's.
TEST(DrpControlChain, SideChainFilterMatchesScipy) {
    using namespace filter_test_tools;
    TempFolder folder("drp-sidechain");
    const std::string noiseFile = folder.File("noise.f32");
    const CommandResult sox = RunTool("sox -D -n -r 48000 -c 1 -e floating-point -b 32 -t raw '" + noiseFile +
                                      "' synth 0.5 whitenoise vol 0.5");
    ASSERT_EQ(sox.status, 0) << sox.output;
    const std::vector<float> noise = ReadRaw<float>(noiseFile);
    ASSERT_EQ(noise.size(), 24000u);
    const dsp::DrpFilterParameters filters[] = {
        {dsp::BiquadFilterType::Off, 0.01f, 0.0f, 1.0f, -40.0f},
        {dsp::BiquadFilterType::LPF, 1000.0f / 48000, 0.0f, 0.707f, -40.0f},
        {dsp::BiquadFilterType::HPF, 200.0f / 48000, 6.0f, 2.0f, -40.0f},
        {dsp::BiquadFilterType::LPS, 3000.0f / 48000, -3.0f, 0.7f, -12.0f},
        {dsp::BiquadFilterType::RES, 2500.0f / 48000, 0.0f, 5.0f, -40.0f},
    };
    std::string files;
    for (size_t k = 0; k < std::size(filters); ++k) {
        const dsp::DrpFilterParameters& f = filters[k];
        dsp::DrpControlChain chain(48000, DrpParSet::Set1);
        dsp::DrpParameters p = InstantParams(DrpParSet::Set1, DrpCurveType::Fix_0dB, 500);
        p.filter = f;
        ASSERT_TRUE(chain.Setup(p));
        std::vector<double> data{double(uint32_t(f.type)), f.freq, f.gainDb, f.qual, f.shelfDb, double(noise.size())};
        data.insert(data.end(), noise.begin(), noise.end());
        for (float x : noise) {
            chain.ProcessSample(x);
            data.push_back(chain.GetLevelDb());
        }
        const std::string file = folder.File("sidechain" + std::to_string(k) + ".f64");
        WriteRaw(file, data);
        files += " '" + file + "'";
    }
    const CommandResult r = RunTool(Script("dynamics_reference.py") + " sidechain" + files);
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream answer(r.output);
    for (const auto& f : filters) {
        double worst = 1e9;
        size_t compared = 0;
        answer >> worst >> compared;
        // The logarithm table reads to 1/819 of the value: 0.0106 dB.
        EXPECT_LT(worst, 0.011) << "type " << uint32_t(f.type) << ": " << r.output;
        EXPECT_GT(compared, noise.size() / 2) << "type " << uint32_t(f.type);
    }
}

}  // namespace drp_control_chain_test
