// The API controller's schedule views over a started player brain: stored blocks read back as
// sizes per hour and clocks, the self check's file errors and automatic blocks through the real
// file keeper, and the networks, schedules and schedule choice through the database-service
// stand-ins.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DbClient/IDoubleServerDbClient.h"
#include "SelfCheckData.h"
#include "api/ApiController.h"
#include "json/json_value.h"
#include "media-metadata.h"
#include "rest/replies/RestApiScheduleOverview.h"
#include "schedule/FileKeeperController.h"
#include "schedule/ScheduleBlock.h"
#include "schedule_brain_harness.h"
#include "schedule_store_test_util.h"
#include "schedule_test_util.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace api_schedule_views_test {

using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;
using VexoPlayer::ScheduleBlockValue;
using VexoPlayer::ScheduleController;
using schedule_store_test_util::StoredBlockRow;
using schedule_store_test_util::Connected;
using schedule_store_test_util::DayHolds;
using schedule_store_test_util::kDayMs;
using schedule_store_test_util::kHour;
using schedule_store_test_util::kMay1;
using schedule_store_test_util::ListJson;
using schedule_store_test_util::Received;
using schedule_store_test_util::StoreBlock;
using schedule_store_test_util::TimedElem;

HarnessOptions WithoutService() {
    HarnessOptions options;
    options.processorMode = true;
    return options;
}

IVexoServerApi& Api(ScheduleBrainHarness& h) {
    return *h.Brain().GetVexoServerApi();
}

// A short tone under the brain's folder, captured by the file keeper.
std::wstring CapturedTone(ScheduleBrainHarness& h, const std::string& name) {
    const std::filesystem::path folder = h.Folder().Path() / "media";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / name;
    const std::string command = "sox -n -r 44100 -c 2 -b 16 '" + file.string() + "' synth 0.3 sine 440 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return L"";
    const std::wstring path = text::UTF8_UTF16(file.string());
    auto* keeper = h.Brain().FindController<VexoPlayer::FileKeeperController>(9);
    if (keeper == nullptr)
        return L"";
    keeper->NotifyAboutFile(path, static_cast<long>(std::time(nullptr)) + 3600);
    if (!karbis_test::WaitUntil(
            [&] { return keeper->GetFileKeeper()->GetFileState(path) == SingleFileState::Captured; }))
        return L"";
    return path;
}

std::string Json(const JSON::Value& value) {
    return value.GetStringUtf8();
}

TEST(ApiScheduleViews, SizesPerHourStopAtTheFirstBlockPastTheDay) {
    ScheduleBrainHarness h(WithoutService());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    auto elems = [](int count) {
        std::vector<std::shared_ptr<media::MediaElem>> list;
        for (int i = 0; i < count; ++i)
            list.push_back(TimedElem(L"/m/e" + std::to_wstring(i) + L".wav", 60));
        return list;
    };
    StoreBlock(schedule, {101, kMay1, 6 * kHour, elems(3)});
    // A relay counts as one element however many it lists.
    StoreBlock(schedule, {102, kMay1, 6.5 * kHour, elems(2), media::MediaElemBlockBehaviour::Retranslation});
    StoreBlock(schedule, {103, kMay1, 8.25 * kHour, elems(2)});
    // Carried over from the day before: 33:00 of April 30 is 09:00 of May 1, an hour past the
    // day that ends the walk; the 10:00 block after it is never counted.
    StoreBlock(schedule, {104, kMay1 - kDayMs, 33 * kHour, elems(4)});
    StoreBlock(schedule, {105, kMay1, 10 * kHour, elems(1)});
    ASSERT_TRUE(DayHolds(schedule, L"2024-05-01", 5));

    const std::vector<RestApi::ClockSizeInfo> sizes = Api(h).GetClockSizeInfos(L"2024-05-01");
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ((std::vector<uint32_t>{sizes[0].Hour, sizes[0].BlocksCount, sizes[0].ElemsCount}),
              (std::vector<uint32_t>{6, 2, 4}));
    EXPECT_EQ((std::vector<uint32_t>{sizes[1].Hour, sizes[1].BlocksCount, sizes[1].ElemsCount}),
              (std::vector<uint32_t>{8, 1, 2}));
    // A day without blocks and a text that is no date have no hours.
    for (const wchar_t* date : {L"2024-05-03", L"May 1st", L""}) {
        SCOPED_TRACE(text::UTF16_UTF8(date));
        EXPECT_TRUE(Api(h).GetClockSizeInfos(date).empty());
        EXPECT_TRUE(Api(h).GetClocks(date, {0, 6, 8, 23}).empty());
    }
}

