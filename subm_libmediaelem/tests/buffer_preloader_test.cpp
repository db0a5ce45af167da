#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "audio-buffer.h"
#include "graph_test_kit.h"
#include "media-buffer.h"
#include "players/common/buffer-preloader.h"
#include "workflow/BackgroundWorker.h"

using media::BufferPreloaderInfo;
using media::IBufferPreloader;
using media::MediaBuffer;

namespace buffer_preloader_test {

using namespace graph_test_kit;
using namespace std::chrono_literals;

// 0.1 s buffers at 48 kHz, so that durations in the tests are round.
constexpr int64_t kTenthFrames = 4800;
constexpr auto kSettle = 30ms;  // time given to a refill that must not happen
constexpr auto kLimit = 10s;    // bound of every wait for one that must happen

SourceSettings TenthSettings(const wchar_t* streamId = L"scripted") {
    SourceSettings s;
    s.framesPerBuffer = kTenthFrames;
    s.streamId = streamId;
    return s;
}

std::shared_ptr<ScriptedSource> ScriptOf(size_t count, Step step, SourceSettings settings = TenthSettings()) {
    auto source = std::make_shared<ScriptedSource>(settings);
    source->Script(std::vector<Step>(count, step));
    return source;
}

int64_t AudioFrame(const MediaBuffer& b) {
    return b.audio ? b.audio->GetAudioPositionCounter().value : -1;
}

// The clock of a worker of the test's own. A worker reads it under its queue lock after every
// batch, so the clock can hold that lock: until a gate opens, or (jitter) for a few
// microseconds after some batches, so that pulls often find the lock held.
std::atomic<Gate*> g_holdWorkerLock{nullptr};
std::atomic<bool> g_jitterWorkerLock{false};

int64_t WorkerLockClock() {
    if (Gate* gate = g_holdWorkerLock.exchange(nullptr)) {
        gate->Wait();
    } else if (g_jitterWorkerLock.load()) {
        thread_local std::minstd_rand random(uint32_t(std::hash<std::thread::id>{}(std::this_thread::get_id())));
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 40);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return 1715904000;
}

// Every case runs with the shared worker and with a refill thread of the preloader's own.
class BufferPreloaderTest : public ::testing::TestWithParam<bool> {
protected:
    std::shared_ptr<IBufferPreloader> Make(double audioSec, double videoSec = 0.0, int32_t mode = 0) {
        BufferPreloaderInfo info;
        info.AudioQueueThresholdSec = audioSec;
        info.VideoQueueThresholdSec = videoSec;
        info.QueueMode = mode;
        info.OwnThread = GetParam();
        info.ThreadParams.Realtime = GetParam();
        info.ThreadParams.PriorityOffset = -5;
        return media::CreateBufferPreloader(info);
    }
    Watchdog watchdog{60s, "BufferPreloaderTest"};
};

INSTANTIATE_TEST_SUITE_P(Modes, BufferPreloaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OwnThread" : "SharedWorker"; });

TEST_P(BufferPreloaderTest, FiniteSourceIsReadAheadToTheThresholdThenRefilledPerPullUntilItEnds) {
    karbis_test::ProcessLog()->Clear();
    auto source = ScriptOf(30, Step::Audio);
    auto preloader = Make(1.0);
    EXPECT_EQ(CastMask(static_cast<media::IMediaSource&>(*preloader)), kProcessorCasts);
    EXPECT_EQ(CastMask(static_cast<media::IMediaConnPoint&>(*preloader)), kProcessorCasts);
    bool announced = false;
    for (const auto& t : karbis_test::ProcessLog()->Texts())
        announced |= t == L"BufferPreloader: Audio Queue Threshold = 1000000, Video Queue Threshold = 0";
    EXPECT_TRUE(announced);

    EXPECT_TRUE(preloader->GetMediaData().IsNull()) << "no source: nothing";
    preloader->ConnectMediaSource(source);
    EXPECT_EQ(preloader->QueryMediaSource(), source);
    // Ten buffers are exactly the threshold: the refill stops there.
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 10; }, kLimit));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(source->Pulls(), 10);

    // Each pull is refilled by one read.
    EXPECT_EQ(AudioFrame(preloader->GetMediaData()), 0);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 11; }, kLimit));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(source->Pulls(), 11);

    for (int64_t i = 1; i < 30; ++i) {
        MediaBuffer b = preloader->GetMediaData();
        ASSERT_EQ(AudioFrame(b), i * kTenthFrames) << i;
        EXPECT_EQ(b.streamId, source->StreamId());
    }
    // The source answered empty once: ended, and later pulls request nothing.
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() == 31; }, kLimit));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(source->Pulls(), 31);
}

