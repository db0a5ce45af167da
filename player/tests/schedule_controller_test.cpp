// The schedule controller inside a running player brain: start-up from stored blocks, its own
// queue and thread rule, the switch of schedule, the client against two database-service
// stand-ins, the schedule queries, the player and storage events with their web messages, and
// the file keeper's downloads through the controller's client.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "CoreEvents.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "JsonMsg/ElemPlayLogInfo.h"
#include "JsonMsg/Schedules.h"
#include "PlayerElement.h"
#include "base/PlayerEvents.h"
#include "fs/path_helpers.h"
#include "json/JsonMsgCommonDefs.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "os/sys_error_text.h"
#include "schedule/FileKeeperController.h"
#include "schedule/ScheduleBlock.h"
#include "schedule_brain_harness.h"
#include "schedule_test_util.h"
#include "storage/OperationInfo.h"
#include "wait_until.h"

namespace schedule_controller_test {

using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;
using VexoPlayer::ScheduleBlockValue;
using VexoPlayer::ScheduleController;

HarnessOptions ProcessorMode() {
    HarnessOptions options;
    options.processorMode = true;
    return options;
}

constexpr int64_t kHourMs = 3600 * 1000;
// Local midnights in wall-clock milliseconds.
constexpr int64_t kMarch31 = 1711843200000;  // 2024-03-31, 23 hours long in Europe/Berlin
// Wall-clock milliseconds, so the step is a full 24 hours although only 23 pass in Berlin on that
// day: 1711843200000 + 86400000 = 1711929600000.
constexpr int64_t kApril1 = kMarch31 + 24 * kHourMs;
constexpr int64_t kMay1 = 1714521600000;

// Makes a block as the schedule storage holds it. dayMs is the local midnight in wall-clock
// milliseconds, and beginSec counts seconds from it. The storage key is not set here but chosen by
// the caller of Store, so key and database id can differ.
std::shared_ptr<ScheduleBlockValue> StoredBlock(uint32_t dbId, int64_t dayMs, double beginSec,
                                                std::vector<std::shared_ptr<media::MediaElem>> elems = {}) {
    auto block = karbis_schedule_test::Block(dbId, std::move(elems));
    block->SetPlannedBlockBeginSec(beginSec);
    // The same number as the default HarnessOptions::scheduleId. It comes back as "ScheduleId" in
    // the expected "note" texts, also after the player has moved to another schedule.
    block->SetScheduleID(5);
    block->SetBlockType(media::MediaElemBlockType::Music);  // a block without a type does not read back
    auto value = std::make_shared<ScheduleBlockValue>();
    value->Init(dayMs, block);
    return value;
}

// Writes through the proxy of the controller's schedule storage. Tests query the index straight
// after this call, so they rely on the write having reached it by then. The key has to be a block
// id in decimal digits, otherwise the index leaves the block out.
void Store(ScheduleController& schedule, const std::wstring& key, std::shared_ptr<ScheduleBlockValue> value) {
    schedule.GetScheduleStorageProxy()->SetAnyTypeValue(key, std::move(value),
                                                        Storage::OperationInfo::CreateSystem(L"TestBlock"));
}

// Keeps the order and the duplicates of the list, so a comparison with the result checks sorting
// and repeated blocks too.
std::vector<uint32_t> DbIds(const ScheduleController::BlockList& blocks) {
    std::vector<uint32_t> ids;
    for (const auto& block : blocks)
        ids.push_back(block->GetDbId());
    return ids;
}

// Fires the new second until a "note" message has gone (the collector waits 1 ms after the last
// collection).
bool FlushNotes(ScheduleBrainHarness& h, size_t count) {
    // The event is fired again at each poll, because one that comes too soon after the last
    // collection sends nothing. The count covers all "note" messages since the last
    // ClearWebMessages, and at least one event is fired even if that count is already reached.
    return karbis_test::WaitUntil([&] {
        h.Brain().FireSyncEvent(std::make_shared<Sync::NewSecondEvent>(0, 0));
        return h.WebMessages("note").size() >= count;
    });
}

// Waits until the queue has handled everything posted before: a marker event leaves its record.
bool DrainQueue(ScheduleController& schedule, uint32_t markerId) {
    // Works because the queue handles events in the order they were posted. The id must not have
    // been recorded since the log was last cleared, or the wait ends at once. The search is for a
    // part of the text, so 90 would also be found in "EventId=900". The "ScheduleCtrl" log level
    // has to be raised, or no record appears.
    schedule.AddEventForProcessing(std::make_shared<Sync::Event>(markerId));
    const std::wstring marker = L"EventId=" + std::to_wstring(markerId);
    return karbis_test::WaitUntil([&] { return !ScheduleBrainHarness::Records(marker).empty(); });
}

// A brain with only the schedule controller: no file keeper, WebSocket or play-log controller.
class BareBrain : public VexoPlayer::Brain {
public:
    using VexoPlayer::Brain::Brain;
    // Calls the Init of Core::BaseBrain directly and passes over the one of VexoPlayer::Brain, so
    // the schedule controller is the only one added here.
    ErrInfo Init() override {
        ErrInfo err = Core::BaseBrain::Init();
        // Added only after the base has been initialised without error. Tests look the controller
        // up again under number 4.
        if (err.IsOk())
            AddController(std::make_unique<ScheduleController>(*this, GetKeyStorageFiler(), VexoPlayer::ControllerId::Schedule));
        return err;
    }
};

// Two brains run one after the other. The first writes two blocks to disk, the second gets a copy
// of that folder and a stored last played element, and must know both without any event.
TEST(ScheduleController, StartIndexesBlocksOfAnEarlierRunAndRestoresTheLastPlayedElement) {
    // Each harness sets the zone only for its own lifetime. The local times of the last played
    // element are worked out between the two, so the test needs a guard of its own.
    karbis_test::ZoneGuard zone("Europe/Berlin");
    std::filesystem::path saved = std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) / "schedules-saved";
    // Files left by an interrupted run would make the copy below fail, since std::filesystem::copy
    // reports an error for a file that already exists unless told otherwise.
    std::filesystem::remove_all(saved);
    {
        ScheduleBrainHarness first(ProcessorMode());
        ASSERT_TRUE(first.Started());
        Store(*first.Schedule(), L"101", StoredBlock(101, kMay1, 8 * 3600));
        Store(*first.Schedule(), L"102", StoredBlock(102, kMay1, 9 * 3600));
        // The copy takes files from disk, so what the storage still holds in memory must be
        // written out first.
        ASSERT_TRUE(first.Brain().SyncStorage());
        std::filesystem::copy(first.SchedulesFolder(), saved, std::filesystem::copy_options::recursive);

    }