TEST(ApiScheduleViews, ClocksListTheRequestedHoursWithTimesAndFileStates) {
    ScheduleBrainHarness h(WithoutService());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    const std::wstring tone = CapturedTone(h, "Tone.wav");
    ASSERT_FALSE(tone.empty());
    // 40 and 30 minutes in hour 6: overfilled by ten minutes. The second element names the
    // captured file too, but without metadata it shows no file and is "NotFound".
    auto first = TimedElem(tone, 2400, L"Morning", L"Band");
    auto second = TimedElem(tone, 1800);
    StoreBlock(schedule, {101, kMay1, 6 * kHour, {first}});
    StoreBlock(schedule, {102, kMay1, 6.75 * kHour, {second}});
    StoreBlock(schedule, {103, kMay1, 8 * kHour, {TimedElem(L"/m/missing.wav", 90, L"Late", L"")}});
    ASSERT_TRUE(DayHolds(schedule, L"2024-05-01", 3));

    const std::vector<RestApi::Clock> six = Api(h).GetClocks(L"2024-05-01", {6});
    ASSERT_EQ(six.size(), 1u);
    const RestApi::Clock& clock = six[0];
    EXPECT_EQ(clock.Hour, 6u);
    EXPECT_EQ(clock.UsedTimeMs, 4200000u);
    EXPECT_EQ(clock.FreeTimeMs, -600000);
    ASSERT_EQ(clock.Blocks.size(), 2u);
    const RestApi::BlockInfo& block = clock.Blocks[0];
    EXPECT_EQ(block.Id, 101u);
    EXPECT_EQ(block.Stamp, 1101u);
    EXPECT_EQ(block.Name, L"Block 101");
    EXPECT_EQ(block.StartTimeMs, 21600000u);
    EXPECT_EQ(block.DurationTimeMs, 3600000u);
    EXPECT_EQ(block.ElemsDurationTimeMs, 2400000u);
    EXPECT_EQ(block.Type, media::MediaElemBlockType::Music);
    EXPECT_EQ(block.Behaviour, media::MediaElemBlockBehaviour::BroadCast);
    ASSERT_EQ(block.Elems.size(), 1u);
    const RestApi::ElemInfo& titled = block.Elems[0];
    EXPECT_EQ(titled.Id, first->GetInBlockId());
    EXPECT_EQ(titled.StartTimeMs, 21600000u);
    EXPECT_EQ(titled.DurationMs, 2400000u);
    EXPECT_EQ(titled.Title, L"Morning");
    EXPECT_EQ(titled.Artist, L"Band");
    EXPECT_EQ(titled.FilePath, tone);
    EXPECT_EQ(titled.FileState, L"Captured");
    ASSERT_EQ(clock.Blocks[1].Elems.size(), 1u);
    const RestApi::ElemInfo& bare = clock.Blocks[1].Elems[0];
    EXPECT_EQ(bare.StartTimeMs, 24300000u);
    EXPECT_EQ(bare.DurationMs, 1800000u);
    EXPECT_EQ(bare.Title, L"");
    EXPECT_EQ(bare.Artist, L"");
    EXPECT_EQ(bare.FilePath, L"");
    EXPECT_EQ(bare.FileState, L"NotFound");

    // Hours come in ascending order; a requested hour without blocks has no clock.
    std::vector<uint32_t> hours;
    for (const RestApi::Clock& c : Api(h).GetClocks(L"2024-05-01", {8, 7, 6}))
        hours.push_back(c.Hour);
    EXPECT_EQ(hours, (std::vector<uint32_t>{6, 8}));
    EXPECT_TRUE(Api(h).GetClocks(L"2024-05-01", {}).empty());
}

