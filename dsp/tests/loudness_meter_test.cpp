/*
 * Measures the loudness meter against tones with known results and against libebur128 fed with the
 * same noise. Each meter is constructed with a history length, given its format by Setup and
 * started by Continue; samples passed to Process before that are ignored. Audio then accumulates
 * in 100 ms blocks, from which the momentary, short-term and integrated loudness and the loudness
 * range are read. The remaining tests cover the limits of the history, reuse without allocation
 * and the readings before enough audio has arrived.
 */
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "meter_signals.h"
#include "meters/loudness_meter.h"

namespace dsp_test::loudness_meter_test {
namespace {

using meter_signals::Step;

using meter_signals::FeedAll;
using meter_signals::SteppedSignal;

// Passes the meter's own history length back to Setup, so the window is the one chosen at
// construction. The check is an EXPECT because the ASSERT macros need a function that returns
// void.
std::unique_ptr<BS1770::AudioLoudnessMeter> Started(std::uint32_t rate, std::uint32_t channels, unsigned history,
                                                     unsigned components) {
    auto m = std::make_unique<BS1770::AudioLoudnessMeter>(history, components);
    EXPECT_TRUE(m->Setup(rate, channels, 10, 10, components, m->GetMaxHistorySeconds(), nullptr));
    m->Continue();
    return m;
}

TEST(LoudnessMeter, ReadsTheEbuLoudnessTestTones) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
        double expected;
        bool momentaryAndShortTerm;  // M and S too (a steady tone)
    };
    // The stepped programmes exercise the gates. In the third, all blocks together average about
    // -24.2, which puts the relative gate 10 lower at about -34.2, so the -36 parts drop out and
    // -23 remains. In the last nothing is gated: 20.1 s at -20 and 40 s at -26 average to -23.
    const std::vector<Case> cases = {
        {"-23 dBFS", {{-23, 20}}, -23.0, true},
        {"-33 dBFS", {{-33, 20}}, -33.0, true},
        {"-36/-23/-36", {{-36, 10}, {-23, 60}, {-36, 10}}, -23.0, false},
        {"-72/-36/-23/-36/-72", {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, -23.0, false},
        {"-26/-20/-26", {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23.0, false},
    };
    for (std::uint32_t rate : {48000u, 44100u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << " at " << rate);
            SteppedSignal v = SteppedSignal::Sine(rate, 2, c.steps);
            auto m = Started(rate, 2, 0, BS1770::AudioLoudnessMeter::kIntegrated);
            FeedAll(*m, v, 4800);
            // The stepped signals do not end at their integrated level, and these two readings
            // look back only 400 ms and 3 s.
            if (c.momentaryAndShortTerm) {
                EXPECT_NEAR(m->Loudness_M(), c.expected, 0.1);
                EXPECT_NEAR(m->Loudness_S(), c.expected, 0.1);
            }
            const double integrated = m->Loudness_I_rel();
            EXPECT_NEAR(integrated, c.expected, 0.1);
            // Silence after the programme stays below the gates (only the blocks that still hold
            // the programme's end count).
            SteppedSignal silence = SteppedSignal::Sine(rate, 2, {{-6140, 5}});
            FeedAll(*m, silence, 48000);
            EXPECT_NEAR(m->Loudness_I_rel(), c.expected, 0.1);
            EXPECT_NEAR(m->Loudness_I_rel(), integrated, 0.05);
            EXPECT_LT(m->Loudness_M(), -200.0);
        }
    }
}

TEST(LoudnessMeter, ReadsTheEbuLoudnessRangeTestTones) {
    struct Case {
        std::vector<Step> steps;
        double expected;
    };
    // The expected range is the distance between the quietest and loudest level that pass the
    // gate. In the last case the relative gate, 20 below the average, lies near -46.7, so the -50
    // parts drop out and -35 to -20 leaves 15.
    const Case cases[] = {
        {{{-20, 20}, {-30, 20}}, 10},
        {{{-20, 20}, {-15, 20}}, 5},
        {{{-40, 20}, {-20, 20}}, 20},
        {{{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        for (unsigned components : {2u, 6u}) {  // recomputed every second, and on read
            SteppedSignal v = SteppedSignal::Sine(48000, 2, c.steps);
            auto m = Started(48000, 2, 0, components);
            FeedAll(*m, v, 48000);
            EXPECT_NEAR(m->LoudnessRange(), c.expected, 1.0) << components;
            // The upper bound follows the loudest step, which is -20 in the five-step signal and
            // the louder of the two otherwise.
            EXPECT_NEAR(m->LoudnessRangeHBound(), c.steps.size() == 5 ? -20 : std::max(c.steps[0].dbfs, c.steps[1].dbfs),
                        1.0);
        }
    }
}

TEST(LoudnessMeter, StopsIntegratingWithAFullHistoryWhenAsked) {
    auto ring = Started(48000, 2, 10, BS1770::AudioLoudnessMeter::kIntegrated);
    auto stop = Started(48000, 2, 10, BS1770::AudioLoudnessMeter::kIntegrated | BS1770::AudioLoudnessMeter::kStopWhenFull);
    // Feeding consumes a signal, so the second meter gets its own copy. Each level lasts 15 s,
    // longer than the 10 s history, so neither result mixes the two levels.
    SteppedSignal v = SteppedSignal::Sine(48000, 2, {{-23, 15}, {-33, 15}}), w = v;
    FeedAll(*ring, v, 48000);
    FeedAll(*stop, w, 48000);
    EXPECT_NEAR(ring->Loudness_I_rel(), -33.0, 0.1);  // the last 10 s
    EXPECT_NEAR(stop->Loudness_I_rel(), -23.0, 0.1);  // the first 10 s
    EXPECT_EQ(stop->GetMaxHistorySeconds(), 10u);
}

// A meter that reserved 100 s at construction is set up again for any shorter window (on an
// audio thread) without allocating, and measures with that window: 10 s of a -30 dBFS tone after
// 5 s of a -23 dBFS one read -30 LUFS integrated over the last 5 s.
TEST(LoudnessMeter, SetupWithinTheReservedHistoryAllocatesNothing) {
    BS1770::AudioLoudnessMeter m(100, BS1770::AudioLoudnessMeter::kIntegrated | BS1770::AudioLoudnessMeter::kGatedOnRead);
    // This first Setup stays outside the counted scope; only the repeated ones have to manage
    // without allocating.
    ASSERT_TRUE(m.Setup(48000, 2, 10, 10, 5, 10, nullptr));
    SteppedSignal v = SteppedSignal::Sine(48000, 2, {{-23, 5}, {-30, 10}});
    // The windows shrink and grow within the reserved 100 s; the last one, 5 s, is the window
    // measured below.
    for (const unsigned window : {100u, 5u, 37u, 5u}) {
        {
            karbis_test::AllocationCounter count;
            ASSERT_TRUE(m.Setup(48000, 2, 10, 10, 5, window, nullptr));
            m.Continue();
            EXPECT_EQ(count.Allocations(), 0u) << window;
        }
        EXPECT_EQ(m.GetMaxHistorySeconds(), window);
        // A block is a tenth of a second, 4800 frames at 48000, and Setup starts a new one.
        EXPECT_EQ(m.FramesToBlockEnd(), 4800u);
    }
    FeedAll(m, v, 1000);
    // The 720000 frames fed are exactly 150 blocks, and at such an edge the answer is a whole new
    // block, not 0.
    EXPECT_EQ(m.FramesToBlockEnd(), 4800u);
    EXPECT_NEAR(m.Loudness_I_rel(), -30.0, 0.1);
    const std::vector<float> one(2, 0.0f);
    m.Process(one.data(), 1);
    EXPECT_EQ(m.FramesToBlockEnd(), 4799u);
}

TEST(LoudnessMeter, LifecycleAndFloors) {
    BS1770::AudioLoudnessMeter m(0, 7);
    // A history of 0 selects the maximum of 86400 s, one day; the 100000 s requested below are cut
    // to the same value.
    EXPECT_EQ(m.GetMaxHistorySeconds(), 86400u);
    EXPECT_FALSE(m.Setup(48000, 0, 10, 10, 7, 0, nullptr));
    EXPECT_TRUE(m.Setup(48000, 1, 10, 10, 7, 100000, nullptr));
    EXPECT_EQ(m.GetMaxHistorySeconds(), 86400u);
    SteppedSignal signal = SteppedSignal::Sine(48000, 1, {{-20, 4}});
    // One second of tone is generated and copied, so that the same samples can be fed repeatedly.
    signal.Next(48000);
    const std::vector<float> tone(signal.data(), signal.data() + 48000);
    m.Process(tone.data(), 48000);  // before Continue: ignored
    EXPECT_EQ(m.UpdateCount(), 0u);
    m.Continue();
    EXPECT_EQ(m.Loudness_M(), -6140.0);
    EXPECT_EQ(m.Loudness_I_rel(), -6140.0);
    EXPECT_EQ(m.LoudnessRange(), 0.0);
    EXPECT_EQ(m.LoudnessRangeHBound(), -6140.0);
    // One frame short of four blocks; the single frame after it completes the fourth and with it
    // the first momentary reading.
    m.Process(tone.data(), 4 * 4800 - 1);
    EXPECT_EQ(m.Loudness_M(), -6140.0);  // 400 ms not complete yet
    m.Process(tone.data(), 1);
    EXPECT_EQ(m.UpdateCount(), 4u);
    EXPECT_NEAR(m.Loudness_M(), -23.0, 0.1);  // mono: one channel of the -20 dBFS tone
    EXPECT_EQ(m.Loudness_S(), -6140.0);       // 3 s not complete yet
    m.ClearEverything();
    EXPECT_EQ(m.Loudness_M(), -6140.0);
    EXPECT_EQ(m.Loudness_I_rel(), -6140.0);
    // +3 dB on the only channel's power
    const double weight = 3.0;
    // Weights are given in decibels, so 3 lifts the reading from -23 to -20.
    EXPECT_TRUE(m.Setup(48000, 1, 10, 10, 7, 10, &weight));
    m.Continue();
    m.Process(tone.data(), 4 * 4800);
    EXPECT_NEAR(m.Loudness_M(), -20.0, 0.1);
    // A NaN sample costs its block, not the rest of the measurement.
    const float bad = std::nanf("");
    // The NaN takes the place of the first frame of a block and the next 4799 frames complete it.
    // Five good blocks follow, more than the four in the momentary window, so the bad one has left
    // it. A NaN that stayed in the memory of a recursive filter would spoil every later reading.
    m.Process(&bad, 1);
    m.Process(tone.data(), 4800 - 1);
    m.Process(tone.data(), 5 * 4800);
    EXPECT_NEAR(m.Loudness_M(), -20.0, 0.1);
}

// libebur128 in its exact mode for M, S and I, in its histogram mode (the same 0.1 LU bins) for
// the range.
struct Reference {
    ebur128_state* exact;
    ebur128_state* binned;
    Reference(unsigned channels, unsigned rate) {
        exact = ebur128_init(channels, rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I);
        binned = ebur128_init(channels, rate, EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM);
        if (channels == 5) {
            for (ebur128_state* st : {exact, binned}) {
                ebur128_set_channel(st, 2, EBUR128_CENTER);
                ebur128_set_channel(st, 3, EBUR128_LEFT_SURROUND);
                ebur128_set_channel(st, 4, EBUR128_RIGHT_SURROUND);
            }
        }
    }
    // The struct owns both states through plain pointers, so it must not be copied.
    ~Reference() {
        ebur128_destroy(&exact);
        ebur128_destroy(&binned);
    }
};

TEST(LoudnessMeter, AgreesWithLibebur128FedInBlocksAndFrameByFrame) {
    const std::vector<Step> steps = {{-35, 8}, {-25, 8}, {-18, 8}};
    struct Format {
        std::uint32_t channels, rate;
    } const formats[] = {{1, 44100}, {2, 48000}, {5, 96000}, {2, 44100}};
    for (const Format& format : formats) {
        const std::uint32_t channels = format.channels, rate = format.rate;
        {
            SCOPED_TRACE(testing::Message() << channels << " channels at " << rate);
            // One step is one 100 ms block, so both meters and the reference stand at a block edge
            // whenever they are compared.
            const std::uint32_t step = rate / 10;
            SteppedSignal v = SteppedSignal::Noise(rate, channels, step, steps, channels * 7 + rate);
            Reference ref(channels, rate);
            // The factor 1.41 for surround channels is about 1.49 dB, the unit Setup expects;
            // libebur128 derives it from the channel roles set in Reference.
            const double surround = 10 * std::log10(1.41);
            const double weights[5] = {0, 0, 0, surround, surround};
            BS1770::AudioLoudnessMeter blockFed(0, 3), frameFed(0, 7);
            ASSERT_TRUE(blockFed.Setup(rate, channels, 10, 10, 3, 0, channels == 5 ? weights : nullptr));
            ASSERT_TRUE(frameFed.Setup(rate, channels, 10, 10, 7, 0, channels == 5 ? weights : nullptr));
            blockFed.Continue();
            frameFed.Continue();
            std::uint64_t lcg = 99;
            for (std::size_t f = 0; v.Next(step) == step; f += step) {
                const float* chunk = v.data();
                ASSERT_EQ(ebur128_add_frames_float(ref.exact, chunk, step), EBUR128_SUCCESS);
                ASSERT_EQ(ebur128_add_frames_float(ref.binned, chunk, step), EBUR128_SUCCESS);
                for (std::uint32_t done = 0; done < step;) {
                    // Chunk lengths run from 1 to 1500 frames, cut at the end of the step. The
                    // upper bits are used because the low bits of such a generator repeat after
                    // short periods.
                    lcg = lcg * 6364136223846793005ull + 1442695040888963407ull;
                    const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(lcg >> 33) % 1500 + 1, step - done);
                    blockFed.Process(chunk + std::size_t{done} * channels, n);
                    done += n;
                }
                double shortTerm = 0;
                for (std::uint32_t i = 0; i < step; ++i) {
                    frameFed.Process(chunk + std::size_t{i} * channels, 1);
                    shortTerm = frameFed.Loudness_S();  // read after every frame, as the elements do
                }
                // f is where the current step begins, so the first comparison comes after 3.1 s,
                // when the 3 s window is full.
                if (f >= std::size_t{rate} * 3) {
                    double m = 0, s = 0;
                    ebur128_loudness_momentary(ref.exact, &m);
                    ebur128_loudness_shortterm(ref.exact, &s);
                    ASSERT_NEAR(blockFed.Loudness_M(), m, 0.05) << f;
                    ASSERT_NEAR(blockFed.Loudness_S(), s, 0.05) << f;
                    ASSERT_NEAR(frameFed.Loudness_M(), m, 0.05) << f;
                    ASSERT_NEAR(shortTerm, s, 0.05) << f;
                }
            }
            double integrated = 0, range = 0;
            ebur128_loudness_global(ref.exact, &integrated);
            ebur128_loudness_range(ref.binned, &range);
            EXPECT_GT(range, 15.0);  // the steps are far apart: the check is not trivial
            EXPECT_NEAR(blockFed.Loudness_I_rel(), integrated, 0.05);
            EXPECT_NEAR(frameFed.Loudness_I_rel(), integrated, 0.05);
            EXPECT_NEAR(blockFed.LoudnessRange(), range, 0.05);
            EXPECT_NEAR(frameFed.LoudnessRange(), range, 0.05);
        }
    }
}

}  // namespace
}  // namespace dsp_test::loudness_meter_test