    VexoPlayer::PlayerState state;
    VexoPlayer::StartTimeFixInfo last;
    last.Date = DateTime::Time::FromLocalMillisec(kMay1);
    last.StartTime = DateTime::Time::FromLocalMillisec(kMay1 + 8 * kHourMs + 1500);
    last.BlockId = 101;
    // The stored blocks have no elements at all, so the 3 expected in the start times below can
    // only come from this state record.
    last.ElemInBlockId = 3;
    state.LastPlayedElem = last;
    HarnessOptions options = ProcessorMode();
    // The harness puts its own PlayerState under the same id into the default values before the
    // extra ones. This record comes later in the list and has to win, or there would be no last
    // played element to restore.
    options.extraValues.push_back(
        {VexoPlayer::PlayerStateTypeId, std::make_shared<VexoPlayer::PlayerStateValue>(state)});
    // Runs between Init and Start: the storage root is known by then, and the blocks are in place
    // before the start that has to index them.
    options.beforeStart = [&](VexoPlayer::Brain& brain) {
        const auto target = std::filesystem::path(text::UTF16_UTF8(brain.GetStorageRootPath())) / "storage" / "schedules";
        // The copy creates the target folder but not the folders above it.
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy(saved, target, std::filesystem::copy_options::recursive);
    };
    ScheduleBrainHarness second(options);
    // The copy into the second folder was made inside the harness constructor, so the saved files
    // are no longer needed.
    std::filesystem::remove_all(saved);
    ASSERT_TRUE(second.Started());
    ScheduleController* schedule = second.Schedule();
    ASSERT_NE(schedule, nullptr);
    // Indexed while the service starts: the first query already finds them.
    EXPECT_EQ(schedule->GetScheduleBlocksCount(L"2024-05-01"), 2u);
    ScheduleController::BlockList blocks;
    schedule->GetScheduleBlocksByDateStr(blocks, L"2024-05-01");
    EXPECT_EQ(DbIds(blocks), (std::vector<uint32_t>{101, 102}));

    JSON::Value times;
    ASSERT_TRUE(schedule->GetStartTimes(last.Date, times));
    // Times go out in microseconds of local wall-clock time: 08:00:01.500 on 1 May is
    // 1714550401500 ms, written as 1714550401500000.
    EXPECT_EQ(times.GetStringUtf8(), "[{\"BlockId\":101,\"ElemId\":3,\"Time\":" +
                                         std::to_string((kMay1 + 8 * kHourMs + 1500) * 1000) + "}]");
}

TEST(ScheduleController, MissingControllersAreReportedAndTheirWorkSkipped) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    // Without the harness nobody raises the log level, and the records counted below depend on it.
    karbis_test::ScopedLogLevel loud(10, {{L"ScheduleCtrl", 2}});
    karbis_test::BrainTestFolder folder;
    VexoPlayer::BrainInfo info;
    // Assigns only the base part of the structure. The player's own fields keep their defaults and
    // are set one by one after it.
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = true;
    info.ProcessorMode = true;
    info.AdminHashIterations = 1000;  // the local administrator's hash at full strength costs seconds a start
    // Only the player state is given. The two records about missing player parameters and internal
    // parameters come from leaving those out.
    info.DefaultValues.push_back({VexoPlayer::PlayerStateTypeId, std::make_shared<VexoPlayer::PlayerStateValue>()});
    // Cleared before the brain exists, so that the counts of exactly one cover this start alone.
    karbis_test::ProcessLog()->Clear();
    BareBrain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());
    auto* schedule = brain.FindController<ScheduleController>(4);
    ASSERT_NE(schedule, nullptr);
    // Once the marker has been handled, whatever the queue had to do before it is finished too,
    // and the records can be counted.
    ASSERT_TRUE(DrainQueue(*schedule, 901));
    // No text in this list is contained in another: "Can`t find player parameters" does not match
    // the record about internal parameters. A count of one therefore belongs to one cause.
    for (const wchar_t* text : {L"Can`t find FileKeeperController", L"WebSocketController not found",
                                L"PlayLogController not found", L"Can`t find player parameters",
                                L"Can`t find player internal parameters"})
        EXPECT_EQ(ScheduleBrainHarness::Records(text).size(), 1u) << text::UTF16_UTF8(text);

    // An element starts: the last played element is still stored, with nobody to tell.
    auto block = karbis_schedule_test::Block(77, {karbis_schedule_test::Elem(L"/m/a.wav")});
    auto playLog = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
    playLog->PlayTime = DateTime::Time::FromLocalMillisec(kMay1 + 10 * kHourMs);
    auto element = std::make_shared<VexoPlayer::PlayerElement>(VexoPlayer::ScheduleElemPtr(), block,
                                                               block->GetMediaElem(0),
                                                               DateTime::Time::FromLocalMillisec(kMay1 + 10 * kHourMs), playLog);
    // The state is read back below without waiting, so the handler must have stored it before
    // FireSyncEvent returns.
    brain.FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(element));
    // Nothing is expected of this event except that its handler gets through with no
    // WebSocketController to send to.
    brain.FireSyncEvent(std::make_shared<VexoPlayer::FileKeeperCapturedNewFileEvent>(L"/m/a.wav", SingleFileState::Captured));
    const auto stored = std::dynamic_pointer_cast<const VexoPlayer::PlayerStateValue>(
        brain.GetStorageProxy()->GetAnyTypeValue(VexoPlayer::PlayerStateTypeId));
    ASSERT_TRUE(stored && stored->LastPlayedElem);
    EXPECT_EQ(stored->LastPlayedElem->BlockId, 77u);
    // Outside the harness the brain is shut down by hand, in the same order as in
    // ScheduleBrainHarness::Stop.
    brain.Stop();
    brain.Deinit();
}

