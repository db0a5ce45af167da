// The local schedule following the database service: the reload of the window day by day
// against a stand-in (what is fetched, kept and deleted), schedule id 0, and the block changes
// the service pushes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DbClient/IDoubleServerDbClient.h"
#include "base/PlayerEvents.h"
#include "child_program.h"
#include "json/json_value.h"
#include "media-elems-block.h"
#include "schedule/GapFillerRecords.h"
#include "schedule/ScheduleBlock.h"
#include "schedule_brain_harness.h"
#include "schedule_store_test_util.h"
#include "schedule_test_util.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "time/DateTime.h"
#include "wait_until.h"
#include "zone_guard.h"

namespace schedule_sync_test {

using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;
using schedule_store_test_util::PushBlockChange;
using schedule_store_test_util::PushFromServerA;
using karbis_schedule_harness::Scenario;
using VexoPlayer::ScheduleBlockValue;
using VexoPlayer::ScheduleController;

constexpr int64_t kHourMs = 3600 * 1000;
// The product is 3.6e12, beyond 32 bits; it is computed in 64 bits because kHourMs is already
// int64_t.
constexpr int64_t kHourNs = kHourMs * 1000000;

// Milliseconds on the local wall clock, not UTC: local midnight of 2024-05-01 gives 1714521600000
// in every zone. Block dates and the service's day filters below are compared in this form, so
// every expected date must go through here.
int64_t LocalMs(DateTime::Time t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.Local().time_since_epoch()).count();
}

// The local midnights of the window as the controller computes it now.
std::vector<DateTime::Time> WindowDays(int32_t windowDays, DateTime::Time* end) {
    // The clock is read once so that both ends belong to the same instant. The controller reads it
    // again later, so a midnight passing in between would give it a different window.
    const DateTime::Time now = DateTime::Now();
    // The window reaches one hour back before it is cut to a day: at 00:30 it starts yesterday, at
    // 01:00 today. The end is the local midnight after now plus windowDays times 24 hours, so with
    // 2 at noon there are normally three days.
    const DateTime::Time from = DateTime::Time(now.Ns() - kHourNs).DayStartLocal();
    *end = DateTime::Time(now.Ns() + windowDays * 24 * kHourNs).NextDayStartLocal();
    std::vector<DateTime::Time> days;
    // Steps from midnight to midnight rather than by 24 hours, so a day of 23 or 25 hours is still
    // one entry. The end itself is not part of the window.
    for (DateTime::Time d = from; d < *end; d = d.NextDayStartLocal())
        days.push_back(d);
    return days;
}

// A music block without elements. Both the stored and the service's form are built from it, so the
// two sides of a test differ just in what the caller passes, above all the stamp. An id of 0
// stands for a block the service has not numbered yet.
std::shared_ptr<media::MediaElemsBlock> Content(uint32_t dbId, double beginSec, uint64_t stamp) {
    auto block = karbis_schedule_test::Block(dbId, {});
    block->SetPlannedBlockBeginSec(beginSec);
    block->SetScheduleID(5);
    block->SetBlockType(media::MediaElemBlockType::Music);
    block->SetDbTimestamp(stamp);
    return block;
}

// Pairs a block with its day as local milliseconds. The storage key is not set here: the caller
// chooses it, and it has to match the block's id or, for an unnumbered block, lie in the temporary
// range.
std::shared_ptr<ScheduleBlockValue> Stored(std::shared_ptr<media::MediaElemsBlock> block, DateTime::Time day) {
    auto value = std::make_shared<ScheduleBlockValue>();
    value->Init(LocalMs(day), std::move(block));
    return value;
}

// The service's form of a block: content as {"root": <block JSON>}.
JSON::Value ServiceBlock(uint32_t dbId, DateTime::Time day, double beginSec, uint64_t stamp) {
    JSON::Value content;
    // The same builder as for stored blocks, so a fetched block differs from the local one by its
    // stamp and not by accident in its content.
    Content(dbId, beginSec, stamp)->GetToJson(content[L"root"]);
    JSON::Value block;
    block[L"schedule_id"] = 5u;
    block[L"block_id"] = dbId;
    block[L"time_stamp"] = stamp;
    // The day's midnight plus the begin in whole milliseconds: a begin of 7 h and half a second
    // adds 25200500.
    block[L"block_date_time"] = LocalMs(day) + static_cast<int64_t>(beginSec * 1000);
    block[L"plist_type"] = L"Block";
    // The content travels as JSON text inside the message, not as a nested object, so a reader has
    // to parse it a second time.
    block[L"block_json"] = content.GetString();
    return block;
}

// A block as the day's info list names it, without content. The stamp is what the reload compares
// with its local copy; a deleted entry tells that the block is gone, just as a missing one does.
JSON::Value Info(uint32_t dbId, uint64_t stamp, bool deleted = false) {
    JSON::Value info;
    info[L"schedule_id"] = 5u;
    info[L"block_id"] = dbId;
    info[L"time_stamp"] = stamp;
    info[L"deleted"] = deleted;
    return info;
}

JSON::Value Blocks(std::vector<JSON::Value> blocks) {
    JSON::Value members;
    JSON::Value& list = members[L"blocks"];
    // Made an array before the loop, so that no blocks at all still goes out as an empty list
    // rather than as a member without a value.
    list.SetTypeArray();
    for (size_t i = 0; i < blocks.size(); ++i)
        list[i] = std::move(blocks[i]);
    return members;
}

// Stores blocks through a first run without client and hands its folder to the next run.
class SeededSchedule {
public:
    // Runs a complete brain once, writes the blocks, flushes them and copies the schedules folder
    // away. A constructor cannot use ASSERT, so a failed step returns early and leaves Ok() false;
    // tests must check it before they go on.
    explicit SeededSchedule(const std::vector<std::pair<std::wstring, std::shared_ptr<ScheduleBlockValue>>>& blocks)
        : _saved(std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) / "schedules-seeded") {
        // Clears what an earlier run may have left: the copy below does not overwrite and would
        // throw on files that exist. The folder name is fixed, so two seeds must not be alive at
        // the same time.
        std::filesystem::remove_all(_saved);
        HarnessOptions options;
        options.processorMode = true;
        // This brain lives only until the constructor ends, so the harness under test never runs
        // beside it.
        ScheduleBrainHarness first(options);
        if (!first.Started())
            return;
        for (const auto& [key, value] : blocks)
            first.Schedule()->GetScheduleStorageProxy()->SetAnyTypeValue(
                key, value, Storage::OperationInfo::CreateSystem(L"TestBlock"));
        // The copy below takes files from disk, so the storage must be flushed first; otherwise
        // blocks still in memory would be missing from the seed.
        if (!first.Brain().SyncStorage())
            return;
        std::filesystem::copy(first.SchedulesFolder(), _saved, std::filesystem::copy_options::recursive);
        // Set last, so it is true only when every block was written, flushed and copied.
        _ok = true;
    }
    // The saved folder goes with this object, so the seed must outlive the start of each harness
    // that it was passed into.
    ~SeededSchedule() { std::filesystem::remove_all(_saved); }
    bool Ok() const { return _ok; }
    // Takes the place of any beforeStart hook already in the options. It may be called for several
    // runs, since each one copies the folder afresh.
    void Into(HarnessOptions& options) const {
        // The path is captured by value, so the hook does not refer to this object; it still needs
        // the folder to exist when the brain starts.
        options.beforeStart = [saved = _saved](VexoPlayer::Brain& brain) {
            const auto target =
                std::filesystem::path(text::UTF16_UTF8(brain.GetStorageRootPath())) / "storage" / "schedules";
            // Only the parent is created here; the recursive copy creates the schedules folder
            // itself.
            std::filesystem::create_directories(target.parent_path());
            std::filesystem::copy(saved, target, std::filesystem::copy_options::recursive);
        };
    }

