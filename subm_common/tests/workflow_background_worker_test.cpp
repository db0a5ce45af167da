#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "RecordingDebugLog.h"
#include "workflow/BackgroundWorker.h"

namespace workflow_background_worker_test {

namespace {

using namespace std::chrono_literals;

// Generous: only reached when something is broken.
constexpr auto kTimeout = 60s;

// A one-shot signal between test threads and pool jobs.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _cv.notify_all();
    }
    bool WaitOpen(std::chrono::seconds timeout = kTimeout) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _cv.wait_for(lock, timeout, [this] { return _open; });
    }
    bool IsOpen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _open;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _open = false;
};

// What the jobs of one key did, checked for order and overlap.
struct KeyTrace {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

    void Run(int number) {
        if (running.fetch_add(1) != 0)
            overlapped = true;
        std::this_thread::yield();
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(number);
        }
        running.fetch_sub(1);
    }
};

// True when the text is the pattern with each '#' standing for one or more digits.
bool MatchesWithNumbers(const std::wstring& text, const std::wstring& pattern) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] == L'#') {
            const size_t start = t;
            while (t < text.size() && text[t] >= L'0' && text[t] <= L'9')
                ++t;
            if (t == start)
                return false;
        } else if (t >= text.size() || text[t++] != pattern[p]) {
            return false;
        }
    }
    return t == text.size();
}

// The records of a pool, without the threads' start and end records unless asked for.
std::vector<std::wstring> RecordsOf(const std::wstring& poolName, bool withThreadRecords = false) {
    std::vector<std::wstring> out;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts()) {
        const bool threadRecord =
            MatchesWithNumbers(text, L"BgWorker: " + poolName + L": Thread #: Started") ||
            MatchesWithNumbers(text, L"BgWorker: " + poolName + L": Thread #: Ended");
        if (threadRecord && !withThreadRecords)
            continue;
        if (text.find(L" " + poolName + L":") != std::wstring::npos ||
            text.find(L" " + poolName + L" (") != std::wstring::npos)
            out.push_back(text);
    }
    return out;
}

std::atomic<int64_t> g_seconds{1715904000};

int64_t TestSeconds() {
    return g_seconds.load();
}

TEST(BackgroundWorker, KeysRunInOrderWithoutOverlapAndInParallelWithEachOther) {
    os::BackgroundWorker pool(L"OrderPool");
    pool.StartThreads(2);

    // Two jobs of different keys that can only finish if they run at the same time.
    Gate firstStarted, secondStarted;
    std::atomic<bool> metFirst{false}, metSecond{false};
    pool.AddJob(1, [&] {
        firstStarted.Open();
        metFirst = secondStarted.WaitOpen();
    });
    pool.AddJob(2, [&] {
        secondStarted.Open();
        metSecond = firstStarted.WaitOpen();
    });

    // Then many jobs per key; each key's jobs must keep their order and never overlap.
    KeyTrace traces[3];
    constexpr int kJobs = 300;
    for (int i = 0; i < kJobs; ++i) {
        for (uint64_t key = 0; key < 3; ++key)
            pool.AddJob(key + 1, [&trace = traces[key], i] { trace.Run(i); });
    }
    for (uint64_t key = 1; key <= 3; ++key)
        pool.Wait(key, true);

    EXPECT_TRUE(metFirst);
    EXPECT_TRUE(metSecond);
    for (KeyTrace& trace : traces) {
        EXPECT_FALSE(trace.overlapped);
        ASSERT_EQ(trace.order.size(), size_t(kJobs));
        for (int i = 0; i < kJobs; ++i)
            ASSERT_EQ(trace.order[i], i);
    }
}

TEST(BackgroundWorker, JobAddingJobToOwnKeyRunsAfterIt) {
    os::BackgroundWorker pool(L"SelfAddPool");
    pool.StartThreads(3);
    KeyTrace trace;
    std::atomic<bool> firstEnded{false};
    std::atomic<bool> secondSawFirstEnded{false};
    pool.AddJob(7, [&] {
        trace.Run(0);
        pool.AddJob(7, [&] {
            secondSawFirstEnded = firstEnded.load();
            trace.Run(1);
        });
        // Give an idle thread every chance to (wrongly) start the new job now.
        std::this_thread::sleep_for(20ms);
        firstEnded = true;
    });
    pool.Wait(7, false);  // returns only when the job added meanwhile has run too
    EXPECT_TRUE(secondSawFirstEnded);
    EXPECT_FALSE(trace.overlapped);
    EXPECT_EQ(trace.order, (std::vector<int>{0, 1}));
}