// The handler normally changes a stored state. Here there is none, so it has to start from a new
// record with default values.
TEST(ScheduleController, TheFirstElementOnAFreshFolderCreatesThePlayerState) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    karbis_test::BrainTestFolder folder;
    VexoPlayer::BrainInfo info;
    static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
    info.TestMode = true;
    info.ProcessorMode = true;
    BareBrain brain(info);
    ASSERT_TRUE(brain.Init().IsOk());
    ASSERT_TRUE(brain.Start().IsOk());
    // Makes sure that the state found later was created by the event and was not there from the
    // start.
    ASSERT_FALSE(brain.GetStorageProxy()->GetAnyTypeValue(VexoPlayer::PlayerStateTypeId));

    auto block = karbis_schedule_test::Block(78, {karbis_schedule_test::Elem(L"/m/a.wav")});
    auto playLog = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
    // 40 ms later than the planned time given to the element, so the check of StartTime can tell
    // which of the two was stored.
    playLog->PlayTime = DateTime::Time::FromLocalMillisec(kMay1 + 11 * kHourMs + 40);
    auto element = std::make_shared<VexoPlayer::PlayerElement>(VexoPlayer::ScheduleElemPtr(), block,
                                                               block->GetMediaElem(0),
                                                               DateTime::Time::FromLocalMillisec(kMay1 + 11 * kHourMs), playLog);
    brain.FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(element));
    const auto stored = std::dynamic_pointer_cast<const VexoPlayer::PlayerStateValue>(
        brain.GetStorageProxy()->GetAnyTypeValue(VexoPlayer::PlayerStateTypeId));
    ASSERT_TRUE(stored && stored->LastPlayedElem);
    // The record's own defaults besides the element.
    EXPECT_EQ(stored->PlayMode, VexoPlayer::PlayMode::Auto);
    EXPECT_EQ(stored->LastPlayedElem->BlockId, 78u);
    EXPECT_EQ(stored->LastPlayedElem->ElemInBlockId, block->GetMediaElem(0)->GetInBlockId());
    EXPECT_EQ(stored->LastPlayedElem->StartTime, playLog->PlayTime);
    brain.Stop();
    brain.Deinit();
}

// Two cases: with no "ServerConfig" the client cannot be made, while a schedule id of 0 is only
// reported and does not hold back the login.
TEST(ScheduleController, ClientSettingsThatAreMissingOrEmptyAreReported) {
    // Without "ServerConfig" there is no client and the queue stays idle.
    {
        karbis_test::ScopedLogLevel loud(10, {{L"ScheduleCtrl", 2}});
        karbis_test::BrainTestFolder folder;
        VexoPlayer::BrainInfo info;
        static_cast<Core::BaseBrainInfo&>(info) = folder.Info();
        // Processor mode is not switched on, unlike with the other bare brains, so the controller
        // goes looking for its client settings.
        info.TestMode = true;
        karbis_test::ProcessLog()->Clear();
        BareBrain brain(info);
        ASSERT_TRUE(brain.Init().IsOk());
        ASSERT_TRUE(brain.Start().IsOk());
        // An empty call to the brain's thread that returns once it has run. Start-up work waiting
        // there before it is done by then, including the attempt to make the client.
        brain.DoVoidFuncSync([] {});
        auto* schedule = brain.FindController<ScheduleController>(4);
        ASSERT_NE(schedule, nullptr);
        EXPECT_EQ(ScheduleBrainHarness::Records(L"InitDbServerClient FAILED. Can`t find redundancy client settings").size(), 1u);
        EXPECT_EQ(schedule->GetDbServiceClient(), nullptr);
        brain.Stop();
        brain.Deinit();
    }
    // Schedule id 0: reported, and the client still logs in.
    HarnessOptions options;
    options.scheduleId = 0;
    // The records are written while the harness is being constructed, so the log has to be emptied
    // before that.
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"login", 1));
    EXPECT_EQ(ScheduleBrainHarness::Records(L"InitDbServerClient. ScheduleId is empty").size(), 1u);
    // The fallback of 9 differs from the expected 0, so a login without the field fails here
    // instead of passing as an id of 0.
    EXPECT_EQ(h.ServerA().Messages(L"in", L"login").front()[L"login_parameters"].TryGet(L"schedule_id", 9u), 0u);
}

