// The table sine oscillator: values against std::sin, phase continuity across calls and
// retuning, gain, channel masks and the sample kinds it writes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "generators/audio_sin_gen.h"

TEST(AudioSinGen, SilentUntilTunedThenFollowsTheSine) {
    AUDIO_SIN_GEN gen;
    EXPECT_EQ(gen.GetFrequency(), 0u);
    EXPECT_EQ(gen.implGetNextSinValue(), 0.0);
    gen.SetFrequency(44100, 997);
    EXPECT_EQ(gen.GetFrequency(), 997u);
    // 997 and 44100 share no factor, so the first second visits 44100 different phases and the
    // next one repeats them; an error that builds up from step to step would show there.
    for (int n = 0; n < 44100 * 2; ++n)
        ASSERT_NEAR(gen.implGetNextSinValue(), std::sin(2 * std::numbers::pi * 997 * n / 44100.0), 1e-9) << n;
}

TEST(AudioSinGen, RetuningAtTheSameRateKeepsThePhaseAndANewRateRestartsIt) {
    AUDIO_SIN_GEN gen;
    gen.SetFrequency(48000, 1000);
    // 1000 Hz at 48000 is 48 samples per cycle, so after twelve the next value is sin(pi/2) = 1. A
    // restarted phase would give 0.
    for (int n = 0; n < 12; ++n)
        (void)gen.implGetNextSinValue();  // a quarter cycle
    gen.SetFrequency(48000, 2000);
    EXPECT_NEAR(gen.implGetNextSinValue(), 1.0, 1e-12);  // carries on from the peak
    gen.SetFrequency(32000, 1000);
    // A kept phase would give about 0.97 here, one 15-degree step past the peak.
    EXPECT_EQ(gen.implGetNextSinValue(), 0.0);
}

TEST(AudioSinGen, WritesEverySampleKindLimitedToFullScaleInTheMaskedChannels) {
    struct Case {
        uint32_t bits;
        bool isFloat;
        double fullScale;
    };
    const Case cases[] = {{8, false, 127}, {16, false, 32767}, {24, false, 8388607},
                          {32, false, 2147483647.0}, {32, true, 1.0}, {64, true, 1.0}};
    for (const Case& c : cases) {
        AUDIO_SIN_GEN gen;
        gen.SetFrequency(48000, 1000);
        gen.SetGainDB(6.0);  // about twice full scale: limited
        const uint32_t frames = 48, channels = 3, bytes = c.bits / 8;
        std::vector<uint8_t> out(frames * channels * bytes + 1, 0xee);
        // The mask picks channels 0 and 2. The 0xee fill makes sure that the silence read from
        // channel 1 was written, not left over.
        ASSERT_TRUE(gen.GetSinusData(out.data(), frames, channels, c.bits, c.isFloat, 0b101));
        EXPECT_EQ(out.back(), 0xee) << c.bits;  // nothing beyond the block
        const auto read = [&](uint32_t frame, uint32_t ch) -> double {
            const uint8_t* p = out.data() + (frame * channels + ch) * bytes;
            if (c.isFloat && c.bits == 32) { float f; std::memcpy(&f, p, 4); return f; }
            if (c.isFloat) { double d; std::memcpy(&d, p, 8); return d; }
            switch (c.bits) {
            // 8-bit samples are unsigned with silence at 128.
            case 8: return double(int(*p) - 128) / c.fullScale;
            case 16: { int16_t s; std::memcpy(&s, p, 2); return s / c.fullScale; }
            // The three bytes go to the top of the word so that the shift back extends the sign:
            // ff ff ff gives -1.
            case 24: return double(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) / c.fullScale;
            default: { int32_t s; std::memcpy(&s, p, 4); return s / c.fullScale; }
            }
        };
        for (uint32_t f = 0; f < frames; ++f) {
            // One cycle in 48 frames: frame 4 reaches 1.995 * 0.5 = 0.998, frame 5 would reach
            // 1.21 and is held at 1.
            const double expected = std::clamp(std::pow(10.0, 0.3) * std::sin(2 * std::numbers::pi * f / 48.0), -1.0, 1.0);
            // Allows one integer step, 1/127 for 8 bits, plus float rounding.
            EXPECT_NEAR(read(f, 0), expected, 1.0 / c.fullScale + 1e-6) << c.bits << " frame " << f;
            EXPECT_EQ(read(f, 0), read(f, 2)) << c.bits;
            EXPECT_EQ(read(f, 1), 0.0) << c.bits << " masked-off channel";
        }
    }
    AUDIO_SIN_GEN gen;
    uint8_t none[4] = {};
    EXPECT_FALSE(gen.GetSinusData(none, 1, 1, 12, false, ~0ull));
}
