/*
 * Tests video pacing twice: first VideoPacer alone, with times passed in as plain numbers, then
 * the whole render with a test device, clock and source. The fixture's Use connects the source,
 * selects the stream and sets the clock; InitSmall and Start follow, and from then on the render
 * pulls frames on its own threads and hands them to the device. Tests therefore poll with
 * WaitUntil, call Stop and then compare what the device recorded. State touched by both sides is
 * atomic or behind a mutex.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "debuglog/RtLog.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "playdevs/audio-device-render.h"
#include "playdevs/video-device-render.h"
#include "video-buffer.h"
#include "video-format.h"

namespace video_device_render_test {

using media::VideoPacingDecision;
using Kind = media::VideoPacingDecision::Kind;

// ---- the pacing rule ------------------------------------------------------------------------

TEST(VideoPacer, StepsAndDropsFollowTheDistanceToTheClock) {
    // One row is one call of Next. Clock minus pts is the lateness: 0.14 - 0.04 = 0.1 s late is
    // dropped, while 0.05 s late is still shown, with its step halved from 40000 to 20000.
    struct Case {
        const char* what;
        double previousPts;   // an accepted frame before, NaN: none since the reset
        double pts;
        double clock;
        double framePeriod;
        Kind action;
        int64_t step;         // microseconds
    };
    // NaN marks the missing frame because 0.0 is a real time stamp here. It has to be tested with
    // isnan, since NaN does not compare equal even to itself.
    const double none = std::nan("");
    // The steps in between lie on straight lines. With d = 0.04 s, lateness from 0.1 d to 0.5 d
    // goes from d down to 0.9 d: for 0.015 s that is (0.015 - 0.004) / 0.016 = 0.6875 of 4000, so
    // 40000 - 2750 = 37250. Early by 0.03 s is halfway between 0.5 d and d, thus halfway from
    // 44000 to 200000: 122000.
    const Case cases[] = {
        {"25 fps on the clock", 0.0, 0.04, 0.04, 0.04, Kind::Present, 40000},
        {"0.1 s late", 0.0, 0.04, 0.14, 0.04, Kind::DropLate, 0},
        {"0.05 s late: half the duration", 0.0, 0.04, 0.09, 0.04, Kind::Present, 20000},
        {"0.05 s early: four periods", 0.0, 0.04, -0.01, 0.04, Kind::Present, 160000},
        {"0.015 s late: 0.9 d to d", 0.0, 0.04, 0.055, 0.04, Kind::Present, 37250},
        {"0.01 s early: d to 1.1 d", 0.0, 0.04, 0.03, 0.04, Kind::Present, 41500},
        {"0.03 s early: 1.1 d to 5 d", 0.0, 0.04, 0.01, 0.04, Kind::Present, 122000},
        {"equal time stamp", 0.04, 0.04, 0.04, 0.04, Kind::DropNonMonotonic, 0},
        {"2 s gap keeps the previous duration", 0.0, 2.0, 2.0, 0.04, Kind::Present, 40000},
        {"no frame rate: 0.04 s thresholds", 0.0, 0.04, 0.14, 0.0, Kind::DropLate, 0},
        {"no frame rate, 0.07 s late: kept", 0.0, 0.04, 0.11, 0.0, Kind::Present, 9333},
        {"first frame after the reset", none, 0.0, 0.0, 0.04, Kind::Present, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        media::VideoPacer pacer;
        // Reset takes the current time in microseconds but the period in seconds. A fresh pacer
        // per row keeps one row's schedule out of the next.
        pacer.Reset(1000000, 0.04);
        int64_t now = 1000000;
        // The frame before is presented exactly on the clock, so it sets the previous time stamp
        // without shifting the schedule. Time then moves on by its 40000 microsecond step.
        if (!std::isnan(c.previousPts)) {
            ASSERT_EQ(pacer.Next(c.previousPts, c.previousPts, 0.04, now).Action, Kind::Present);
            now += 40000;
        }
        const VideoPacingDecision d = pacer.Next(c.pts, c.clock, c.framePeriod, now);
        EXPECT_EQ(d.Action, c.action);
        // One microsecond of tolerance absorbs the conversion from fractional seconds, where an
        // exact match could fail by rounding.
        EXPECT_NEAR(double(d.StepMicros), double(c.step), 1.0);
    }
}

TEST(VideoPacer, TheScheduleRunsOnAndBoundsTheWait) {
    media::VideoPacer pacer;
    pacer.Reset(0, 0.04);
    // On time: each frame waits one period after the previous one.
    for (int k = 0; k < 3; ++k) {
        // The pacer adds each step to a running schedule and waits for the difference to now. For
        // k = 1 the schedule is at 80000 and the time at 40000, which leaves 40000.
        const VideoPacingDecision d = pacer.Next(0.04 * k, 0.04 * k, 0.04, int64_t(k) * 40000);
        EXPECT_EQ(d.WaitMicros, 40000) << k;
    }
    // Behind the schedule: no wait until it is met again.
    EXPECT_EQ(pacer.Next(0.12, 0.12, 0.04, 200000).WaitMicros, 0);
    // Far ahead of the schedule: only the step is waited.
    media::VideoPacer ahead;
    ahead.Reset(0, 0.04);
    // The frame is 0.05 s ahead of the clock, which stretches its step to four periods: 160000.
    // The second call adds as much again without time passing, and the cap keeps its wait from
    // growing to 320000.
    EXPECT_EQ(ahead.Next(0.0, -0.05, 0.04, 0).WaitMicros, 160000);
    EXPECT_EQ(ahead.Next(0.04, -0.01, 0.04, 0).WaitMicros, 160000) << "320,000 scheduled, above 4 p";
    // A wait of 50 microseconds or less is not slept.
    media::VideoPacer close;
    close.Reset(0, 0.04);
    // 40000 - 39950 leaves 50, which is not slept, yet the schedule itself stays at 40000. The
    // next call shows this: 80000 - 79900 gives the full 100.
    EXPECT_EQ(close.Next(0.0, 0.0, 0.04, 39950).WaitMicros, 0);
    EXPECT_EQ(close.Next(0.04, 0.04, 0.04, 79900).WaitMicros, 100);
}

// ---- the render with a test device and a test clock ----------------------------------------

// Records the time stamps of the frames it is asked to show.
class RecordingVideoDevice final : public media::IVideoPlaybackDevice {
public:
    ErrInfo Open(const media::VideoPlaybackDeviceInfo& info) override {
        ++opens;
        // Written without the lock, unlike the list of shown frames; the test reads it after Stop.
        openedName = info.DeviceName;
        return ErrInfo();
    }
    void Close() override { ++closes; }
    void Blit(media::VideoBufferPtr frame) override {
        // Blit runs while the test thread polls Shown, so both take the lock, and Shown returns a
        // copy that stays valid when more frames arrive.
        std::lock_guard<std::mutex> lock(mutex);
        shown.push_back(frame->GetVideoPositionSeconds());
    }
    bool MustClose() override { return mustClose.load(); }

    std::vector<double> Shown() {
        std::lock_guard<std::mutex> lock(mutex);
        return shown;
    }

    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    // Set by a test to play a user closing the window; the render asks for it through MustClose.
    std::atomic<bool> mustClose{false};
    std::wstring openedName;

private:
    std::mutex mutex;
    std::vector<double> shown;
};

// Answers its readings in turn, then repeats the last.
class ScriptedClock final : public media::ISyncClock {
public:
    // Needs at least one reading, because GetClock indexes the last element once the list is used
    // up.
    explicit ScriptedClock(std::vector<double> readings) : _readings(std::move(readings)) {}
    double GetClock() const override {
        // Each call uses up one reading, so a list is written to match the frames the render
        // takes. The counter is mutable because GetClock is const in the interface.
        const size_t k = _calls.fetch_add(1);
        return _readings[std::min(k, _readings.size() - 1)];
    }
    void SetClockCallback(std::function<void(double)>) override {}

private:
    std::vector<double> _readings;
    mutable std::atomic<size_t> _calls{0};
};

// Hands out its list (video frames at given time stamps of a stream, or audio), then nothing;
// counts its pulls.
class FrameListSource final : public media::IMediaSource {
public:
    struct Entry {
        double pts;  // < 0: an audio buffer
        std::wstring stream;
    };
    explicit FrameListSource(std::vector<Entry> entries) : _entries(std::move(entries)) {}

    media::MediaBuffer GetMediaData() override {
        ++pulls;
        // The index keeps growing after the list is used up, which is how empty answers are told
        // from real ones. Delivered has to limit it to the list size for that reason.
        const size_t k = _next.fetch_add(1);
        media::MediaBuffer out;
        if (k >= _entries.size())
            return out;
        const Entry& e = _entries[k];
        // Set for audio as well, so a test can offer an audio buffer under the id of the selected
        // video stream.
        out.streamId = Id(e.stream);
        if (e.pts < 0) {
            out.audio = media::AudioBuffer::Allocate(media::AudioFormat(media::AudioCodecType::PCM16Fixed, 48000, 2),
                                                     media::SampleCounter(16));
            return out;
        }
        out.video = media::VideoBuffer::Allocate(graph_test_kit::SmallVideoFormat(), media::VideoBuffer::RasterAllocated);
        out.video->SetVideoPosition(e.pts);
        return out;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override { return {}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override { return 0; }

    // Entries really handed out, in contrast to pulls, which also counts the calls that got
    // nothing. With 6 entries and 9 calls this is 6 and pulls is 9.
    size_t Delivered() const { return std::min(_next.load(), _entries.size()); }
    // One id object per name, so that equal names compare equal.
    media::MediaStreamID Id(const std::wstring& name) {
        // The test asks for ids when selecting a stream and the render's threads cause lookups
        // through GetMediaData, so the list needs its lock.
        std::lock_guard<std::mutex> lock(_idMutex);
        for (auto& [n, id] : _ids)
            if (n == name)
                return id;
        _ids.emplace_back(name, media::MediaStreamID(name));
        return _ids.back().second;
    }

    std::atomic<int> pulls{0};

private:
    std::vector<Entry> _entries;
    std::atomic<size_t> _next{0};
    std::mutex _idMutex;
    std::vector<std::pair<std::wstring, media::MediaStreamID>> _ids;
};

// Polls until the condition holds or ms have passed. The condition is tested before the time, so
// one that already holds succeeds at once. A false return means a timeout, which callers turn into
// a test failure.
bool WaitUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The real-time records written since the ring was last emptied here.
std::vector<std::string> TakeRealtimeRecords() {
    std::vector<std::string> out;
    rtlog::Record rec;
    // Popping removes the records, so calling this and ignoring the result empties the ring. The
    // text is built from its stored length.
    while (rtlog::ProcessRing().Pop(rec))
        out.emplace_back(rec.Text, rec.Length);
    return out;
}

class VideoDeviceRenderTest : public ::testing::Test {
protected:
    // The ring and the process log are shared by the whole process. Both are emptied first, since
    // tests count records and leftovers from an earlier test would spoil the count.
    void SetUp() override {
        (void)TakeRealtimeRecords();
        karbis_test::ProcessLog()->Clear();
        // The render gets its device through this callback, which counts its calls and notes the
        // full screen flag. The fixture holds the device too, so its records can be read after
        // Stop.
        render = media::CreateVideoDeviceRender([this](const media::VideoPlaybackDeviceInfo& info) {
            ++made;
            madeFullScreen = info.FullScreen;
            return device;
        });
    }
    void Use(std::vector<FrameListSource::Entry> entries, std::vector<double> clock, const std::wstring& stream = L"v") {
        source = std::make_shared<FrameListSource>(std::move(entries));
        render->ConnectMediaSource(source);
        // The id must come from the source itself: Id returns the same id object for a name, which
        // makes the selection match the ids on the buffers.
        render->SelectStreamToProcess(source->Id(stream), media::MediaType::Video);
        render->SetSyncClockSource(std::make_shared<ScriptedClock>(std::move(clock)));
    }
    ErrInfo InitSmall(bool fullScreen = false) {
        media::VideoDeviceRenderInfo info;
        info.Format = graph_test_kit::SmallVideoFormat();
        info.DeviceName = L"OpenGL-Window";
        info.FullScreen = fullScreen;
        return render->Init(info);
    }

    std::shared_ptr<RecordingVideoDevice> device = std::make_shared<RecordingVideoDevice>();
    std::shared_ptr<media::IVideoDeviceRender> render;
    std::shared_ptr<FrameListSource> source;
    std::atomic<int> made{0};
    bool madeFullScreen = false;
};

TEST_F(VideoDeviceRenderTest, PresentsOnTimeAndDropsLateAndNonMonotonicFrames) {
    // Clock readings one per frame taken: on time, (non-monotonic), far behind, on time.
    Use({{0.0, L"v"}, {0.0, L"v"}, {0.04, L"v"}, {0.08, L"v"}}, {0.0, 0.0, 0.5, 0.08});
    ASSERT_TRUE(InitSmall(true).IsOk());
    ASSERT_TRUE(render->Start().IsOk());
    EXPECT_TRUE(render->IsStarted());
    ASSERT_TRUE(WaitUntil([&] { return device->Shown().size() >= 2; }, 3000));
    render->Stop();
    EXPECT_EQ(device->Shown(), (std::vector<double>{0.0, 0.08}));
    EXPECT_EQ(made.load(), 1);
    EXPECT_TRUE(madeFullScreen);
    EXPECT_EQ(device->openedName, L"OpenGL-Window");
    EXPECT_EQ(device->opens.load(), 1);
    EXPECT_EQ(device->closes.load(), 1);
    EXPECT_EQ(render->GetVideoPlaybackPosition().GetCount(), 2);
    EXPECT_DOUBLE_EQ(render->GetClock(), 0.08);

    // Read after Stop, when the render has finished its work on the frames. The comparison is on
    // whole records, and a count of exactly 1 also catches a message written twice.
    const auto records = TakeRealtimeRecords();
    const auto has = [&](const std::string& text) {
        return std::count(records.begin(), records.end(), text) == 1;
    };
    EXPECT_TRUE(has("VideoDeviceRender: Non-monotonic PTS; frame dropped; buffer_pts=0.000000, previous=0.000000, "
                    "delta=0.000000"));
    // The delta is time stamp minus clock, 0.04 - 0.5 = -0.46, so late frames have a negative
    // value.
    EXPECT_TRUE(has("VideoDeviceRender: Late frame dropped; buffer_pts=0.040000, audio_clock=0.500000, "
                    "delta=-0.460000"));
}

TEST_F(VideoDeviceRenderTest, OnlyFramesOfTheSelectedVideoStreamArePresented) {
    // Covers both ways to be wrong: audio under the selected id, and video under another id. Two
    // entries match in both kind and stream, at 0.0 and 0.04.
    Use({{-1, L"v"}, {0.0, L"other"}, {0.0, L"v"}, {-1, L"a"}, {0.04, L"v"}, {0.08, L"other"}}, {0.0, 0.04});
    // Asks the video render for an audio stream. The choice of "v" made in Use must survive this
    // call.
    render->SelectStreamToProcess(source->Id(L"other"), media::MediaType::Audio);  // ignored
    ASSERT_TRUE(InitSmall().IsOk());
    ASSERT_TRUE(render->Start().IsOk());
    // Waiting for all six entries as well makes sure the last one, from the other stream, has been
    // taken. The pause below then gives it time to show up on the device if it were let through.
    ASSERT_TRUE(WaitUntil([&] { return device->Shown().size() >= 2 && source->Delivered() == 6; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    render->Stop();
    EXPECT_EQ(device->Shown(), (std::vector<double>{0.0, 0.04}));
}

TEST_F(VideoDeviceRenderTest, TheCacheHoldsFiveFramesWhileNothingIsPresented) {
    std::vector<FrameListSource::Entry> frames;
    for (int k = 0; k < 20; ++k)
        frames.push_back({0.04 * k, L"v"});
    // The device asks to close at once: nothing is presented and the cache fills up.
    device->mustClose = true;
    Use(frames, {0.0});
    ASSERT_TRUE(InitSmall().IsOk());
    ASSERT_TRUE(render->Start().IsOk());
    ASSERT_TRUE(WaitUntil([&] { return !render->IsStarted(); }, 3000)) << "a close request ends IsStarted";
    ASSERT_TRUE(WaitUntil([&] { return source->Delivered() >= 5; }, 3000));
    // Reaching five proves little by itself; the extra 200 ms would let a sixth frame be taken if
    // the cache had no limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(source->Delivered(), 5u) << "the preload thread waits while the cache is full";
    EXPECT_EQ(device->closes.load(), 0) << "the window stays open until Stop";
    render->Stop();
    EXPECT_EQ(device->closes.load(), 1);
    EXPECT_TRUE(device->Shown().empty());
}

// CPU time of one thread of this process, in clock ticks.
long ThreadCpuTicks(const std::string& tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last closing one. A thread that has ended gives an empty text
    // and the answer -1.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // After the name come the state and ten more fields; user time and system time are the 14th
    // and 15th fields of the whole line.
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

std::vector<std::string> ThreadIds() {
    std::vector<std::string> out;
    // The entries of this directory are named after the thread ids; the test for a dot skips "."
    // and "..".
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        closedir(dir);
    }
    return out;
}

TEST_F(VideoDeviceRenderTest, ASourceWithNothingToGiveIsAskedAboutOnceAFrame) {
    Use({}, {0.0});
    // Taken before Init, so that threads which appear later can be put down to the render.
    const auto before = ThreadIds();
    ASSERT_TRUE(InitSmall().IsOk());
    ASSERT_TRUE(render->Start().IsOk());
    // Gives the threads time to start, as one that is not yet listed would be missing from the
    // measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> mine;
    for (const auto& tid : ThreadIds())
        if (std::find(before.begin(), before.end(), tid) == before.end())
            mine.push_back(tid);
    ASSERT_GE(mine.size(), 2u);
    long start = 0;
    for (const auto& tid : mine)
        start += ThreadCpuTicks(tid);
    const int pullsBefore = source->pulls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Starts at minus the first reading, so adding the second reading leaves the ticks used in
    // between.
    long used = -start;
    for (const auto& tid : mine)
        used += ThreadCpuTicks(tid);
    const int pulls = source->pulls.load() - pullsBefore;
    render->Stop();
    // 25 frames a second: about 25 pulls, and the threads mostly asleep (ticks are 10 ms).
    EXPECT_GE(pulls, 10);
    EXPECT_LE(pulls, 40);
    EXPECT_LE(used, 20) << "CPU ticks of the render's threads in one second";
}

// Supplies the preconditions one at a time, so each Start or Init gets as far as the next missing
// one. The order of the steps matters: a missing source is reported before a missing clock.
TEST_F(VideoDeviceRenderTest, InitAndStartErrors) {
    const auto text = [](const ErrInfo& ei) {
        ei.Silent();
        return ei.GetErrorStr();
    };
    EXPECT_EQ(text(render->Start()), L"Error: Cannot start without previous successful init");
    media::VideoDeviceRenderInfo info;
    EXPECT_EQ(text(render->Init(info)), L"Error: Empty or invalid video format");
    info.Format = graph_test_kit::SmallVideoFormat();
    EXPECT_EQ(text(render->Init(info)), L"Error: Empty or invalid video format") << "no device name";
    // Information meant for another kind of render is a programming error and throws, while
    // missing values in the right kind come back as an ErrInfo.
    media::AudioDeviceRenderInfo wrongKind;
    EXPECT_THROW((void)render->Init(wrongKind), std::exception);

    ASSERT_TRUE(InitSmall().IsOk());
    EXPECT_THROW((void)InitSmall(), std::exception) << "already initialised";
    ASSERT_TRUE(render->QueryVideoFormat());
    // Compares the formats by value, since each call of the helper may hand out its own object.
    EXPECT_EQ(*render->QueryVideoFormat(), *graph_test_kit::SmallVideoFormat());
    EXPECT_NE(text(render->Start()).find(L"without a connected media source"), std::wstring::npos);
    render->ConnectMediaSource(std::make_shared<FrameListSource>(std::vector<FrameListSource::Entry>{}));
    EXPECT_NE(text(render->Start()).find(L"without a sync clock source"), std::wstring::npos);
    render->SetSyncClockSource(std::make_shared<ScriptedClock>(std::vector<double>{0.0}));
    ASSERT_TRUE(render->Start().IsOk());
    // Starting twice is allowed and answers success; the count of made devices below stays at 1.
    EXPECT_TRUE(render->Start().IsOk()) << "a second Start starts nothing";
    render->Stop();
    EXPECT_EQ(made.load(), 1);
    // Deinit takes the render back to its first state: no format, and Start gives the same error
    // as at the top of this test.
    render->Deinit();
    EXPECT_EQ(render->QueryVideoFormat(), nullptr);
    EXPECT_EQ(text(render->Start()), L"Error: Cannot start without previous successful init");
}

// Seconds of the monotonic clock since it was made.
class RunningClock final : public media::ISyncClock {
public:
    double GetClock() const override {
        // Uses the steady clock, so a change of the system time during the test cannot make frames
        // early or late. Zero is the moment the object is built.
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    }
    void SetClockCallback(std::function<void(double)>) override {}

private:
    const std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
};

// A device whose window cannot open (no display).
class UnopenableVideoDevice final : public media::IVideoPlaybackDevice {
public:
    ErrInfo Open(const media::VideoPlaybackDeviceInfo&) override {
        ErrInfo ei(ERR_LOCATION);
        ei.StrError(L"Error: OpenGL initialization failure");
        return ei;
    }
    void Close() override {}
    // Counts instead of showing; the test expects 0, since a device that did not open must not be
    // given frames.
    void Blit(media::VideoBufferPtr) override { ++blits; }
    bool MustClose() override { return false; }
    std::atomic<int> blits{0};
};

// Without a usable device the render must still take frames at their normal pace, or the source
// would back up. Both ways of failing are run: the callback returns no device, or the device
// returns an error from Open.
TEST_F(VideoDeviceRenderTest, ADeviceThatFailsToOpenIsReportedAndItsFramesLeaveAsTheyFallDue) {
    struct Case {
        const char* name;
        bool makesDevice;
        const wchar_t* why;
    };
    for (const Case& c : {Case{"no device", false, L"no device of that name takes the format"},
                          Case{"open fails", true, L"Error: OpenGL initialization failure"}}) {
        SCOPED_TRACE(c.name);
        // The log is emptied per case, because the expected record is counted and the loop runs
        // within one test.
        karbis_test::ProcessLog()->Clear();
        auto unopenable = std::make_shared<UnopenableVideoDevice>();
        // Replaces the render of the fixture, whose callback would hand out a device that opens.
        render = media::CreateVideoDeviceRender([&](const media::VideoPlaybackDeviceInfo&) {
            return c.makesDevice ? std::shared_ptr<media::IVideoPlaybackDevice>(unopenable) : nullptr;
        });
        // 15 frames of 0.04 s against a running clock: they leave the cache over 0.6 s.
        std::vector<FrameListSource::Entry> frames;
        // Time stamps run from 0 to 0.56 s. The first five frames fill the cache at once and the
        // 15th can be taken after about ten have left. The tenth is due at 0.36 s, so at least 0.3
        // s must pass.
        for (int k = 0; k < 15; ++k)
            frames.push_back({0.04 * k, L"v"});
        source = std::make_shared<FrameListSource>(frames);
        render->ConnectMediaSource(source);
        render->SelectStreamToProcess(source->Id(L"v"), media::MediaType::Video);
        render->SetSyncClockSource(std::make_shared<RunningClock>());
        ASSERT_TRUE(InitSmall().IsOk());
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(render->Start().IsOk());
        ASSERT_TRUE(WaitUntil([&] { return render->HasDeviceFailed(); }, 3000));
        // More than five frames taken shows that frames leave the cache even though nothing is
        // displayed; with a stalled cache this would time out.
        ASSERT_TRUE(WaitUntil([&] { return source->Delivered() == frames.size(); }, 5000))
            << "frames beyond the cache are taken";
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        render->Stop();
        EXPECT_GE(took, 0.3) << "taken as they fall due, not at once";
        EXPECT_EQ(render->GetVideoPlaybackPosition().GetCount(), 0);
        EXPECT_EQ(unopenable->blits.load(), 0);
        // The reason in the middle differs per case: a fixed text when there is no device, and the
        // error text from Open when there is one.
        const std::wstring record = std::wstring(L"VideoDeviceRender: Can`t open the video device; device = "
                                                 L"OpenGL-Window ; ") +
                                    c.why + L"; frames are taken as they fall due and not shown";
        const auto texts = karbis_test::ProcessLog()->Texts();
        // Exactly one record for 15 frames, so the failure is logged once and not per frame.
        EXPECT_EQ(std::count(texts.begin(), texts.end(), record), 1);
    }
}

TEST_F(VideoDeviceRenderTest, AnswersItsCasts) {
    using namespace graph_test_kit;
    // The cast goes through a named interface because the common base is reached by more than one
    // path, and the path decides which interfaces are answered for.
    media::IMediaIfaceBase& main = static_cast<media::IMediaConnPoint&>(*render);
    EXPECT_EQ(CastMask(main), kCastConnPoint | kCastRenderer | kCastVideoDeviceRender);
    media::IMediaIfaceBase& clock = static_cast<media::ISyncClock&>(*render);
    // Seen as a clock, the same object reports the clock in place of the connection point; the
    // renderer and the video device render are found from both sides.
    EXPECT_EQ(CastMask(clock), kCastSyncClock | kCastRenderer | kCastVideoDeviceRender);
}

}  // namespace video_device_render_test
