#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "RecordingDebugLog.h"
#include "aligned-memory-buffer.h"
#include "audio-format.h"
#include "debuglog/RtLog.h"
#include "graph_test_kit.h"
#include "media-demultiplexer.h"
#include "media-format.h"
#include "pull-thread-release.h"
#include "text/text_conv.h"
#include "timeline-mixer.h"
#include "video-buffer.h"
#include "video-position.h"

using media::AudioCodecType;
using media::AudioPosition;
using media::ITimelineMixer;
using media::MediaBuffer;
using media::MediaStreamMode;

namespace timeline_mixer_test {

using namespace graph_test_kit;

constexpr int64_t kFrames = 1024;

// The ramp of `frames` frames from stream frame `first`, stereo interleaved.
std::vector<double> StereoRamp(int64_t first, int64_t frames) {
    std::vector<double> v;
    for (int64_t f = 0; f < frames; ++f) {
        v.push_back(RampValue(first + f, 0));
        v.push_back(RampValue(first + f, 1));
    }
    return v;
}

std::vector<double> Silence(int64_t frames) {
    return std::vector<double>(size_t(frames) * 2, 0.0);
}

std::vector<double> Join(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::wstring SourceHex(const void* source) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", unsigned(reinterpret_cast<uintptr_t>(source)));
    return text::UTF8_UTF16(text);
}

class TimelineMixerTest : public ::testing::Test {
protected:
    void SetUp() override { karbis_test::ProcessLog()->Clear(); }

    std::shared_ptr<ITimelineMixer> MakeMixer(int64_t frames = kFrames, bool video = false) {
        media::TimelineMixerInfo info;
        info.AudioStreamId = media::MediaStreamID(std::wstring(L"programme"));
        info.AudioFormatPtr = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM32Float, 48000, 2);
        info.AudioBufferSampleSize = frames;
        info.VideoStreamId = media::MediaStreamID(std::wstring(L"picture"));
        if (video)
            info.VideoFormatPtr = SmallVideoFormat();
        info.OnSourceRemoved = [this](std::shared_ptr<media::IMediaSource> source) {
            std::lock_guard lock(removedMutex);
            removed.push_back(source);
            removedOn.push_back(std::this_thread::get_id());
        };
        return media::CreateTimelineMixer(info);
    }

    static std::shared_ptr<ScriptedSource> Source(std::initializer_list<Step> script, Step tail = Step::Empty,
                                                  SourceSettings settings = {}) {
        auto s = std::make_shared<ScriptedSource>(settings);
        s->Script(script);
        s->SetTail(tail);
        return s;
    }

    // The mixer's own records (a usage counter announces itself once per process).
    static std::vector<std::wstring> Log() {
        std::vector<std::wstring> mine;
        for (const std::wstring& t : karbis_test::ProcessLog()->Texts()) {
            if (t.rfind(L"TimelineMixer: ", 0) == 0)
                mine.push_back(t);
        }
        return mine;
    }

    std::mutex removedMutex;
    std::vector<std::shared_ptr<media::IMediaSource>> removed;
    std::vector<std::thread::id> removedOn;
};

TEST_F(TimelineMixerTest, FactoryRefusesFormatsItCannotMixInto) {
    media::TimelineMixerInfo info;
    info.AudioBufferSampleSize = 1024;
    EXPECT_FALSE(media::CreateTimelineMixer(info)) << "no audio format";
    for (AudioCodecType codec : {AudioCodecType::PCM16Fixed, AudioCodecType::PCM32FloatP, AudioCodecType::MP3}) {
        info.AudioFormatPtr = std::make_shared<const media::AudioFormat>(codec, 48000, 2);
        EXPECT_FALSE(media::CreateTimelineMixer(info)) << int(codec);
    }
    info.AudioFormatPtr = std::make_shared<const media::AudioFormat>(AudioCodecType::PCM64Float, 48000, 2);
    EXPECT_TRUE(media::CreateTimelineMixer(info));
    info.AudioBufferSampleSize = 0;
    EXPECT_FALSE(media::CreateTimelineMixer(info));
}