TEST_P(BufferPreloaderTest, FiniteSourceIsRefilledOnlyOnceTheQueueFallsASixteenthBelowTheThreshold) {
    // 0.4 s of 0.01 s buffers: the refill waits until less than 0.375 s is queued, the third
    // pull, and then tops the queue up again, reading what the three pulls took.
    SourceSettings settings = TenthSettings();
    settings.framesPerBuffer = kTenthFrames / 10;
    auto source = ScriptOf(100, Step::Audio, settings);
    auto preloader = Make(0.4);
    preloader->ConnectMediaSource(source);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 40; }, kLimit));
    std::this_thread::sleep_for(kSettle);
    ASSERT_EQ(source->Pulls(), 40);
    const struct {
        int reads;  // source reads once the pull's refill is done
    } pulls[] = {{40}, {40}, {43}, {43}, {43}, {46}};
    for (size_t i = 0; i < std::size(pulls); ++i) {
        ASSERT_EQ(AudioFrame(preloader->GetMediaData()), int64_t(i) * settings.framesPerBuffer);
        ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= pulls[i].reads; }, kLimit)) << i;
        std::this_thread::sleep_for(kSettle);
        EXPECT_EQ(source->Pulls(), pulls[i].reads) << "after pull " << i + 1;
    }
}

TEST_P(BufferPreloaderTest, WithoutVideoAVideoThresholdIsNeverReachedAndTheWholeSourceIsRead) {
    auto source = ScriptOf(25, Step::Audio);
    auto preloader = Make(1.0, 1.0);
    preloader->ConnectMediaSource(source);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() == 26; }, kLimit));
    for (int64_t i = 0; i < 25; ++i)
        ASSERT_EQ(AudioFrame(preloader->GetMediaData()), i * kTenthFrames);
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
}

TEST_P(BufferPreloaderTest, AQueueOfManyBlocksComesOutInOrderWhileItsSpaceIsReused) {
    // 1 ms buffers at a 0.3 s threshold: about five blocks of slots are queued at once, and
    // refills write into blocks the pulls have just left, so a block reused too early or
    // linked out of order shows as a buffer missing, repeated or out of place.
    SourceSettings settings = TenthSettings();
    settings.framesPerBuffer = 48;
    auto source = ScriptOf(6000, Step::Audio, settings);
    auto preloader = Make(0.3);
    preloader->ConnectMediaSource(source);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 300; }, kLimit));
    for (int64_t i = 0; i < 6000; ++i) {
        MediaBuffer b = preloader->GetMediaData();
        ASSERT_EQ(AudioFrame(b), i * 48) << i;
        ASSERT_EQ(b.streamId, source->StreamId()) << i;
        if (i % 1000 == 999)
            std::this_thread::sleep_for(2ms);  // lets the refill top the queue up again
    }
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
}