// Checks first that the index complains about a write from the wrong thread, then which text the
// queue records for each kind of event.
TEST(ScheduleController, QueueRecordsAndTheThreadRule) {
    ScheduleBrainHarness h(ProcessorMode());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    ASSERT_TRUE(DrainQueue(schedule, 900));
    // Every controller's start-up (the gap filler reads this storage there) is over first, so
    // that only the index sees the write below from the wrong thread.
    h.Brain().DoVoidFuncSync([] {});

    // A change of the schedule storage made on another thread reaches the index there.
    karbis_test::ProcessLog()->Clear();
    // Goes to the storage itself and not through the proxy as Store does. The change handler
    // therefore runs on the test's thread, where _CheckMthr() is false.
    schedule.GetScheduleStorage()->SetAnyTypeValue(L"300", StoredBlock(300, kMay1, 3600), nullptr);
    const auto asserts = ScheduleBrainHarness::Records(L"ASSERT(");
    ASSERT_EQ(asserts.size(), 1u);
    // The whole record has to match. Folder and line number are left open, so the test survives
    // edits to the controller but not a rename of the method or its source file.
    const std::regex exact(R"(ASSERT\(_CheckMthr\(\)\) Method=_AddBlockToIndexMthr File='.*/ScheduleController\.cpp' Line=[0-9]+)");
    EXPECT_TRUE(std::regex_match(text::UTF16_UTF8(asserts[0]), exact)) << text::UTF16_UTF8(asserts[0]);

    // Drops the assertion record and the earlier markers, so that the counts below cover only the
    // events posted next.
    karbis_test::ProcessLog()->Clear();
    schedule.AddEventForProcessing(std::make_shared<Sync::Event>(777));
    schedule.AddEventForProcessing(
        std::make_shared<VexoPlayer::ScheduleControllerEvent>(std::make_shared<Network::JsonMsgOk>()));
    // The minute event leaves the statistics record and no "_OnEvent" record.
    schedule.AddEventForProcessing(std::make_shared<Sync::NewMinuteEvent>(3));
    ASSERT_TRUE(DrainQueue(schedule, 902));
    const auto records = ScheduleBrainHarness::Records(L"_OnEvent");
    // Four events went in, counting the marker: 777, the "ok" message, the new minute and 902. The
    // minute is the one without a record of this kind, which leaves three, in the order of
    // posting.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NE(records[0].find(L" Event=Undefined EventId=777"), std::wstring::npos);
    EXPECT_NE(records[1].find(L" MsgType=ok"), std::wstring::npos);
    // An event that carries a message is recorded by its message type in place of an event name.
    EXPECT_EQ(records[1].find(L"Event="), std::wstring::npos);
    EXPECT_NE(records[2].find(L"EventId=902"), std::wstring::npos);
    EXPECT_EQ(ScheduleBrainHarness::Records(L"STATISTICS: ScheduleCtrl::Events (ms)").size(), 1u);
}

TEST(ScheduleController, ProcessorModeRunsTheQueueWithoutClient) {
    ScheduleBrainHarness h(ProcessorMode());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    ASSERT_TRUE(DrainQueue(schedule, 903));
    EXPECT_EQ(schedule.GetDbServiceClient(), nullptr);
    // Without a client the queries answer with empty lists instead of failing.
    EXPECT_TRUE(schedule.GetNetworks().empty());
    EXPECT_TRUE(schedule.GetSchedules(1).empty());
    // Zero is also the role seen when server A is in use, so this value alone does not tell
    // whether there is a client.
    EXPECT_EQ(schedule._GetActiveRole(), 0u);
    EXPECT_EQ(h.ServerA().Accepted(), 0u);
    EXPECT_EQ(h.ServerB().Accepted(), 0u);
}