private:
    std::filesystem::path _saved;
    bool _ok = false;
};

// Gives null both when the key is absent and when the value under it has another type, so a test
// for null does not tell the two apart.
std::shared_ptr<const ScheduleBlockValue> StoredValue(ScheduleBrainHarness& h, const std::wstring& key) {
    return std::dynamic_pointer_cast<const ScheduleBlockValue>(
        h.Schedule()->GetScheduleStorageProxy()->GetAnyTypeValue(key));
}

// Server A saw a login for that schedule (the client after a switch).
bool LoggedInWithSchedule(ScheduleBrainHarness& h, uint32_t scheduleId) {
    // Looks through all logins received so far, so the one made before the switch does no harm. A
    // login without the field reads as 0, which makes this wait unfit for schedule 0.
    return karbis_test::WaitUntil([&] {
        for (const JSON::Value& login : h.ServerA().Messages(L"in", L"login"))
            if (login[L"login_parameters"].TryGet(L"schedule_id", 0u) == scheduleId)
                return true;
        return false;
    });
}

// The first reload's record is written (the process log is cleared before each harness).
bool ReloadDone(ScheduleBrainHarness& h) {
    // Two waits in turn, each up to 30 seconds: the request shows that the client subscribed, the
    // record that the controller finished. A record of an earlier harness still in the log would
    // satisfy the second one at once.
    return h.ServerA().WaitMessages(L"in", L"subscribe_settings_changes_request", 1, std::chrono::seconds(30)) &&
           karbis_test::WaitUntil([] { return !ScheduleBrainHarness::Records(L"Subscriptions: Blocks=").empty(); },
                                  std::chrono::seconds(30));
}

TEST(ScheduleSync, ReloadFetchesWhatChangedKeepsOwnAndFailedDaysAndDropsTheRest) {
    // The zone is set before any day is computed, since local midnights depend on it.
    karbis_test::ZoneGuard zone("Europe/Berlin");
    DateTime::Time end;
    const std::vector<DateTime::Time> days = WindowDays(2, &end);
    ASSERT_GE(days.size(), 3u);
    // Each day plays one part: A is compared block by block, B is refused by the service, and C
    // has nothing stored and is fetched whole.
    const DateTime::Time dayA = days[0], dayB = days[1], dayC = days[2];
    // Three days before the window, cut to midnight again because a clock change in between would
    // leave the subtraction an hour off.
    const DateTime::Time old = DateTime::Time(dayA.Ns() - 72 * kHourNs).DayStartLocal();

    auto own = Content(203, 3 * 3600, 10);
    // The owner is what marks 203 as this player's own; without it the service's newer stamp 12
    // would replace the stored 10.
    own->SetFillerOwnerId(karbis_schedule_harness::kPlayerId);
    auto tmp = Content(0, 3600, 0);
    // Day A starts with stamp 10 throughout, so the info reply alone decides: 201 is equal and
    // stays, 202 has 11 and is fetched, 204 is not listed and 205 is listed as deleted, so both
    // go. The key 4294967300 is 2^32 + 4, outside the 32-bit range of service ids.
    SeededSchedule seed({{L"201", Stored(Content(201, 1 * 3600, 10), dayA)},
                         {L"202", Stored(Content(202, 2 * 3600, 10), dayA)},
                         {L"203", Stored(own, dayA)},
                         {L"204", Stored(Content(204, 4 * 3600, 10), dayA)},
                         {L"205", Stored(Content(205, 5 * 3600, 10), dayA)},
                         {L"301", Stored(Content(301, 3600, 10), dayB)},
                         {L"100", Stored(Content(100, 3600, 1), old)},
                         {L"4294967300", Stored(tmp, old)}});
    ASSERT_TRUE(seed.Ok());

    JSON::Value replies;
    JSON::Value& info = replies[L"select_schedule_blocks_info"];
    // The rule answers only a request for exactly this day, so a wrong range would get no list and
    // the rows below would fail.
    info[0UL][L"when"][L"datetime_from"] = LocalMs(dayA);
    info[0UL][L"when"][L"datetime_to"] = LocalMs(dayB);
    // 203 changed on the service too, but carries this player's own change; 205 is gone there.
    info[0UL][L"members"] = Blocks({Info(201, 10), Info(202, 11), Info(203, 12), Info(205, 10, true), Info(206, 1)});
    info[1UL][L"when"][L"datetime_from"] = LocalMs(dayB);
    // Day B fails on purpose: an error says nothing about which blocks exist, so the stored 301
    // must stay.
    info[1UL][L"fault"] = L"error";
    info[1UL][L"txt"] = L"day refused";
    JSON::Value& byIds = replies[L"select_schedule_blocks_by_ids"];
    // Matches the ids by position, so the request must name 202 first and 206 second.
    byIds[0UL][L"when"][L"block_ids"][0UL] = 202u;
    byIds[0UL][L"when"][L"block_ids"][1UL] = 206u;
    byIds[0UL][L"members"] = Blocks({ServiceBlock(202, dayA, 2 * 3600, 11), ServiceBlock(206, dayA, 6 * 3600, 1)});
    JSON::Value& whole = replies[L"select_schedule_blocks"];
    whole[0UL][L"when"][L"datetime_from"] = LocalMs(dayC);
    // The half second checks that a begin that is not a whole second does not disturb the day the
    // block is filed under.
    whole[0UL][L"members"] = Blocks({ServiceBlock(401, dayC, 7 * 3600 + 0.5, 4)});

    HarnessOptions options;
    options.windowDays = 2;
    options.scenarioA = options.scenarioB = Scenario(replies);
    seed.Into(options);
    // Cleared after the seeding run, which writes to the same process log; its records could
    // otherwise end the waits below too early.
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));

    struct Row {
        const wchar_t* key;
        bool present;
        uint64_t stamp;
    };
    // The stamp tells how a block got there: 202 at 11 and 206 at 1 were fetched, 203 still at 10
    // was not overwritten by the service's 12. The stamp of an absent row is not looked at.
    for (const Row& row : {Row{L"201", true, 10}, Row{L"202", true, 11}, Row{L"203", true, 10}, Row{L"204", false, 0},
                           Row{L"205", false, 0}, Row{L"206", true, 1}, Row{L"301", true, 10}, Row{L"401", true, 4},
                           Row{L"100", false, 0}, Row{L"4294967300", false, 0}}) {
        SCOPED_TRACE(text::UTF16_UTF8(row.key));
        const auto value = StoredValue(h, row.key);
        ASSERT_EQ(value != nullptr, row.present);
        if (value) {
            EXPECT_EQ(value->GetBlock()->GetDbTimestamp(), row.stamp);
        }
    }
    // Cannot be null here, because a missing 401 would have ended the test in the loop above.
    const auto fetched = StoredValue(h, L"401");
    // The stored date is the bare midnight although the service sent midnight plus 25200500 ms.
    EXPECT_EQ(fetched->GetBlockDateMs(), LocalMs(dayC));
    EXPECT_EQ(fetched->GetBlock()->GetDbId(), 401u);
    EXPECT_EQ(fetched->GetBlock()->GetScheduleID(), 5u);
    EXPECT_EQ(h.Schedule()->GetScheduleBlocksCount(dayC), 1u);

    // Only the changed and the new block are fetched; each day's filter ends at its next midnight.
    const auto asked = h.ServerA().Messages(L"in", L"select_schedule_blocks_by_ids");
    ASSERT_EQ(asked.size(), 1u);
    // Compared as text, so the order and the absence of further ids count too: 201 is unchanged
    // and 203 is the player's own.
    EXPECT_EQ(asked[0][L"block_ids"].GetStringUtf8(), "[202,206]");
    for (const JSON::Value& request : h.ServerA().Messages(L"in", L"select_schedule_blocks_info")) {
        const int64_t from = request.TryGet(L"datetime_from", int64_t(0));
        // The expected end is worked out from the request's own begin by calendar, so it also
        // holds on a day of 23 or 25 hours.
        const DateTime::Time day = DateTime::Time::FromLocalMillisec(static_cast<uint64_t>(from));
        EXPECT_EQ(request.TryGet(L"datetime_to", int64_t(0)), LocalMs(day.NextDayStartLocal()));
    }
    // The client reports readiness once per server that comes up: each reload subscribes anew.
    const auto subscribe = h.ServerA().Messages(L"in", L"subscribe_request");
    ASSERT_FALSE(subscribe.empty());
    for (const JSON::Value& request : subscribe) {
        // One subscription covers the whole window, the refused day B included, and not just the
        // days that were loaded.
        EXPECT_EQ(request.TryGet(L"datetime_from", int64_t(0)), LocalMs(dayA));
        EXPECT_EQ(request.TryGet(L"datetime_to", int64_t(0)), LocalMs(end));
    }
    EXPECT_FALSE(ScheduleBrainHarness::Records(L"SelectBlocksInfo failed").empty());
}