TEST_P(BufferPreloaderTest, LiveSourceKeepsTheEleventhTenthAndDropsTheTwelfth) {
    auto source = ScriptOf(12, Step::Audio);
    auto preloader = Make(1.0, 0.0, 1);
    preloader->ConnectMediaSource(source);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 13; }, kLimit));
    for (int64_t i = 0; i < 11; ++i)
        ASSERT_EQ(AudioFrame(preloader->GetMediaData()), i * kTenthFrames);
    // Dry, not ended: the pull answers at once and asks the source again.
    const int before = source->Pulls();
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    // A shared worker that is busy leaves the request to the next pull, as a device's next
    // period would make it: keep pulling until the source is asked.
    ASSERT_TRUE(WaitUntil(
        [&] {
            if (source->Pulls() > before)
                return true;
            (void)preloader->GetMediaData();
            return false;
        },
        kLimit));
}

TEST_P(BufferPreloaderTest, ABufferWithBothPartsCountsInBothSums) {
    // Audio 0.5 s, video 1 s: only the video sum stops the refill, at ten buffers; taking one
    // must lower it again.
    auto source = ScriptOf(30, Step::AudioAndVideo);
    auto preloader = Make(0.5, 1.0);
    preloader->ConnectMediaSource(source);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 10; }, kLimit));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(source->Pulls(), 10);
    MediaBuffer first = preloader->GetMediaData();
    EXPECT_TRUE(first.audio && first.video);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 11; }, kLimit));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(source->Pulls(), 11);
}

TEST_P(BufferPreloaderTest, ResetDuringARunningPullEmptiesAndDisconnects) {
    auto inner = ScriptOf(30, Step::Audio);
    Gate gate;
    std::atomic<int> hooked{0};
    auto source = std::make_shared<HookedSource>(inner, [&] {
        if (hooked.fetch_add(1) == 3)
            gate.Wait();
    });
    auto preloader = Make(1.0);
    preloader->ConnectMediaSource(source);
    ASSERT_TRUE(gate.AwaitArrival(kLimit));

    std::atomic<bool> resetDone{false};
    std::thread control([&] {
        preloader->Reset();
        resetDone = true;
    });
    std::this_thread::sleep_for(kSettle);
    gate.Open();
    control.join();
    EXPECT_TRUE(resetDone);
    EXPECT_EQ(preloader->QueryMediaSource(), nullptr);
    EXPECT_TRUE(preloader->GetMediaData().IsNull());
    // The buffer read during the reset was discarded, and nothing more is read. (On a loaded
    // machine the control thread may reach Reset only after the gate opened, so a few more
    // pulls may come before it; none after it.)
    const int afterReset = inner->Pulls();
    EXPECT_GE(afterReset, 4);
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(inner->Pulls(), afterReset);
    EXPECT_TRUE(preloader->GetMediaData().IsNull());
}

TEST_P(BufferPreloaderTest, ConnectAfterTheEndDeliversWhatIsQueuedThenTheNewSource) {
    auto first = ScriptOf(5, Step::Audio, TenthSettings(L"first"));
    auto second = ScriptOf(5, Step::Audio, TenthSettings(L"second"));
    auto preloader = Make(1.0);
    preloader->ConnectMediaSource(first);
    ASSERT_TRUE(WaitUntil([&] { return first->Pulls() == 6; }, kLimit));
    preloader->GetMediaData();
    preloader->GetMediaData();
    preloader->ConnectMediaSource(second);
    ASSERT_TRUE(WaitUntil([&] { return second->Pulls() == 6; }, kLimit));
    std::vector<std::wstring> ids;
    for (MediaBuffer b = preloader->GetMediaData(); !b.IsEmpty(); b = preloader->GetMediaData())
        ids.push_back(b.streamId.GetStreamId());
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"first", L"first", L"first", L"second", L"second", L"second",
                                               L"second", L"second"}));
}

TEST_P(BufferPreloaderTest, SuggestionsGoToTheSourceAndAreRefusedWithoutOne) {
    auto preloader = Make(1.0);
    EXPECT_EQ(preloader->SuggestAudioFormat(media::AudioCodecType::PCM32Float, {}), media::AudioCodecType{});
    EXPECT_EQ(preloader->SuggestAudioBufferSampleSize(512, {}).value, 0);
    auto source = ScriptOf(0, Step::Audio);
    preloader->ConnectMediaSource(source);
    EXPECT_EQ(preloader->SuggestAudioFormat(media::AudioCodecType::PCM32Float, source->StreamId()),
              media::AudioCodecType::PCM16Fixed);
    EXPECT_EQ(preloader->SuggestAudioBufferSampleSize(512, source->StreamId()).value, kTenthFrames);
}