TEST(ApiScheduleViews, ScheduleStateCountsFileErrorsAndAutomaticBlocksOfTodayAndTomorrow) {
    ScheduleBrainHarness h(WithoutService());
    ASSERT_TRUE(h.Started());
    ScheduleController& schedule = *h.Schedule();
    auto& api = *h.Brain().FindController<VexoPlayer::ApiController>(1);
    const std::wstring tone = CapturedTone(h, "Today.wav");
    ASSERT_FALSE(tone.empty());
    const int64_t today = static_cast<int64_t>(DateTime::Now().DayStartLocal().LocalTimeT()) * 1000;
    const auto state = [&] {
        JSON::Value out;
        api.GetScheduleState(out);
        return Json(out);
    };
    EXPECT_EQ(state(), "{\"TodayAutoBlocks\":false,\"TodayFileErrors\":0,\"TomorrowFileErrors\":0}");

    // Today: a captured file, a missing one, and an element without metadata (never an error).
    StoreBlock(schedule, {201, today, 1, {TimedElem(tone, 60, L"Here"), TimedElem(L"/m/gone.wav", 60, L"Gone"),
                                          TimedElem(L"/m/untitled.wav", 60)}});
    // Tomorrow: two missing files.
    StoreBlock(schedule, {202, today + kDayMs, 1,
                          {TimedElem(L"/m/a.wav", 60, L"A"), TimedElem(L"/m/b.wav", 60, L"B")}});
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] { return state() == "{\"TodayAutoBlocks\":false,\"TodayFileErrors\":1,\"TomorrowFileErrors\":2}"; }))
        << state();
    // A block the player made itself (flag 0x40) today.
    StoreBlock(schedule, {203, today, 2, {}, media::MediaElemBlockBehaviour::BroadCast, 0x40});
    ASSERT_TRUE(karbis_test::WaitUntil(
        [&] { return state() == "{\"TodayAutoBlocks\":true,\"TodayFileErrors\":1,\"TomorrowFileErrors\":2}"; }))
        << state();

    // The self check's report carries the same summary.
    const std::shared_ptr<Core::SelfCheckData> self = Api(h).CheckSelfStatus();
    ASSERT_TRUE(self);
    JSON::Value report;
    self->GetToJson(report);
    ASSERT_NE(report.Find(L"ScheduleState"), nullptr) << Json(report);
    EXPECT_EQ(Json(report[L"ScheduleState"]), state());
}

