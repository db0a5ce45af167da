/*
 * Tests two helpers of the media graph: a statistic that times calls, and a checker that reports
 * buffers whose timestamps do not advance. A DuraMeasureWrapper measures its own lifetime and
 * reports to the statistic when it ends; reading the statistic hands out the totals and starts a
 * new interval. The checker compares two successive buffers and writes a log record for a
 * violation, so its tests clear the process log before each check they count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "buffer-pts-checker.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "time-statistics.h"
#include "video-buffer.h"

using media::impl::DuraMeasureWrapper;
using media::impl::TimeStatistics;

TEST(TimeStatistics, MeasuresOnlyWhileOnAndStartsANewIntervalOnEachRead) {
    TimeStatistics stat(L"STATISTICS: Node (mks)", 1, media::impl::MicrosecondsPerClockTick());
    DurStatData untouched;
    // A marker value, to show that reading a statistic that is off writes nothing into the record.
    untouched.Steps = 42;
    { DuraMeasureWrapper measure(stat); }
    stat.GetStatistics(untouched);
    EXPECT_EQ(untouched.Steps, 42) << "off: the record is left as the caller made it";

    stat.Enable(true);
    { DuraMeasureWrapper measure(stat); }
    { DuraMeasureWrapper measure(stat); }
    stat.AddMeasure(1000, 3000);  // 2000 ticks
    DurStatData first;
    stat.GetStatistics(first);
    ASSERT_TRUE(first.Name);
    EXPECT_EQ(*first.Name, L"STATISTICS: Node (mks)");
    // Two wrappers and the direct AddMeasure call. The wrappers may take next to no time, so the
    // 2000 ticks are what guarantees the maximum of at least 2.
    EXPECT_EQ(first.Steps, 3);
    EXPECT_GE(first.Max, 2) << "2000 ns read as 2 microseconds";
    DurStatData second;
    stat.GetStatistics(second);
    // Zero steps, because the read just before took the three measurements with it.
    EXPECT_EQ(second.Steps, 0);

    // A call that began while the statistic was off adds nothing when it ends after it is on.
    stat.Enable(false);
    {
        // The wrapper is built while the statistic is off and ends while it is on. Counting it
        // would need a start time that was never meant to be used.
        DuraMeasureWrapper measure(stat);
        stat.Enable(true);
    }
    DurStatData third;
    stat.GetStatistics(third);
    EXPECT_EQ(third.Steps, 0);
}

// Graph nodes measure on their pull thread while the owner switches the statistic and another
// thread reads it: the three must not race (the ThreadSanitizer build checks this test).
TEST(TimeStatistics, SwitchedAndReadWhileCallsAreMeasured) {
    TimeStatistics stat(L"STATISTICS: Node (mks)", 1, media::impl::MicrosecondsPerClockTick());
    std::atomic<bool> stop{false};
    std::atomic<int64_t> measured{0};
    std::thread puller([&] {
        while (!stop.load()) {
            DuraMeasureWrapper measure(stat);
            measured.fetch_add(1);
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            DurStatData data;
            stat.GetStatistics(data);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        stat.Enable(i % 2 == 0);
        const int64_t before = measured.load();
        // Waits for two more calls after each switch. The first may have begun before the switch,
        // but the second wrapper is built after it, so both states really get exercised. A failure
        // ends the wait.
        while (measured.load() < before + 2 && !HasFailure())
            std::this_thread::yield();
    }
    stat.Enable(true);
    const int64_t before = measured.load();
    while (measured.load() < before + 10)
        std::this_thread::yield();
    // Both threads use stat and the counters by reference, so they must be joined before these go
    // out of scope.
    stop = true;
    puller.join();
    reader.join();
    // 2000 rounds of at least two calls and ten more at the end make 4010 or more.
    EXPECT_GT(measured.load(), 4000);
}

namespace pts_checker_test {

// Four mono samples are enough, since the checker tests look at the position and not at the sound.
media::AudioBufferPtr AudioAt(double seconds) {
    media::AudioBufferPtr b =
        media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 1), media::SampleCounter(4));
    b->SetAudioPosition(seconds);
    return b;
}

// Takes a frame number, not seconds. The small test format has 25 frames per second, so frame 50
// is at 2 s.
media::VideoBufferPtr VideoAt(int64_t frame) {
    media::VideoBufferPtr v =
        media::VideoBuffer::Allocate(graph_test_kit::SmallVideoFormat(), media::VideoBuffer::RasterAllocated);
    v->SetVideoPositionCounter(frame);
    return v;
}

// Either pointer may be null, which gives a buffer with one kind of data only.
media::MediaBuffer Media(media::AudioBufferPtr audio, media::VideoBufferPtr video) {
    media::MediaBuffer m;
    m.audio = std::move(audio);
    m.video = std::move(video);
    return m;
}

TEST(BufferPtsChecker, JudgesPairsByKindAndRecordsEachViolationOnce) {
    media::BufferPtsChecker checker("MediaFile", "/media/song.mp3");
    const auto a12 = AudioAt(12.0);
    const auto a3 = AudioAt(3.0);
    const auto a1 = AudioAt(1.0);
    const auto v25 = VideoAt(25);  // 1 s
    const auto v50 = VideoAt(50);  // 2 s
    struct Row {
        const char* what;
        media::MediaBuffer first;
        media::MediaBuffer second;
        bool inOrder;
    };
    // Buffers of the same kind must strictly advance, while audio and video may share a second.
    // When a kind is present on both sides, it is the one compared: in the fifth row audio at 12 s
    // is ignored and video goes from 1 s to 2 s. With an empty buffer there is nothing to judge,
    // so the result is true.
    const Row rows[] = {
        {"audio after audio", Media(a1, {}), Media(a3, {}), true},
        {"audio at the same second", Media(a1, {}), Media(AudioAt(1.0), {}), false},
        {"video then audio at the same second", Media({}, v25), Media(a1, {}), true},
        {"audio then earlier video", Media(a3, {}), Media({}, v50), false},
        {"both then video only: video with video", Media(a12, v25), Media({}, v50), true},
        {"empty first", media::MediaBuffer(), Media(a1, {}), true},
        {"empty second", Media(a12, {}), media::MediaBuffer(), true},
    };
    for (const Row& r : rows) {
        // Cleared for each row, so that the count belongs to this one check.
        karbis_test::ProcessLog()->Clear();
        EXPECT_EQ(checker.CheckThatPts1LessThanPts2(r.first, r.second), r.inOrder) << r.what;
        EXPECT_EQ(karbis_test::ProcessLog()->Count(), r.inOrder ? 0u : 1u) << r.what;
    }

    karbis_test::ProcessLog()->Clear();
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(Media(a12, {}), Media(a3, {})));
    // Passing one buffer twice is a violation like any equal pair, but the record adds "same
    // buffer" to tell a repeated delivery from two buffers with equal times.
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(*a3, *a3));
    EXPECT_EQ(karbis_test::ProcessLog()->Texts(),
              (std::vector<std::wstring>{
                  L"PTS checker: MediaFile: Non-monotonic successive PTS detected: audio.PTS1=12.000000, "
                  L"audio.PTS2=3.000000; /media/song.mp3",
                  L"PTS checker: MediaFile: Non-monotonic successive PTS detected: audio.PTS1=3.000000, "
                  L"audio.PTS2=3.000000; same buffer; /media/song.mp3",
              }));
    EXPECT_EQ(a12->GetAudioPositionSeconds(), 12.0) << "the buffers are never changed";
}

TEST(BufferPtsChecker, WideAndNullNamesBecomeUtf8Texts) {
    media::BufferPtsChecker checker(L"Démux", {});
    // Made before the log is cleared: the first buffer of a kind in the process logs the
    // registration of its usage counter, and a shard may run this test first.
    const media::VideoBufferPtr video = VideoAt(2);
    const media::AudioBufferPtr audio = AudioAt(0.0);
    karbis_test::ProcessLog()->Clear();
    // Frame 2 is at 2/25 = 0.08 s, later than the audio at 0, so this is a violation across kinds.
    // The record names the kind on each side.
    EXPECT_FALSE(checker.CheckThatPts1LessThanPts2(*video, *audio));
    EXPECT_EQ(karbis_test::ProcessLog()->Texts(),
              std::vector<std::wstring>{L"PTS checker: Démux: Non-monotonic successive PTS detected: video.PTS1=0.080000, "
                                        L"audio.PTS2=0.000000; "});
}

}  // namespace pts_checker_test