// ---- stress ---------------------------------------------------------------------------------

TEST(BufferPreloaderStress, OwnThreadPreloaderPulledAHundredThousandTimesOverAJitteringSource) {
    Watchdog watchdog(120s, "100,000 pulls");
    SourceSettings settings;
    settings.framesPerBuffer = 64;
    auto inner = std::make_shared<ScriptedSource>(settings);
    inner->SetTail(Step::Audio);
    std::mt19937 random(34);
    auto source = std::make_shared<HookedSource>(inner, [&random] {
        // Called under the preloader's source lock: one thread at a time.
        const uint32_t r = random();
        if (r % 8 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(r % 200));
        else if (r % 8 == 1)
            std::this_thread::yield();
    });
    BufferPreloaderInfo info;
    info.AudioQueueThresholdSec = 0.01;
    info.OwnThread = true;
    info.ThreadParams.Realtime = true;
    info.ThreadParams.PriorityOffset = -5;
    auto preloader = media::CreateBufferPreloader(info);
    preloader->ConnectMediaSource(source);
    int64_t expected = 0;
    for (int i = 0; i < 100000; ++i) {
        MediaBuffer b = preloader->GetMediaData();
        ASSERT_EQ(AudioFrame(b), expected) << "pull " << i;
        expected += 64;
    }
}

TEST(BufferPreloaderStress, AfterAResetNoBufferOfTheOldSourceComesOutWhileTheOwnThreadRefills) {
    // The own refill thread is not waited for by Reset: a buffer it read before the reset may
    // reach the queue after it, and must not come out of a pull.
    Watchdog watchdog(60s, "resets during refills");
    BufferPreloaderInfo info;
    // Long enough that the refill is still reading when the pulls are done.
    info.AudioQueueThresholdSec = 1.0;
    info.OwnThread = true;
    auto preloader = media::CreateBufferPreloader(info);
    std::mt19937 random(3434);
    int wrong = 0;
    for (int round = 0; round < 300; ++round) {
        SourceSettings settings;
        settings.framesPerBuffer = 64;
        settings.streamId = L"round" + std::to_wstring(round);
        auto inner = std::make_shared<ScriptedSource>(settings);
        inner->SetTail(Step::Audio);
        const uint32_t jitter = random();
        preloader->ConnectMediaSource(std::make_shared<HookedSource>(inner, [jitter] {
            if (jitter % 3 == 0)
                std::this_thread::yield();
        }));
        for (uint32_t i = 0, n = 1 + jitter % 5; i < n; ++i) {
            MediaBuffer b = preloader->GetMediaData();
            wrong += b.streamId.GetStreamId() != settings.streamId;
        }
        preloader->Reset();
        EXPECT_TRUE(preloader->GetMediaData().IsNull());
    }
    EXPECT_EQ(wrong, 0);
}

