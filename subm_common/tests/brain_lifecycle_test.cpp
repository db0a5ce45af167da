/*
 * Runs whole brains on private folders through Init, Start, Stop and Deinit, and checks what each
 * step leaves on disk, in the log and in the handlers. Time events are tested twice: with made-up
 * clock values passed straight to the tick method, and on the real clock through the queue.
 * Further tests cover the statistic tree, the order in which controllers are set up, cleaned up
 * and deleted, and the watchdog, which must stay quiet while it sees activity and abort the
 * process when the brain thread stalls. Handlers are added between Init and Start, and Deinit
 * comes last.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "CoreController.h"
#include "CoreEvents.h"
#include "CoreWatchDog.h"
#include "RecordingDebugLog.h"
#include "brain_test_util.h"
#include "json/json_value.h"
#include "stats/StatisticCollector.h"
#include "storage/IKeyStorage.h"
#include "storage_test_records.h"
#include "text/text_conv.h"

namespace brain_lifecycle_test {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so the parse or search done by the caller
// then fails the test.
std::string ReadBrainTestFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts records equal to the whole text, not those that merely contain it. The log is shared by
// the process, so tests clear it before the action they count.
size_t CountBrainLogRecords(const std::wstring& text) {
    size_t n = 0;
    for (const std::wstring& record : karbis_test::ProcessLog()->Texts())
        n += record == text ? 1 : 0;
    return n;
}

// Records what the brain posts instead of queueing it, and opens its protected parts.
class TickBrain : public Core::BaseBrain {
public:
    using BaseBrain::_OnTimeTick;
    using BaseBrain::GetWatchDog;
    explicit TickBrain(const Core::BaseBrainInfo& info) : BaseBrain(info) {}

    // Writes the id followed by the event's values, so second 0 of minute 6 becomes "110007{6,0}".
    // The list has no lock: the tick tests call _OnTimeTick from a single thread and never start
    // the brain.
    void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override {
        std::string text = std::to_string(event->GetId());
        if (auto* s = dynamic_cast<const Sync::NewSecondEvent*>(event.get()))
            text += "{" + std::to_string(s->Minute) + "," + std::to_string(s->Second) + "}";
        if (auto* m = dynamic_cast<const Sync::NewMinuteEvent*>(event.get()))
            text += "{" + std::to_string(m->Minute) + "}";
        if (auto* h = dynamic_cast<const Sync::NewHourEvent*>(event.get()))
            text += "{" + std::to_string(h->Hour) + "}";
        posted.push_back(text);
    }

    std::vector<std::string> posted;
};

// Milliseconds since 1970 UTC of a time on 2026-12-17.
constexpr uint64_t BrainTestUtc(uint64_t h, uint64_t m, uint64_t s, uint64_t ms) {
    // The constant is midnight of that day. Hour 24 is allowed and gives the next midnight, which
    // the day boundary case uses.
    return 1797465600000ull + ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// One row of the tick table: the clock values passed in order, and the complete list of events
// they must cause. The name becomes part of the test's name, so it may hold only letters, digits
// and underscores.
struct TickCase {
    const char* name;
    bool timeEvents;
    std::vector<uint64_t> ticks;
    std::vector<std::string> expected;
};

class ThreadSafeEventLog {
public:
    void Add(std::string text) {
        std::lock_guard<std::mutex> lock(_mutex);
        _items.push_back(std::move(text));
    }
    // Returns a copy made under the lock, so a test can look at it while handlers still add
    // entries.
    std::vector<std::string> Items() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _items;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _items;
};

// Counts set-up, clean-up and deletion into shared lists.
class CountingController : public Core::Controller<Core::BaseBrain, unsigned int> {
public:
    // Hands the base the two events that frame a run: the log shows _Setup after Start and
    // _Cleanup after Stop. The log is held by reference and the destructor still writes to it, so
    // it must exist until the controller is deleted.
    CountingController(Core::BaseBrain& brain, unsigned int id, ThreadSafeEventLog& log)
        : Controller(brain, id, Sync::EventIds::ServiceStarted, Sync::EventIds::ServiceStopping), _log(log) {}
    ~CountingController() override { _log.Add("deleted " + std::to_string(GetControllerId())); }

    // Keeps the subscriptions in the base class's list, where its clean-up finds them. Each
    // callback adds one, so three subscriptions raise the counter by 3 for one changed value. The
    // counter is held by reference and must outlive the subscriptions.
    void Subscribe(int count, int& calls) {
        for (int i = 0; i < count; ++i)
            _subscriptions.push_back(
                _brain.GetKeyStorage()->SubscribeAnyValueChanged([&calls](const auto&) { ++calls; }));
    }
    size_t SubscriptionCount() const { return _subscriptions.size(); }
    // The qualified call goes past the override below, so the base clean-up runs without a log
    // entry.
    void RunBaseCleanup() { Controller::_Cleanup(); }

protected:
    void _Setup() override { _log.Add("setup " + std::to_string(GetControllerId())); }
    // Must go on to the base version, which is the one that drops the subscriptions.
    void _Cleanup() override {
        _log.Add("cleanup " + std::to_string(GetControllerId()));
        Controller::_Cleanup();
    }

private:
    ThreadSafeEventLog& _log;
};


TEST(BrainLifeCycle, InitOnEmptyFolderStoresConfigurationDefaultsAndDefaultValues) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrainInfo info = folder.Info();
    // Chosen below the watchdog's minimum, so that the stored setting and the time-out in force
    // differ.
    info.DefaultConfig.WatchDogTimeoutSec = 5;
    info.DefaultValues.push_back({L"preset", storage_test::MakeTestValue<storage_test::RecordValue>(7, L"seven")});
    TickBrain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    // A time-out below 10 s is raised to 10.
    ASSERT_NE(brain.GetWatchDog(), nullptr);
    EXPECT_EQ(brain.GetWatchDog()->GetTimeoutSec(), 10u);
    ASSERT_TRUE(brain.SyncStorage());
    brain.Deinit();  // the filer writes what is queued before it lets the storage go

    const std::filesystem::path storage = folder.StoragePath();
    JSON::Value config;
    ASSERT_TRUE(JSON::Value::Parse(ReadBrainTestFile(storage / "BaseBrainConfig-BaseBrainConfig.json"), config));
    // The file keeps the configured 5; the raise to 10 applies to the running watchdog and is not
    // written back.
    EXPECT_EQ(static_cast<unsigned int>(config[L"value"][L"WatchDogTimeoutSec"]), 5u);
    EXPECT_FALSE(static_cast<bool>(config[L"value"][L"IgnoreStorageReadFailure"]));
    EXPECT_NE(ReadBrainTestFile(storage / "StorageTestRecord-preset.json").find("seven"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(storage / "backup"));
    // The operation log is off by default, and then its folder is not even created.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "operation_log"));
}

TEST(BrainLifeCycle, WatchDogDisabledAndOperationLogEnabled) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrainInfo info = folder.Info();
    info.DefaultConfig.OperationLogEnabled = true;
    karbis_test::ProcessLog()->Clear();
    TickBrain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    // The time-out was left at its default of 0, which means that no watchdog is made.
    EXPECT_EQ(brain.GetWatchDog(), nullptr);
    EXPECT_EQ(CountBrainLogRecords(L"CoreWatchDog: Disabled"), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(folder.Path() / "operation_log"));
    brain.Deinit();
}

// A file that can be read neither from itself nor from its copy stops start-up, unless the
// stored configuration says to ignore it.
TEST(BrainLifeCycle, CorruptStorageStopsStartUpUnlessConfiguredToIgnoreIt) {
    for (const bool ignore : {false, true}) {
        SCOPED_TRACE(ignore ? "ignored" : "default");
        karbis_test::BrainTestFolder folder;
        std::filesystem::create_directories(folder.StoragePath());
        // The object is never closed, so parsing fails, and the fresh folder holds no backup copy
        // to fall back on.
        std::ofstream(folder.StoragePath() / "StorageTestRecord-broken.json") << "{\"type\":\"StorageTestRecord\",";
        // The setting that allows the broken file lies in the same storage folder, so it must take
        // effect although another file there cannot be read.
        if (ignore) {
            std::ofstream(folder.StoragePath() / "BaseBrainConfig-BaseBrainConfig.json")
                << R"({"type":"BaseBrainConfig","key":"BaseBrainConfig","value":{"IgnoreStorageReadFailure":true}})";
        }
        TickBrain brain(folder.Info());
        ErrInfo err = brain.Init();
        if (ignore) {
            EXPECT_TRUE(err.IsOk());
            brain.Deinit();
            continue;
        }
        ASSERT_FALSE(err.IsOk());
        EXPECT_EQ(err.GetErrorTextShort(), L"Error: CANNOT READ STORAGE - JSON FILE(S) CORRUPTED");
        EXPECT_NE(err.GetErrorText().find(L"CoreBaseBrain"), std::wstring::npos);
        err.Silent();
    }
}

// The brain's life cycle is sound against repeated calls: a second Init is refused, Stop acts
// once, and Init after Deinit registers everything once again.
TEST(BrainLifeCycle, RepeatedCallsActOnce) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    ErrInfo second = brain.Init();
    EXPECT_FALSE(second.IsOk());
    second.Silent();

    ThreadSafeEventLog log;
    // Added once, so a Stop that acted twice would show as a second "stopping" in the log.
    brain.AddEventHandler(Sync::EventIds::ServiceStopping, [&](const Sync::Event&) { log.Add("stopping"); });
    brain.Stop();  // not running: nothing
    ASSERT_TRUE(brain.Start().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());  // running already: nothing
    brain.Stop();
    brain.Stop();
    EXPECT_EQ(log.Items(), std::vector<std::string>{"stopping"});
    brain.Deinit();

    ASSERT_TRUE(brain.Init().IsOk());
    brain.AddEventHandler(42, [&](const Sync::Event&) { log.Add("probe"); });
    ASSERT_TRUE(brain.Start().IsOk());
    // Stop follows at once, yet "probe" is expected: an event already queued is still handled
    // before Stop returns.
    brain.FireAsyncEvent(42);
    brain.Stop();
    brain.Deinit();
    // There is no second "stopping" although the brain was stopped again, because the handler from
    // the first round went away with Deinit.
    EXPECT_EQ(log.Items(), (std::vector<std::string>{"stopping", "probe"}));
}

class BrainTimeTicks : public ::testing::TestWithParam<TickCase> {};

TEST_P(BrainTimeTicks, PostsWhatChangedInOrderOnceEach) {
    const TickCase& c = GetParam();
    karbis_test::BrainTestFolder folder;
    // No Init or Start is needed: the ticks are passed in by hand, and the real clock plays no
    // part.
    TickBrain brain(folder.Info(c.timeEvents));
    // The first tick has nothing to be compared with, so it merely sets the starting point.
    for (uint64_t t : c.ticks)
        brain._OnTimeTick(t);
    EXPECT_EQ(brain.posted, c.expected);
}

// Events come from the smallest unit up. From 12:59:59.990 to 13:00:00.000 just 10 ms pass, but
// second, minute and hour all change, which gives 110007{0,0}, 110008{0} and 110009{13}. From
// 8:05:01.010 to 8:05:01.900 far more time passes and nothing is posted, since the second is the
// same. Across midnight the hour returns to 0.
INSTANTIATE_TEST_SUITE_P(
    All, BrainTimeTicks,
    ::testing::Values(
        TickCase{"FirstTickPostsNothing", true, {BrainTestUtc(12, 59, 59, 990)}, {}},
        TickCase{"HourBoundary",
                 true,
                 {BrainTestUtc(12, 59, 59, 990), BrainTestUtc(13, 0, 0, 0)},
                 {"110007{0,0}", "110008{0}", "110009{13}"}},
        TickCase{"SameSecondTwice", true, {BrainTestUtc(8, 5, 1, 10), BrainTestUtc(8, 5, 1, 900)}, {}},
        TickCase{"MinuteBoundary",
                 true,
                 {BrainTestUtc(8, 5, 59, 995), BrainTestUtc(8, 6, 0, 5), BrainTestUtc(8, 6, 1, 0)},
                 {"110007{6,0}", "110008{6}", "110007{6,1}"}},
        // Missed seconds are not replayed: one event with the current values.
        TickCase{"LateTick", true, {BrainTestUtc(8, 5, 1, 0), BrainTestUtc(8, 5, 4, 500)}, {"110007{5,4}"}},
        TickCase{"DayBoundary",
                 true,
                 {BrainTestUtc(23, 59, 59, 999), BrainTestUtc(24, 0, 0, 1)},
                 {"110007{0,0}", "110008{0}", "110009{0}"}},
        TickCase{"TimeEventsOff", false, {BrainTestUtc(12, 59, 59, 990), BrainTestUtc(13, 0, 0, 0)}, {}}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

// On the real clock: 110002 reaches the handlers before the first new-second event.
TEST(BrainLifeCycle, ServiceStartedComesBeforeTheFirstSecond) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrain brain(folder.Info(true));
    ASSERT_TRUE(brain.Init().IsOk());
    ThreadSafeEventLog log;
    brain.AddEventHandler(Sync::EventIds::ServiceStarted, [&](const Sync::Event&) { log.Add("started"); });
    brain.AddEventHandler(Sync::EventIds::NewSecond, [&](const Sync::Event&) { log.Add("second"); });
    ASSERT_TRUE(brain.Start().IsOk());
    // Waits for the start event and two seconds. The deadline turns missing events into a failed
    // check instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (log.Items().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    // Stopping first ends the stream of seconds before the list is read.
    brain.Stop();
    const std::vector<std::string> items = log.Items();
    ASSERT_GE(items.size(), 3u);
    EXPECT_EQ(items[0], "started");
    EXPECT_EQ(items[1], "second");
    brain.Deinit();
}

TEST(BrainStatistics, NodeTreeExistsAfterInitAndMinuteReportFillsIt) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    StatisticCollector& stats = *brain.GetStatisticCollector();
    EXPECT_EQ(static_cast<const std::wstring&>(stats.At(L"Core/CPU/avg", L'/')[L"name"]), L"Средняя (%)");
    EXPECT_EQ(static_cast<const std::wstring&>(stats.At(L"RtpMixer/WaitTime/ratio", L'/')[L"name"]), L"Загрузка (%)");
    // The node exists right after Init, but it gets its value from the first minute report.
    EXPECT_EQ(stats.At(L"Core/EventProcessingTime/steps", L'/').Find(L"val"), nullptr);

    ASSERT_TRUE(brain.Start().IsOk());
    for (int i = 0; i < 3; ++i)
        brain.DoVoidFuncSync([] {});
    // The minute report runs on the brain thread and resets the event statistic.
    brain.FireSyncEvent(std::make_shared<Sync::NewMinuteEvent>(1));
    unsigned long steps = 0;
    unsigned long total = 0;
    // The report writes the tree on the brain thread, so the values are read there too, not from
    // the test's thread.
    brain.DoVoidFuncSync([&] {
        steps = static_cast<unsigned long>(stats.At(L"Core/EventProcessingTime/steps", L'/')[L"val"]);
        total = static_cast<unsigned long>(stats.At(L"Core/Memory/total", L'/')[L"val"]);
    });
    brain.Stop();
    EXPECT_GE(steps, 4u);  // 110002 and three marshalled calls, at least
    EXPECT_GT(total, 0u);
    brain.Deinit();
}

TEST(BrainControllers, SetupAndCleanupOnceEachDeletedInIdOrder) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    ThreadSafeEventLog log;
    // Added as 5 and then 2, so that the order of adding and the order of ids can be told apart in
    // the log.
    ASSERT_NE(brain.AddController(std::make_unique<CountingController>(brain, 5, log)), nullptr);
    ASSERT_NE(brain.AddController(std::make_unique<CountingController>(brain, 2, log)), nullptr);
    // Id 0 and a taken id are refused; such a controller lives on unregistered until Deinit.
    EXPECT_EQ(brain.AddController(std::make_unique<CountingController>(brain, 0, log)), nullptr);
    EXPECT_EQ(brain.AddController(std::make_unique<CountingController>(brain, 5, log)), nullptr);
    EXPECT_NE(brain.GetController(2), nullptr);
    EXPECT_EQ(brain.GetController(0), nullptr);

    ASSERT_TRUE(brain.Start().IsOk());
    brain.Stop();
    brain.Stop();
    brain.Deinit();
    // Set-up and clean-up follow the order of adding, 5, 2, 0, 5, and include the two refused
    // controllers. Deletion takes the registered ones by id, 2 and then 5, and after them the
    // refused 0 and 5. The second Stop adds no further clean-up.
    EXPECT_EQ(log.Items(), (std::vector<std::string>{"setup 5", "setup 2", "setup 0", "setup 5", "cleanup 5",
                                                     "cleanup 2", "cleanup 0", "cleanup 5", "deleted 2", "deleted 5",
                                                     "deleted 0", "deleted 5"}));
}

TEST(BrainControllers, BaseCleanupUnsubscribesRecordedSubscriptionsOnce) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrain brain(folder.Info());
    ASSERT_TRUE(brain.Init().IsOk());
    ThreadSafeEventLog log;
    // The cast is valid because AddController returns the object it was given; id 1 is free here,
    // so it is not refused.
    auto* controller = static_cast<CountingController*>(
        brain.AddController(std::make_unique<CountingController>(brain, 1, log)));
    int calls = 0;
    controller->Subscribe(3, calls);
    brain.GetKeyStorage()->SetValue(L"a", storage_test::MakeTestValue<storage_test::RecordValue>(1), nullptr);
    // The brain is not started: the callbacks have run by the time SetValue returns.
    EXPECT_EQ(calls, 3);
    controller->RunBaseCleanup();
    EXPECT_EQ(controller->SubscriptionCount(), 0u);
    // The list is empty by now, so a second clean-up has nothing to undo.
    controller->RunBaseCleanup();
    brain.GetKeyStorage()->SetValue(L"a", storage_test::MakeTestValue<storage_test::RecordValue>(2), nullptr);
    EXPECT_EQ(calls, 3);
    brain.Deinit();
}

TEST(BrainWatchDog, StartTwiceStopWithoutStartAndActivityKeepsItQuiet) {
    karbis_test::BrainTestFolder folder;
    Core::BaseBrain brain(folder.Info());
    Core::WatchDog neverStarted(brain, 1, 20ms);
    // Stop must return even though there was no Start before it.
    neverStarted.Stop();

    karbis_test::ProcessLog()->Clear();
    {
        Core::WatchDog watchDog(brain, 1, 20ms);
        watchDog.Start();
        // Has no effect while the watchdog runs; the single "Started" record below proves it.
        watchDog.Start();
        // Activity every 100 ms for longer than the time-out + 1 s.
        for (int i = 0; i < 30; ++i) {
            watchDog.OnMainThreadActivity();
            std::this_thread::sleep_for(100ms);
        }
        // The destructor follows right after, and together they may log "Stopped" just once.
        watchDog.Stop();
    }
    EXPECT_EQ(CountBrainLogRecords(L"CoreWatchDog: Started. TimeoutSec = 1"), 1u);
    EXPECT_EQ(CountBrainLogRecords(L"CoreWatchDog: Stopped"), 1u);
}

TEST(BrainWatchDogDeathTest, StalledBrainThreadAbortsTheProcess) {
    // This style runs the test program afresh for the child instead of continuing from a bare
    // fork, which matters because brains start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only if SIGABRT ends the child. Exit codes 3 and 4 tell a failed Init from a failed
    // Start. Until the stall, each new second reports activity to the watchdog, whose time-out is
    // 1 s. The handler then sleeps 30 s, longer than the 20 s the child waits, so a watchdog that
    // does nothing leads to exit code 0 and a failed test.
    EXPECT_EXIT(
        {
            karbis_test::BrainTestFolder folder;
            Core::BaseBrain brain(folder.Info(true));
            if (!brain.Init().IsOk())
                std::exit(3);
            Core::WatchDog watchDog(brain, 1, 50ms);
            brain.AddEventHandler(Sync::EventIds::NewSecond,
                                  [&](const Sync::Event&) { watchDog.OnMainThreadActivity(); });
            if (!brain.Start().IsOk())
                std::exit(4);
            watchDog.Start();
            // The brain thread now hangs in a handler; new seconds queue up behind it.
            brain.DoVoidFuncAsync([] { std::this_thread::sleep_for(30s); });
            std::this_thread::sleep_for(20s);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace brain_lifecycle_test