TEST(BackgroundWorker, WaitAndClearPending) {
    os::BackgroundWorker pool(L"WaitPool");
    pool.StartThreads(1);
    pool.Wait(99, true);  // no workflow: at once

    Gate gate, running;
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);  // counts the live copies held by queued jobs
    pool.AddJob(1, [&] {
        running.Open();
        gate.WaitOpen();
        ++ran;
    });
    ASSERT_TRUE(running.WaitOpen());
    pool.AddJob(1, [&ran, token] { ran += 100; });
    pool.AddJob(1, [&ran, token] { ran += 100; });
    pool.AddJob(2, [&ran, token] { ran += 1000; });  // no free thread to run it
    EXPECT_EQ(token.use_count(), 4);

    // A waiter stays until the running batch has ended.
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        pool.Wait(1, true);
        waited = true;
    });

    pool.ClearPending(1);  // the queued jobs are dropped, the running one goes on
    pool.ClearPending(2);  // an idle workflow is removed
    EXPECT_EQ(token.use_count(), 1);
    pool.Wait(2, true);  // ... so waiting for it returns at once

    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waited);
    gate.Open();
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(ran, 1);

    // The pool goes on normally afterwards.
    pool.AddJob(1, [&] { ran += 10; });
    pool.Wait(1, true);
    EXPECT_EQ(ran, 11);
}

TEST(BackgroundWorker, JobsRefusedBeforeStartAndAfterStop) {
    os::BackgroundWorker pool(L"RefusePool");
    std::atomic<int> ran{0};
    os::BackgroundWorker::Job job = [&] { ++ran; };
    EXPECT_FALSE(pool.Started());
    pool.AddJob(1, std::move(job));
    EXPECT_TRUE(static_cast<bool>(job));  // still the caller's
    pool.Wait(1, true);

    karbis_test::ProcessLog()->Clear();
    pool.StartThreads(2);
    pool.StartThreads(5);  // started already: no more threads
    EXPECT_TRUE(pool.Started());
    pool.AddJob(1, std::move(job));
    EXPECT_FALSE(static_cast<bool>(job));
    pool.Wait(1, true);
    EXPECT_EQ(ran, 1);

    pool.StopThreads();
    EXPECT_FALSE(pool.Started());
    job = [&] { ++ran; };
    pool.AddJob(1, std::move(job));
    EXPECT_TRUE(static_cast<bool>(job));
    EXPECT_EQ(ran, 1);

    // Both threads started and ended once (in whatever order they ran).
    std::vector<std::wstring> records = RecordsOf(L"RefusePool", true);
    std::sort(records.begin(), records.end());
    const std::vector<std::wstring> expected{
        L"BgWorker: RefusePool: Thread 00: Ended", L"BgWorker: RefusePool: Thread 00: Started",
        L"BgWorker: RefusePool: Thread 01: Ended", L"BgWorker: RefusePool: Thread 01: Started"};
    EXPECT_EQ(records, expected);

    // A new start runs jobs again.
    pool.StartThreads(1);
    pool.AddJob(3, std::move(job));
    pool.Wait(3, true);
    EXPECT_EQ(ran, 2);
}

TEST(BackgroundWorker, StopReleasesWaitersAndRestartRunsLeftoverJobs) {
    os::BackgroundWorker pool(L"LeftoverPool");
    pool.StartThreads(0);  // started, but nobody to run the job
    std::atomic<int> ran{0};
    pool.AddJob(5, [&] { ++ran; });
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        pool.Wait(5, true);
        waited = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waited);
    pool.StopThreads();  // the job will not run now: the waiter must not be left behind
    waiter.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(ran, 0);

    pool.StartThreads(1);  // the queued job is picked up again
    pool.Wait(5, true);
    EXPECT_EQ(ran, 1);
}