TEST_F(TimelineMixerTest, EmptyMixerDeliversSilentBuffersAtConsecutivePositions) {
    auto mixer = MakeMixer();
    for (int64_t i = 0; i < 3; ++i) {
        const MediaBuffer b = mixer->GetMediaData();
        ASSERT_TRUE(b.audio);
        EXPECT_FALSE(b.video);
        EXPECT_EQ(b.streamId, media::MediaStreamID(std::wstring(L"programme")));
        EXPECT_EQ(b.audio->GetAudioCodecType(), AudioCodecType::PCM32Float);
        EXPECT_EQ(int64_t(b.audio->GetAudioPositionCounter()), i * kFrames);
        EXPECT_EQ(Samples(*b.audio), Silence(kFrames));
    }
    EXPECT_EQ(mixer->GetPlaybackAudioPosition(), AudioPosition(3 * kFrames, 48000));
    EXPECT_FALSE(mixer->GetPlaybackVideoPosition().IsValid());
    EXPECT_EQ(int64_t(mixer->SuggestAudioBufferSampleSize(100, media::MediaStreamID())), kFrames);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::PCM16Fixed, media::MediaStreamID(std::wstring(L"programme"))),
              AudioCodecType::PCM32Float);
    EXPECT_EQ(mixer->SuggestAudioFormat(AudioCodecType::Undefined, media::MediaStreamID(std::wstring(L"other"))),
              AudioCodecType::Undefined);
    EXPECT_TRUE(Log().empty());
}

TEST_F(TimelineMixerTest, SourcePlacedInsideABufferStartsAtItsOffsetAndContinues) {
    auto mixer = MakeMixer();
    auto source = Source({Step::Audio, Step::Audio});
    mixer->AddMediaSource(source, AudioPosition(100, 48000), MediaStreamMode::Finite);
    EXPECT_EQ(mixer->GetItemAudioPosition(source), AudioPosition(100, 48000));

    CollectingSink sink(mixer);
    sink.Pull(3);
    // 100 silent frames, the source's 2048 frames, then silence once it ran dry.
    const std::vector<double> expected =
        Join(Join(Silence(100), StereoRamp(0, 2 * kFrames)), Silence(3 * kFrames - 100 - 2 * kFrames));
    EXPECT_EQ(sink.AudioSamples(), expected);

    ASSERT_EQ(removed.size(), 1u) << "removed in the third pull, when it returned nothing";
    EXPECT_EQ(removed[0], source);
    EXPECT_EQ(removedOn[0], std::this_thread::get_id()) << "the callback runs on the pulling thread";
    EXPECT_FALSE(mixer->GetItemAudioPosition(source).IsValid());
    EXPECT_EQ(source->Pulls(), 3);
}

// Planar sources are mixed channel by channel; their buffers straddle the mixer's windows, so
// each is read from an offset inside its planes too.
TEST_F(TimelineMixerTest, PlanarSourcesAreMixedLikeInterleavedOnes) {
    for (AudioCodecType codec : {AudioCodecType::PCM16FixedP, AudioCodecType::PCM32FloatP}) {
        SCOPED_TRACE(uint32_t(codec));
        auto mixer = MakeMixer();
        auto source = Source({Step::Audio, Step::Audio}, Step::Empty, Settings(codec, 2, kFrames));
        mixer->AddMediaSource(source, AudioPosition(100, 48000), MediaStreamMode::Finite);
        CollectingSink sink(mixer);
        sink.Pull(3);
        EXPECT_EQ(sink.AudioSamples(),
                  Join(Join(Silence(100), StereoRamp(0, 2 * kFrames)), Silence(3 * kFrames - 100 - 2 * kFrames)));
    }
}

