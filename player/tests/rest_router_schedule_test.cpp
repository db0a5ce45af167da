// The schedule routes over a started player brain in Europe/Berlin: stored blocks read back as
// sizes per hour and clocks through curl, and the networks, schedules, start times and the
// schedule choice through the database-service stand-ins, whose transcripts show what the
// handlers passed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "rest/replies/RestApiScheduleOverview.h"
#include "rest_router_test_util.h"
#include "schedule_store_test_util.h"
#include "text/text_conv.h"
#include "wait_until.h"

namespace rest_router_schedule_test {

using karbis_schedule_harness::HarnessOptions;
using karbis_schedule_harness::ScheduleBrainHarness;
using rest_router_test_util::HttpReply;
using namespace schedule_store_test_util;

// Title of the 500 answer expected when a request value can't be converted or looked up: an
// "Hours" of x or of 2147483648, and a PUT body that is an array.
constexpr const char* kUnexpected = "Unexpected exception during request processing";

// The "Hour" members of a clocks answer, in order.
std::vector<uint32_t> HoursOf(const std::string& body) {
    // An answer that is not a JSON array gives the single value 99999, and an element without
    // "Hour" gives 99999 in its place. Neither can match a real hour, so a wrong answer fails the
    // comparison instead of looking like an empty list.
    std::vector<uint32_t> hours;
    JSON::Value json;
    if (!JSON::Value::Parse(std::string_view(body), json) || json.Type() != JSON::ObjectType_Array)
        return {99999};
    for (size_t i = 0; i < json.ArraySize(); ++i)
        hours.push_back(json[static_cast<unsigned long>(i)].TryGet(L"Hour", 99999u));
    return hours;
}

TEST(RestRouterSchedule, SizesAndClocksOfStoredBlocksFromTheQuery) {
    HarnessOptions options;
    options.processorMode = true;  // no service: the stored blocks stay as they are
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    IVexoServerApi& api = *h.Brain().GetVexoServerApi();
    // Three blocks at hours 3, 6 and 7 with 1, 2 and 1 elements, so the hours asked for below
    // select different parts of one day.
    for (const auto& [id, hour, count] : {std::tuple{101u, 3.0, 1}, {102u, 6.0, 2}, {103u, 7.0, 1}}) {
        std::vector<std::shared_ptr<media::MediaElem>> elems;
        for (int i = 0; i < count; ++i)
            elems.push_back(TimedElem(L"/m/e" + std::to_wstring(id) + L"-" + std::to_wstring(i) + L".wav", 60,
                                      L"Title", L"Artist"));
        StoreBlock(*h.Schedule(), {id, kMay1, hour * kHour, elems});
    }
    // The day must hold all three blocks before anything is asked, otherwise the expected sizes
    // would be taken from an unfinished day.
    ASSERT_TRUE(DayHolds(*h.Schedule(), L"2024-05-01", 3));
    rest_router_test_util::RouterOver router(api);

    // The expected body comes from the API object itself, so the route is compared with what the
    // API gives rather than with fixed text. The check against "[]" keeps two empty answers from
    // passing as equal.
    const std::string sizes = ListJson<RestApi::ClockSizeInfos>(api.GetClockSizeInfos(L"2024-05-01"));
    ASSERT_NE(sizes, "[]");
    // Query names are case-sensitive: "date" is refused where "Date" is taken, and the escaped %2D
    // reads as a hyphen. For the hours, x has no leading digit and 2147483648 is one above the
    // largest signed 32-bit number, so both end in the 500 answer.
    rest_router_test_util::ExpectCases(router, {
        {"GET", "/api/player_queue", "", 200, nullptr, "[]"},
        {"GET", "/api/schedule/get_clock_size_infos", "", 400, "Query parameters is not valid", nullptr},
        {"GET", "/api/schedule/get_clock_size_infos?date=2024-05-01", "", 400, "Query parameters is not valid", nullptr},
        {"GET", "/api/schedule/get_clock_size_infos?Date=2024-05-01", "", 200, nullptr, sizes.c_str()},
        {"GET", "/api/schedule/get_clock_size_infos?Date=2024%2D05%2D01", "", 200, nullptr, sizes.c_str()},
        {"GET", "/api/schedule/get_clock_size_infos?Date=2024-05-02", "", 200, nullptr, "[]"},
        {"GET", "/api/schedule/get_clocks", "", 400, "Bad Request", nullptr},
        {"GET", "/api/schedule/get_clocks?", "", 400, "Bad Request", nullptr},
        {"GET", "/api/schedule/get_clocks?Date=2024-05-01", "", 400, "Hours parameter not found", nullptr},
        {"GET", "/api/schedule/get_clocks?Hours=7", "", 400, "Date parameter not found", nullptr},
        {"GET", "/api/schedule/get_clocks?Date=2024-05-01&Hours=x", "", 500, kUnexpected, nullptr},
        {"GET", "/api/schedule/get_clocks?Date=2024-05-01&Hours=2147483648", "", 500, kUnexpected, nullptr},
        {"GET", "/api/schedule/get_start_times/2024-05-01", "", 200, nullptr, "[]"},
    });

    // Every "Hours" value, read as a signed 32-bit number, de-duplicated and ascending.
    const struct {
        const char* hours;
        // The hours handed straight to the API for the same request. -1 becomes 4294967295 when
        // the signed number is stored as unsigned, and it is passed on instead of being refused.
        std::set<unsigned> set;
    } cases[] = {
        {"&Hours=7&Hours=3&Hours=7", {3, 7}},
        {"&Hours=%2B6&Hours=%207x", {6, 7}},
        {"&Hours=-1", {4294967295u}},
    };
    // Traced for the second case: %2B6 decodes to "+6" and gives 6, %207x decodes to " 7x" and
    // gives 7, because leading space and a plus sign are accepted and text after the digits is
    // ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hours);
        const HttpReply reply = router.Admin("GET", std::string("/api/schedule/get_clocks?Date=2024-05-01") + c.hours);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, ListJson<RestApi::Clocks>(api.GetClocks(L"2024-05-01", c.set)));
    }
    // Checks the hours by number, since the comparison above would also pass if route and API were
    // wrong in the same way. 7, 3, 7 comes back as 3, 7.
    EXPECT_EQ(HoursOf(router.Admin("GET", "/api/schedule/get_clocks?Date=2024-05-01&Hours=7&Hours=3&Hours=7").body),
              (std::vector<uint32_t>{3, 7}));

    // A user_mode session reads every view and may not choose the schedule.
    const std::string user = router.Session(1, MelvarDbServiceCommon::RightsType::user_mode);
    for (const char* path : {"/api/player_queue", "/api/schedule/get_clock_size_infos?Date=2024-05-01",
                             "/api/schedule/get_clocks?Date=2024-05-01&Hours=6", "/api/schedule/get_networks",
                             "/api/schedule/get_schedules", "/api/schedule/get_start_times/2024-05-01"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(router.Call("GET", path, user).status, 200);
    }
    // The body is one an administrator's request would be accepted with, so the 403 comes from the
    // session's right and not from the content.
    const HttpReply refused = router.Call("PUT", "/api/schedule", user, R"({"Id":7})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(rest_router_test_util::Title(refused), "Access denied");
}

TEST(RestRouterSchedule, NetworksSchedulesAndTheScheduleChoiceReachTheService) {
    HarnessOptions options;
    // Both servers get the same scenario, so the answers do not depend on which of them the brain
    // uses.
    options.scenarioA = options.scenarioB = R"({"redundancy_mode":"Active","db_connected":true,"replies":{
        "select_networks":{"members":{"networks":[{"id":3,"name":"North","stamp":9}]}},
        "select_schedules":{"members":{"schedules":[
            {"id":5,"name":"Main","user_name":"main","network_id":3,"stamp":4}]}}}})";
    ScheduleBrainHarness h(options);
    ASSERT_TRUE(h.Started());
    ASSERT_TRUE(Connected(h));
    rest_router_test_util::RouterOver router(*h.Brain().GetVexoServerApi());

    // A start time fixed on May 1 (10:00 local) is that day's, the only one the route answers.
    ASSERT_TRUE(h.ServerA().WaitMessages(L"in", L"subscribe_settings_changes_request", 1, std::chrono::seconds(30)));
    ASSERT_TRUE(karbis_test::WaitUntil(
        [] { return !ScheduleBrainHarness::Records(L"Subscriptions: Blocks=").empty(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(PushFromServerA(h, StartTimeFixEvent(L"schedule\\5\\2024-05-01\\start_time.fix", 77, 4,
                                                     kMay1 + 10 * 3600 * 1000)));
    // The single "stfx" web message shows that the brain has handled the event, so the route can
    // be asked without a race.
    ASSERT_TRUE(karbis_test::WaitUntil([&] { return h.WebMessages("stfx").size() == 1; }));
    // The event carries milliseconds and the route answers microseconds: 10 * 3600 * 1000 is
    // 36000000 ms after kMay1, and the sum is multiplied by 1000.
    const std::string fixed = R"([{"BlockId":77,"ElemId":4,"Time":)" + std::to_string((kMay1 + 36000000) * 1000) + "}]";
    rest_router_test_util::ExpectCases(router, {
        {"GET", "/api/schedule/get_start_times/2024-05-01", "", 200, nullptr, fixed.c_str()},
        {"GET", "/api/schedule/get_start_times/2024-05-02", "", 200, nullptr, "[]"},
        {"GET", "/api/schedule/get_start_times/2024-04-30", "", 200, nullptr, "[]"},
    });

    // "IsActive" is not part of the service's reply above; the answer adds it to the members it
    // got from the service.
    const std::string schedules = R"([{"Id":5,"IsActive":true,"Name":"Main","NetworkId":3,"Stamp":4,"UserName":"main"}])";
    // The order of these rows matters, because the two transcripts below are compared request by
    // request.
    rest_router_test_util::ExpectCases(router, {
        {"GET", "/api/schedule/get_networks", "", 200, nullptr, R"([{"Id":3,"Name":"North","Stamp":9}])"},
        {"GET", "/api/schedule/get_schedules", "", 200, nullptr, schedules.c_str()},
        {"GET", "/api/schedule/get_schedules?NetworkId=abc", "", 200, nullptr, schedules.c_str()},
        {"GET", "/api/schedule/get_schedules?NetworkId=3", "", 200, nullptr, schedules.c_str()},
        {"GET", "/api/schedule/get_schedules?NetworkId=3x", "", 200, nullptr, schedules.c_str()},
        {"PUT", "/api/schedule", R"({"Id":7})", 200, nullptr, ""},
        {"PUT", "/api/schedule", R"({"Id":"7"})", 200, nullptr, ""},
        {"PUT", "/api/schedule", R"({"Id":-1})", 200, nullptr, ""},
        {"PUT", "/api/schedule", "{}", 200, nullptr, ""},
        {"PUT", "/api/schedule", "no json", 422, "Can't parse request string to JSON::Value", nullptr},
        // A body that is no object has no "Id" to look up: the router's 500, nothing sent.
        {"PUT", "/api/schedule", "[7]", 500, kUnexpected, nullptr},
    });
    // No NetworkId and "abc" both ask for network 0, while "3" and "3x" ask for 3. The default 99
    // would show a request sent without the member.
    std::vector<uint32_t> networks;
    for (const JSON::Value& asked : Received(h, L"select_schedules"))
        networks.push_back(asked.TryGet(L"network_id", 99u));
    EXPECT_EQ(networks, (std::vector<uint32_t>{0, 0, 3, 3}));
    // Only the number 7 arrives as 7; the string "7", -1 and a missing "Id" each arrive as 0 and
    // are still sent. The unparsable body and the array leave no entry, hence four values for six
    // requests.
    std::vector<uint32_t> chosen;
    for (const JSON::Value& sent : Received(h, L"update_customizable_params"))
        chosen.push_back(sent[L"customizable_params"].TryGet(L"schedule_id", 99u));
    EXPECT_EQ(chosen, (std::vector<uint32_t>{7, 0, 0, 0}));

    options.scenarioA = options.scenarioB = R"({"redundancy_mode":"Active","db_connected":true,
        "replies":{"update_customizable_params":{"fault":"error","txt":"not allowed"}}})";
    // A second brain whose service is connected but answers the update with a fault. The
    // connection is asserted first, so the 422 stems from the service's refusal and not from a
    // missing connection.
    ScheduleBrainHarness refusing(options);
    ASSERT_TRUE(refusing.Started());
    ASSERT_TRUE(Connected(refusing));
    rest_router_test_util::RouterOver refused(*refusing.Brain().GetVexoServerApi());
    rest_router_test_util::ExpectCases(refused, {
        {"PUT", "/api/schedule", R"({"Id":7})", 422, "Can`t set default schedule", nullptr},
    });
}

}  // namespace rest_router_schedule_test