TEST(BackgroundWorker, EscapingExceptionsAreCountedLoggedAndSurvived) {
    g_seconds = 1715904000;
    os::BackgroundWorker pool(L"StatPool", &TestSeconds);
    pool.StartThreads(2);
    auto log = karbis_test::ProcessLog();
    log->Clear();

    std::atomic<int> ran{0};
    pool.AddJob(1, [&] { ++ran; });  // the first batch only records the minute
    pool.Wait(1, true);
    EXPECT_TRUE(RecordsOf(L"StatPool").empty());

    pool.AddError(L"x");
    pool.AddError(std::wstring(L"x"));
    pool.AddJob(1, [] { throw std::runtime_error("boom"); });
    pool.AddJob(1, [&] { ++ran; });               // the rest of the batch still runs
    pool.AddJob(1, os::BackgroundWorker::Job());  // an empty job fails the same way
    pool.Wait(1, true);
    EXPECT_EQ(ran, 2);

    g_seconds += 60;
    pool.AddJob(1, [&] { ++ran; });
    pool.Wait(1, true);
    EXPECT_EQ(ran, 3);

    const std::vector<std::wstring> records = RecordsOf(L"StatPool");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(MatchesWithNumbers(records[0], L"BgWorker: StatPool: Thread #: Job exception: boom"))
        << records[0];
    EXPECT_TRUE(
        MatchesWithNumbers(records[1], L"BgWorker: StatPool: Thread #: Job exception: bad_function_call"))
        << records[1];
    const std::wstring& stats = records[2];
    const std::wstring head =
        L"STATISTICS: BgWorker: StatPool (mks): steps=# max=# at #:#:# avg=# min=# ratio=#.#";
    const size_t cut = stats.find(log->NewLine);
    ASSERT_NE(cut, std::wstring::npos) << stats;
    EXPECT_TRUE(MatchesWithNumbers(stats.substr(0, cut), head)) << stats;
    EXPECT_EQ(stats.substr(cut - 7, 1), L".") << stats;  // six digits after the point
    EXPECT_EQ(stats.substr(cut), log->NewLine + L"Error: Job exception: bad_function_call=1" + log->NewLine +
                                     L"Error: Job exception: boom=1" + log->NewLine + L"Error: x=2");

    // The counts were reset with the record: the next one is the statistic's text alone.
    g_seconds += 60;
    pool.AddJob(2, [] {});
    pool.Wait(2, true);
    const std::vector<std::wstring> later = RecordsOf(L"StatPool");
    ASSERT_EQ(later.size(), 4u);
    EXPECT_EQ(later[3].find(log->NewLine), std::wstring::npos) << later[3];
    EXPECT_EQ(later[3].rfind(L"STATISTICS: BgWorker: StatPool (mks): steps=1 max=", 0), 0u) << later[3];
}

TEST(BackgroundWorker, RealtimeThreadsRunJobsEvenWithoutPermission) {
    karbis_test::ProcessLog()->Clear();
    os::BackgroundWorker pool(L"RtPool");
    pool.StartRealtimeThreads(2, os::DispatchRealtimeFifo, -10);
    std::atomic<int> ran{0};
    for (uint64_t key = 0; key < 4; ++key)
        pool.AddJob(key, [&] { ++ran; });
    for (uint64_t key = 0; key < 4; ++key)
        pool.Wait(key, true);
    EXPECT_EQ(ran, 4);
    pool.StopThreads();
    // Where raising the priority is not allowed, each thread says so and works on.
    size_t refused = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        if (text.find(L"Can not set realtime priority") != std::wstring::npos) {
            ++refused;
            EXPECT_NE(text.find(L"Method=RealtimeThreadBody"), std::wstring::npos) << text;
        }
    EXPECT_TRUE(refused == 0 || refused == 2) << refused;
}