TEST_F(TimelineMixerTest, PositionsInThePastOrUnconvertibleMeanNow) {
    auto mixer = MakeMixer();
    CollectingSink(mixer).Pull(2);
    struct Row {
        const char* what;
        AudioPosition requested;
        int64_t placedAt;
    };
    const Row rows[] = {
        {"past", AudioPosition(500, 48000), 2048},
        {"rate 0", AudioPosition(5000, 0), 2048},
        {"future at another rate", AudioPosition(44100, 44100), 48000},
        {"future, rounded down", AudioPosition(3001, 32000), 4501},
    };
    for (const Row& r : rows) {
        auto source = Source({}, Step::Audio);
        mixer->AddMediaSource(source, r.requested, MediaStreamMode::Live);
        EXPECT_EQ(mixer->GetItemAudioPosition(source), AudioPosition(std::max<int64_t>(r.placedAt, 2048), 48000))
            << r.what;
    }
    auto now = Source({}, Step::Audio);
    mixer->AddMediaSource(now, MediaStreamMode::Live);
    EXPECT_EQ(mixer->GetItemAudioPosition(now), AudioPosition(2048, 48000));
    EXPECT_FALSE(mixer->GetItemAudioPosition(Source({})).IsValid());
}

TEST_F(TimelineMixerTest, SourcesAreSummedUnclippedAndAMismatchedSourceIsSilent) {
    auto mixer = MakeMixer(256);
    SourceSettings loud = Settings(AudioCodecType::PCM32Float, 2, 256);
    loud.constant = 0.6;
    auto a = Source({}, Step::Audio, loud);
    auto b = Source({}, Step::Audio, loud);
    SourceSettings monoSettings = loud;
    monoSettings.channels = 1;
    auto mono = Source({}, Step::Audio, monoSettings);
    mixer->AddMediaSource(a, MediaStreamMode::Live);
    mixer->AddMediaSource(mono, MediaStreamMode::Live);
    mixer->AddMediaSource(b, MediaStreamMode::Live);

    for (int pull = 1; pull <= 2; ++pull) {
        const MediaBuffer out = mixer->GetMediaData();
        for (double s : Samples(*out.audio))
            ASSERT_FLOAT_EQ(float(s), 1.2f);
        EXPECT_EQ(mono->Pulls(), pull) << "the mismatched source's frames are consumed all the same";
    }
}

TEST_F(TimelineMixerTest, FiniteSourcesEndOnEmptyBuffersLiveSourcesWait) {
    auto mixer = MakeMixer();
    auto finite = Source({Step::Empty, Step::Audio});
    auto live = Source({Step::Empty, Step::Audio, Step::Empty, Step::Audio});
    mixer->AddMediaSource(finite, MediaStreamMode::Finite);
    mixer->AddMediaSource(live, MediaStreamMode::Live);

    CollectingSink sink(mixer);
    sink.Pull(4);
    // The live source's data continues where it is next pulled: the gaps are not made up.
    EXPECT_EQ(sink.AudioSamples(),
              Join(Join(Join(Silence(kFrames), StereoRamp(0, kFrames)), Silence(kFrames)), StereoRamp(kFrames, kFrames)));
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], finite);
    EXPECT_EQ(finite->Pulls(), 1);
    EXPECT_TRUE(mixer->GetItemAudioPosition(live).IsValid());

    // Removed at once: no callback, no further pulls.
    mixer->DelMediaSource(live);
    mixer->DelMediaSource(live);
    sink.Pull(1);
    EXPECT_EQ(live->Pulls(), 4);
    EXPECT_EQ(removed.size(), 1u);
}

