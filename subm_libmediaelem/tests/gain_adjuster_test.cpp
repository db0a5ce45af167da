/*
 * Exercises a gain adjuster inside a small media graph: a scripted source delivers constant-level
 * stereo buffers, the adjuster scales them, and the test pulls the result directly or through a
 * sink. Gain commands take times in seconds, while ramps advance by the audio frames pulled, so
 * expected values come from counting frames at 48000 per second. The parameterised test compares
 * output with a reference gain function frame by frame. The remaining tests cover pass-through,
 * video-only buffers, reset, forwarded suggestions and commands issued from a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio-format.h"
#include "gain-adjuster.h"
#include "graph_test_kit.h"

using media::AudioCodecType;
using media::IGainAdjuster;

namespace gain_adjuster_test {

using namespace graph_test_kit;

// One half is exact in binary floating point, so products such as 0.5 * 0.25 can be compared for
// equality.
constexpr double kLevel = 0.5;
constexpr double kRate = 48000.0;

// The tail step keeps audio coming for as many pulls as a test makes, without a script. Each
// buffer holds two channels of the given number of frames, all at kLevel.
std::shared_ptr<ScriptedSource> ConstantSource(AudioCodecType codec, int64_t frames) {
    SourceSettings settings = Settings(codec, 2, frames);
    settings.constant = kLevel;
    auto source = std::make_shared<ScriptedSource>(settings);
    source->SetTail(Step::Audio);
    return source;
}

// The gain at each frame of the stream, following the linear pieces of the commands given.
struct RampCase {
    // Becomes the test name suffix, so it must be unique and a valid identifier.
    const char* name;
    int64_t framesPerBuffer;
    // Large enough that pulling goes past the end of the ramp, because gainAfter is checked after
    // the last buffer.
    int buffers;
    std::function<void(IGainAdjuster&)> command;
    // Takes the absolute frame since the first pull, not an offset within a buffer.
    std::function<double(double frame)> gainAt;
    double gainAfter;
    // Samples that must be exact: where holds end and jumps happen, a ramp that starts or ends a
    // frame early or late shows.
    std::vector<std::pair<int64_t, double>> exact;
};

double Lerp(double from, double to, double frame, double first, double length) {
    return from + (to - from) * (frame - first) / length;
}

// Seconds turn into frames at kRate: 0.05 s is 2400 frames, half of a 4800-frame buffer, so that
// ramp must end mid-buffer. The 4096-frame cases put hold and ramp ends off buffer boundaries too;
// frame 24000, for instance, falls 3520 frames into the sixth buffer.
const RampCase kRampCases[] = {
    {"HalfAtOnce", 4800, 2, [](IGainAdjuster& g) { g.SetGain(0.5, 0.0); }, [](double) { return 0.5; }, 0.5, {{0, kLevel * 0.5}}},
    {"DownOverOneSecondInTenthSteps", 4800, 12, [](IGainAdjuster& g) { g.SetGain(0.0, 1.0); },
     [](double f) { return f < kRate ? Lerp(1.0, 0.0, f, 0, kRate) : 0.0; }, 0.0, {{0, kLevel}, {48000, 0.0}}},
    {"StepEndingInsideABuffer", 4800, 3, [](IGainAdjuster& g) { g.SetGain(0.25, 0.05); },
     [](double f) { return f < 2400 ? Lerp(1.0, 0.25, f, 0, 2400) : 0.25; }, 0.25, {{2400, kLevel * 0.25}}},
    {"FadeInHoldsJumpsAndRamps", 4096, 32,
     [](IGainAdjuster& g) {
         // Silence first, since a fade-in does not lower the gain: from unity the hold and the
         // jump to 0.2 would not show.
         g.SetGain(0.0, 0.0);
         g.FadeIn(0.2, 1.0, 0.5, 2.0);
     },
     [](double f) {
         // The 0.5 s hold covers frames 0 to 23999. Frame 24000 already plays at 0.2, and the 2 s
         // ramp reaches 1.0 at frame 120000.
         if (f < 24000)
             return 0.0;
         return f < 120000 ? Lerp(0.2, 1.0, f, 24000, 96000) : 1.0;
     },
     1.0,
     {{23999, 0.0}, {24000, double(float(kLevel) * float(0.2))}, {120000, kLevel}}},
    {"FadeInNeverLowers", 4096, 4, [](IGainAdjuster& g) { g.FadeIn(0.2, 0.5, 0.0, 1.0); }, [](double) { return 1.0; },
     1.0, {{0, kLevel}, {16383, kLevel}}},
    {"FadeOutHoldsRampsThenFinal", 4096, 50, [](IGainAdjuster& g) { g.FadeOut(0.001, 0.0, 1.0, 3.0); },
     [](double f) {
         // The 1 s hold ends at frame 48000, which is still at full gain as the first frame of the
         // ramp.
         if (f < 48000)
             return 1.0;
         // The 3 s ramp heads for 0.001, and at frame 192000 the gain drops to the final 0.0
         // instead of staying at the ramp's end value.
         return f < 192000 ? Lerp(1.0, 0.001, f, 48000, 144000) : 0.0;
     },
     0.0,
     {{47999, kLevel}, {48000, kLevel}, {192000, 0.0}}},
};

class GainAdjusterRamp : public ::testing::TestWithParam<RampCase> {};

// Pulls one buffer at a time and keeps a running frame number across buffers, so a ramp that
// restarts or skips at a buffer boundary departs from the reference.
TEST_P(GainAdjusterRamp, FollowsThePerSampleReference) {
    const RampCase& c = GetParam();
    auto adjuster = media::CreateGainAdjuster();
    adjuster->ConnectMediaSource(ConstantSource(AudioCodecType::PCM32Float, c.framesPerBuffer));
    c.command(*adjuster);
    CollectingSink sink(adjuster);
    int64_t frame = 0;
    for (int b = 0; b < c.buffers; ++b) {
        // Without this the sink would still hold earlier buffers and the indices below would not
        // match the current one.
        sink.Clear();
        sink.Pull(1);
        const std::vector<double> samples = sink.AudioSamples();
        // Two interleaved samples per frame; the size must hold before the loop indexes them.
        ASSERT_EQ(samples.size(), size_t(c.framesPerBuffer) * 2);
        for (int64_t i = 0; i < c.framesPerBuffer; ++i, ++frame) {
            // Float ramps carry their gain by repeated addition in float, which drifts by up to
            // half a float step per frame (up to 2e-4 of the gain over a 4800-frame buffer).
            const double expected = kLevel * c.gainAt(double(frame));
            ASSERT_NEAR(samples[size_t(i) * 2], expected, 1e-4) << "frame " << frame;
            ASSERT_NEAR(samples[size_t(i) * 2 + 1], expected, 1e-4) << "frame " << frame;
            // Listed frames are compared without tolerance, on the first channel.
            for (const auto& [at, value] : c.exact) {
                if (at == frame) {
                    EXPECT_EQ(samples[size_t(i) * 2], value) << "frame " << frame;
                }
            }
        }
        // The gain in force after each buffer is the reference's at the next frame.
        EXPECT_NEAR(adjuster->GetCurrentGain(), c.gainAt(double(frame)), 1e-9) << "after buffer " << b;
    }
    // Exact equality: a finished ramp must land on its target, not on a sum that merely comes
    // close.
    EXPECT_EQ(adjuster->GetCurrentGain(), c.gainAfter);
}

INSTANTIATE_TEST_SUITE_P(Cases, GainAdjusterRamp, ::testing::ValuesIn(kRampCases),
                         [](const ::testing::TestParamInfo<RampCase>& info) { return std::string(info.param.name); });

// At unity gain the adjuster hands on the source's own audio object, shown by pointer equality,
// rather than a copy. Before a source is connected it returns a null buffer.
TEST(GainAdjuster, NewAdjusterPassesTheSameBufferAndAnswersItsCasts) {
    auto adjuster = media::CreateGainAdjuster();
    EXPECT_EQ(adjuster->GetCurrentGain(), 1.0);
    EXPECT_TRUE(adjuster->GetMediaData().IsNull());
    auto source = ConstantSource(AudioCodecType::PCM32Float, 256);
    adjuster->ConnectMediaSource(source);
    const media::MediaBuffer out = adjuster->GetMediaData();
    EXPECT_EQ(out.audio.get(), source->LastDelivered().audio.get());
    EXPECT_EQ(Samples(*out.audio), std::vector<double>(512, kLevel));
    // Both base views must report the same set of interfaces, whichever one the caller holds.
    EXPECT_EQ(CastMask(static_cast<media::IMediaSource&>(*adjuster)), kProcessorCasts | kCastGainAdjuster);
    EXPECT_EQ(CastMask(static_cast<media::IMediaConnPoint&>(*adjuster)), kProcessorCasts | kCastGainAdjuster);
    EXPECT_EQ(media::Cast<IGainAdjuster>(std::shared_ptr<media::IMediaSource>(adjuster)), adjuster);
}

TEST(GainAdjuster, IntegerPcmPassesUnchangedWhileTheRampAdvances) {
    auto adjuster = media::CreateGainAdjuster();
    adjuster->ConnectMediaSource(ConstantSource(AudioCodecType::PCM16Fixed, 4800));
    adjuster->SetGain(0.0, 1.0);
    CollectingSink sink(adjuster);
    sink.Pull(5);
    EXPECT_EQ(sink.AudioSamples(), std::vector<double>(5 * 4800 * 2, kLevel));
    EXPECT_NEAR(adjuster->GetCurrentGain(), 0.5, 1e-9);
}

// Ramp time is counted in audio frames, so two video pulls leave the gain at 1.0. The audio buffer
// then starts at full level and uses 4800 of 48000 frames, leaving 0.9.
TEST(GainAdjuster, VideoOnlyBuffersPassAndDoNotAdvanceTheRamp) {
    auto source = ConstantSource(AudioCodecType::PCM32Float, 4800);
    source->Script({Step::Video, Step::Video, Step::Audio});
    auto adjuster = media::CreateGainAdjuster();
    adjuster->ConnectMediaSource(source);
    adjuster->SetGain(0.0, 1.0);
    for (int i = 0; i < 2; ++i) {
        const media::MediaBuffer frame = adjuster->GetMediaData();
        ASSERT_TRUE(frame.video);
        EXPECT_EQ(frame.video.get(), source->LastDelivered().video.get());
        EXPECT_EQ(adjuster->GetCurrentGain(), 1.0);
    }
    const media::MediaBuffer audio = adjuster->GetMediaData();
    ASSERT_TRUE(audio.audio);
    EXPECT_NEAR(Samples(*audio.audio)[0], kLevel, 1e-9);
    EXPECT_NEAR(adjuster->GetCurrentGain(), 0.9, 1e-9);
}

// Three buffers use 14400 of 48000 frames, which gives 0.7. Reset has to discard the rest of the
// ramp as well as the current gain; otherwise the two buffers pulled after reconnecting would fall
// below kLevel.
TEST(GainAdjuster, ResetDuringARampRestoresUnityAndDropsSourceAndRamp) {
    auto source = ConstantSource(AudioCodecType::PCM32Float, 4800);
    auto adjuster = media::CreateGainAdjuster();
    adjuster->ConnectMediaSource(source);
    adjuster->SetGain(0.0, 1.0);
    CollectingSink sink(adjuster);
    sink.Pull(3);
    EXPECT_NEAR(adjuster->GetCurrentGain(), 0.7, 1e-9);
    adjuster->Reset();
    EXPECT_EQ(adjuster->GetCurrentGain(), 1.0);
    EXPECT_FALSE(adjuster->QueryMediaSource());
    EXPECT_TRUE(adjuster->GetMediaData().IsNull());
    adjuster->ConnectMediaSource(source);
    sink.Clear();
    sink.Pull(2);
    EXPECT_EQ(sink.AudioSamples(), std::vector<double>(2 * 4800 * 2, kLevel));
    EXPECT_EQ(adjuster->GetCurrentGain(), 1.0);
}

// With no source the answers are Undefined and 0. Once connected, the source's own codec and its
// 300-frame size come back instead of the suggested values, and lastAudioCodec shows that the
// request reached it.
TEST(GainAdjuster, SuggestionsGoToTheSource) {
    auto adjuster = media::CreateGainAdjuster();
    EXPECT_EQ(adjuster->SuggestAudioFormat(AudioCodecType::PCM32Float, {}), AudioCodecType::Undefined);
    EXPECT_EQ(int64_t(adjuster->SuggestAudioBufferSampleSize(100, {})), 0);
    auto source = ConstantSource(AudioCodecType::PCM32Float, 300);
    adjuster->ConnectMediaSource(source);
    EXPECT_EQ(adjuster->SuggestAudioFormat(AudioCodecType::PCM16Fixed, source->StreamId()),
              AudioCodecType::PCM32Float);
    EXPECT_EQ(source->lastAudioCodec, AudioCodecType::PCM16Fixed);
    EXPECT_EQ(int64_t(adjuster->SuggestAudioBufferSampleSize(100, source->StreamId())), 300);
}

// Fades and gains set from a control thread while another pulls: every buffer stays a clean
// ramp between 0 and 1 and the threads never meet unlocked (run under ThreadSanitizer too).
TEST(GainAdjuster, FadesFromAControlThreadDuringPulls) {
    Watchdog watchdog(std::chrono::seconds(60), "GainAdjuster.FadesFromAControlThreadDuringPulls");
    auto adjuster = media::CreateGainAdjuster();
    adjuster->ConnectMediaSource(ConstantSource(AudioCodecType::PCM32Float, 64));
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Cycles through fade-out, fade-in and an immediate set. Each 0.01 s fade spans 480
            // frames, or 7.5 buffers of 64, so commands can arrive in the middle of a ramp.
            if (i % 3 == 0)
                adjuster->FadeOut(0.001, 0.0, 0.0, 0.01);
            else if (i % 3 == 1)
                adjuster->FadeIn(0.1, 1.0, 0.0, 0.01);
            else
                adjuster->SetGain(0.5, 0.0);
            const double g = adjuster->GetCurrentGain();
            if (g < 0.0 || g > 1.0)
                ADD_FAILURE() << "gain " << g;
            std::this_thread::yield();
        }
    });
    for (int pull = 0; pull < 3000; ++pull) {
        const media::MediaBuffer out = adjuster->GetMediaData();
        ASSERT_TRUE(out.audio);
        // Gain stays within 0 and 1, so samples must lie between 0 and kLevel, with a little slack
        // for rounding.
        for (double v : Samples(*out.audio))
            ASSERT_TRUE(v >= -1e-9 && v <= kLevel + 1e-9) << v;
    }
    // The control loop ends when it sees this flag, so it must be set before the join.
    stop.store(true);
    control.join();
}

}  // namespace gain_adjuster_test
