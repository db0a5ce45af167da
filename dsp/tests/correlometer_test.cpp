#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "meters/correlometer.h"

namespace dsp_test::correlometer_test {
namespace {

// Stereo noise whose right channel is left x `mix` + independent noise x `own`.
std::vector<float> PairNoise(std::size_t frames, double mix, double own, std::uint64_t seed) {
    std::vector<float> v(2 * frames);
    auto next = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(seed >> 11) / static_cast<double>(1ull << 52) - 1.0;
    };
    for (std::size_t i = 0; i < frames; ++i) {
        const double l = 0.5 * next();
        v[2 * i] = static_cast<float>(l);
        v[2 * i + 1] = static_cast<float>(mix * l + own * 0.5 * next());
    }
    return v;
}

TEST(Correlometer, MeasuresTheNormalisedCrossCorrelation) {
    struct Case {
        const char* what;
        double mix, own, expected, tolerance;
    } const cases[] = {
        {"L = R", 1, 0, 1.0, 1e-9},
        {"L = -R", -1, 0, -1.0, 1e-9},
        {"L = R / 2", 0.5, 0, 1.0, 1e-9},
        {"independent", 0, 1, 0.0, 0.05},
        {"half shared", 1, 1, std::sqrt(0.5), 0.05},
    };
    for (const Case& c : cases) {
        dsp::AudioCorrelometer corr(48000, 2);
        EXPECT_EQ(corr.CorrelationValue(), 0.0);  // undefined until measured
        const std::vector<float> v = PairNoise(48000, c.mix, c.own, 3);
        corr.Process(v.data(), 48000);
        EXPECT_NEAR(corr.CorrelationValue(), c.expected, c.tolerance) << c.what;
    }
}

TEST(Correlometer, GateSelectionAndTimeBounds) {
    dsp::AudioCorrelometer corr(48000, 3);
    corr.SetIntegrationTime(200);
    corr.SetGateThreshold(-70);
    EXPECT_EQ(corr.GetGateThreshold(), -70.0);
    const std::vector<float> anti = PairNoise(24000, -1, 0, 5);
    std::vector<float> three(3 * 24000, 0.0f);
    for (std::size_t i = 0; i < 24000; ++i) {
        three[3 * i] = anti[2 * i];
        three[3 * i + 2] = anti[2 * i + 1];
    }
    EXPECT_FALSE(corr.Select(0, 3));
    EXPECT_TRUE(corr.Select(0, 2));
    corr.Process(three.data(), 24000);
    EXPECT_NEAR(corr.CorrelationValue(), -1.0, 1e-9);
    // Silence under the gate leaves the value as it was.
    const std::vector<float> silence(3 * 48000, 0.0f);
    corr.Process(silence.data(), 48000);
    EXPECT_NEAR(corr.CorrelationValue(), -1.0, 1e-9);
    // Channel 1 is silent: correlation with it is undefined and reads 0.
    EXPECT_TRUE(corr.Select(0, 1));
    corr.Clear();
    corr.Process(three.data(), 24000);
    EXPECT_EQ(corr.CorrelationValue(), 0.0);

    // A new integration time clears the value and removes the gate.
    corr.SetIntegrationTime(5);
    EXPECT_EQ(corr.GetIntegrationTime(), 11u);
    EXPECT_EQ(corr.CorrelationValue(), 0.0);
    EXPECT_EQ(corr.GetGateThreshold(), -6140.0);
    corr.SetIntegrationTime(500000);
    EXPECT_EQ(corr.GetIntegrationTime(), 100000u);

    // The time sets how fast the value follows: 11 ms has turned from +1 to -1 within 100 ms,
    // 100 s has hardly moved.
    for (unsigned ms : {11u, 100000u}) {
        dsp::AudioCorrelometer c(48000, 2);
        c.SetIntegrationTime(ms);
        const std::vector<float> same = PairNoise(48000, 1, 0, 8), opposite = PairNoise(4800, -1, 0, 9);
        c.Process(same.data(), 48000);
        c.Process(opposite.data(), 4800);
        if (ms == 11) {
            EXPECT_LT(c.CorrelationValue(), -0.99);
        } else {
            EXPECT_GT(c.CorrelationValue(), 0.8);
        }
    }
    {  // a NaN sample does not stay in the means
        dsp::AudioCorrelometer c(48000, 2);
        const float bad[2] = {std::nanf(""), 0.5f};
        c.Process(bad, 1);
        EXPECT_EQ(c.CorrelationValue(), 0.0);
        const std::vector<float> same = PairNoise(4800, 1, 0, 10);
        c.Process(same.data(), 4800);
        EXPECT_NEAR(c.CorrelationValue(), 1.0, 1e-9);
    }
    dsp::AudioCorrelometer mono(48000, 1);  // no pair to measure
    const std::vector<float> m(1000, 0.5f);
    mono.Process(m.data(), 1000);
    EXPECT_EQ(mono.CorrelationValue(), 0.0);
}

// The per-frame form gives what one-frame blocks give, bit for bit: through gated frames, a NaN,
// a silent stretch and a sign change.
TEST(Correlometer, FramesGiveWhatOneFrameBlocksGive) {
    std::vector<float> v = PairNoise(2000, 1, 0.3, 11);
    const std::vector<float> opposite = PairNoise(2000, -1, 0.2, 12);
    v.insert(v.end(), opposite.begin(), opposite.end());
    for (std::size_t i = 600; i < 1200; ++i)
        v[i] *= 1e-5f;  // under the gate
    v[2501] = std::nanf("");
    for (std::size_t i = 3000; i < 3600; ++i)
        v[i] = 0.0f;
    dsp::AudioCorrelometer blocks(48000, 2), frames(48000, 2);
    for (dsp::AudioCorrelometer* c : {&blocks, &frames}) {
        c->SetIntegrationTime(200);
        c->SetGateThreshold(-70);
    }
    std::size_t negative = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        dsp::AudioCorrelometer::Frames local(frames);
        for (std::size_t i = part * 1000; i < part * 1000 + 1000; ++i) {
            blocks.Process(v.data() + 2 * i, 1);
            const double r = local.Next(double(v[2 * i]), double(v[2 * i + 1]));
            ASSERT_EQ(r, blocks.CorrelationValue()) << i;
            negative += r < 0;
        }
        local.Publish();
        EXPECT_EQ(frames.CorrelationValue(), blocks.CorrelationValue()) << part;
    }
    EXPECT_GT(negative, 500u);
}

}  // namespace
}  // namespace dsp_test::correlometer_test