TEST_F(TimelineMixerTest, PlannedRemovalCutsAtTheExactSample) {
    auto mixer = MakeMixer();
    auto source = Source({}, Step::Audio);
    mixer->AddMediaSource(source, MediaStreamMode::Live);
    // 1000 frames at 32 kHz are 1500 frames of the timeline.
    mixer->DelMediaSource(source, AudioPosition(1000, 32000));
    EXPECT_EQ(Log(), std::vector<std::wstring>{L"TimelineMixer: Del media source " + SourceHex(source.get()) +
                                               L" planned at 0.031250; timeline audio=0.000000 video=0.000000"});

    CollectingSink sink(mixer);
    sink.Pull(3);
    EXPECT_EQ(sink.AudioSamples(), Join(StereoRamp(0, 1500), Silence(3 * kFrames - 1500)));
    // The second pull mixed up to the cut, asked for more and met a buffer beyond it.
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0], source);
    EXPECT_EQ(source->Pulls(), 3);
}

TEST_F(TimelineMixerTest, PlannedRemovalsThatCannotBeMadeChangeNothingAndSaySo) {
    auto mixer = MakeMixer();
    auto source = Source({}, Step::Audio);
    mixer->AddMediaSource(source, MediaStreamMode::Live);
    CollectingSink sink(mixer);
    sink.Pull(1);
    karbis_test::ProcessLog()->Clear();

    auto stranger = Source({});
    mixer->DelMediaSource(stranger, AudioPosition(5000, 48000));
    mixer->DelMediaSource(source, AudioPosition(5000, 0));
    mixer->DelMediaSource(source, AudioPosition(1024, 48000));
    const std::wstring id = SourceHex(source.get());
    const std::wstring now = L"timeline audio=0.021333 video=0.000000";
    EXPECT_EQ(Log(), (std::vector<std::wstring>{
                         L"TimelineMixer: Attempt to delete (by pos) non-existing media source " +
                             SourceHex(stranger.get()) + L"; " + now,
                         L"TimelineMixer: wrong position argument; attempt to delete media source " + id + L"; " + now,
                         L"TimelineMixer: too small position argument 0.021333; attempt to delete media source " +
                             id + L"; " + now,
                     }));

    sink.Pull(3);
    EXPECT_EQ(sink.AudioSamples(), StereoRamp(0, 4 * kFrames));
    EXPECT_TRUE(removed.empty());
}

TEST_F(TimelineMixerTest, ASourcePlacedTwiceIsKnownByItsNewestPlacement) {
    auto mixer = MakeMixer();
    auto source = Source({Step::Empty}, Step::Audio);
    mixer->AddMediaSource(source, MediaStreamMode::Finite);
    mixer->AddMediaSource(source, AudioPosition(5000, 48000), MediaStreamMode::Finite);
    EXPECT_EQ(mixer->GetItemAudioPosition(source), AudioPosition(5000, 48000));

    CollectingSink sink(mixer);
    sink.Pull(1);
    ASSERT_EQ(removed.size(), 1u) << "the first placement ended";
    EXPECT_EQ(mixer->GetItemAudioPosition(source), AudioPosition(5000, 48000)) << "the newer one stays indexed";
    mixer->DelMediaSource(source);
    EXPECT_FALSE(mixer->GetItemAudioPosition(source).IsValid());
    sink.Pull(6);
    EXPECT_EQ(source->Pulls(), 1);
}

TEST_F(TimelineMixerTest, StatisticsAreWrittenOnlyWhileOn) {
    auto mixer = MakeMixer();
    std::wostringstream off;
    mixer->GetMediaData();
    mixer->CollectStatistic(off);
    EXPECT_TRUE(off.str().empty());

    mixer->EnableStatistic(true);
    EXPECT_TRUE(mixer->IsEnabledStatistic());
    mixer->GetMediaData();
    mixer->GetMediaData();
    std::wostringstream on;
    mixer->CollectStatistic(on);
    EXPECT_EQ(on.str().rfind(L"STATISTICS: TimelineMixer (mks): steps=2 max=", 0), 0u) << on.str();
    std::wostringstream next;
    mixer->CollectStatistic(next);
    EXPECT_EQ(next.str(), L"STATISTICS: TimelineMixer (mks): steps=0");
}