TEST(ScheduleSync, ScheduleIdZeroDeletesEveryBlockAndSubscribesToNothing) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    DateTime::Time end;
    // front() is the first day of the window, which in the hour after midnight is yesterday; the
    // test needs only a day inside the window.
    const DateTime::Time today = WindowDays(1, &end).front();
    SeededSchedule seed({{L"201", Stored(Content(201, 3600, 10), today)}});
    ASSERT_TRUE(seed.Ok());
    HarnessOptions options;
    // The seeded block still belongs to schedule 5; with id 0 no schedule is selected and it has
    // to go nevertheless.
    options.scheduleId = 0;
    seed.Into(options);
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    // ReloadDone cannot be used here: it waits for a subscription that must never come. The record
    // is the sign that the reload has run.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        return !ScheduleBrainHarness::Records(L"Schedule not selected. _scheduleId=0").empty();
    }));
    // Checked without a further wait, so the deletion must be complete by the time the record is
    // written.
    EXPECT_EQ(StoredValue(h, L"201"), nullptr);
    EXPECT_TRUE(h.ServerA().Messages(L"in", L"subscribe_request").empty());
    EXPECT_TRUE(h.ServerA().Messages(L"in", L"select_schedule_blocks").empty());
}

TEST(ScheduleSync, PushedBlockChangesCreateChangeAndDeleteLocalBlocks) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    DateTime::Time end;
    const DateTime::Time today = WindowDays(1, &end).front();
    JSON::Value replies;
    replies[L"select_schedule_blocks"][0UL][L"when"][L"datetime_from"] = LocalMs(today);
    replies[L"select_schedule_blocks"][0UL][L"members"] =
        Blocks({ServiceBlock(201, today, 3600, 1), ServiceBlock(202, today, 2 * 3600, 1)});
    HarnessOptions options;
    options.scenarioA = options.scenarioB = Scenario(replies);
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));
    // Without this the wait for the deletion of 202 would succeed at once if the block had never
    // been loaded.
    ASSERT_NE(StoredValue(h, L"202"), nullptr);

    ASSERT_TRUE(PushBlockChange(h, ServiceBlock(203, today, 3 * 3600, 5), L"Created"));
    ASSERT_TRUE(PushBlockChange(h, ServiceBlock(201, today, 3600, 6), L"Changed"));
    // The deletion goes last and is the one waited for. The messages are handled in order, so once
    // 202 is gone the creation and the change have been applied as well. It carries the stored
    // stamp 1, so an equal stamp does not hold a deletion back.
    ASSERT_TRUE(PushBlockChange(h, ServiceBlock(202, today, 2 * 3600, 1), L"Deleted"));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredValue(h, L"202") == nullptr; }));
    ASSERT_NE(StoredValue(h, L"203"), nullptr);
    EXPECT_EQ(StoredValue(h, L"203")->GetBlock()->GetDbTimestamp(), 5u);
    EXPECT_EQ(StoredValue(h, L"201")->GetBlock()->GetDbTimestamp(), 6u);
    // Two loaded, one created and one deleted leave 201 and 203; the change of 201 replaced the
    // block and did not add a second one.
    EXPECT_EQ(h.Schedule()->GetScheduleBlocksCount(today), 2u);
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

TEST(ScheduleSync, CustomizableParamsOfThisClientAreWrittenAndANewScheduleSwitches) {
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));
    // Atomic because the handler does not run on the test's thread.
    std::atomic<int> writes{0};
    // Subscribed on the brain and before the first message, so every write that the messages cause
    // is counted.
    h.Brain().DoVoidFuncSync([&] {
        h.Brain().GetKeyStorage()->SubscribeValueChangedByType(
            VexoPlayer::PlayerParametersTypeId, [&](const std::vector<Storage::NotifyStruct>&) { ++writes; });
    });
    const std::wstring clientId = h.Schedule()->GetDbServiceClient()->GetClientId();
    // Reads the storage afresh on each call; a pointer kept from before a write would go on
    // showing the old parameters.
    const auto parameters = [&] {
        return std::dynamic_pointer_cast<const VexoPlayer::PlayerParametersValue>(
            h.Brain().GetStorageProxy()->GetAnyTypeValue(VexoPlayer::PlayerParametersTypeId));
    };
    // Takes the parameters as JSON text so that each case can leave members out. EXPECT rather
    // than ASSERT, since ASSERT cannot be used in a function that returns a value.
    const auto update = [&](const std::wstring& client, const char* params) {
        JSON::Value msg;
        msg[L"msg"] = L"update_customizable_params";
        msg[L"customizable_client_id"] = client;
        JSON::Value members;
        EXPECT_TRUE(JSON::Value::Parse(std::string_view(params), members));
        msg[L"customizable_params"] = members;
        return PushFromServerA(h, msg);
    };
    // The same schedule alone, and anything for another client, change nothing; the name is written.
    ASSERT_TRUE(update(clientId, R"({"schedule_id":5})"));
    ASSERT_TRUE(update(L"other@player@host", R"({"schedule_id":9,"player_name":"Not me"})"));
    ASSERT_TRUE(update(clientId, R"({"schedule_id":5,"player_name":"Studio 2"})"));
    // The name comes from the third message, so seeing it means that the two before it have been
    // handled.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return parameters()->AppUserName == L"Studio 2"; }));
    // Three messages, one write: the bare schedule id equals the stored one, and the second
    // message names another client.
    EXPECT_EQ(writes.load(), 1);
    EXPECT_EQ(parameters()->ScheduleId, 5u);

    ASSERT_TRUE(update(clientId, R"({"schedule_id":8,"schedule_name":"Night"})"));
    // The switch shows as a new login with schedule 8, so the client was set up again and not just
    // the stored id changed.
    ASSERT_TRUE(LoggedInWithSchedule(h, 8u));
    EXPECT_EQ(parameters()->ScheduleName, L"Night");
}