TEST(ApiScheduleViews, NetworksAndSchedulesComeFromTheServiceOrFallBackToTheConfiguredSchedule) {
    constexpr const char kOffered[] = R"({"redundancy_mode":"Active","db_connected":true,"replies":{
        "select_networks":{"members":{"networks":[{"id":3,"name":"North","stamp":9}]}},
        "select_schedules":{"members":{"schedules":[
            {"id":5,"name":"Main","user_name":"main","network_id":3,"stamp":4},
            {"id":6,"name":"Night","user_name":"night","network_id":3,"stamp":8}]}}}})";
    struct Row {
        const char* name;
        const char* scenario;
        uint32_t scheduleId;
        std::string networks;
        std::string schedules;
    };
    const Row rows[] = {
        {"offered by the service", kOffered, 5, R"([{"Id":3,"Name":"North","Stamp":9}])",
         R"([{"Id":5,"IsActive":true,"Name":"Main","NetworkId":3,"Stamp":4,"UserName":"main"},)"
         R"({"Id":6,"IsActive":false,"Name":"Night","NetworkId":3,"Stamp":8,"UserName":"night"}])"},
        {"none offered, a schedule configured", karbis_schedule_harness::kDefaultScenario, 5,
         R"([{"Id":1,"Name":"Default","Stamp":0}])",
         R"([{"Id":5,"IsActive":true,"Name":"Configured","NetworkId":1,"Stamp":0,"UserName":"Configured"}])"},
        {"none offered, no schedule configured", karbis_schedule_harness::kDefaultScenario, 0, "[]", "[]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HarnessOptions options;
        options.scenarioA = options.scenarioB = row.scenario;
        options.scheduleId = row.scheduleId;
        options.scheduleName = L"Configured";
        ScheduleBrainHarness h(options);
        ASSERT_TRUE(h.Started());
        ASSERT_TRUE(Connected(h));
        EXPECT_EQ(ListJson<RestApi::Networks>(Api(h).GetNetworks()), row.networks);
        EXPECT_EQ(ListJson<RestApi::Schedules>(Api(h).GetSchedules(3)), row.schedules);
        // Both lists were asked of the service, the schedules for the network given.
        EXPECT_EQ(Received(h, L"select_networks").size(), 1u);
        const std::vector<JSON::Value> asked = Received(h, L"select_schedules");
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].TryGet(L"network_id", 0u), 3u);
    }
    // Without a client (processor mode) nothing is asked, and the configured schedule shows.
    ScheduleBrainHarness bare(WithoutService());
    ASSERT_TRUE(bare.Started());
    EXPECT_EQ(ListJson<RestApi::Networks>(Api(bare).GetNetworks()), R"([{"Id":1,"Name":"Default","Stamp":0}])");
    EXPECT_EQ(Received(bare, L"select_networks").size(), 0u);
}

TEST(ApiScheduleViews, SetScheduleSendsOnlyTheScheduleIdAndLeavesTheLocalChoice) {
    {
        ScheduleBrainHarness h;
        ASSERT_TRUE(h.Started());
        ASSERT_TRUE(Connected(h));
        EXPECT_TRUE(Api(h).SetSchedule(7));
        const std::vector<JSON::Value> sent = Received(h, L"update_customizable_params");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Json(sent[0][L"customizable_params"]), "{\"schedule_id\":7}");
        // The local record changes only when the service sends the change back.
        EXPECT_EQ(Api(h).GetPlayerParams().ScheduleId, 5u);
    }
    {
        // A refusal of the service answers false.
        HarnessOptions refusing;
        refusing.scenarioA = refusing.scenarioB = R"({"redundancy_mode":"Active","db_connected":true,
            "replies":{"update_customizable_params":{"fault":"error","txt":"not allowed"}}})";
        ScheduleBrainHarness refused(refusing);
        ASSERT_TRUE(refused.Started());
        ASSERT_TRUE(Connected(refused));
        EXPECT_FALSE(Api(refused).SetSchedule(7));
        EXPECT_EQ(Received(refused, L"update_customizable_params").size(), 1u);
    }
    // So does a player without a client.
    ScheduleBrainHarness bare(WithoutService());
    ASSERT_TRUE(bare.Started());
    EXPECT_FALSE(Api(bare).SetSchedule(7));
}

TEST(ApiScheduleViews, StartTimesAnswerIntoADocumentOfAnyKind) {
    ScheduleBrainHarness h(WithoutService());
    ASSERT_TRUE(h.Started());
    const DateTime::Time day = DateTime::Time::FromLocalMillisec(kMay1);
    JSON::Value times;
    ASSERT_TRUE(Api(h).GetStartTimes(day, times));
    EXPECT_EQ(Json(times), "[]");
    // A document that holds a text is replaced, never refused on the brain thread.
    JSON::Value text;
    text = std::wstring(L"old");
    ASSERT_TRUE(Api(h).GetStartTimes(day, text));
    EXPECT_EQ(Json(text), "[]");
}

}  // namespace api_schedule_views_test