// ---- video --------------------------------------------------------------------------------------

bool IsBlack(const media::VideoBuffer& frame) {
    return frame.GetPlaneMemoryPtr(0)[0] == 0;
}

// What a pull delivered: 'A' audio, 'B' a black frame, 'V' another frame.
char Kind(const MediaBuffer& b) {
    if (b.audio)
        return 'A';
    return IsBlack(*b.video) ? 'B' : 'V';
}

TEST_F(TimelineMixerTest, WithoutFramesBlackFramesComeOnceTheAudioIsThreeFramesAhead) {
    // One frame lasts 1920 timeline frames; three are 5760, reached after six audio buffers.
    auto mixer = MakeMixer(kFrames, true);
    CollectingSink sink(mixer);
    sink.Pull(9);
    std::string kinds;
    for (const MediaBuffer& b : sink.Buffers())
        kinds += Kind(b);
    EXPECT_EQ(kinds, "AAAAAABAA");
    const MediaBuffer& black = sink.Buffers()[6];
    EXPECT_EQ(black.video->GetVideoPositionCounter(), 0);
    EXPECT_EQ(black.streamId, media::MediaStreamID(std::wstring(L"picture")));
    EXPECT_EQ(mixer->GetPlaybackVideoPosition().GetCount(), 1);
    EXPECT_EQ(Log(), std::vector<std::wstring>{L"TimelineMixer: Video queue empty; create black frame:  timeline "
                                               L"audio=0.128000 video=0.000000 (PTS from video timeline)"});
}

TEST_F(TimelineMixerTest, FramesAreQueuedAtTheirTimelinePositionAndRepeatedWhenStarved) {
    auto mixer = MakeMixer(kFrames, true);
    auto source = Source({Step::AudioAndVideo, Step::AudioAndVideo}, Step::Audio);
    // One frame later on the timeline: the source's frame n shows as frame n + 1.
    mixer->AddMediaSource(source, AudioPosition(1920, 48000), MediaStreamMode::Live);
    EXPECT_EQ(Log(), std::vector<std::wstring>{L"TimelineMixer: Add media source " + SourceHex(source.get()) +
                                               L"; at position=0.040000; timeline audio=0.000000 video=0.000000"});
    karbis_test::ProcessLog()->Clear();

    // Frames go out as soon as the audio has reached them (the slot before the first one, which
    // no frame will fill, gets the black stand-in); once the queue has run dry the last frame is
    // repeated when the audio is three frames ahead, until the video has caught up; a repeat for
    // a slot comes once the audio has passed the slot's end.
    CollectingSink sink(mixer);
    sink.Pull(21);
    std::string kinds;
    std::vector<double> framePositions;
    for (const MediaBuffer& b : sink.Buffers()) {
        kinds += Kind(b);
        if (b.video) {
            framePositions.push_back(b.video->GetVideoPositionSeconds());
            EXPECT_EQ(b.streamId, media::MediaStreamID(std::wstring(L"picture")));
        }
    }
    EXPECT_EQ(kinds, "AABVAAVAAAAAAAAVVVAAV");
    EXPECT_EQ(framePositions, (std::vector<double>{0.0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.24}));
    EXPECT_EQ(Log(), (std::vector<std::wstring>{L"TimelineMixer: Video queue starts at PTS=0.040000; stand-in frame: "
                                                L"PTS=0.000000; timeline audio=0.042667 video=0.000000",
                                                L"TimelineMixer: Video queue empty; duplicate last frame: "
                                                L"PTS=0.120000; timeline audio=0.256000 video=0.120000"}));

    // A frame entering the queue ends the starvation.
    karbis_test::ProcessLog()->Clear();
    source->Script({Step::AudioAndVideo});
    sink.Pull(2);
    EXPECT_EQ(Log(), std::vector<std::wstring>{L"TimelineMixer: Video queue has got buffer with PTS=0.120000; "
                                               L"timeline audio=0.298667 video=0.280000"});

    // Forgetting the last frame: a starved mixer makes black frames again.
    mixer->ResetLastVideoFrame();
    sink.Clear();
    sink.Pull(12);
    kinds.clear();
    for (const MediaBuffer& b : sink.Buffers())
        kinds += Kind(b);
    EXPECT_NE(kinds.find('B'), std::string::npos) << kinds;
    EXPECT_EQ(kinds.find('V'), std::string::npos) << kinds;
}