// One 16-byte start-time fix: element id, block id 77, local file time (100 ns since 1601) of
// 10:00 of the day.
std::vector<uint8_t> StartTimeFixRecord(DateTime::Time day, uint32_t elemId) {
    // For 2026-03-02 at 10:00 local this is (1772445600000 + 11644473600000) * 10000 =
    // 134169192000000000. The middle term is the distance from 1601 to 1970 in milliseconds, the
    // factor the number of 100 ns steps in one.
    const int64_t fileTime = (LocalMs(day) + 10 * kHourMs + 11644473600000LL) * 10000;
    std::vector<uint8_t> bytes;
    // Each id takes four bytes, lowest first: 77 becomes 77, 0, 0, 0. With the eight bytes of the
    // time the record has 16.
    for (uint64_t v : {uint64_t(elemId), uint64_t(77)})
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uint8_t(v >> (8 * i)));
    for (int i = 0; i < 8; ++i)
        bytes.push_back(uint8_t(uint64_t(fileTime) >> (8 * i)));
    return bytes;
}

JSON::Value ByteArray(const std::vector<uint8_t>& bytes) {
    JSON::Value data;
    // Keeps an empty buffer an array in the message too.
    data.SetTypeArray();
    for (size_t i = 0; i < bytes.size(); ++i)
        data[i] = uint32_t(bytes[i]);
    return data;
}

// The reload applies a day's fixes from the service and tells web clients only the day, which
// they then read again.
TEST(ScheduleSync, ReloadAppliesTheDaysStartTimeFixesAndNamesTheDayToWebClients) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    DateTime::Time end;
    const DateTime::Time today = WindowDays(1, &end).front();
    const std::wstring date = DateTime::PutTime<wchar_t, false, false>(today.Utc(), L"%Y-%m-%d").ToString();
    JSON::Value replies;
    JSON::Value& rule = replies[L"select_settings_by_key"][0UL];
    const std::wstring key = L"schedule\\5\\" + date + L"\\start_time.fix";
    // Answered only under this day's key, so the other days of the window get no fixes.
    rule[L"when"][L"key"] = key;
    rule[L"members"][L"type"] = L"BinarySettings";
    rule[L"members"][L"key"] = key;
    rule[L"members"][L"time_stamp"] = 3u;
    rule[L"members"][L"binary_data"] = ByteArray(StartTimeFixRecord(today, 5));
    // The day has no blocks: the fixes come with its (empty) block list.
    replies[L"select_schedule_blocks"][L"members"] = Blocks({});
    HarnessOptions options;
    options.scenarioA = options.scenarioB = Scenario(replies);
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return !h.WebMessages("stfx").empty(); }));
    // Compared in full: the message has nothing but the date, unlike the messages for a pushed
    // fix, which carry the element.
    EXPECT_EQ(h.WebMessages("stfx").front(), "{\"Date\":\"" + text::UTF16_UTF8(date) + "\"}");
    JSON::Value times;
    // The fix itself is read from the controller, as a web client would do after being told the
    // day.
    ASSERT_TRUE(h.Schedule()->GetStartTimes(today, times));
    ASSERT_EQ(times.ArraySize(), 1u);
    EXPECT_NE(times.GetStringUtf8().find("\"ElemId\":5"), std::string::npos) << times.GetStringUtf8();
}

TEST(ScheduleSync, StartTimeFixMessagesApplyOnlyToThisSchedulesDayKeys) {
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));
    // A fixed date, so that the keys below can be written out as literals.
    const DateTime::Time day = DateTime::Time::FromLocalStringW(L"2026-03-02", L"%Y-%m-%d");
    // One 16-byte record: element id, block id, local file time (100 ns since 1601).
    const auto buffer = [&](uint32_t elemId) { return StartTimeFixRecord(day, elemId); };
    struct Row {
        const wchar_t* key;
        bool applied;
    };
    // Ignored keys first: the messages come in order, so once the last is applied all are handled.
    const Row rows[] = {{L"schedule\\5\\extra\\2026-03-02\\start_time.fix", false},
                        {L"schedule\\6\\2026-03-02\\start_time.fix", false},
                        {L"schedule\\5\\2026-03-02\\other.fix", false},
                        {L"schedule\\5\\2026-03-02\\start_time.fix", true},
                        {L"schedule/5/2026-03-02/start_time.fix", true},
                        {L"schedule\\5/2026-03-02\\start_time.fix", true}};
    // Each row sends its own element id, 1 to 6 in order, so a result can be traced back to the
    // key that brought it.
    uint32_t elemId = 1;
    size_t expected = 0;
    for (const Row& row : rows) {
        JSON::Value msg;
        msg[L"msg"] = L"settings_changed_event";
        msg[L"subscriber_id"] = 3u;
        msg[L"key"] = row.key;
        msg[L"time_stamp"] = 1u;
        msg[L"binary_data"] = ByteArray(buffer(elemId++));
        ASSERT_TRUE(PushFromServerA(h, msg));
        expected += row.applied ? 1 : 0;
    }
    // Waits for at least the expected number; the exact comparison that follows then catches an
    // ignored key that was applied after all.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return h.WebMessages("stfx").size() >= expected; }));
    const auto stfx = h.WebMessages("stfx");
    ASSERT_EQ(stfx.size(), expected);
    for (size_t i = 0; i < stfx.size(); ++i) {
        EXPECT_NE(stfx[i].find("\"Date\":\"2026-03-02\""), std::string::npos) << stfx[i];
        // The first three rows are ignored, so the applied ones carry elements 4, 5 and 6, and
        // message i belongs to element i + 4.
        EXPECT_NE(stfx[i].find("\"ElemId\":" + std::to_string(i + 4)), std::string::npos) << stfx[i];
    }
    JSON::Value times;
    ASSERT_TRUE(h.Schedule()->GetStartTimes(day, times));
    // Each message held one record, yet all three remain: a later message for the same day adds to
    // the fixes already known and does not replace them.
    EXPECT_EQ(times.ArraySize(), 3u);
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

// The settings lie in the schedule's own storage under their type id. Null means that nothing was
// stored, or a value of another type.
std::shared_ptr<const VexoPlayer::GapFillerSettingsValue> StoredGapSettings(ScheduleBrainHarness& h) {
    return std::dynamic_pointer_cast<const VexoPlayer::GapFillerSettingsValue>(
        h.Schedule()->GetScheduleStorageProxy()->GetAnyTypeValue(VexoPlayer::GapFillerSettingsTypeId));
}

JSON::Value SettingsItem(const wchar_t* text, uint64_t stamp) {
    JSON::Value item;
    item[L"type"] = L"TextSettings";
    item[L"key"] = L"schedule\\7\\GAP_FILLER.json";
    item[L"time_stamp"] = stamp;
    // A null text leaves the member out altogether, while an empty string is sent as empty text;
    // the two are different cases for the reader.
    if (text != nullptr)
        item[L"text_data"] = text;
    return item;
}