TEST(ScheduleController, ClientLogsInWithThePlayersNameAndReportsTheConnection) {
    HarnessOptions options;
    // The short idle interval lets the three "idle" messages awaited below arrive quickly.
    options.scenarioA = R"({"redundancy_mode":"Active","db_connected":true,"idle_ms":30,
        "replies":{"select_networks":{"members":{"networks":[{"id":3,"name":"North"}]}}}})";
    // Declared before the harness, as is the list, so both outlive it: the handlers use them, and
    // events may still come while the harness shuts down.
    std::mutex mutex;
    std::vector<uint32_t> events;
    // Handlers are added before Start so that the first readiness event cannot be missed.
    options.beforeStart = [&](VexoPlayer::Brain& brain) {
        // The id is captured by value because the loop variable is gone by the time the handler
        // runs.
        for (uint32_t id : {VexoPlayer::EventIds::DbServiceUsable, VexoPlayer::EventIds::DbServiceUnusable})
            brain.AddEventHandler(id, [&, id](const Sync::Event&) {
                std::lock_guard<std::mutex> lock(mutex);
                events.push_back(id);
            });
    };
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"login", 1));
    const JSON::Value login = h.ServerA().Messages(L"in", L"login").front();
    // The client id is made of three parts joined by "@": the player id, the name of the running
    // program and the computer name. It is built here with the same helpers because the last two
    // vary with where the test runs.
    const std::wstring name = std::wstring(karbis_schedule_harness::kPlayerId) + L"@" +
                              fs::GetRunningModuleNameW(false, false, 0) + L"@" + os::GetMyComputerName();
    EXPECT_EQ(login.TryGet(L"client_id", std::wstring()), name);
    const JSON::Value& params = login[L"login_parameters"];
    EXPECT_EQ(params.TryGet(L"serial_number", std::wstring()), karbis_schedule_harness::kPlayerId);
    EXPECT_EQ(params.TryGet(L"schedule_id", 0u), 5u);
    EXPECT_EQ(params.TryGet(L"client_type", std::wstring()), L"VuvaveZiredo");
    EXPECT_EQ(params.TryGet(L"app_user_name", std::wstring()), L"Melvar Pellan");
    // The fallback is false, so a missing field fails as well.
    EXPECT_TRUE(params.TryGet(L"can_schedule_changed", false));

    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !events.empty();
    }));
    {
        // The client reports readiness again as the second server comes up.
        std::lock_guard<std::mutex> lock(mutex);
        // Only the first event is compared, as the number of later ones depends on timing.
        EXPECT_EQ(events.front(), VexoPlayer::EventIds::DbServiceUsable);
    }
    // The record is written once the reload that follows the readiness is over.
    EXPECT_TRUE(karbis_test::WaitUntil(
        [] { return !ScheduleBrainHarness::Records(L"Service connection ready...").empty(); }));
    // Either server's login answer may come first; once A has answered, active, A is the one used.
    const auto client = schedule.GetDbServiceClient();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return client->IsConnected(Redundancy::RedundancyRole::A); }));
    EXPECT_EQ(schedule._GetActiveRole(), 0u);
    // The stand-in keeps sending "idle"; none of them reaches the queue.
    ASSERT_TRUE(h.ServerA().WaitMessages(L"out", L"idle", 3));
    // That no "idle" was recorded means something only once the queue is empty; before that, one
    // could still be waiting in it.
    ASSERT_TRUE(DrainQueue(schedule, 904));
    EXPECT_TRUE(ScheduleBrainHarness::Records(L"MsgType=idle").empty());

    // Server B runs the default scenario and is active too, so stopping A alone would leave a
    // server to use.
    h.ServerA().Kill();
    h.ServerB().Kill();
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the last event counts, since further readiness events may come before it. The list
        // is not empty here because of the earlier wait, so back() is valid.
        return events.back() == VexoPlayer::EventIds::DbServiceUnusable;
    }));
    // The record is written as its handler ends, after the event went out.
    ASSERT_TRUE(DrainQueue(schedule, 906));
    EXPECT_EQ(ScheduleBrainHarness::Records(L"Service connection not ready...").size(), 1u);
}