// A live source that gives one frame with its first buffer and then the same audio buffer for
// ever: it allocates nothing itself, so what a pull allocates is the mixer's and the
// demultiplexer's.
class OneFrameThenAudioSource final : public media::IMediaSource {
public:
    OneFrameThenAudioSource(MediaBuffer first, MediaBuffer rest) : _first(first), _rest(rest) {}

    MediaBuffer GetMediaData() override {
        if (_gaveFirst)
            return _rest;
        _gaveFirst = true;
        return _first;
    }
    AudioCodecType SuggestAudioFormat(AudioCodecType, media::MediaStreamID) override { return AudioCodecType{}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType{};
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter{0};
    }

private:
    const MediaBuffer _first;
    const MediaBuffer _rest;
    bool _gaveFirst = false;
};

// Marks the test thread as a real-time puller while it lives, as the threads that pull the mixer
// are: a record the mixer writes then goes to the real-time ring.
class TimelineMixerRealtimePuller {
public:
    TimelineMixerRealtimePuller() { rtlog::MarkThisThreadRealtime(true); }
    ~TimelineMixerRealtimePuller() { rtlog::MarkThisThreadRealtime(false); }
    TimelineMixerRealtimePuller(const TimelineMixerRealtimePuller&) = delete;
    TimelineMixerRealtimePuller& operator=(const TimelineMixerRealtimePuller&) = delete;
};

TEST_F(TimelineMixerTest, RepeatedAndStandInFramesThroughTheDemultiplexerAllocateNothingOnceWarm) {
    // One audio buffer per frame period, so that each step takes one buffer from each output,
    // as an audio device and a video render pulling at their own pace would.
    constexpr int64_t kFramePeriod = 1920;
    auto mixer = MakeMixer(kFramePeriod, true);
    ScriptedSource scripted(Settings(AudioCodecType::PCM32Float, 2, kFramePeriod));
    scripted.Script({Step::AudioAndVideo, Step::Audio});
    const MediaBuffer first = scripted.GetMediaData();
    const MediaBuffer rest = scripted.GetMediaData();
    ASSERT_TRUE(first.video && rest.audio && !rest.video);
    mixer->AddMediaSource(std::make_shared<OneFrameThenAudioSource>(first, rest), MediaStreamMode::Live);
    auto demux = media::CreateMediaDemultiplexer();
    demux->ConnectMediaSource(mixer);
    auto audio = demux->GetDemultiplexedSource(media::MediaType::Audio);
    auto video = demux->GetDemultiplexedSource(media::MediaType::Video);

    constexpr int kWarmSteps = 50;
    constexpr int kSteps = 250;  // 10 s of frames per phase
    std::vector<int64_t> framePositions;
    std::vector<const media::AlignedMemoryBuffer*> pictures;
    framePositions.reserve(2 * kSteps);
    pictures.reserve(2 * kSteps);
    int withoutAudio = 0;
    int black = 0;
    const auto step = [&](bool keep) {
        const MediaBuffer a = audio->GetMediaData();
        const MediaBuffer v = video->GetMediaData();
        withoutAudio += !a.audio;
        if (!keep || !v.video)
            return;
        black += IsBlack(*v.video);
        pictures.push_back(v.video->GetBufferPtr().get());
        framePositions.push_back(v.video->GetVideoPositionCounter().value);
    };
    for (int i = 0; i < kWarmSteps; ++i)
        step(false);
    // Phase one: every frame a repeat of the source's one frame. Phase two: a video start, with
    // no frame to repeat, so the mixer shows its black stand-in and then repeats that.
    const char* const phases[] = {"repeats of a source's frame", "a video start's black stand-in and its repeats"};
    for (const char* phase : phases) {
        SCOPED_TRACE(phase);
        if (phase == phases[1])
            mixer->ResetLastVideoFrame();  // a control call, outside the count
        TimelineMixerRealtimePuller puller;
        karbis_test::AllocationCounter count;
        for (int i = 0; i < kSteps; ++i)
            step(true);
        EXPECT_EQ(count.Allocations(), 0u);
    }
    EXPECT_EQ(withoutAudio, 0);
    ASSERT_EQ(framePositions.size(), size_t(2 * kSteps));
    const media::AlignedMemoryBuffer* const shown[] = {first.video->GetBufferPtr().get(), pictures[kSteps]};
    for (size_t i = 0; i < pictures.size(); ++i)
        ASSERT_EQ(pictures[i], shown[i / kSteps]) << "frame " << i << " shows another picture";
    EXPECT_EQ(black, kSteps);
    // A frame each period, each at the position after the one before, across the video start.
    for (size_t i = 1; i < framePositions.size(); ++i)
        ASSERT_EQ(framePositions[i], framePositions[i - 1] + 1) << i;
}