// Schedule 7, whose settings item (time stamp 41) is answered only under the schedule's own key;
// the settings subscription is 12.
HarnessOptions GapScenario(bool withItem, const wchar_t* text) {
    JSON::Value replies;
    // Without the item there is no rule for the key, which gives the case of a schedule that has
    // no settings record.
    if (withItem) {
        JSON::Value& rule = replies[L"select_settings_by_key"][0UL];
        rule[L"when"][L"key"] = L"schedule\\7\\GAP_FILLER.json";
        rule[L"members"] = SettingsItem(text, 41);
    }
    // The handle given here is the subscriber_id by which later change messages are recognised as
    // belonging to this subscription.
    replies[L"subscribe_settings_changes_request"][L"members"][L"handle_id"] = 12u;
    HarnessOptions options;
    options.scheduleId = 7;
    options.scenarioA = options.scenarioB = Scenario(replies);
    return options;
}

TEST(ScheduleSync, GapFillerSettingsOfTheScheduleAreFetchedAtReloadAndOnChange) {
    constexpr const wchar_t* kSettings =
        LR"({"CommonSettings":{"UseContentIfGapMoreThanSecs":120},"GapFiller":[{"Day":7,"Time":0,"Size":3600000,)"
        LR"("Categories":[{"Id":3,"Name":"Pop","Type":1}]}]})";
    struct Row {
        const char* name;
        bool withItem;
        const wchar_t* text;
        bool stored;
        size_t windows;
    };
    // Empty text and unreadable text end differently: the first stores a value with stamp 41 and
    // no windows, the second stores nothing, so no stamp is remembered for it.
    for (const Row& row : {Row{"settings", true, kSettings, true, 1}, Row{"no record", false, nullptr, false, 0},
                           Row{"empty text", true, L"", true, 0}, Row{"not JSON", true, L"{oops", false, 0}}) {
        SCOPED_TRACE(row.name);
        HarnessOptions options = GapScenario(row.withItem, row.text);
        karbis_test::ProcessLog()->Clear();
        ScheduleBrainHarness h(options);
        ASSERT_TRUE(h.Started());
        // The start-time fixes are looked up with the same kind of request, so a single one would
        // not show that the gap filler key was asked for.
        ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"select_settings_by_key", 2));
        // Waits for the reload's record and not for a stored value, because two of the rows store
        // none.
        ASSERT_TRUE(karbis_test::WaitUntil(
            [] { return !ScheduleBrainHarness::Records(L"_ReloadGapFillerSettingsThr").empty(); }));
        const auto stored = StoredGapSettings(h);
        ASSERT_EQ(stored != nullptr, row.stored);
        if (stored) {
            EXPECT_EQ(stored->TimeStamp, 41);
            // The settings are grouped by day, so the windows are added up over all days.
            size_t windows = 0;
            for (const auto& [day, list] : stored->Settings.GetGapFillerSettings())
                windows += list.size();
            EXPECT_EQ(windows, row.windows);
        }
        // Turned into a std::string because comparing two char pointers would compare addresses,
        // not text.
        if (std::string(row.name) == "not JSON") {
            EXPECT_FALSE(ScheduleBrainHarness::Records(L"Can`t parse gap filler settings").empty());
        }
    }
}

TEST(ScheduleSync, GapFillerSettingsChangeWithTheStoredStampAsksNothing) {
    HarnessOptions options = GapScenario(true, L"");
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    // Stamp 41 must be stored before the first change is pushed, or there would be nothing to
    // compare it with.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredGapSettings(h) != nullptr; }));
    const auto change = [&](uint64_t stamp, uint32_t subscriber) {
        JSON::Value msg;
        msg[L"msg"] = L"settings_changed_event";
        msg[L"subscriber_id"] = subscriber;
        msg[L"key"] = L"schedule\\7\\GAP_FILLER.json";
        msg[L"time_stamp"] = stamp;
        return PushFromServerA(h, msg);
    };
    // The subscription has to be complete too: until then the client does not know that handle 12
    // is its own.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        return !ScheduleBrainHarness::Records(L"Subscriptions: Blocks=").empty();
    }));
    ASSERT_TRUE(change(41, 12));
    ASSERT_TRUE(karbis_test::WaitUntil([] { return !ScheduleBrainHarness::Records(L" Same TimeStamp").empty(); }));
    // Another subscription's message is not ours; a new stamp fetches the item again.
    ASSERT_TRUE(change(42, 13));
    ASSERT_TRUE(change(42, 12));
    // Records: the same stamp, the new one on the brain, its fetch on the queue.
    ASSERT_TRUE(karbis_test::WaitUntil(
        [] { return ScheduleBrainHarness::Records(L"OnGapFillerSettingsChanged").size() >= 3; }));
    // One record for stamp 41 and two for stamp 42. The message for subscriber 13 was sent before
    // the last one, so a record of it would already be here as a fourth.
    EXPECT_EQ(ScheduleBrainHarness::Records(L"OnGapFillerSettingsChanged").size(), 3u);
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