TEST(BackgroundWorker, ManyKeysUnderConcurrentAddWaitAndClear) {
    os::BackgroundWorker pool(L"StressPool");
    pool.StartThreads(4);
    constexpr int kKeys = 8;
    constexpr int kJobs = 200;
    KeyTrace traces[kKeys];
    std::vector<std::thread> producers;
    for (int key = 0; key < kKeys; ++key) {
        producers.emplace_back([&, key] {
            for (int i = 0; i < kJobs; ++i) {
                pool.AddJob(uint64_t(key), [&trace = traces[key], i] { trace.Run(i); });
                if (i % 50 == 49)
                    pool.Wait(uint64_t(key), true);
            }
            pool.Wait(uint64_t(key), true);
        });
    }
    // A key that is cleared while it is being filled: every job either runs once or is dropped
    // (destroyed without running), and none is left once Wait has returned.
    std::atomic<int> clearedRan{0};
    std::atomic<int> clearedDropped{0};
    struct DropToken {
        std::atomic<int>* dropped = nullptr;
        bool ran = false;
        ~DropToken() {
            if (!ran)
                ++*dropped;
        }
    };
    int clearedSettled = -1;
    producers.emplace_back([&] {
        for (int i = 0; i < kJobs; ++i) {
            auto token = std::make_shared<DropToken>();
            token->dropped = &clearedDropped;
            pool.AddJob(1000, [&clearedRan, token] {
                token->ran = true;
                ++clearedRan;
            });
            token.reset();
            if (i % 10 == 0)
                pool.ClearPending(1000);
        }
        pool.Wait(1000, true);
        clearedSettled = clearedRan.load() + clearedDropped.load();
    });
    for (auto& t : producers)
        t.join();
    for (KeyTrace& trace : traces) {
        EXPECT_FALSE(trace.overlapped);
        ASSERT_EQ(trace.order.size(), size_t(kJobs));
        for (int i = 0; i < kJobs; ++i)
            ASSERT_EQ(trace.order[i], i);
    }
    EXPECT_EQ(clearedSettled, kJobs);
    EXPECT_GT(clearedDropped.load(), 0);
}

// A Wait racing a stop must return: either it is registered before the stop releases the
// waiters (once the threads have ended), or it sees the pool stopped. Each round leaves work
// queued past the stop.
TEST(BackgroundWorker, WaitRacingStopThreadsAlwaysReturns) {
    os::BackgroundWorker pool(L"StopRacePool");
    for (int round = 0; round < 300; ++round) {
        pool.StartThreads(1);
        for (int i = 0; i < 3; ++i)
            pool.AddJob(7, [] { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            pool.Wait(7, true);
            returned.store(true);
        });
        pool.StopThreads();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!returned.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const bool ok = returned.load();
        if (!ok)
            pool.ClearPending(7);  // releases the stuck waiter so that the test can end
        waiter.join();
        ASSERT_TRUE(ok) << "round " << round;
    }
    // Once stopped, Wait returns at once even with jobs still queued.
    pool.StartThreads(1);
    Gate hold;
    pool.AddJob(8, [&] { hold.WaitOpen(); });
    pool.AddJob(8, [] {});
    std::thread opener([&] {
        std::this_thread::sleep_for(20ms);
        hold.Open();
    });
    pool.StopThreads();
    opener.join();
    pool.Wait(8, true);
}

// A Wait that comes while a stop lets a running job finish returns only after that job: its
// caller may free what the job uses (a preloader destroyed while the shared threads stop).
TEST(BackgroundWorker, WaitDuringAStopReturnsOnlyAfterTheRunningJob) {
    os::BackgroundWorker pool(L"StopWaitPool");
    pool.StartThreads(1);
    Gate running;
    Gate hold;
    std::atomic<bool> finished{false};
    pool.AddJob(9, [&] {
        running.Open();
        hold.WaitOpen();
        finished.store(true);
    });
    ASSERT_TRUE(running.WaitOpen());
    std::thread stopper([&] { pool.StopThreads(); });
    // The stop has begun once the pool refuses new jobs: the Wait below then meets it in progress.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pool.AddJob(10, [] {}) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(pool.AddJob(10, [] {})) << "the stop never began";
    std::atomic<bool> finishedAtReturn{false};
    std::thread waiter([&] {
        pool.Wait(9, true);
        finishedAtReturn.store(finished.load());
    });
    std::this_thread::sleep_for(20ms);
    hold.Open();
    waiter.join();
    stopper.join();
    EXPECT_TRUE(finishedAtReturn.load());
}

// The pool reads its clock under its queue lock after every batch: a clock that stops there
// while armed holds that lock for as long as the test wants.
std::atomic<Gate*> g_lockHeld{nullptr};
std::atomic<Gate*> g_lockRelease{nullptr};

int64_t LockHoldingSeconds() {
    if (Gate* held = g_lockHeld.exchange(nullptr)) {
        held->Open();
        g_lockRelease.load()->WaitOpen();
    }
    return 1715904000;
}

