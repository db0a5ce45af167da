#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "SimpleTimer.h"
#include "json/ComponentInfo.h"
#include "network/IRtp.h"
#include "network/SyncManager.h"
#include "wait_until.h"
#include "wakeup_count.h"

namespace sync_manager_test {

using namespace std::chrono_literals;

constexpr uint32_t kSyncFreq = 48000;
constexpr int32_t kSyncCycle = 480;  // 10 ms

// Time that the test moves by hand, in microseconds.
class ManualClock : public Network::ISyncClock {
public:
    int64_t GetTicks() const override { return _micros.load(); }
    uint32_t GetTickFreq() const override { return 1000000; }
    void AdvanceMicros(int64_t micros) { _micros += micros; }
    int64_t Micros() const { return _micros.load(); }

private:
    std::atomic<int64_t> _micros{5000000};
};

// Records every tick of the test thread, with the test clock's time when it came.
class TickRecorder : public Network::ISyncTarget {
public:
    struct Tick {
        long Time;
        int Freq;
        int64_t AtMicros;
    };
    explicit TickRecorder(const ManualClock* clock = nullptr) : _clock(clock) {}
    void OnSync(Network::ISyncSource*, long time, int freq) override {
        Ticks.push_back({time, freq, _clock != nullptr ? _clock->Micros() : 0});
    }
    std::vector<long> TakePositions() {
        std::vector<long> out;
        for (const Tick& t : Ticks)
            out.push_back(t.Time);
        Ticks.clear();
        return out;
    }
    std::vector<Tick> Ticks;

private:
    const ManualClock* _clock;
};

std::vector<long> SyncPositions(long first, size_t count) {
    std::vector<long> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(first + long(i) * kSyncCycle);
    return out;
}

size_t CountLogText(const std::wstring& text, int32_t level) {
    size_t n = 0;
    for (const auto& r : karbis_test::ProcessLog()->Records())
        n += r.Text == text && r.Level == level;
    return n;
}

// The notices of the tick path reach the log through the timer thread: wait for them, bounded.
bool WaitForLogText(const std::wstring& text, int32_t level) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (CountLogText(text, level) == 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::wstring ErrorText(const ErrInfo& ei) {
    ei.Silent();
    return ei.GetErrorStr();
}

// A manager in Manual mode on the test clock, with one recording target.
class SyncManagerManualTest : public ::testing::Test {
protected:
    void SetUp() override {
        karbis_test::ProcessLog()->Clear();
        recorder.Ticks.clear();
        sync = MakeManager();
        sync->AddTarget(&recorder);
        ASSERT_TRUE(sync->Start().IsOk());
    }
    void TearDown() override {
        if (sync) {
            EXPECT_TRUE(sync->Stop().IsOk());
            EXPECT_TRUE(sync->DelTarget(&recorder).IsOk());
        }
    }

    std::unique_ptr<Network::SyncManager> MakeManager() {
        auto manager = std::make_unique<Network::SyncManager>(ComponentInfo{L"TestSync"}, false);
        EXPECT_TRUE(manager->SetSyncType(Network::ISyncManager::Manual).IsOk());
        EXPECT_TRUE(manager->Init({kSyncFreq, kSyncCycle, 1, clock}).IsOk());
        return manager;
    }

    // Ticks what is due and returns the positions ticked.
    std::vector<long> Tact() {
        sync->ManualSyncTact();
        return recorder.TakePositions();
    }
    // Moves the clock in steps of `stepMicros`, ticking after each step, and returns the number
    // of cycles ticked.
    size_t RunFor(int64_t micros, int64_t stepMicros = 1000) {
        const size_t before = recorder.Ticks.size();
        for (int64_t done = 0; done < micros; done += stepMicros) {
            clock->AdvanceMicros(stepMicros);
            sync->ManualSyncTact();
        }
        return recorder.Ticks.size() - before;
    }
    // Five source ticks 50 ms apart whose time runs 0.1 % fast: the window becomes valid.
    void FeedFastSource() {
        const long base = 100000;
        for (int k = 0; k < 5; ++k) {
            if (k > 0)
                RunFor(50000);
            sync->OnSync(nullptr, base + std::lround(k * 2400 * 1.001), int(kSyncFreq));
            if (k < 4) {
                EXPECT_EQ(sync->GetInSyncInfo(), std::make_pair(int64_t(0), int64_t(0))) << "after tick " << k;
            }
        }
    }
    // Every gap between consecutive ticks lies within one cycle of own time, +-1 ms.
    void ExpectEvenTicks(size_t from) {
        for (size_t i = from + 1; i < recorder.Ticks.size(); ++i) {
            const int64_t gap = recorder.Ticks[i].AtMicros - recorder.Ticks[i - 1].AtMicros;
            ASSERT_GE(gap, 9000) << "tick " << i;
            ASSERT_LE(gap, 11000) << "tick " << i;
            ASSERT_EQ(recorder.Ticks[i].Time, recorder.Ticks[i - 1].Time + kSyncCycle) << "tick " << i;
        }
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TickRecorder recorder{clock.get()};
    std::unique_ptr<Network::SyncManager> sync;
};

TEST_F(SyncManagerManualTest, FirstCycleAtOnceThenOneEachCycle) {
    EXPECT_EQ(Tact(), std::vector<long>{0});
    EXPECT_EQ(Tact(), std::vector<long>{});
    clock->AdvanceMicros(9999);
    EXPECT_EQ(Tact(), std::vector<long>{});
    clock->AdvanceMicros(1);
    EXPECT_EQ(Tact(), std::vector<long>{480});
    clock->AdvanceMicros(10000);
    sync->ManualSyncTact();
    ASSERT_EQ(recorder.Ticks.size(), 1u);
    EXPECT_EQ(recorder.Ticks[0].Time, 960);
    EXPECT_EQ(recorder.Ticks[0].Freq, int(kSyncFreq));
}

TEST_F(SyncManagerManualTest, StopAndStartContinueThePositions) {
    EXPECT_EQ(Tact(), std::vector<long>{0});
    clock->AdvanceMicros(10000);
    EXPECT_EQ(Tact(), std::vector<long>{480});
    ASSERT_TRUE(sync->Stop().IsOk());
    EXPECT_FALSE(sync->IsStarted());
    clock->AdvanceMicros(1000000);
    EXPECT_EQ(Tact(), std::vector<long>{});
    ASSERT_TRUE(sync->Start().IsOk());
    EXPECT_EQ(Tact(), std::vector<long>{960}) << "the first cycle after a restart comes at once";
    clock->AdvanceMicros(10000);
    EXPECT_EQ(Tact(), std::vector<long>{1440});
}

TEST_F(SyncManagerManualTest, LateCyclesComeBackToBackUntilTwentyBehind) {
    struct Case {
        int64_t lateMicros;
        std::vector<long> ticked;
        bool timeout;
    };
    const Case cases[] = {
        {55000, SyncPositions(480, 5), false},
        // 21 cycles due: the last is exactly 20 cycles behind the first, still delivered.
        {210000, SyncPositions(480, 21), false},
        // One more and the timeline restarts: positions 0 and one cycle at once.
        {220000, {0, 480}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lateMicros);
        TearDown();
        SetUp();
        ASSERT_EQ(Tact(), std::vector<long>{0});
        clock->AdvanceMicros(c.lateMicros);
        EXPECT_EQ(Tact(), c.ticked);
        EXPECT_EQ(Tact(), std::vector<long>{});
        ASSERT_TRUE(sync->Stop().IsOk());
        EXPECT_EQ(CountLogText(L"TestSync: Sync FAIL. Internal sync timeout.", 0), c.timeout ? 1u : 0u);
    }
    // After the restart one cycle follows per cycle again.
    ASSERT_TRUE(sync->Start().IsOk());
    EXPECT_EQ(Tact(), std::vector<long>{960});
}

TEST_F(SyncManagerManualTest, FastSourceLocksAndTicksFollowItsRate) {
    ASSERT_EQ(Tact(), std::vector<long>{0});
    FeedFastSource();
    const auto [rateIn, rateLocal] = sync->GetInSyncInfo();
    EXPECT_EQ(rateLocal, 9600);
    EXPECT_EQ(rateIn, 9610);
    EXPECT_EQ(CountLogText(L"TestSync: Sync LOCK", 0), 0u);
    Tact();
    EXPECT_TRUE(WaitForLogText(L"TestSync: Sync LOCK", 0));

    // The source falls silent: the manager keeps its ratio. 100 s of own time give 0.1 % more
    // cycles than the 10000 of its own clock.
    const size_t start = recorder.Ticks.size();
    const size_t ticked = RunFor(100000000);
    EXPECT_GE(ticked, 10009u);
    EXPECT_LE(ticked, 10011u);
    ExpectEvenTicks(start);
    EXPECT_EQ(CountLogText(L"TestSync: Sync FAIL", 0), 0u);
}

TEST_F(SyncManagerManualTest, LosingTheSourceClearsTheWindowAndRebasesWithoutAJump) {
    enum class Loss { InvalidTime, TwoSecondGap, NewSyncFreq };
    for (Loss loss : {Loss::InvalidTime, Loss::TwoSecondGap, Loss::NewSyncFreq}) {
        SCOPED_TRACE(int(loss));
        TearDown();
        SetUp();
        ASSERT_EQ(Tact(), std::vector<long>{0});
        FeedFastSource();
        Tact();
        ASSERT_TRUE(WaitForLogText(L"TestSync: Sync LOCK", 0));
        // Long enough that a rebase which forgot the ratio would be several milliseconds off.
        RunFor(20000000);
        const size_t before = recorder.Ticks.size();
        switch (loss) {
        case Loss::InvalidTime:
            sync->OnSync(nullptr, -1, int(kSyncFreq));
            break;
        case Loss::TwoSecondGap:
            RunFor(2100000);
            sync->OnSync(nullptr, 9999999, int(kSyncFreq));  // late tick: dropped, window cleared
            break;
        case Loss::NewSyncFreq:
            ASSERT_TRUE(sync->SetSyncFreq(44100, 441).IsOk());
            break;
        }
        EXPECT_EQ(sync->GetInSyncInfo(), std::make_pair(int64_t(0), int64_t(0)));
        const int64_t lossAt = clock->Micros();
        RunFor(1000000);
        if (loss == Loss::NewSyncFreq) {
            // A new configuration restarts the timeline silently, at 100 cycles a second.
            EXPECT_EQ(CountLogText(L"TestSync: Sync FAIL", 0), 0u);
            ASSERT_EQ(recorder.Ticks.size() - before, 100u);
            EXPECT_EQ(recorder.Ticks[before].AtMicros, lossAt + 1000) << "the first cycle comes at once";
            EXPECT_EQ(recorder.Ticks.back().Time - recorder.Ticks[before].Time, 99 * 441);
            continue;
        }
        EXPECT_TRUE(WaitForLogText(L"TestSync: Sync FAIL", 0));
        ExpectEvenTicks(before > 0 ? before - 1 : 0);
        // Back on the own clock: exactly one cycle per 10 ms.
        EXPECT_EQ(RunFor(1000000), 100u);
    }
}

TEST_F(SyncManagerManualTest, InvalidConfigurationIsRefusedAndChangesNothing) {
    ASSERT_EQ(Tact(), std::vector<long>{0});
    const std::pair<int, int> refused[] = {{0, 480}, {48000, 0}, {48000, -1}, {-48000, 480}};
    for (const auto& [freq, cycle] : refused) {
        EXPECT_EQ(ErrorText(sync->SetSyncFreq(freq, cycle)), L"Invalid sync frequency or cycle size")
            << freq << "/" << cycle;
    }
    EXPECT_EQ(ErrorText(sync->Init({0, 480, 1, clock})), L"Invalid sync frequency or cycle size");
    EXPECT_EQ(ErrorText(sync->Init({48000, 0, 1, clock})), L"Invalid sync frequency or cycle size");
    EXPECT_EQ(sync->GetSyncFreq(), kSyncFreq);
    EXPECT_EQ(Tact(), std::vector<long>{}) << "the timeline went on";

    // The same values again change nothing; new ones restart the timeline at once.
    ASSERT_TRUE(sync->SetSyncFreq(int(kSyncFreq), kSyncCycle).IsOk());
    EXPECT_EQ(Tact(), std::vector<long>{});
    ASSERT_TRUE(sync->SetSyncFreq(44100, 441).IsOk());
    EXPECT_EQ(sync->GetSyncFreq(), 44100u);
    EXPECT_EQ(Tact(), std::vector<long>{480});

    EXPECT_EQ(ErrorText(sync->SetSyncType(Network::ISyncManager::Internal)), L"Stop before changing sync type");

    // A manager that was never configured does not start.
    Network::SyncManager fresh(ComponentInfo{L"Fresh"}, false);
    EXPECT_EQ(ErrorText(fresh.Start()), L"Invalid sync frequency or cycle size");
    EXPECT_FALSE(fresh.IsStarted());
}

TEST_F(SyncManagerManualTest, TargetSetIsASetTickedInAddressOrder) {
    // The same target twice is one entry; one DelTarget removes it.
    sync->AddTarget(&recorder);
    EXPECT_EQ(Tact(), std::vector<long>{0});
    EXPECT_TRUE(sync->DelTarget(&recorder).IsOk());
    EXPECT_EQ(ErrorText(sync->DelTarget(&recorder)), L"Sync target not found");
    clock->AdvanceMicros(10000);
    EXPECT_EQ(Tact(), std::vector<long>{});

    struct OrderTarget : Network::ISyncTarget {
        std::vector<const void*>* order = nullptr;
        void OnSync(Network::ISyncSource*, long, int) override { order->push_back(this); }
    };
    std::vector<const void*> order;
    std::array<OrderTarget, 3> targets;
    for (auto& t : targets)
        t.order = &order;
    for (int i = 2; i >= 0; --i)
        sync->AddTarget(&targets[size_t(i)]);
    clock->AdvanceMicros(10000);
    sync->ManualSyncTact();
    EXPECT_EQ(order, (std::vector<const void*>{&targets[0], &targets[1], &targets[2]}));
    for (auto& t : targets)
        EXPECT_TRUE(sync->DelTarget(&t).IsOk());
    sync->AddTarget(&recorder);  // for TearDown
}

TEST_F(SyncManagerManualTest, ClockTypeOneWithoutAClockTicksOnlyTheFirstCycle) {
    ASSERT_TRUE(sync->Stop().IsOk());
    ASSERT_TRUE(sync->Init({kSyncFreq, kSyncCycle, 1, nullptr}).IsOk());
    ASSERT_TRUE(sync->Start().IsOk());
    EXPECT_EQ(Tact(), std::vector<long>{0});
    clock->AdvanceMicros(1000000);
    EXPECT_EQ(Tact(), std::vector<long>{});
}

TEST_F(SyncManagerManualTest, ManualTactDoesNothingUnlessTheTypeIsManual) {
    ASSERT_TRUE(sync->Stop().IsOk());
    // Any type other than Internal and Manual starts without a thread and never ticks.
    ASSERT_TRUE(sync->SetSyncType(static_cast<Network::ISyncManager::SyncType>(7)).IsOk());
    ASSERT_TRUE(sync->Start().IsOk());
    EXPECT_EQ(Tact(), std::vector<long>{});
    ASSERT_TRUE(sync->Stop().IsOk());
    // Internal while stopped: no thread, and a manual tact is ignored.
    ASSERT_TRUE(sync->SetSyncType(Network::ISyncManager::Internal).IsOk());
    EXPECT_EQ(Tact(), std::vector<long>{});
    ASSERT_TRUE(sync->SetSyncType(Network::ISyncManager::Manual).IsOk());
    ASSERT_TRUE(sync->Start().IsOk());
    EXPECT_EQ(Tact(), std::vector<long>{0});
}

// Records ticks that arrive on the sync thread without allocating or locking.
class ThreadTickRecorder : public Network::ISyncTarget {
public:
    void OnSync(Network::ISyncSource*, long time, int freq) override {
        const uint32_t n = _count.load(std::memory_order_relaxed);
        if (n < Positions.size()) {
            Positions[n] = time;
            Freqs[n] = freq;
            _count.store(n + 1, std::memory_order_release);
        }
    }
    uint32_t Count() const { return _count.load(std::memory_order_acquire); }
    std::array<long, 4096> Positions{};
    std::array<int, 4096> Freqs{};

private:
    std::atomic<uint32_t> _count{0};
};

// Positions start at 0 and go up one cycle a tick. A thread starved for more than twenty cycles
// (a loaded machine) restarts them at 0, which is allowed too: no timing is asserted.
::testing::AssertionResult PositionsFollowOn(const ThreadTickRecorder& recorder, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const long expected = i == 0 ? 0 : recorder.Positions[i - 1] + kSyncCycle;
        if (recorder.Positions[i] != expected && recorder.Positions[i] != 0)
            return ::testing::AssertionFailure() << "tick " << i << " at " << recorder.Positions[i];
    }
    return ::testing::AssertionSuccess();
}

TEST(SyncManagerInternal, TicksOnItsOwnThreadAndStopJoinsIt) {
    karbis_test::ProcessLog()->Clear();
    ThreadTickRecorder recorder;
    {
        std::unique_ptr<Network::ISyncManager> sync = Network::RtpFactory::CreateSyncManager(ComponentInfo{}, true);
        ASSERT_TRUE(sync->SetSyncFreq(int(kSyncFreq), kSyncCycle).IsOk());
        sync->AddTarget(&recorder);
        // The real-time request may be granted or refused here; either way the thread runs.
        ASSERT_TRUE(sync->Start().IsOk());
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (recorder.Count() < 5 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(sync->Stop().IsOk());
        const uint32_t ticked = recorder.Count();
        ASSERT_GE(ticked, 5u);
        EXPECT_TRUE(PositionsFollowOn(recorder, ticked));
        for (uint32_t i = 0; i < ticked; ++i)
            ASSERT_EQ(recorder.Freqs[i], int(kSyncFreq)) << i;
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(recorder.Count(), ticked) << "no tick after Stop returned";
        EXPECT_EQ(CountLogText(L"SyncManager: Sync thread ended", 1), 1u);
        EXPECT_TRUE(sync->DelTarget(&recorder).IsOk());
    }
    EXPECT_EQ(CountLogText(L"SyncManager: Object created", 1), 1u);
    EXPECT_EQ(CountLogText(L"SyncManager: Object destroyed", 1), 1u);
}

TEST(SyncManagerInternal, SourceAndControlThreadsRunBesideTheTickThread) {
    ThreadTickRecorder steady;
    ThreadTickRecorder coming;
    std::unique_ptr<Network::ISyncManager> sync =
        Network::RtpFactory::CreateSyncManager(ComponentInfo{L"RaceSync"}, true);
    ASSERT_TRUE(sync->SetSyncFreq(int(kSyncFreq), kSyncCycle).IsOk());
    sync->AddTarget(&steady);
    ASSERT_TRUE(sync->Start().IsOk());

    std::atomic<bool> done{false};
    // An outside source ticking every millisecond, sometimes losing its timing.
    std::thread source([&] {
        long time = 1;
        for (int i = 0; !done.load(); ++i) {
            sync->OnSync(nullptr, i % 97 == 0 ? -1 : time, int(kSyncFreq));
            time += 48;
            std::this_thread::sleep_for(1ms);
        }
    });
    // A control thread changing the target set and reading the configuration.
    std::thread control([&] {
        while (!done.load()) {
            sync->AddTarget(&coming);
            EXPECT_EQ(sync->GetSyncFreq(), kSyncFreq);
            std::this_thread::sleep_for(3ms);
            EXPECT_TRUE(sync->DelTarget(&coming).IsOk());
            EXPECT_TRUE(sync->SetSpeed(1.0).IsOk());
        }
    });
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (steady.Count() < 30 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    done = true;
    source.join();
    control.join();
    ASSERT_TRUE(sync->Stop().IsOk());
    const uint32_t ticked = steady.Count();
    ASSERT_GE(ticked, 30u);
    EXPECT_TRUE(PositionsFollowOn(steady, ticked));
    EXPECT_TRUE(sync->DelTarget(&steady).IsOk());
}

// Records the kernel id of the thread that ticks it.
class TickThreadRecorder : public Network::ISyncTarget {
public:
    void OnSync(Network::ISyncSource*, long, int) override {
        _tid.store(static_cast<long>(::syscall(SYS_gettid)), std::memory_order_relaxed);
        _count.fetch_add(1, std::memory_order_release);
    }
    uint32_t Count() const { return _count.load(std::memory_order_acquire); }
    long Tid() const { return _tid.load(std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> _count{0};
    std::atomic<long> _tid{0};
};

// How often the thread has gone to sleep so far.
using karbis_test::VoluntarySwitches;

bool WaitForTicks(const TickThreadRecorder& recorder, uint32_t count) {
    return karbis_test::WaitUntil([&] { return recorder.Count() >= count; }, 20s);
}

// The thread sleeps until the next cycle is due: one wake-up a cycle, for short cycles and for
// long ones alike, and Stop ends a sleep at once instead of waiting for the cycle.
TEST(SyncManagerInternal, WakesOnceACycleAndStopEndsItsSleep) {
    for (const int32_t cycle : {480, 2400}) {  // 10 ms, 50 ms
        SCOPED_TRACE(cycle);
        TickThreadRecorder recorder;
        std::unique_ptr<Network::ISyncManager> sync = Network::RtpFactory::CreateSyncManager(ComponentInfo{}, false);
        ASSERT_TRUE(sync->SetSyncFreq(int(kSyncFreq), cycle).IsOk());
        sync->AddTarget(&recorder);
        ASSERT_TRUE(sync->Start().IsOk());
        ASSERT_TRUE(WaitForTicks(recorder, 2));
        const uint32_t firstCount = recorder.Count();
        const long first = VoluntarySwitches(recorder.Tid());
        ASSERT_TRUE(WaitForTicks(recorder, firstCount + 8));
        const long wakeUps = VoluntarySwitches(recorder.Tid()) - first;
        const long cycles = long(recorder.Count() - firstCount);
        ASSERT_TRUE(sync->Stop().IsOk());
        ASSERT_GE(first, 0);
        // One more for the sleep in progress at each reading.
        EXPECT_LE(wakeUps, cycles + 2) << cycles << " cycles";
        EXPECT_TRUE(sync->DelTarget(&recorder).IsOk());
    }
    TickThreadRecorder recorder;
    std::shared_ptr<Network::ISyncManager> sync = Network::RtpFactory::CreateSyncManager(ComponentInfo{}, false);
    ASSERT_TRUE(sync->SetSyncFreq(int(kSyncFreq), int(kSyncFreq) * 600).IsOk());  // a cycle of ten minutes
    sync->AddTarget(&recorder);
    ASSERT_TRUE(sync->Start().IsOk());
    ASSERT_TRUE(WaitForTicks(recorder, 1));
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([sync, stopped] {
        (void)sync->Stop();
        stopped->store(true);
    }).detach();
    EXPECT_TRUE(karbis_test::WaitUntil([&] { return stopped->load(); }, 20s)) << "Stop waited for the cycle";
    if (stopped->load()) {
        EXPECT_TRUE(sync->DelTarget(&recorder).IsOk());
    }
}

// What the tick path reports is written by the shared timer thread, which a running clock wakes
// about once a second for it, not once per cycle or ten times a second.
TEST(SyncManagerInternal, ARunningClockWakesTheTimerThreadAboutOnceASecond) {
    std::atomic<long> timerTid{0};
    cmn::SimpleTimerCb probe([&] { timerTid.store(karbis_test::CurrentThreadId()); });
    ASSERT_TRUE(probe.StartTimer(0));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return timerTid.load() != 0; }, 20s));

    TickThreadRecorder recorder;
    std::unique_ptr<Network::ISyncManager> sync = Network::RtpFactory::CreateSyncManager(ComponentInfo{}, true);
    ASSERT_TRUE(sync->SetSyncFreq(int(kSyncFreq), kSyncCycle).IsOk());
    sync->AddTarget(&recorder);
    ASSERT_TRUE(sync->Start().IsOk());
    ASSERT_TRUE(WaitForTicks(recorder, 1));
    const long first = VoluntarySwitches(timerTid.load());
    // 100 cycles of 10 ms: about a second.
    ASSERT_TRUE(WaitForTicks(recorder, recorder.Count() + 100));
    const long wakeUps = VoluntarySwitches(timerTid.load()) - first;
    ASSERT_TRUE(sync->Stop().IsOk());
    ASSERT_GE(first, 0);
    // One drain and the idle timer thread's own look, with room for a late cycle or two.
    EXPECT_LE(wakeUps, 5);
    EXPECT_TRUE(sync->DelTarget(&recorder).IsOk());
}

std::atomic<int64_t> g_syncTestWallSeconds{1000000020};

int64_t SyncTestWallClock() {
    return g_syncTestWallSeconds.load();
}

TEST_F(SyncManagerManualTest, StatisticsAreLoggedOnceAMinute) {
    TearDown();
    karbis_test::ProcessLog()->Clear();
    recorder.Ticks.clear();
    sync = std::make_unique<Network::SyncManager>(ComponentInfo{L"StatSync"}, true, &SyncTestWallClock);
    ASSERT_TRUE(sync->SetSyncType(Network::ISyncManager::Manual).IsOk());
    ASSERT_TRUE(sync->Init({kSyncFreq, kSyncCycle, 1, clock}).IsOk());
    sync->AddTarget(&recorder);
    ASSERT_TRUE(sync->Start().IsOk());
    const auto statisticsRecords = [] {
        size_t n = 0;
        for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
            n += text.rfind(L"STATISTICS: StatSync.OutSync", 0) == 0;
        return n;
    };
    EXPECT_EQ(RunFor(100000), 10u);
    g_syncTestWallSeconds += 60;
    EXPECT_EQ(RunFor(100000), 10u);
    EXPECT_EQ(RunFor(100000), 10u);
    ASSERT_TRUE(sync->Stop().IsOk());  // writes what is pending
    const std::vector<std::wstring> texts = karbis_test::ProcessLog()->Texts();
    EXPECT_EQ(statisticsRecords(), 2u);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::wstring& t) { return t.rfind(L"STATISTICS: StatSync.OutSyncWait: steps=", 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::wstring& t) { return t.rfind(L"STATISTICS: StatSync.OutSyncDur: steps=", 0) == 0; }),
              1);
}

}  // namespace sync_manager_test