TEST(BufferPreloaderStress, WorkerModePullsNeverHangWhileTheCommonThreadsStop) {
    Watchdog watchdog(60s, "pulls across StopBufferPreloaderCommonThreads");
    SourceSettings settings;
    settings.framesPerBuffer = 64;
    auto inner = std::make_shared<ScriptedSource>(settings);
    inner->SetTail(Step::Audio);
    auto source = std::make_shared<HookedSource>(inner, [] { std::this_thread::sleep_for(50us); });
    BufferPreloaderInfo info;
    info.AudioQueueThresholdSec = 0.005;
    auto preloader = media::CreateBufferPreloader(info);
    preloader->ConnectMediaSource(source);

    std::atomic<int> pulls{0};
    std::atomic<bool> sawEmpty{false};
    std::thread consumer([&] {
        for (int i = 0; i < 200000; ++i) {
            if (preloader->GetMediaData().IsEmpty()) {
                sawEmpty = true;
                break;
            }
            ++pulls;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return pulls.load() > 200; }, 10s));
    IBufferPreloader::StopBufferPreloaderCommonThreads();
    consumer.join();
    EXPECT_TRUE(sawEmpty) << "the queue ran dry once the refills stopped";
    // After the stop, every pull answers at once.
    EXPECT_TRUE(preloader->GetMediaData().IsEmpty());
    preloader.reset();

    // The shared worker starts again on the next use.
    auto worker = media::GetPreloadersBackgroundWorkerPtr();
    ASSERT_NE(worker, nullptr);
    EXPECT_TRUE(worker->Started());
}

TEST(BufferPreloaderStress, PreloadersSharingARefillMutexAndAWorkerOfTheirOwnDeliverEverything) {
    Watchdog watchdog(60s, "shared refill mutex");
    os::BackgroundWorker worker(L"PreloaderTestWorker");
    worker.StartThreads(2);
    std::mutex refill;
    std::vector<std::shared_ptr<ScriptedSource>> sources;
    std::vector<std::shared_ptr<IBufferPreloader>> preloaders;
    for (int i = 0; i < 3; ++i) {
        BufferPreloaderInfo info;
        info.AudioQueueThresholdSec = 0.3;
        info.Worker = &worker;
        info.RefillMutex = &refill;
        sources.push_back(ScriptOf(20, Step::Audio));
        preloaders.push_back(media::CreateBufferPreloader(info));
        preloaders.back()->ConnectMediaSource(sources.back());
    }
    std::vector<std::thread> consumers;
    std::atomic<int> wrong{0};
    for (auto& p : preloaders) {
        consumers.emplace_back([&wrong, p] {
            for (int64_t i = 0; i < 20; ++i)
                wrong += AudioFrame(p->GetMediaData()) != i * kTenthFrames;
            wrong += !p->GetMediaData().IsEmpty();
        });
    }
    for (auto& c : consumers)
        c.join();
    EXPECT_EQ(wrong.load(), 0);
    preloaders.clear();
    worker.StopThreads();
}

// ---- the pull and the worker's lock ---------------------------------------------------------

TEST(BufferPreloaderWorkerLock, PullsGoOnWhileTheWorkersLockIsHeldAndTheRefillCatchesUpAfter) {
    // A pull runs on a device thread: it must never wait for the worker's lock. Before the fix
    // the second pull below blocked until the gate opened, and the watchdog ended the test.
    Watchdog watchdog(60s, "pulls while the worker's lock is held");
    os::BackgroundWorker worker(L"PreloaderLockWorker", &WorkerLockClock);
    worker.StartThreads(1);
    auto source = ScriptOf(100, Step::Audio);
    BufferPreloaderInfo info;
    info.AudioQueueThresholdSec = 0.4;  // four buffers; every pull asks for a refill
    info.Worker = &worker;
    auto preloader = media::CreateBufferPreloader(info);
    preloader->ConnectMediaSource(source);
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 4; }, kLimit));
    std::this_thread::sleep_for(kSettle);
    ASSERT_EQ(source->Pulls(), 4);

    // The refill of this pull reads one buffer, and its batch ends with the lock held.
    Gate held;
    g_holdWorkerLock = &held;
    int64_t next = 0;
    ASSERT_EQ(AudioFrame(preloader->GetMediaData()), next++ * kTenthFrames);
    ASSERT_TRUE(held.AwaitArrival(kLimit));
    EXPECT_EQ(source->Pulls(), 5);

    // Pulls take what is queued; their requests stay wanted, and nothing is read meanwhile.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(AudioFrame(preloader->GetMediaData()), next++ * kTenthFrames) << i;
    EXPECT_EQ(source->Pulls(), 5);

    // A pull on the empty queue waits, offering its request again, and gets its buffer once the
    // lock is free.
    std::atomic<int64_t> got{-2};
    std::thread device([&] { got = AudioFrame(preloader->GetMediaData()); });
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(got.load(), -2) << "a pull on an empty queue waits for the refill";
    EXPECT_EQ(source->Pulls(), 5);
    held.Open();
    device.join();
    EXPECT_EQ(got.load(), next++ * kTenthFrames);

    // The refill tops the queue up again: six taken, four queued.
    ASSERT_TRUE(WaitUntil([&] { return source->Pulls() >= 10; }, kLimit));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(AudioFrame(preloader->GetMediaData()), next++ * kTenthFrames) << i;
    preloader.reset();
    worker.StopThreads();
}