// A real-time caller offers its job and is answered at once, whoever holds the pool's lock: a
// job it could not add stays its own, to be offered again.
TEST(BackgroundWorker, TryAddJobNeverWaitsForTheQueueLock) {
    os::BackgroundWorker pool(L"TryPool", &LockHoldingSeconds);
    std::atomic<int> ran{0};
    os::BackgroundWorker::Job job = [&] { ++ran; };
    EXPECT_EQ(pool.TryAddJob(1, std::move(job)), os::BackgroundWorker::AddResult::Refused);
    EXPECT_TRUE(static_cast<bool>(job));

    pool.StartThreads(1);
    EXPECT_EQ(pool.TryAddJob(1, std::move(job)), os::BackgroundWorker::AddResult::Added);
    EXPECT_FALSE(static_cast<bool>(job));
    pool.Wait(1, true);
    EXPECT_EQ(ran, 1);

    Gate held;
    Gate release;
    g_lockRelease = &release;
    g_lockHeld = &held;
    EXPECT_TRUE(pool.AddJob(2, [] {}));
    ASSERT_TRUE(held.WaitOpen());  // the pool thread now holds the lock

    job = [&] { ++ran; };
    std::atomic<bool> answered{false};
    os::BackgroundWorker::AddResult result{};
    std::thread caller([&] {
        result = pool.TryAddJob(3, std::move(job));
        answered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!answered.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const bool answeredWhileHeld = answered.load();
    release.Open();
    caller.join();
    ASSERT_TRUE(answeredWhileHeld);
    EXPECT_EQ(result, os::BackgroundWorker::AddResult::Busy);
    EXPECT_TRUE(static_cast<bool>(job));
    EXPECT_EQ(ran, 1);

    // Offered again, it runs once the pool thread has let go of the lock, which it may still
    // hold for a moment after the release: the caller offers it until it is taken, as a
    // real-time caller would.
    os::BackgroundWorker::AddResult again = os::BackgroundWorker::AddResult::Busy;
    const auto offerUntil = std::chrono::steady_clock::now() + 10s;
    while (again == os::BackgroundWorker::AddResult::Busy && std::chrono::steady_clock::now() < offerUntil) {
        again = pool.TryAddJob(3, std::move(job));
        if (again == os::BackgroundWorker::AddResult::Busy)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(again, os::BackgroundWorker::AddResult::Added);
    pool.Wait(3, true);
    EXPECT_EQ(ran, 2);

    pool.StopThreads();
    job = [&] { ++ran; };
    EXPECT_EQ(pool.TryAddJob(3, std::move(job)), os::BackgroundWorker::AddResult::Refused);
    EXPECT_FALSE(pool.AddJob(3, std::move(job)));
    EXPECT_TRUE(static_cast<bool>(job));
}

// An audio thread adds jobs: once the workflows have come and gone a few times, neither a
// workflow coming back after going idle nor a job added while its batch runs may allocate.
TEST(BackgroundWorker, SteadyStateAddJobAllocatesNothing) {
    os::BackgroundWorker pool(L"SteadyPool");
    pool.StartThreads(2);
    std::atomic<uint64_t> ran{0};
    constexpr uint64_t kKeys = 3;
    constexpr int kWarmUpRounds = 20;
    constexpr int kRounds = 300;
    size_t allocations = 0;
    for (int round = 0; round < kWarmUpRounds + kRounds; ++round) {
        for (uint64_t key = 1; key <= kKeys; ++key) {
            karbis_test::AllocationCounter count;
            // Like a real-time caller's job: a pointer's worth of captures.
            pool.AddJob(key, [&ran] { ran.fetch_add(1); });
            pool.AddJob(key, [&ran] { ran.fetch_add(1); });
            if (round >= kWarmUpRounds)
                allocations += count.Allocations();
        }
        for (uint64_t key = 1; key <= kKeys; ++key)
            pool.Wait(key, true);
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(ran.load(), 2 * kKeys * static_cast<uint64_t>(kWarmUpRounds + kRounds));

    // The idle workflows are gone as Wait sees them: waiting on them returns at once without an
    // assert record.
    karbis_test::ProcessLog()->Clear();
    for (uint64_t key = 1; key <= kKeys; ++key)
        pool.Wait(key, true);
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        EXPECT_EQ(text.find(L"Workflow should have been deleted"), std::wstring::npos) << text;
}

TEST(AlignedMalloc, AlignedBlocksAndRefusals) {
    EXPECT_EQ(os::aligned_malloc(0, 64), nullptr);
    EXPECT_EQ(os::aligned_malloc(16, 3), nullptr);  // not a power of two
    void* block = os::aligned_malloc(1000, 256);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 256, 0u);
    static_cast<char*>(block)[999] = 1;
    os::aligned_free(block);
}

}  // namespace

}  // namespace workflow_background_worker_test
