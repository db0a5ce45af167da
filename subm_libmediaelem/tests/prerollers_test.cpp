/*
 * Checks the two preroll processors, which sit between a source and its consumer and discard media
 * before a target position. Scripted sources feed known sequences of audio, video and other-stream
 * buffers, and the tests compare what comes out pull by pull. One pull may consume several source
 * buffers, since dropped ones are skipped inside the call. The target belongs to the connected
 * source: it has to be set after connecting, because connecting clears it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio-buffer.h"
#include "audio-pcm-preroller.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "video-buffer.h"
#include "video-position.h"
#include "video-preroller.h"

using graph_test_kit::ScriptedSource;
using graph_test_kit::Step;
using media::AudioCodecType;

namespace {

// Alternates its pulls between two scripted sources of different stream ids.
class PrerollTwoStreamSource : public media::IMediaSource {
public:
    // Takes shared ownership of both sources, while the test keeps its own pointers to script them
    // and compare their stream ids.
    PrerollTwoStreamSource(std::shared_ptr<ScriptedSource> a, std::shared_ptr<ScriptedSource> b)
        : _a(std::move(a)), _b(std::move(b)) {}
    // Even turns go to the first source and odd ones to the second, beginning with the first. The
    // turn advances on each call, whatever the chosen source returns.
    media::MediaBuffer GetMediaData() override { return (_turn++ % 2 == 0 ? _a : _b)->GetMediaData(); }
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return {}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return 0;
    }

private:
    std::shared_ptr<ScriptedSource> _a, _b;
    int _turn = 0;
};

// What one pull should give: the position of the first frame, the number of frames, and whether
// the stream id is the source's own. With position -1 the other two fields are not looked at.
struct AudioPrerollPull {
    int64_t position;  // -1: the pull returns no audio
    int64_t frames;
    bool sameStream;
};

}  // namespace

// With target 1000 and 400-frame buffers, those starting at 0 and 400 are dropped and the one at
// 800 loses its first 200 frames, leaving 200 from position 1000. With 500-frame buffers, the one
// covering 500 to 999 goes whole and the next passes uncut.
TEST(AudioPcmPreroller, DropsAndCutsByTable) {
    struct Case {
        const char* name;
        AudioCodecType codec;
        int64_t bufferFrames;
        int64_t preroll;  // < 0: no ResetPreroll
        std::vector<Step> script;
        // One entry per pull on the preroller, not per script step, so dropped buffers have no
        // entry. In the mixed case the first audio buffer is dropped and the foreign one arrives
        // in its place. The foreign and unidentified buffers keep position 400 although they start
        // before the target.
        std::vector<AudioPrerollPull> expected;
    } const cases[] = {
        {"target 1000 over 400-frame buffers", AudioCodecType::PCM16Fixed, 400, 1000,
         {Step::Audio, Step::Audio, Step::Audio, Step::Audio},
         {{1000, 200, true}, {1200, 400, true}, {-1, 0, true}}},
        {"planar buffers lose the frames from every plane", AudioCodecType::PCM32FloatP, 400, 1000,
         {Step::Audio, Step::Audio, Step::Audio, Step::Audio},
         {{1000, 200, true}, {1200, 400, true}}},
        {"a buffer ending at the target is dropped whole", AudioCodecType::PCM16Fixed, 500, 1000,
         {Step::Audio, Step::Audio, Step::Audio}, {{1000, 500, true}, {-1, 0, true}}},
        {"other streams and video pass while prerolling", AudioCodecType::PCM16Fixed, 400, 1000,
         {Step::Audio, Step::Foreign, Step::Video, Step::Unidentified, Step::Audio, Step::Audio},
         {{400, 400, false}, {-1, 0, true}, {400, 400, false}, {1000, 200, true}}},
        {"without a preroll everything passes", AudioCodecType::PCM16Fixed, 400, -1,
         {Step::Audio, Step::Foreign, Step::Audio}, {{0, 400, true}, {400, 400, false}, {400, 400, true}}},
        {"the source ends while prerolling", AudioCodecType::PCM16Fixed, 400, 5000,
         {Step::Audio, Step::Audio}, {{-1, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(c.codec, 2, c.bufferFrames));
        source->Script(c.script);
        auto preroller = media::CreateAudioPcmPrerollProcessor();
        // Connecting comes first, because a target set earlier would be lost and nothing would be
        // dropped.
        preroller->ConnectMediaSource(source);
        if (c.preroll >= 0)
            preroller->ResetPreroll(c.preroll);
        for (const AudioPrerollPull& want : c.expected) {
            const media::MediaBuffer got = preroller->GetMediaData();
            // Only the absence of audio is required, so this covers both the end of the script and
            // a video buffer passing through.
            if (want.position < 0) {
                EXPECT_FALSE(got.audio);
                continue;
            }
            ASSERT_TRUE(got.audio);
            EXPECT_EQ(got.audio.get(), source->LastDelivered().audio.get());  // the same object, changed in place
            EXPECT_EQ(got.audio->GetAudioPositionCounter().value, want.position);
            // An assertion that stops the test, since the sample checks below rely on this length.
            ASSERT_EQ(got.audio->GetNumPcmSamples().value, want.frames);
            EXPECT_EQ(got.streamId == source->StreamId(), want.sameStream);
            // The samples are those of the stream positions they are now stamped with.
            const std::vector<double> samples = graph_test_kit::Samples(*got.audio);
            // The source's sample values depend on stream position and channel. Checking the first
            // frame on channel 0 and the last on channel 1 fails if the stamp moved without the
            // data, or if the cut took the wrong end.
            EXPECT_EQ(samples[0], graph_test_kit::RampValue(want.position, 0));
            EXPECT_EQ(samples[samples.size() - 1], graph_test_kit::RampValue(want.position + want.frames - 1, 1));
        }
    }
}

TEST(AudioPcmPreroller, ConnectAndResetClearThePreroll) {
    auto source = std::make_shared<ScriptedSource>(graph_test_kit::Settings(AudioCodecType::PCM16Fixed, 2, 400));
    source->Script({Step::Audio, Step::Audio});
    auto preroller = media::CreateAudioPcmPrerollProcessor();
    // Pulling with no source connected gives a null buffer.
    EXPECT_TRUE(preroller->GetMediaData().IsNull());
    // Through its IMediaSource pointer, the processor is not reachable as IAudioPrerollProcessor
    // with media::Cast, so callers need to keep the pointer they got on creation.
    EXPECT_EQ(media::Cast<media::IAudioPrerollProcessor>(std::shared_ptr<media::IMediaSource>(preroller)), nullptr);
    preroller->ResetPreroll(1000);
    preroller->ConnectMediaSource(source);
    // The target of 1000 was set before connecting. Had it survived, both 400-frame buffers would
    // have been dropped, but the first one arrives at position 0.
    EXPECT_EQ(preroller->GetMediaData().audio->GetAudioPositionCounter().value, 0);
    preroller->Reset();
    // The script still has a second audio buffer, so the empty result comes from Reset letting go
    // of the source and not from the source running out.
    EXPECT_TRUE(preroller->GetMediaData().IsNull());
    EXPECT_EQ(preroller->QueryMediaSource(), nullptr);
}

// Frames are dropped whole, with no cutting as for audio. In the third case frame 96 is dropped
// and the audio behind it is returned by the same call. The next call then skips 97, 98 and 99 and
// returns 100.
TEST(VideoPreroller, SkipsFramesBeforeTheTarget) {
    struct Case {
        const char* name;
        std::vector<Step> script;
        std::vector<int64_t> expected;  // frame positions; -1 empty, -2 an audio buffer
    } const cases[] = {
        {"frames 96 to 105", std::vector<Step>(10, Step::Video), {100, 101, 102, 103, 104, 105, -1}},
        {"a stream ending at 98", {Step::Video, Step::Video, Step::Video}, {-1}},
        {"audio passes untouched", {Step::Video, Step::Audio, Step::Video, Step::Video, Step::Video, Step::Video},
         {-2, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = std::make_shared<ScriptedSource>();
        source->Script(c.script);
        // Starting at frame 96 puts four frames before the target of 100, so the ten-frame script
        // yields 100 to 105 and then an empty buffer.
        ASSERT_TRUE(source->SetMediaPosition(media::VideoPosition(96, ratio::NaturalRatio32(1, 25))));
        auto preroller = media::CreateVideoPrerollProcessor();
        preroller->ConnectMediaSource(source);
        preroller->ResetPreroll(100);
        for (int64_t want : c.expected) {
            const media::MediaBuffer got = preroller->GetMediaData();
            if (want == -1) {
                EXPECT_TRUE(got.IsEmpty());
            } else if (want == -2) {
                EXPECT_TRUE(got.audio);
                EXPECT_FALSE(got.video);
            } else {
                ASSERT_TRUE(got.video);
                EXPECT_EQ(got.video->GetVideoPositionCounter().value, want);
            }
        }
    }
}

TEST(VideoPreroller, FirstStreamIsPrerolledSecondUntouched) {
    auto first = std::make_shared<ScriptedSource>();
    graph_test_kit::SourceSettings otherSettings;
    // A stream id of its own lets the preroller and the test tell the two sources apart.
    otherSettings.streamId = L"second";
    auto second = std::make_shared<ScriptedSource>(otherSettings);
    first->Script(std::vector<Step>(8, Step::Video));
    second->Script(std::vector<Step>(8, Step::Video));
    auto preroller = media::CreateVideoPrerollProcessor();
    preroller->ConnectMediaSource(std::make_shared<PrerollTwoStreamSource>(first, second));
    preroller->ResetPreroll(3);
    // Pulls alternate first/second: first frame 0 fixes the stream and is dropped within the call
    // that returns second frame 0; first frames 1 and 2 go the same way.
    std::vector<std::pair<bool, int64_t>> got;
    // These six calls take nine source pulls, frames 0 to 4 of the first source and 0 to 3 of the
    // second, so neither script of eight runs out.
    for (int i = 0; i < 6; ++i) {
        const media::MediaBuffer buffer = preroller->GetMediaData();
        ASSERT_TRUE(buffer.video);
        got.emplace_back(buffer.streamId == first->StreamId(), buffer.video->GetVideoPositionCounter().value);
    }
    // The second stream's frames 0 to 2 come through although they are below the target of 3,
    // because the target applies only to the stream that was seen first.
    const std::vector<std::pair<bool, int64_t>> expected = {{false, 0}, {false, 1}, {false, 2}, {true, 3},
                                                            {false, 3}, {true, 4}};
    EXPECT_EQ(got, expected);
    // Connecting a source forgets the target.
    preroller->ResetPreroll(100);
    auto third = std::make_shared<ScriptedSource>();
    third->Script({Step::Video});
    preroller->ConnectMediaSource(third);
    // The only scripted frame lies before the target of 100, so it would be dropped and the pull
    // come back without video if that target were still in force.
    ASSERT_TRUE(preroller->GetMediaData().video);
}