TEST(BufferPreloaderStress, NoRefillRequestIsLostWhileTheWorkersLockIsOftenHeld) {
    // Bursts of pulls while the worker's lock is held at random moments (by its own threads
    // after batches and by another workflow's callers), so that requests meet the refill job in
    // every state: queued, running, ending, and not added. After each burst the queue must be
    // topped up to its threshold again: at once, or, when the last pull's request was left
    // wanted, after one more pull once the lock is quiet. A request swallowed by the state
    // machine (a wanted request forgotten or overwritten, a job counted as queued that never
    // was) leaves the queue below the threshold for good. (A request dropped as a run ends is
    // repaired by that one more pull, so this test does not tell it.)
    Watchdog watchdog(180s, "refill requests under a contended worker lock");
    os::BackgroundWorker worker(L"PreloaderContendedWorker", &WorkerLockClock);
    worker.StartThreads(2);
    SourceSettings settings;
    settings.framesPerBuffer = 480;  // 0.01 s
    auto inner = std::make_shared<ScriptedSource>(settings);
    inner->SetTail(Step::Audio);
    std::minstd_rand sourceRandom(3401);
    auto source = std::make_shared<HookedSource>(inner, [&sourceRandom] {
        // Called under the preloader's source lock: one thread at a time.
        if (sourceRandom() % 4 == 0)
            std::this_thread::yield();
    });
    BufferPreloaderInfo info;
    info.AudioQueueThresholdSec = 0.04;  // four buffers; every pull asks for a refill
    info.Worker = &worker;
    auto preloader = media::CreateBufferPreloader(info);
    preloader->ConnectMediaSource(source);

    std::atomic<bool> quiet{false};
    std::atomic<bool> stop{false};
    std::thread contender([&] {
        while (!stop.load()) {
            if (quiet.load()) {
                std::this_thread::sleep_for(100us);
                continue;
            }
            worker.AddJob(1, [] {});
            worker.ClearPending(1);
        }
    });
    std::minstd_rand random(34);
    int64_t expected = 0;
    int taken = 0;
    int nudges = 0;
    int lost = 0;
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds && lost == 0; ++round) {
        quiet = false;
        g_jitterWorkerLock = true;
        for (uint32_t i = 0, n = 1 + random() % 4; i < n; ++i, ++taken, expected += 480)
            ASSERT_EQ(AudioFrame(preloader->GetMediaData()), expected) << "round " << round;
        g_jitterWorkerLock = false;
        quiet = true;
        if (WaitUntil([&] { return inner->Pulls() >= taken + 4; }, 200ms))
            continue;
        ++nudges;
        ASSERT_EQ(AudioFrame(preloader->GetMediaData()), expected) << "round " << round;
        ++taken;
        expected += 480;
        if (!WaitUntil([&] { return inner->Pulls() >= taken + 4; }, 10s))
            ++lost;
    }
    stop = true;
    contender.join();
    EXPECT_EQ(lost, 0) << "the queue stayed below its threshold after " << taken << " pulls";
    ::testing::Test::RecordProperty("nudges", nudges);
    preloader.reset();
    worker.StopThreads();
}

}  // namespace buffer_preloader_test