// Follows one switch from schedule 5 to 7: the event before it, the emptied storage, the event
// after it, the new client with its login, and the notes about deleted blocks.
TEST(ScheduleController, ScheduleIdChangeSwitchesClientAndEmptiesTheSchedule) {
    std::mutex mutex;
    std::vector<std::string> steps;
    // The handlers are made before the harness exists, so they reach it through this pointer. It
    // is set right after construction, and the switching events come only with the change of id
    // further down.
    ScheduleBrainHarness* harness = nullptr;
    // A day of 24 hours inside the window (tomorrow, or today when tomorrow changes the clock):
    // should the client report readiness after all, the reload it starts keeps these blocks (the
    // service answers nothing for the day) instead of deleting them as old.
    karbis_test::ZoneGuard zone("Europe/Berlin");
    DateTime::Time day = DateTime::Now().NextDayStartLocal();
    // With 30 March 2024 as today, tomorrow would have 23 hours, so the blocks go to 30 March
    // itself.
    if (day.NextDayStartLocal().Ns() - day.Ns() != 24 * 3600 * DateTime::Time::kNsPerSec)
        day = DateTime::Now().DayStartLocal();
    // Counts from the local reading of the clock, the same form as kMay1. Milliseconds from UTC
    // would be one or two hours off in Berlin and would not name a local midnight.
    const int64_t dayMs = std::chrono::duration_cast<std::chrono::milliseconds>(day.Local().time_since_epoch()).count();
    const std::wstring date = DateTime::PutTime<wchar_t, false, false>(day.Utc(), L"%Y-%m-%d").ToString();
    HarnessOptions options;
    // Standby servers: the client logs in, but readiness comes only with an active server, so no
    // reload judges the (old) blocks stored here against its window.
    options.scenarioA = options.scenarioB = R"({"redundancy_mode":"Standby","db_connected":false})";
    options.beforeStart = [&](VexoPlayer::Brain& brain) {
        // Each handler notes the storage size at the moment of its event. This shows that the
        // blocks are still there when switching begins and gone when it is over.
        brain.AddEventHandler(VexoPlayer::EventIds::ScheduleSwitching, [&](const Sync::Event&) {
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back("10 blocks=" + std::to_string(harness->Schedule()->GetScheduleStorage()->GetSize()));
        });
        brain.AddEventHandler(VexoPlayer::EventIds::ScheduleSwitched, [&](const Sync::Event&) {
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back("9 blocks=" + std::to_string(harness->Schedule()->GetScheduleStorage()->GetSize()));
        });
    };
    ScheduleBrainHarness h(options);
    harness = &h;
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"login", 1));
    Store(schedule, L"11", StoredBlock(11, dayMs, 10 * 3600));
    Store(schedule, L"12", StoredBlock(12, dayMs, 11 * 3600));
    // Sends the notes about the two new blocks and then drops them. If they were still being
    // collected, the later deletions would be merged into them and would not appear as "Deleted".
    ASSERT_TRUE(FlushNotes(h, 1));
    h.ClearWebMessages();
    // Kept across the switch, so that the old client can be compared with the new one and asked
    // whether it has let go of its connections.
    const auto oldClient = schedule.GetDbServiceClient();
    ASSERT_NE(oldClient, nullptr);

    // Edits a copy of the stored record and writes it back, so all other fields stay as they were
    // and the controller sees only the one difference.
    const auto change = [&](auto edit) {
        const auto current = std::dynamic_pointer_cast<const VexoPlayer::PlayerParametersValue>(
            h.Brain().GetStorageProxy()->GetAnyTypeValue(VexoPlayer::PlayerParametersTypeId));
        auto updated = std::make_shared<VexoPlayer::PlayerParametersValue>(*current);
        edit(*updated);
        h.Brain().GetStorageProxy()->SetAnyTypeValue(VexoPlayer::PlayerParametersTypeId, updated,
                                                     Storage::OperationInfo::CreateSystem(L"TestParameters"));
    };
    // A change of another field must leave the client alone. Without this check, a controller that
    // made a new client on each write of the parameters would pass as well.
    change([](VexoPlayer::PlayerParameters& p) { p.AppUserName = L"Another name"; });
    EXPECT_EQ(schedule.GetDbServiceClient(), oldClient);

    change([](VexoPlayer::PlayerParameters& p) { p.ScheduleId = 7; });
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Checked without waiting: both events and the emptying of the storage have to be over
        // when the write of the parameters returns.
        EXPECT_EQ(steps, (std::vector<std::string>{"10 blocks=2", "9 blocks=0"}));
    }
    EXPECT_NE(schedule.GetDbServiceClient(), oldClient);
    EXPECT_FALSE(oldClient->IsAtLeastOneConnection());
    EXPECT_EQ(schedule.GetScheduleBlocksCount(date), 0u);
    // Searches all logins, because the first one, with schedule 5, stays in the list of received
    // messages.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        for (const JSON::Value& login : h.ServerA().Messages(L"in", L"login"))
            if (login[L"login_parameters"].TryGet(L"schedule_id", 0u) == 7u)
                return true;
        return false;
    }));
    ASSERT_TRUE(FlushNotes(h, 1));
    const auto notes = h.WebMessages("note");
    ASSERT_EQ(notes.size(), 1u);
    // One message carries both deletions. They name schedule 5, to which the blocks belonged, and
    // not the new schedule 7.
    EXPECT_EQ(notes[0],
              "[{\"BlockDate\":\"" + text::UTF16_UTF8(date) + "\",\"BlockHour\":10,\"BlockId\":11,\"NotifyType\":\"BlockChanged\","
              "\"ObjectStateType\":\"Deleted\",\"ScheduleId\":5},"
              "{\"BlockDate\":\"" + text::UTF16_UTF8(date) + "\",\"BlockHour\":11,\"BlockId\":12,\"NotifyType\":\"BlockChanged\","
              "\"ObjectStateType\":\"Deleted\",\"ScheduleId\":5}]");
}

TEST(ScheduleController, QueriesTakeFromAndLeaveToOnLocalDays) {
    ScheduleBrainHarness h(ProcessorMode());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    // Planned begins count seconds from local midnight: on 31 March 2024 the 23rd hour is the
    // next day's midnight.
    Store(schedule, L"1", StoredBlock(1, kMarch31, 1800));
    Store(schedule, L"2", StoredBlock(2, kMarch31, 12 * 3600));
    // Because an hour is skipped that night, 22.5 hours after midnight is 23:30 on the clock,
    // still on 31 March. This block and the next one begin at the same moment and are stored with
    // the larger id first.
    Store(schedule, L"40", StoredBlock(40, kMarch31, 22 * 3600 + 1800));
    Store(schedule, L"30", StoredBlock(30, kMarch31, 22 * 3600 + 1800));
    // 23 hours after midnight is already 00:00 on 1 April, so this block counts for that day
    // although it is stored with the date of 31 March.
    Store(schedule, L"5", StoredBlock(5, kMarch31, 23 * 3600));
    // A block made here under a temporary id (2^32 + 4).
    Store(schedule, L"4294967300", StoredBlock(0, kApril1, 10 * 3600));

    ScheduleController::BlockList day;
    schedule.GetScheduleBlocksByDateStr(day, L"2024-03-31");
    // Sorted by begin. Blocks 40 and 30 begin together and stay in the order they were stored, not
    // in the order of their ids.
    EXPECT_EQ(DbIds(day), (std::vector<uint32_t>{1, 2, 40, 30}));
    for (const auto& block : day)
        EXPECT_EQ(block->GetBlockDateMs(), kMarch31);
    EXPECT_EQ(schedule.GetScheduleBlocksCount(L"2024-03-31"), 4u);
    // Block 5, which moved over midnight, and the block with the temporary id.
    EXPECT_EQ(schedule.GetScheduleBlocksCount(L"2024-04-01"), 2u);
    const DateTime::Time midnight = DateTime::Time::FromLocalMillisec(kMarch31);
    // The time may lie anywhere in the day: one hour after midnight gives the same four blocks as
    // the date text.
    EXPECT_EQ(schedule.GetScheduleBlocksCount(DateTime::Time(midnight.Ns() + 3600 * karbis_schedule_test::kSec)), 4u);

    // Built from elapsed nanoseconds, as the planned begins are. Twelve hours after this midnight
    // the clock shows 13:00.
    const DateTime::Time second = DateTime::Time(midnight.Ns() + 12 * 3600 * karbis_schedule_test::kSec);
    const DateTime::Time third = DateTime::Time(midnight.Ns() + (22 * 3600 + 1800) * karbis_schedule_test::kSec);
    ScheduleController::BlockList range;
    schedule.GetScheduleBlocksByTime(range, second, third);
    // The same query again: results are added to the list and do not replace what is in it.
    schedule.GetScheduleBlocksByTime(range, second, third);
    // The start of the range is included and its end is not. Block 2 begins exactly at the start
    // and is found by both calls, while 40 and 30 begin exactly at the end and are left out.
    EXPECT_EQ(DbIds(range), (std::vector<uint32_t>{2, 2}));
    // A range whose start equals its end is empty, even though two blocks begin at that very
    // moment.
    EXPECT_EQ(schedule.GetScheduleBlocksCount(third, third), 0u);
    // The records share the index's blocks.
    EXPECT_EQ(range[0]->GetBlock(), range[1]->GetBlock());

    // A key that is no block id is reported and the block left out.
    Store(schedule, L"next", StoredBlock(8, kMarch31, 3600));
    // The block would begin at one hour after midnight and make five if its key had been accepted.
    EXPECT_EQ(schedule.GetScheduleBlocksCount(L"2024-03-31"), 4u);
    EXPECT_EQ(ScheduleBrainHarness::Records(L"Bad ScheduleBlock key 'next' skipped").size(), 1u);
}