// A render shows frames in the order of their positions, drops one that is not later than the one
// before and times each by the one before. A stand-in frame must therefore not take the slot of a
// source's first frame, as it would when made before the audio of that slot was mixed; and the
// slots before that frame, which stand-ins lagging the audio have not filled when the frame is
// queued, get stand-ins too, or the render would take the frame after the hole for one a period
// early and hold it back.
TEST_F(TimelineMixerTest, ASourcesFirstFrameTakesItsOwnSlotAndEverySlotBeforeGetsAStandIn) {
    struct Row {
        const char* what;
        bool sourceBefore;  // repeats of another source's frame before; else black frames
        int64_t offset;     // where the second source starts, in audio frames after a slot's start
    };
    const Row rows[] = {{"after repeats, at a slot's start", true, 0},
                        {"after repeats, inside a slot", true, 960},
                        {"after black frames, at a slot's start", false, 0},
                        {"after black frames, inside a slot", false, 960}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto mixer = MakeMixer(kFrames, true);
        auto first = Source({Step::AudioAndVideo}, Step::Audio);
        if (row.sourceBefore)
            mixer->AddMediaSource(first, MediaStreamMode::Live);
        CollectingSink sink(mixer);
        sink.Pull(40);  // the first source's frame, then repeats of it; or black frames
        const int64_t start = mixer->GetPlaybackAudioPosition().GetCount() + 1920 * 2;
        const int64_t slotStart = start - start % 1920 + 1920;
        mixer->DelMediaSource(first);
        auto second = Source({Step::AudioAndVideo}, Step::Audio);
        mixer->AddMediaSource(second, AudioPosition(slotStart + row.offset, 48000), MediaStreamMode::Live);
        sink.Clear();
        sink.Pull(40);
        const media::VideoBuffer* firstPicture = nullptr;
        int64_t before = -1;
        bool seen = false;
        for (const MediaBuffer& b : sink.Buffers()) {
            if (!b.video)
                continue;
            if (!firstPicture)
                firstPicture = b.video.get();
            const int64_t position = b.video->GetVideoPositionCounter().value;
            if (before >= 0) {
                EXPECT_EQ(position, before + 1) << "a hole before " << position;
            }
            if (b.video->GetBufferPtr() != firstPicture->GetBufferPtr() && !seen) {
                seen = true;
                EXPECT_GT(position, before) << "the source's first frame would be dropped";
                EXPECT_EQ(position, slotStart / 1920);
            }
            before = position;
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(TimelineMixerTest, ASourceThatOnlyGivesVideoIsLeftAfterSixteenPulls) {
    auto mixer = MakeMixer(kFrames, true);
    auto source = Source({}, Step::Video);
    mixer->AddMediaSource(source, MediaStreamMode::Live);
    const MediaBuffer out = mixer->GetMediaData();
    ASSERT_TRUE(out.audio);
    EXPECT_EQ(source->Pulls(), 16);
}

TEST_F(TimelineMixerTest, FramesOfAMixerWithoutVideoAreDropped) {
    auto mixer = MakeMixer();
    auto source = Source({}, Step::AudioAndVideo);
    mixer->AddMediaSource(source, MediaStreamMode::Live);
    CollectingSink sink(mixer);
    sink.Pull(50);
    for (const MediaBuffer& b : sink.Buffers())
        ASSERT_TRUE(b.audio && !b.video);
}

// ---- threads ------------------------------------------------------------------------------------

TEST_F(TimelineMixerTest, SourcesComeAndGoWhileAnotherThreadPulls) {
    constexpr int kPulls = 10000;
    constexpr int64_t kSmall = 64;
    auto mixer = MakeMixer(kSmall);
    std::atomic<bool> done{false};
    std::atomic<int> pulled{0};
    std::vector<std::weak_ptr<ScriptedSource>> everySource[2];

    auto control = [&](int seed, std::vector<std::weak_ptr<ScriptedSource>>& made) {
        std::mt19937 random(seed);
        std::vector<std::shared_ptr<ScriptedSource>> mine;
        while (!done.load()) {
            const SourceSettings settings = Settings(AudioCodecType::PCM32Float, 2, 48);
            auto s = Source({Step::Audio, Step::Audio, Step::Audio}, random() % 2 ? Step::Empty : Step::Audio, settings);
            made.push_back(s);
            const AudioPosition at = mixer->GetPlaybackAudioPosition() + media::SampleCounter(random() % 500);
            mixer->AddMediaSource(s, at, random() % 3 ? MediaStreamMode::Finite : MediaStreamMode::Live);
            mine.push_back(s);
            if (mine.size() > 8) {
                const size_t victim = random() % mine.size();
                if (random() % 2)
                    mixer->DelMediaSource(mine[victim]);
                else
                    mixer->DelMediaSource(mine[victim], mixer->GetPlaybackAudioPosition() + media::SampleCounter(100));
                mine.erase(mine.begin() + long(victim));
            }
            (void)mixer->GetItemAudioPosition(s);
            std::this_thread::yield();
        }
        for (const auto& s : mine)
            mixer->DelMediaSource(s);
    };
    std::thread a(control, 1, std::ref(everySource[0]));
    std::thread b(control, 2, std::ref(everySource[1]));
    std::thread puller([&] {
        for (int i = 0; i < kPulls; ++i) {
            const MediaBuffer out = mixer->GetMediaData();
            if (!out.audio || int64_t(out.audio->GetAudioPositionCounter()) != i * kSmall)
                return;
            pulled = i + 1;
        }
    });
    puller.join();
    done = true;
    a.join();
    b.join();

    EXPECT_EQ(pulled.load(), kPulls);
    EXPECT_EQ(mixer->GetPlaybackAudioPosition(), AudioPosition(kPulls * kSmall, 48000));
    removed.clear();
    mixer.reset();
    // Sources the puller let go of are dropped by the release thread, which a busy machine may
    // not have run yet.
    ASSERT_TRUE(media::impl::WaitForPullThreadReleases(30000));
    size_t made = 0;
    for (const auto& list : everySource) {
        made += list.size();
        for (const auto& w : list)
            ASSERT_TRUE(w.expired()) << "the mixer released every source";
    }
    EXPECT_GT(made, 2u);
}

}  // namespace timeline_mixer_test
