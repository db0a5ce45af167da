/*
 * Pulls scripted buffers through the channel converter and compares what comes out with the ramp
 * values the source generates. In each test a source is connected, the converter is pulled, and
 * the result is judged by its channel count, position or sample values, and by whether it is the
 * very object the source delivered. The first test settles which formats are converted and which
 * keep their channels, the second pins the four-channel mean to a number worked out by hand, and
 * the last pulls on one thread while another keeps swapping the source.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "audio-buffer.h"
#include "audio-codec-type.h"
#include "channel-converter.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "audio-position.h"

using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;

// Two rows expect new channels: 32-bit float mono at target 2 is copied to both sides, and four
// 32-bit float channels at target 1 become their mean. The other rows expect the pulled object
// itself with its channel count untouched, so six channels at target 2 stay six.
TEST(ChannelConverter, ConvertsOnlyFloatMonoAndManyToOne) {
    struct Case {
        const char* name;
        uint32_t target;
        AudioCodecType codec;
        uint32_t channels;
        bool sameObject;       // the pulled buffer comes out (changed in place or not)
        uint32_t outChannels;  // channels of what comes out
    } const cases[] = {
        {"float mono to stereo", 2, AudioCodecType::PCM32Float, 1, false, 2},
        {"stereo at target 2", 2, AudioCodecType::PCM32Float, 2, true, 2},
        {"16-bit mono", 2, AudioCodecType::PCM16Fixed, 1, true, 1},
        {"six channels at target 2", 2, AudioCodecType::PCM32Float, 6, true, 6},
        // the source keeps a handle to what it delivered: the mean goes into a buffer of its own
        {"four channels to mono", 1, AudioCodecType::PCM32Float, 4, false, 1},
        {"64-bit float stereo to mono", 1, AudioCodecType::PCM64Float, 2, true, 2},
        {"target 0", 0, AudioCodecType::PCM32Float, 2, true, 2},
        {"compressed mono at target 2", 2, AudioCodecType::MP3, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(c.codec, c.channels, 480));
        source->Script({Step::Audio, Step::Foreign, Step::Video});
        // Starting away from zero exposes a position that gets lost in conversion: the two audio
        // pulls must report 96000 and then 96480.
        ASSERT_TRUE(source->SetMediaPosition(media::AudioPosition(96000, 48000)));
        auto converter = media::CreateChannelConverter(c.target);
        // Selecting a stream must not narrow the conversion: both audio pulls below face the same
        // expectations although their streams differ.
        converter->SelectStreamToProcess(media::MediaStreamID(std::wstring(L"elsewhere")), media::MediaType::Audio);
        converter->ConnectMediaSource(source);
        for (int64_t pull = 0; pull < 2; ++pull) {  // the own stream, then a foreign one: treated alike
            const int64_t at = 96000 + pull * 480;  // the foreign buffer sits at the next position
            const media::MediaBuffer got = converter->GetMediaData();
            const media::MediaBuffer& pulled = source->LastDelivered();
            ASSERT_TRUE(got.audio);
            EXPECT_EQ(got.audio.get() == pulled.audio.get(), c.sameObject);
            EXPECT_EQ(pulled.audio->GetNumChannels(), got.audio.get() == pulled.audio.get() ? c.outChannels : c.channels)
                << "a buffer others hold is left as it was";
            EXPECT_TRUE(got.streamId == pulled.streamId);
            EXPECT_EQ(got.audio->GetNumChannels(), c.outChannels);
            EXPECT_EQ(got.audio->GetAudioPositionCounter().value, at);
            // Compressed data has no PCM frames to count or compare, so this row ends with the
            // identity, channel and position checks.
            if (c.codec == AudioCodecType::MP3)
                continue;
            EXPECT_EQ(got.audio->GetNumPcmSamples().value, 480);
            const std::vector<double> samples = graph_test_kit::Samples(*got.audio);
            for (int64_t f = 0; f < 480; ++f) {
                for (uint32_t ch = 0; ch < c.outChannels; ++ch) {
                    double want = graph_test_kit::RampValue(at + f, ch);
                    // The output count matters here: the 64-bit float row also has target 1 but
                    // keeps its two channels, so it must be compared channel by channel and not
                    // with a mean.
                    if (c.target == 1 && c.outChannels == 1 && c.channels > 1) {
                        want = 0;
                        for (uint32_t k = 0; k < c.channels; ++k)
                            want += graph_test_kit::RampValue(at + f, k) / c.channels;
                    } else if (c.channels == 1) {
                        want = graph_test_kit::RampValue(at + f, 0);
                    }
                    // Samples are interleaved: frame 2, channel 1 of a stereo buffer is at index 2
                    // * 2 + 1 = 5.
                    ASSERT_NEAR(samples[size_t(f * c.outChannels + ch)], want, 1e-6) << f << " " << ch;
                }
            }
        }
        // The third scripted step is video, which has to come through the converter still as
        // video.
        EXPECT_TRUE(converter->GetMediaData().video);
    }
}

TEST(ChannelConverter, AveragesFourChannelsInPlace) {
    auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(AudioCodecType::PCM32Float, 4, 1));
    source->Script({Step::Audio});
    auto converter = media::CreateChannelConverter(1);
    converter->ConnectMediaSource(source);
    // Frame 0 of the ramp holds -30/64, -23/64, -16/64, -9/64: the average is -19.5/64.
    const media::MediaBuffer got = converter->GetMediaData();
    ASSERT_TRUE(got.audio);
    EXPECT_EQ(got.audio->GetNumPcmSamples().value, 1);
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(got.audio->GetMemoryPtr())[0], float(-19.5 / 64));
    // Equality on the whole mask fails for a missing interface and also for an unexpected extra
    // one.
    EXPECT_EQ(graph_test_kit::CastMask(*std::static_pointer_cast<media::IMediaSource>(converter)),
              graph_test_kit::kProcessorCasts | graph_test_kit::kCastChannelConverter);
}

TEST(ChannelConverter, ReconnectingWhilePullingIsSafe) {
    auto converter = media::CreateChannelConverter(2);
    auto first = std::make_shared<ScriptedSource>(graph_test_kit::Settings(AudioCodecType::PCM32Float, 1, 64));
    auto second = std::make_shared<ScriptedSource>(graph_test_kit::Settings(AudioCodecType::PCM32Float, 1, 64));
    // With no script set, the tail step keeps audio coming for as long as the puller runs.
    first->SetTail(Step::Audio);
    second->SetTail(Step::Audio);
    converter->ConnectMediaSource(first);
    std::atomic<bool> stop{false};
    std::atomic<int> stereo{0};
    std::thread puller([&] {
        while (!stop.load()) {
            const media::MediaBuffer got = converter->GetMediaData();
            // Both sources deliver mono, so two channels prove that a conversion took place.
            if (got.audio && got.audio->GetNumChannels() == 2)
                ++stereo;
        }
    });
    // Reconnect until the puller has been through a good number of pulls (bounded).
    for (int i = 0; i < 2000 || (first->Pulls() + second->Pulls() < 200 && i < 2000000); ++i)
        converter->ConnectMediaSource(i % 2 ? first : second);
    // The puller uses the converter and both counters by reference, so it must be stopped and
    // joined before they go out of scope. The join also makes the final counts stable to read.
    stop = true;
    puller.join();
    EXPECT_GT(stereo.load(), 0);
    EXPECT_GT(first->Pulls() + second->Pulls(), 0);
}