TEST(ScheduleController, NewHourPrunesOldFixedStartTimesAndReachesTheQueue) {
    ScheduleBrainHarness h(ProcessorMode());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    const DateTime::Time now = DateTime::Now();
    // Five days back is old enough to be dropped. The test does not fix where the limit lies, only
    // that today's entry stays.
    const DateTime::Time old(now.Ns() - 5 * 24 * 3600 * karbis_schedule_test::kSec);
    auto block = karbis_schedule_test::Block(21, {karbis_schedule_test::Elem(L"/m/a.wav")});
    for (const DateTime::Time t : {old, now}) {
        auto playLog = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
        playLog->PlayTime = t;
        h.Brain().FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(std::make_shared<VexoPlayer::PlayerElement>(
            VexoPlayer::ScheduleElemPtr(), block, block->GetMediaElem(0), t, playLog)));
    }
    // Counts the start times kept for the local day of that moment. The result of GetStartTimes is
    // not checked, because after pruning there may be nothing for the day.
    const auto entries = [&](DateTime::Time t) {
        JSON::Value json;
        schedule.GetStartTimes(t.DayStartLocal(), json);
        return json.ArraySize();
    };
    ASSERT_EQ(entries(old), 1u);
    karbis_test::ProcessLog()->Clear();
    // Whole hours since the epoch modulo 24, so 50 hours would give hour 2.
    h.Brain().FireSyncEvent(std::make_shared<Sync::NewHourEvent>(now.Ns() / 3600 / karbis_schedule_test::kSec % 24));
    // Pruning is checked right after the event and so happens while it is being fired. The record
    // below comes from the queue and needs the wait.
    EXPECT_EQ(entries(old), 0u);
    EXPECT_EQ(entries(now), 1u);
    ASSERT_TRUE(DrainQueue(schedule, 905));
    EXPECT_EQ(ScheduleBrainHarness::Records(L" Event=NewHour").size(), 1u);
}