TEST(ScheduleSync, FillerElementsMakeOneAutoBlockToTheHourSentToTheService) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));
    DateTime::Time end;
    // back() is the last day of the window: far enough ahead that the gap has not passed, yet
    // still inside the window.
    const DateTime::Time tomorrow = WindowDays(1, &end).back();
    // Counts elapsed time from midnight, as planned begins do: at(10, 50) lies 39000 seconds into
    // the day.
    const auto at = [&](int hour, int minute) {
        return DateTime::Time(tomorrow.Ns() + (hour * 60 + minute) * 60 * 1000000000LL);
    };
    // Another player's filler block covers the gap: it is not joined.
    auto foreign = Content(0, 10 * 3600 + 40 * 60, 0);
    // 10:40 plus 20 minutes reaches 11:00 and so covers the whole gap from 10:50 to 10:55. Only
    // the owner keeps the new element from joining it.
    foreign->SetPlannedBlockDurationSec(20 * 60);
    foreign->SetFillerOwnerId(L"player-other");
    h.Schedule()->GetScheduleStorageProxy()->SetAnyTypeValue(L"4294999999", Stored(foreign, tomorrow),
                                                            Storage::OperationInfo::CreateSystem(L"TestBlock"));
    // The gap's begin and end, then the limit that a filler block may not pass.
    VexoPlayer::GapFillerContext context{at(10, 50), at(10, 55), at(11, 20)};
    struct Placed {
        uint64_t blockId = 0;
        DateTime::Time blockTime;
        std::shared_ptr<media::MediaElemsBlock> block;
    };
    const auto add = [&](uint32_t elemDbId) {
        Placed placed;
        // The schedule is changed on the brain. The iterator is read within the same call, and
        // only the values taken from it leave the lambda.
        h.Brain().DoVoidFuncSync([&] {
            const VexoPlayer::ScheduleIter it =
                h.Schedule()->AddFillerElemToScheduleMthr(karbis_schedule_test::Elem(L"/media/filler-" + std::to_wstring(elemDbId) + L".mp3", 60, elemDbId), context);
            // An end iterator means that nothing was placed; the block then stays null, which the
            // callers check first.
            if (!it.IsEnd()) {
                placed.blockId = it.GetBlockId();
                placed.blockTime = it.GetBlockTime();
                placed.block = it.GetBlock();
            }
        });
        return placed;
    };
    const Placed first = add(901);
    ASSERT_NE(first.block, nullptr);
    EXPECT_TRUE(VexoPlayer::ScheduleBlocksIdx::IsBlockTmpId(first.blockId));
    // A different temporary id than the foreign block's: a block of its own was made.
    EXPECT_NE(first.blockId, 4294999999u);
    EXPECT_EQ(first.blockTime, at(10, 50));
    EXPECT_EQ(first.block->GetName(), L"AUTO BLOCK");
    EXPECT_DOUBLE_EQ(first.block->GetPlannedBlockBeginSec(), 39000.0);
    // 600 seconds lead from 10:50 to 11:00: the block runs on to the full hour, past the gap's end
    // at 10:55 and short of the limit at 11:20.
    EXPECT_DOUBLE_EQ(first.block->GetPlannedBlockDurationSec(), 600.0);
    EXPECT_EQ(first.block->GetFillerOwnerId(), karbis_schedule_harness::kPlayerId);
    // Compared with the whole mask, since a mere non-zero test would pass with one of the two
    // bits.
    EXPECT_EQ(first.block->GetBlockFlags() & 0x60, 0x60u);

    // A second element of the same gap joins the block under the same id.
    context.GapBegin = at(10, 53);
    const Placed second = add(902);
    ASSERT_NE(second.block, nullptr);
    EXPECT_EQ(second.blockId, first.blockId);
    EXPECT_EQ(StoredValue(h, std::to_wstring(first.blockId))->GetElements().size(), 2u);
    // Still marked as modified, because the service has not yet taken the block over.
    EXPECT_TRUE(StoredValue(h, std::to_wstring(first.blockId))->GetModifiedFlag());

    // A begin at the limit makes a block of the last second before it.
    context.GapBegin = at(11, 20);
    const Placed late = add(903);
    ASSERT_NE(late.block, nullptr);
    EXPECT_NE(late.blockId, first.blockId);
    // 11:19:59, with a length of one second, so even a begin at the limit gives a block that is
    // not empty and ends in time.
    EXPECT_EQ(late.blockTime, DateTime::Time(at(11, 20).Ns() - 1000000000LL));
    EXPECT_DOUBLE_EQ(late.block->GetPlannedBlockDurationSec(), 1.0);
    context.GapBegin = at(10, 53);

    // Each stored version goes to the service as a new block.
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"create_schedule_block", 3));
    const auto created = h.ServerA().Messages(L"in", L"create_schedule_block");
    // The second message holds the first block after the second element joined, hence the two
    // elements expected below; the first message was sent with one.
    const JSON::Value& sent = created[1];
    // The block may be a member of the message or the message itself; both forms are read.
    const JSON::Value& block = sent.Find(L"block") ? sent[L"block"] : sent;
    // Id 0 asks the service to assign one. The default of 1 makes a missing field fail.
    EXPECT_EQ(block.TryGet(L"block_id", 1u), 0u);
    EXPECT_EQ(block.TryGet(L"block_date_time", int64_t(0)), LocalMs(at(10, 50)));
    JSON::Value content;
    ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(block.TryGet(L"block_json", std::wstring())), content));
    media::MediaElemsBlock back;
    ASSERT_TRUE(back.SetFromJson(content[L"root"]));
    EXPECT_EQ(back.GetFillerOwnerId(), karbis_schedule_harness::kPlayerId);
    // The block has no service id yet, so the filler block id is what identifies it across
    // versions and on both sides.
    EXPECT_EQ(back.GetFillerBlockId(), first.block->GetFillerBlockId());
    EXPECT_EQ(back.GetMediaElemsSize(), 2u);
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

TEST(ScheduleSync, ModifiedKnownBlockIsEditedOnlyAfterItsOwnAcceptance) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    DateTime::Time end;
    const DateTime::Time tomorrow = WindowDays(1, &end).back();
    auto own = Content(501, 10 * 3600, 3);
    own->SetFillerOwnerId(karbis_schedule_harness::kPlayerId);
    auto modified = Stored(own, tomorrow);
    // The flag is what makes the player offer the block when it connects; it is saved with the
    // seed and survives the restart.
    modified->SetModifiedFlag(true);
    SeededSchedule seed({{L"501", modified}});
    ASSERT_TRUE(seed.Ok());

    struct Row {
        const char* name;
        uint32_t answeredId;
        const wchar_t* result;  // nullptr: the request fails
        bool edited;
    };
    // Both success results lead to the edit. A success for block 777 must not, since it says
    // nothing about 501, and an error counts as a refusal.
    for (const Row& row : {Row{"accepted", 501, L"Success", true}, Row{"changed meanwhile", 501, L"SuccessBlockWasChanged", true},
                           Row{"refused", 501, L"Fail", false}, Row{"another block", 777, L"Success", false},
                           Row{"failed request", 501, nullptr, false}}) {
        SCOPED_TRACE(row.name);
        JSON::Value replies;
        // The service lists 501 with the stored stamp 3, so the reload has no reason to fetch or
        // drop it.
        replies[L"select_schedule_blocks_info"][L"members"] = Blocks({Info(501, 3)});
        JSON::Value& begin = replies[L"can_edit_schedule_block_request"];
        if (row.result != nullptr) {
            JSON::Value& entry = begin[L"members"][L"block_results"][0UL];
            entry[L"block"] = Info(row.answeredId, 3);
            entry[L"result"] = row.result;
        } else {
            begin[L"fault"] = L"error";
        }
        HarnessOptions options;
        options.scenarioA = options.scenarioB = Scenario(replies);
        seed.Into(options);
        karbis_test::ProcessLog()->Clear();
        ScheduleBrainHarness h(options);
        ASSERT_TRUE(h.Started());
        // Offered at the connection; the queue has finished the send once a later marker passed.
        ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"can_edit_schedule_block_request", 1));
        // The reply is either a result or an error, depending on the row, so both kinds are
        // counted.
        ASSERT_TRUE(karbis_test::WaitUntil([&] {
            return h.ServerA().Messages(L"out", L"can_edit_schedule_block_result").size() +
                       h.ServerA().Messages(L"out", L"error").size() >= 1;
        }));
        // That no edit was sent can only be checked once the queue is past the reply; the marker
        // is queued behind it.
        h.Schedule()->AddEventForProcessing(std::make_shared<Sync::Event>(917));
        ASSERT_TRUE(karbis_test::WaitUntil([] { return !ScheduleBrainHarness::Records(L"EventId=917").empty(); }));
        const auto ends = h.ServerA().Messages(L"in", L"end_edit_schedule_block_request");
        EXPECT_EQ(!ends.empty(), row.edited);
        // Holds for every row: a block with a known id is never sent as a new one, and a refusal
        // needs no cancel because no edit was begun.
        EXPECT_TRUE(h.ServerA().Messages(L"in", L"cancel_edit_schedule_block_request").empty());
        EXPECT_TRUE(h.ServerA().Messages(L"in", L"create_schedule_block").empty());
        if (!ends.empty()) {
            const std::wstring text = ends[0].GetString();
            EXPECT_NE(text.find(L"block_json"), std::wstring::npos);
        }
    }
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

