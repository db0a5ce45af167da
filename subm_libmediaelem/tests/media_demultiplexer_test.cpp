/*
 * Feeds a demultiplexer from a scripted source and checks what its audio and video outputs hand
 * out. A pull on one output reads the source until a buffer of its kind turns up, and what it
 * meets for the other output waits in that output's queue. The tests follow this through source
 * pull counts, frame positions and the records written when a full queue drops a buffer. Those
 * records pass through a process-wide ring into a process-wide list, so the fixture empties both
 * before a test begins.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "debuglog/RtLog.h"
#include "text/text_conv.h"
#include "audio-buffer.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "media-demultiplexer.h"
#include "media-format.h"
#include "video-buffer.h"

using media::IMediaDemultiplexer;
using media::MediaBuffer;
using media::MediaType;

namespace media_demultiplexer_test {

using namespace graph_test_kit;

// The demultiplexer's records, which go to the process's real-time ring: taken from the ring
// (nothing else drains it in this program) and kept, so that later calls see them too.
std::vector<std::wstring>& DemuxRecordsSeen() {
    // The list lives as long as the process and has no lock, so one thread at a time may use it.
    static std::vector<std::wstring> seen;
    return seen;
}

void TakeDemuxRecordsFromRing() {
    rtlog::Record rec;
    // Popping removes records of other components too, and they are discarded. The view points
    // into rec, which the next Pop reuses, so the text is converted and stored within the same
    // pass.
    while (rtlog::ProcessRing().Pop(rec)) {
        const std::string_view text(rec.Text, rec.Length);
        if (text.rfind("MediaDemultiplexer", 0) == 0)
            DemuxRecordsSeen().push_back(text::UTF8_UTF16(text));
    }
}

std::vector<std::wstring> DemuxRecords() {
    // Returns a copy of what has gathered since the fixture's SetUp, including records taken by
    // earlier calls.
    TakeDemuxRecordsFromRing();
    return DemuxRecordsSeen();
}

std::vector<Step> Steps(std::initializer_list<std::pair<size_t, Step>> runs) {
    std::vector<Step> steps;
    // Expands runs into single steps: {251, Video} followed by {1, AudioAndVideo} gives 252 steps.
    for (auto [count, step] : runs)
        steps.insert(steps.end(), count, step);
    return steps;
}

class MediaDemultiplexerTest : public ::testing::Test {
protected:
    void SetUp() override {
        karbis_test::ProcessLog()->Clear();
        // Leftovers are first moved out of the ring and then cleared with the list. In the
        // opposite order, an earlier test's records would show up in this one. The drop count is
        // taken too, because the thread test expects it to be zero.
        TakeDemuxRecordsFromRing();
        DemuxRecordsSeen().clear();
        (void)rtlog::ProcessRing().TakeDropped();
    }
    void Connect(std::vector<Step> steps) {
        source->Script(std::move(steps));
        demux->ConnectMediaSource(source);
    }

    // The order of these members matters: both outputs are obtained from demux in their
    // initialisers, so it has to be declared before them.
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<IMediaDemultiplexer> demux = media::CreateMediaDemultiplexer();
    std::shared_ptr<media::IMediaSource> audio = demux->GetDemultiplexedSource(MediaType::Audio);
    std::shared_ptr<media::IMediaSource> video = demux->GetDemultiplexedSource(MediaType::Video);
};

TEST_F(MediaDemultiplexerTest, OutputsAndCastsAndNoSource) {
    EXPECT_EQ(CastMask(*demux), kCastConnPoint | kCastDemultiplexer);
    ASSERT_TRUE(audio && video);
    EXPECT_EQ(CastMask(*audio), kCastSource);
    EXPECT_EQ(demux->GetDemultiplexedSource(MediaType::Undefined), nullptr);
    EXPECT_EQ(audio->SuggestAudioFormat(media::AudioCodecType::PCM16Fixed, {}), media::AudioCodecType::Undefined);
    EXPECT_TRUE(audio->GetMediaData().IsNull());
    EXPECT_TRUE(video->GetMediaData().IsNull());
    // An output keeps its demultiplexer.
    std::weak_ptr<IMediaDemultiplexer> weak = demux;
    // With the fixture's own reference gone, the outputs keep the demultiplexer alive. It must go
    // once both are released, which also shows that it and its outputs do not hold each other in a
    // cycle.
    demux.reset();
    EXPECT_FALSE(weak.expired());
    audio.reset();
    video.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(MediaDemultiplexerTest, PullingAudioQueuesTheVideoMetOnTheWay) {
    Connect({Step::Video, Step::Video, Step::Audio, Step::Audio});
    EXPECT_EQ(demux->QueryMediaSource(), source);
    MediaBuffer a = audio->GetMediaData();
    ASSERT_TRUE(a.audio);
    // Two video frames were read and queued before the first audio buffer was found. The two video
    // pulls below are served from that queue, so the count stays at 3.
    EXPECT_EQ(source->Pulls(), 3);
    EXPECT_EQ(video->GetMediaData().video->GetVideoPositionCounter().value, 0);
    EXPECT_EQ(video->GetMediaData().video->GetVideoPositionCounter().value, 1);
    EXPECT_EQ(source->Pulls(), 3);
    // The video output finds nothing more of its kind: the audio on the way waits for its output.
    EXPECT_TRUE(video->GetMediaData().IsNull());
    // This is the second audio step, which the failed video pull read and queued. An audio step is
    // 1024 frames long, hence the position.
    EXPECT_EQ(audio->GetMediaData().audio->GetAudioPositionCounter().value, 1024);
}

TEST_F(MediaDemultiplexerTest, ABufferWithBothKindsGoesWholeIntoBothQueues) {
    Connect({Step::AudioAndVideo});
    MediaBuffer a = audio->GetMediaData();
    MediaBuffer v = video->GetMediaData();
    // The video pull finds its queue already filled, so the source is not read again.
    EXPECT_EQ(source->Pulls(), 1);
    ASSERT_TRUE(a.audio && a.video);
    EXPECT_EQ(a.audio.get(), v.audio.get());
    EXPECT_EQ(a.video.get(), v.video.get());
    EXPECT_EQ(a.streamId, source->StreamId());
}

TEST_F(MediaDemultiplexerTest, ARepeatedFrameIsQueuedOnceWhileItWaits) {
    Connect({Step::Video, Step::SameFrame, Step::SameFrame, Step::Audio, Step::SameFrame});
    // This pull queues the frame once and skips its two repeats, because the frame is still
    // waiting. The last repeat is read after the frame has been taken, so it is queued as new.
    ASSERT_TRUE(audio->GetMediaData().audio);
    MediaBuffer first = video->GetMediaData();
    ASSERT_TRUE(first.video);
    // Taken meanwhile, the same frame is queued again.
    MediaBuffer again = video->GetMediaData();
    EXPECT_EQ(again.video.get(), first.video.get());
    EXPECT_TRUE(video->GetMediaData().IsNull());
}

TEST_F(MediaDemultiplexerTest, TheVideoQueueHoldsTwoHundredFiftyOneAndRecordsTheDrop) {
    // The audio pull has to read through 252 steps. The first 251 fill the video queue, and the
    // last one brings the wanted audio together with a video frame that no longer fits. Frames are
    // 40 ms apart, so the last queued one is at 250 * 0.04 = 10 s and the dropped one at 10.04 s.
    Connect(Steps({{251, Step::Video}, {1, Step::AudioAndVideo}}));
    MediaBuffer a = audio->GetMediaData();
    ASSERT_TRUE(a.audio) << "the audio of a buffer whose video was dropped is still queued";
    EXPECT_EQ(DemuxRecords(), std::vector<std::wstring>{L"MediaDemultiplexer: Video queue too big: 251 buffers, first "
                                                        L"PTS=0.000000 last PTS=10.000000; throw away buffer "
                                                        L"PTS=10.040000"});
    int frames = 0;
    while (video->GetMediaData().video)
        ++frames;
    EXPECT_EQ(frames, 251);
}

TEST_F(MediaDemultiplexerTest, TheAudioQueueIsBoundedTheSameWay) {
    Connect(Steps({{252, Step::Audio}}));
    EXPECT_TRUE(video->GetMediaData().IsNull());
    // There is no video in the script, so the pull reads all 252 buffers and then once more to
    // meet the end. At 1024 frames and 48000 Hz the dropped buffer lies at 251 * 1024 / 48000 =
    // 5.354667 s.
    EXPECT_EQ(source->Pulls(), 253);
    EXPECT_EQ(DemuxRecords(), std::vector<std::wstring>{L"MediaDemultiplexer: Audio queue too big: 251 buffers, first "
                                                        L"PTS=0.000000 last PTS=5.333333; throw away buffer "
                                                        L"PTS=5.354667"});
    int buffers = 0;
    while (audio->GetMediaData().audio)
        ++buffers;
    EXPECT_EQ(buffers, 251);
}

TEST_F(MediaDemultiplexerTest, AnEarlierPositionIsRecordedAndStillQueued) {
    Connect({Step::Audio, Step::Audio, Step::Video, Step::Audio, Step::Video});
    ASSERT_TRUE(video->GetMediaData().video);
    // Two audio buffers, at 0 and 1024, are queued by now. Moving the source back to 0 makes the
    // next audio buffer earlier than the last queued one.
    source->SetMediaPosition(media::AudioPosition(0, 48000));
    ASSERT_TRUE(video->GetMediaData().video);
    size_t outOfOrder = 0;
    // This record is looked up in the process log, not in the ring. Each comparison adds 1 when
    // the text starts with the prefix.
    for (const std::wstring& t : karbis_test::ProcessLog()->Texts())
        outOfOrder += t.rfind(L"PTS checker: MediaDemultiplexer: ", 0) == 0;
    EXPECT_EQ(outOfOrder, 1u);
    std::vector<int64_t> positions;
    for (MediaBuffer b = audio->GetMediaData(); b.audio; b = audio->GetMediaData())
        positions.push_back(b.audio->GetAudioPositionCounter().value);
    // The late buffer keeps its place in arrival order; the queue does not sort by position.
    EXPECT_EQ(positions, (std::vector<int64_t>{0, 1024, 0}));
}

TEST_F(MediaDemultiplexerTest, BothOutputsPulledFromTwoThreads) {
    Watchdog watchdog(std::chrono::seconds(60), "demultiplexer threads");
    constexpr int kEach = 2000;
    std::vector<Step> steps;
    for (int i = 0; i < kEach; ++i) {
        steps.push_back(i % 3 == 0 ? Step::AudioAndVideo : Step::Audio);
        steps.push_back(Step::Video);
    }
    Connect(steps);
    std::atomic<int> wrong{0};
    std::atomic<int> audioCount{0};
    std::atomic<int> videoCount{0};
    std::thread audioThread([&] {
        // Starting at -1 lets position 0 pass. After that, a position that repeats or goes back
        // counts as wrong.
        int64_t last = -1;
        for (MediaBuffer b = audio->GetMediaData(); b.audio; b = audio->GetMediaData()) {
            wrong += b.audio->GetAudioPositionCounter().value <= last;
            last = b.audio->GetAudioPositionCounter().value;
            ++audioCount;
        }
    });
    std::thread videoThread([&] {
        int64_t last = -1;
        for (MediaBuffer b = video->GetMediaData(); b.video; b = video->GetMediaData()) {
            wrong += b.video->GetVideoPositionCounter().value <= last;
            last = b.video->GetVideoPositionCounter().value;
            ++videoCount;
        }
    });
    // The drop records are taken from the ring while they come, as the process log's writer
    // would, so that a burst of drops on a busy machine cannot overflow it.
    std::atomic<int> running{2};
    std::thread drainer([&] {
        // The loop runs until both pulling threads are joined. Until then this is the one thread
        // touching the record list, and it is joined before DemuxRecords reads the list below.
        while (running.load() > 0) {
            TakeDemuxRecordsFromRing();
            std::this_thread::yield();
        }
    });
    audioThread.join();
    --running;
    videoThread.join();
    --running;
    drainer.join();
    // A record lost in the ring would be missing from the drop counts and break the totals at the
    // end.
    EXPECT_EQ(rtlog::ProcessRing().TakeDropped(), 0u);
    EXPECT_EQ(wrong.load(), 0);
    // Whatever one output left queued when it saw the end is still there for it.
    while (audio->GetMediaData().audio)
        ++audioCount;
    while (video->GetMediaData().video)
        ++videoCount;
    // One output running ahead may fill the other's queue; each buffer dropped then is recorded.
    int audioDrops = 0;
    int videoDrops = 0;
    for (const std::wstring& t : DemuxRecords()) {
        audioDrops += t.rfind(L"MediaDemultiplexer: Audio queue too big", 0) == 0;
        videoDrops += t.rfind(L"MediaDemultiplexer: Video queue too big", 0) == 0;
    }
    // Which buffers are dropped depends on thread timing, but delivered plus dropped must equal
    // what was scripted.
    EXPECT_EQ(audioCount.load() + audioDrops, kEach);
    // Every third pair adds a video frame to its audio, starting with the first: 2000 + 2002 / 3 =
    // 2000 + 667 = 2667.
    EXPECT_EQ(videoCount.load() + videoDrops, kEach + (kEach + 2) / 3);
}

}  // namespace media_demultiplexer_test