TEST(ScheduleController, StartedElementsAndCapturedFilesReachWebClients) {
    // Atomic because the counter is raised by a storage callback and read by the test, and
    // declared before the harness so that it outlives it.
    std::atomic<int> stateWrites{0};
    ScheduleBrainHarness h(ProcessorMode());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    // The subscription is made on the brain's own thread, and the call returns only when it is in
    // place, so no write below is missed.
    h.Brain().DoVoidFuncSync([&] {
        h.Brain().GetKeyStorage()->SubscribeValueChangedByKey(
            VexoPlayer::PlayerStateTypeId, [&](const std::vector<Storage::NotifyStruct>&) { ++stateWrites; });
    });

    auto block = karbis_schedule_test::Block(77, {karbis_schedule_test::Elem(L"/m/a.wav")});
    const auto elem = block->GetMediaElem(0);
    const DateTime::Time blockTime = DateTime::Time::FromLocalMillisec(kMay1 + 14 * kHourMs);
    const DateTime::Time playTime = DateTime::Time::FromLocalMillisec(kMay1 + 14 * kHourMs + 250);
    auto playLog = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
    playLog->PlayTime = playTime;
    playLog->ScheduleId = 5;
    auto element =
        std::make_shared<VexoPlayer::PlayerElement>(VexoPlayer::ScheduleElemPtr(), block, elem, blockTime, playLog);
    // The same start is reported twice. The state is written each time, but the start time is
    // already known the second time and goes to web clients only once.
    for (int i = 0; i < 2; ++i)
        h.Brain().FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(element));
    // Without a play-log record nothing happens.
    h.Brain().FireSyncEvent(std::make_shared<VexoPlayer::ElemToPlayerEvent>(
        std::make_shared<VexoPlayer::PlayerElement>(VexoPlayer::ScheduleElemPtr(), block, elem, blockTime, nullptr)));
    // Three events were fired and two writes counted: the one without a play-log record changed
    // nothing.
    EXPECT_EQ(stateWrites.load(), 2);
    const auto stfx = h.WebMessages("stfx");
    ASSERT_EQ(stfx.size(), 1u);
    // The time is the one from the play log, 14:00:00.250, in microseconds, and not the planned
    // 14:00:00.
    EXPECT_EQ(stfx[0], "{\"Date\":\"2024-05-01\",\"Values\":[{\"BlockId\":77,\"ElemId\":" +
                           std::to_string(elem->GetInBlockId()) +
                           ",\"Time\":" + std::to_string((kMay1 + 14 * kHourMs + 250) * 1000) + "}]}");
    const auto stored = std::dynamic_pointer_cast<const VexoPlayer::PlayerStateValue>(
        h.Brain().GetStorageProxy()->GetAnyTypeValue(VexoPlayer::PlayerStateTypeId));
    ASSERT_TRUE(stored && stored->LastPlayedElem);
    EXPECT_EQ(stored->LastPlayedElem->ScheduleId, 5u);
    EXPECT_EQ(stored->LastPlayedElem->StartTime, playTime);
    // The stored date is the local midnight of the planned time, while StartTime holds the moment
    // of playing.
    EXPECT_EQ(stored->LastPlayedElem->Date, blockTime.DayStartLocal());

    h.Brain().FireSyncEvent(
        std::make_shared<VexoPlayer::FileKeeperCapturedNewFileEvent>(L"/m/ä.wav", SingleFileState::CapturedAndInvalid));
    const auto fknf = h.WebMessages("fknf");
    ASSERT_EQ(fknf.size(), 1u);
    // The JSON writer escapes the slash.
    EXPECT_EQ(fknf[0], "{\"FilePath\":\"\\/m\\/\xC3\xA4.wav\",\"FileState\":\"" +
                           text::UTF16_UTF8(SingleFileStateEnumToName(SingleFileState::CapturedAndInvalid)) + "\"}");

    // Three changes of the 14:00 block within one second: one element, the first collected.
    for (int i = 0; i < 3; ++i)
        Store(schedule, L"14", StoredBlock(14, kMay1, 14 * 3600 + i * 60));
    ASSERT_TRUE(FlushNotes(h, 1));
    const auto notes = h.WebMessages("note");
    ASSERT_EQ(notes.size(), 1u);
    // The later writes change the block to 14:01 and 14:02, yet the entry keeps the "Created" of
    // the first one. All three begins lie in hour 14.
    EXPECT_EQ(notes[0], "[{\"BlockDate\":\"2024-05-01\",\"BlockHour\":14,\"BlockId\":14,\"NotifyType\":\"BlockChanged\","
                        "\"ObjectStateType\":\"Created\",\"ScheduleId\":5}]");
}

TEST(ScheduleController, FileKeeperDownloadsThroughTheClientOnceTheServiceIsUsable) {
    HarnessOptions options;
    // With the local network off, the file has to come through the client, which the last check of
    // the test confirms.
    options.useLocalNetwork = false;
    std::mutex mutex;
    std::vector<std::wstring> captured;
    std::atomic<bool> usable{false};
    options.beforeStart = [&](VexoPlayer::Brain& brain) {
        brain.AddEventHandler(VexoPlayer::EventIds::DbServiceUsable, [&](const Sync::Event&) { usable = true; });
        brain.AddEventHandler(VexoPlayer::EventIds::FileKeeperCapturedNewFile, [&](const Sync::Event& event) {
            std::lock_guard<std::mutex> lock(mutex);
            captured.push_back(static_cast<const VexoPlayer::FileKeeperCapturedNewFileEvent&>(event).OrigPath);
        });
    };
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    const std::string served = (h.ServerA().Dir() / "clip.wav").string();
    // Needs the sox program. It writes 0.4 s of 16-bit stereo: 17640 frames of 4 bytes, or 70560
    // bytes of sound, into the folder of server A.
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 " + served + " synth 0.4 sine 330 >/dev/null 2>&1").c_str()), 0);
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return usable.load(); }));

    auto* keeper = h.Brain().FindController<VexoPlayer::FileKeeperController>(9);
    ASSERT_NE(keeper, nullptr);
    const long until = static_cast<long>(std::time(nullptr)) + 3600;
    h.Brain().DoVoidFuncSync([] {});  // event 2 has reached the file keeper as well
    keeper->NotifyAboutFile(L"/clip.wav", until);
    // Starts a check at once, so the test does not depend on when the file keeper would next do
    // one by itself.
    keeper->GetFileKeeper()->CheckFiles();
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !captured.empty();
    }));
    const std::string local = text::UTF16_UTF8(keeper->GetFilePathByOrigPath(L"/clip.wav"));
    // cmp returns 0 only if both files are equal byte for byte, so a shortened or wrongly joined
    // download fails here.
    EXPECT_EQ(std::system(("cmp -s '" + served + "' '" + local + "'").c_str()), 0) << local;
    // Shows that the file was requested from server A over the connection and not simply read from
    // the same disk.
    EXPECT_FALSE(h.ServerA().Messages(L"in", L"download_file_range").empty());
}

}  // namespace schedule_controller_test