// A schedule switch on the brain stops the own queue while the reload there needs the brain:
// the reload gives way instead of both waiting for each other.
TEST(ScheduleSync, ScheduleSwitchDuringAReloadDoesNotWaitForIt) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    DateTime::Time end;
    const DateTime::Time today = WindowDays(1, &end).front();
    SeededSchedule seed({{L"201", Stored(Content(201, 3600, 10), today)}});
    ASSERT_TRUE(seed.Ok());
    JSON::Value replies;
    // Stamp 11 against the stored 10, so the reload has work left to do after the answer.
    replies[L"select_schedule_blocks_info"][L"members"] = Blocks({Info(201, 11)});
    // Leaves time to occupy the brain before the answer reaches the queue.
    replies[L"select_schedule_blocks_info"][L"delay_ms"] = 300;
    HarnessOptions options;
    options.scenarioA = options.scenarioB = Scenario(replies);
    seed.Into(options);
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    // The request has arrived but its answer is still held back, so the reload is under way at
    // this point.
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"select_schedule_blocks_info", 1));
    std::atomic<bool> switched{false};
    // Posted without waiting, so that the test's own thread can watch for a hang with a time
    // limit.
    h.Brain().DoVoidFuncAsync([&] {
        // Holds the brain until the queue, with the answer, waits for it.
        const auto* schedule = h.Brain().FindController<VexoPlayer::ScheduleController>(4);
        karbis_test::WaitUntil([&] { return schedule != nullptr && schedule->IsWaitingForBrain(); });
        const auto storage = h.Brain().GetKeyStorage();
        // Stored values are const and shared, so a copy is changed; everything but the schedule id
        // keeps its value.
        auto parameters = std::make_shared<VexoPlayer::PlayerParametersValue>(
            *std::dynamic_pointer_cast<const VexoPlayer::PlayerParametersValue>(
                storage->GetAnyTypeValue(VexoPlayer::PlayerParametersTypeId)));
        parameters->ScheduleId = 6;
        // The switch runs inside this call and stops the queue there. If the reload kept waiting
        // for the brain, the call would not return and the flag below would stay false.
        storage->SetAnyTypeValue(VexoPlayer::PlayerParametersTypeId, parameters,
                                 Storage::OperationInfo::CreateSystem(L"TestParameters"));
        switched = true;
    });
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return switched.load(); }, std::chrono::seconds(30)));
    // The queue was stopped within the write above, so the record is already there. It shows that
    // the reload really was waiting when it gave way.
    EXPECT_FALSE(ScheduleBrainHarness::Records(L"Brain call given up: the queue is stopping").empty());
    ASSERT_TRUE(LoggedInWithSchedule(h, 6u));
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

// The service keeps the filler block it is sent and announces it with its own id: the block
// under the temporary id gives way to it, and the player hears which block became which.
TEST(ScheduleSync, FillerBlockCreatedOnTheServiceReplacesItsTemporaryBlock) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    JSON::Value scenario;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(karbis_schedule_harness::kDefaultScenario), scenario));
    scenario[L"block_store"] = true;
    HarnessOptions options;
    options.scenarioA = options.scenarioB = scenario.GetStringUtf8();
    // The handler and the test's thread share the map, so each access takes the lock.
    std::mutex mutex;
    // From the temporary id to the block that took its place.
    std::map<uint64_t, std::shared_ptr<media::MediaElemsBlock>> replaced;
    // Registered before the start, so no announcement can be missed. The handler refers to the map
    // and the mutex, which are declared before the harness and so outlive it.
    options.beforeStart = [&](VexoPlayer::Brain& brain) {
        brain.AddEventHandler(VexoPlayer::EventIds::NewBlockCreatedOnServer, [&](const Sync::Event& event) {
            const auto* created = dynamic_cast<const VexoPlayer::NewBlockCreatedOnServerEvent*>(&event);
            std::lock_guard<std::mutex> lock(mutex);
            if (created != nullptr && created->Blocks)
                replaced.insert(created->Blocks->begin(), created->Blocks->end());
        });
    };
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));
    DateTime::Time end;
    const DateTime::Time tomorrow = WindowDays(1, &end).back();
    const DateTime::Time begin(tomorrow.Ns() + (10 * 60 + 50) * 60 * 1000000000LL);
    // Begin 10:50, end 10:55 and limit 11:20, as offsets of 300 and 1800 seconds.
    const VexoPlayer::GapFillerContext context{begin, DateTime::Time(begin.Ns() + 300 * 1000000000LL),
                                              DateTime::Time(begin.Ns() + 1800 * 1000000000LL)};
    uint64_t tmpId = 0;
    std::wstring fillerId;
    h.Brain().DoVoidFuncSync([&] {
        const VexoPlayer::ScheduleIter it = h.Schedule()->AddFillerElemToScheduleMthr(
            karbis_schedule_test::Elem(L"/media/filler-901.mp3", 60, 901), context);
        if (!it.IsEnd()) {
            tmpId = it.GetBlockId();
            fillerId = it.GetBlock()->GetFillerBlockId();
        }
    });
    ASSERT_TRUE(VexoPlayer::ScheduleBlocksIdx::IsBlockTmpId(tmpId));
    // The temporary block going away is the signal; its replacement is then expected without a
    // further wait, so at no time may both be missing.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return StoredValue(h, std::to_wstring(tmpId)) == nullptr; }));
    const auto stored = StoredValue(h, L"7001");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->GetBlock()->GetDbId(), 7001u);
    // The filler block id is unchanged, which is how the announced block is known to be the one
    // that was sent.
    EXPECT_EQ(stored->GetBlock()->GetFillerBlockId(), fillerId);
    EXPECT_EQ(stored->GetBlock()->GetFillerOwnerId(), karbis_schedule_harness::kPlayerId);
    EXPECT_EQ(stored->GetBlock()->GetMediaElemsSize(), 1u);
    // Waited for separately, since the event may arrive after the storage has changed. The lock is
    // held only for each look, so the handler can get in between.
    ASSERT_TRUE(karbis_test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !replaced.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced.begin()->first, tmpId);
    EXPECT_EQ(replaced.begin()->second->GetDbId(), 7001u);
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

// The connections of server A on which the client sent that request kind, in order.
std::vector<uint32_t> ConnectionsOf(ScheduleBrainHarness& h, const wchar_t* kind) {
    // Read from the transcript because its entries carry the connection next to the message; the
    // order of arrival is kept.
    std::vector<uint32_t> conns;
    for (const JSON::Value& entry : h.ServerA().Transcript())
        if (entry.TryGet(L"dir", std::wstring()) == L"in" && entry[L"msg"].TryGet(L"msg", std::wstring()) == kind)
            conns.push_back(entry.TryGet(L"conn", 0u));
    return conns;
}

// A block the service has not taken yet stays modified and is offered again on a new connection.
TEST(ScheduleSync, ReconnectionOffersTheModifiedBlocksAgain) {
    karbis_test::ZoneGuard zone("Europe/Berlin");
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h;
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(ReloadDone(h));
    DateTime::Time end;
    const DateTime::Time tomorrow = WindowDays(1, &end).back();
    const DateTime::Time begin(tomorrow.Ns() + 10 * kHourNs);
    // A gap of one minute from 10:00, with the limit at 11:00.
    const VexoPlayer::GapFillerContext context{begin, DateTime::Time(begin.Ns() + 60 * 1000000000LL),
                                              DateTime::Time(begin.Ns() + kHourNs)};
    std::wstring fillerId;
    h.Brain().DoVoidFuncSync([&] {
        const VexoPlayer::ScheduleIter it =
            h.Schedule()->AddFillerElemToScheduleMthr(karbis_schedule_test::Elem(L"/media/filler-1.mp3", 60, 1), context);
        if (!it.IsEnd())
            fillerId = it.GetBlock()->GetFillerBlockId();
    });
    ASSERT_FALSE(fillerId.empty());
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"create_schedule_block", 1));
    // front() is valid because the wait above has seen at least one such request.
    const uint32_t first = ConnectionsOf(h, L"create_schedule_block").front();

    JSON::Value close;
    close[L"close"] = true;
    ASSERT_TRUE(h.ServerA().Control(close.GetStringUtf8()));
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] {
            // Only the latest entry matters: connection numbers grow, so a number above the first
            // means that the block was sent after the reconnection.
            const auto conns = ConnectionsOf(h, L"create_schedule_block");
            return !conns.empty() && conns.back() > first;
        },
        std::chrono::seconds(30)));
    const JSON::Value again = h.ServerA().Messages(L"in", L"create_schedule_block").back();
    JSON::Value content;
    ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(again.TryGet(L"block_json", std::wstring())), content));
    media::MediaElemsBlock block;
    ASSERT_TRUE(block.SetFromJson(content[L"root"]));
    // The same filler block id shows that the waiting block was offered again and not a new one
    // made.
    EXPECT_EQ(block.GetFillerBlockId(), fillerId);
}

}  // namespace schedule_sync_test

namespace schedule_sync_test {

// Serves both as the switch that turns the child test on and as the carrier of its expected first
// day.
constexpr const char kFaketimeChild[] = "KARBIS_SYNC_FAKETIME_CHILD";

// Runs only as the child of WindowAroundMidnightAndOnTheLongDayUnderAFakedClock, started under
// faketime at the row's local time on 27 October 2024 (25 hours in Europe/Berlin). The
// environment names the window's expected first day. A block at 23:30 of the long day, which
// the service also lists, must survive the reload.
TEST(ScheduleSyncFaketimeChild, Window) {
    // In an ordinary run the variable is not set and the test is skipped; the clock would be the
    // real one.
    const char* expectedFrom = std::getenv(kFaketimeChild);
    if (expectedFrom == nullptr) {
        GTEST_SKIP() << "runs only when started by ScheduleSync.WindowAroundMidnightAndOnTheLongDayUnderAFakedClock";
    }
    karbis_test::ZoneGuard zone("Europe/Berlin");
    const std::wstring now = DateTime::PutTime<wchar_t, false, false>(DateTime::Now().Utc(), L"%Y-%m-%d %H:%M").ToString();
    // Printed before the first check, so the parent can tell a clock that was not faked from a
    // real failure.
    std::printf("FAKED NOW %s\n", text::UTF16_UTF8(now).c_str());
    ASSERT_EQ(now.substr(0, 10), L"2024-10-27");
    const auto day = [](const wchar_t* date) { return DateTime::Time::FromLocalStringW(date, L"%Y-%m-%d"); };
    const DateTime::Time from = day(text::UTF8_UTF16(expectedFrom).c_str());
    const DateTime::Time longDay = day(L"2024-10-27"), next = day(L"2024-10-28");
    // Makes sure that the zone rules are in force; with 24 hours the rest would prove nothing.
    ASSERT_EQ(next.Ns() - longDay.Ns(), 25 * kHourNs);

    // Planned begins count elapsed seconds from midnight: 23:30 of the long day is 24.5 h in.
    SeededSchedule seed({{L"201", Stored(Content(201, 24 * 3600 + 30 * 60, 10), longDay)}});
    ASSERT_TRUE(seed.Ok());
    JSON::Value replies;
    JSON::Value& info = replies[L"select_schedule_blocks_info"];
    // Answers only the range from midnight to midnight, which is 25 hours of real time here; an
    // end computed as 24 hours later would not match.
    info[0UL][L"when"][L"datetime_from"] = LocalMs(longDay);
    info[0UL][L"when"][L"datetime_to"] = LocalMs(next);
    info[0UL][L"members"] = Blocks({Info(201, 10)});
    // Any other filter of the day finds nothing there, which would delete the block.
    info[1UL][L"members"] = Blocks({});
    replies[L"select_schedule_blocks"][L"members"] = Blocks({});
    HarnessOptions options;
    // With 0 the window ends at the next midnight, 28 October, for both start times; just its
    // first day differs.
    options.windowDays = 0;
    options.scenarioA = options.scenarioB = Scenario(replies);
    seed.Into(options);
    karbis_test::ProcessLog()->Clear();
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    // Whichever server the client found active first.
    std::vector<JSON::Value> subscribe;
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] {
            subscribe = h.ServerA().Messages(L"in", L"subscribe_request");
            if (subscribe.empty())
                subscribe = h.ServerB().Messages(L"in", L"subscribe_request");
            return !subscribe.empty() && !ScheduleBrainHarness::Records(L"Subscriptions: Blocks=").empty();
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(subscribe[0].TryGet(L"datetime_from", int64_t(0)), LocalMs(from));
    EXPECT_EQ(subscribe[0].TryGet(L"datetime_to", int64_t(0)), LocalMs(next));
    EXPECT_NE(StoredValue(h, L"201"), nullptr);
    // Counts from 23 elapsed hours, which is 22:00 local, to the next midnight. The block at 24.5
    // hours falls inside only if the day is taken as 25 hours long.
    EXPECT_EQ(h.Schedule()->GetScheduleBlocksCount(DateTime::Time(longDay.Ns() + 23 * kHourNs), next), 1u);
}

TEST(ScheduleSync, WindowAroundMidnightAndOnTheLongDayUnderAFakedClock) {
    if (access("/usr/bin/faketime", X_OK) != 0) {
        GTEST_SKIP() << "faketime is not installed";
    }
    // faketime works through a preloaded library, and a program built with AddressSanitizer
    // refuses to start when another library comes before its runtime; this turns that check off.
    std::string asanOptions = "ASAN_OPTIONS=verify_asan_link_order=0";
    // The caller's options are appended, so they stay in force for the child.
    if (const char* old = std::getenv("ASAN_OPTIONS"))
        asanOptions += std::string(":") + old;
    char self[4096];
    // readlink does not terminate the text, so one byte is kept free for the zero set below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    struct Row {
        const char* start;  // local time the faked clock starts at
        const char* from;   // the window's first day: the local day of an hour before
    };
    // One hour before 00:30 is 23:30 of the 26th, so the window starts there; one hour before
    // 01:00 is exactly midnight and already belongs to the 27th.
    for (const Row& row : {Row{"2024-10-27 00:30:00", "2024-10-26"}, Row{"2024-10-27 01:00:00", "2024-10-27"}}) {
        SCOPED_TRACE(row.start);
        // The monotonic clock stays real, so only the wall clock is shifted. The timeout ends a
        // child that hangs after 120 seconds, and the filter limits it to the one test.
        const std::string command = karbis_test::UnsetShardCommand() + asanOptions +
                                    " FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=Europe/Berlin " + kFaketimeChild + "=" +
                                    row.from + " faketime '" + row.start + "' timeout 120 '" + self +
                                    "' --gtest_filter=ScheduleSyncFaketimeChild.Window --gtest_color=no";
        const karbis_test::CommandResult result = karbis_test::RunCapturing(command);
        // Skips only if the child printed some other date. If it printed nothing, it did not get
        // that far, and the checks below report that as a failure.
        if (result.output.find("FAKED NOW 2024-10-27") == std::string::npos &&
            result.output.find("FAKED NOW") != std::string::npos) {
            GTEST_SKIP() << "faketime did not change the wall clock here: " << result.output.substr(0, 2000);
        }
        EXPECT_EQ(result.exitCode, 0) << result.output.substr(0, 8000);
        // The exit code alone is not enough: it is also 0 when the child skipped its test or the
        // filter matched none.
        EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output.substr(0, 8000);
    }
}

}  // namespace schedule_sync_test
