/*
 * Checks how two groups of optional connection parameters are written to JSON, read back and
 * updated. Both are expected to write only members that hold a value, to keep members the JSON
 * does not mention, and to return an error for a member of the wrong type. The tests also pin down
 * which changes count as schedule-only and what posting a message does to the statistics.
 */
#include <gtest/gtest.h>

#include "JsonMsg/CustomizableParams.h"
#include "JsonMsg/DynamicConnectionParams.h"
#include "db_test_util.h"
#include "time/DateTime.h"

using MelvarDbServiceCommon::CustomizableParams;
using MelvarDbServiceCommon::DynamicConnectionParams;

// Each row fills an object, compares its exact JSON, then reads that JSON into a fresh object and
// writes it again, so a member lost in reading shows up as a different text.
TEST(CustomizableParams, WritesOnlyMembersWithValueAndTellsScheduleOnlyChanges) {
    struct Row {
        const char* name;
        void (*fill)(CustomizableParams&);
        const char* json;
        bool scheduleOnly;
    };
    // A change is schedule-only when the id is set, with or without the schedule name. A player
    // name or the can-change flag beside it makes the answer false, and so does a name without an
    // id. The expected texts list their keys alphabetically.
    const Row rows[] = {
        {"nothing", [](CustomizableParams&) {}, "{}", false},
        {"schedule id", [](CustomizableParams& p) { p.ScheduleId = 12; }, R"({"schedule_id":12})", true},
        {"id and name",
         [](CustomizableParams& p) {
             p.ScheduleId = 12;
             p.ScheduleName = L"Morning";
         },
         R"({"schedule_id":12,"schedule_name":"Morning"})", true},
        {"id and player name",
         [](CustomizableParams& p) {
             p.ScheduleId = 12;
             p.PlayerName = L"Studio 2";
         },
         R"({"player_name":"Studio 2","schedule_id":12})", false},
        {"id and can-change",
         [](CustomizableParams& p) {
             p.ScheduleId = 12;
             // A flag set to false is still a value, so it must be written; only an unset member
             // is left out.
             p.CanScheduleChanged = false;
         },
         R"({"can_schedule_changed":false,"schedule_id":12})", false},
        {"name only", [](CustomizableParams& p) { p.ScheduleName = L"Morning"; },
         R"({"schedule_name":"Morning"})", false},
    };
    for (const Row& row : rows) {
        CustomizableParams params;
        row.fill(params);
        JSON::Value json;
        ASSERT_TRUE(params.Serialize(json).IsOk()) << row.name;
        EXPECT_EQ(dbtest::Text(json), row.json) << row.name;
        EXPECT_EQ(params.IsCustomizableOnlySchedule(), row.scheduleOnly) << row.name;

        CustomizableParams back;
        ASSERT_TRUE(back.Deserialize(json).IsOk()) << row.name;
        JSON::Value again;
        ASSERT_TRUE(back.Serialize(again).IsOk());
        EXPECT_EQ(dbtest::Text(again), row.json) << row.name;
    }
}

TEST(CustomizableParams, AbsentKeysKeepValuesAndMistypedMemberFails) {
    CustomizableParams params;
    params.ScheduleId = 5;
    ASSERT_TRUE(params.Deserialize(dbtest::Doc(R"({"schedule_name":"Evening"})")).IsOk());
    EXPECT_EQ(params.ScheduleId, 5u);
    EXPECT_EQ(params.ScheduleName, L"Evening");

    struct Bad {
        const char* json;
        const wchar_t* key;
    };
    // Numbers in quotes and negative ids are refused rather than converted, and each error must
    // name the offending key.
    for (const Bad& bad :
         {Bad{R"({"schedule_id":"7"})", L"schedule_id"}, Bad{R"({"schedule_id":-1})", L"schedule_id"},
          Bad{R"({"schedule_name":3})", L"schedule_name"},
          Bad{R"({"can_schedule_changed":"yes"})", L"can_schedule_changed"},
          Bad{R"({"player_name":{}})", L"player_name"}}) {
        CustomizableParams target;
        ErrInfo ei = target.Deserialize(dbtest::Doc(bad.json));
        ASSERT_FALSE(ei.IsOk()) << bad.json;
        EXPECT_NE(ei.GetErrorStr().find(bad.key), std::wstring::npos) << ei.GetErrorStr();
        ei.Silent();
    }
    ErrInfo notObject = params.Deserialize(dbtest::Doc("[1]"));
    EXPECT_FALSE(notObject.IsOk());
    notObject.Silent();
}

TEST(DynamicConnectionParams, UpdateStatisticsCountsPostsAndStampsLocalSeconds) {
    DynamicConnectionParams params;
    // The clock is read on both sides of the call, so the stamp is checked against a range and not
    // a guessed value; equality is allowed because the readings may coincide.
    const int64_t before = DateTime::Now().LocalTimeT();
    params.UpdateStatistics();
    const int64_t after = DateTime::Now().LocalTimeT();
    EXPECT_EQ(params.PostMessagesCount, 1u);
    ASSERT_TRUE(params.LastPostedMsgTime.has_value());
    EXPECT_GE(*params.LastPostedMsgTime, before);
    EXPECT_LE(*params.LastPostedMsgTime, after);
    params.UpdateStatistics();
    EXPECT_EQ(params.PostMessagesCount, 2u);
    // Updating the statistics must not give IsPlaying a value, which is why the JSON below has
    // exactly two keys.
    EXPECT_FALSE(params.IsPlaying.has_value());

    JSON::Value json;
    ASSERT_TRUE(params.Serialize(json).IsOk());
    EXPECT_EQ(dbtest::Keys(json), (std::set<std::wstring>{L"post_messages_count", L"last_posted_msg_time"}));
}

TEST(DynamicConnectionParams, PartialReadKeepsAbsentMembersAndRejectsMistypedOnes) {
    DynamicConnectionParams params;
    params.IsPlaying = true;
    ASSERT_TRUE(
        params.Deserialize(dbtest::Doc(R"({"post_messages_count":9,"last_posted_msg_time":-3})")).IsOk());
    // Absent from the JSON, so the value set beforehand stays. The negative time is accepted, as
    // that member is signed.
    EXPECT_EQ(params.IsPlaying, true);
    EXPECT_EQ(params.PostMessagesCount, 9u);
    EXPECT_EQ(params.LastPostedMsgTime, -3);

    // 4294967296 is 2^32, one above the largest unsigned 32-bit number, so the counter must refuse
    // it instead of wrapping to 0; 1.5 must likewise fail and not be cut to 1.
    for (const char* bad : {R"({"is_playing":"no"})", R"({"post_messages_count":1.5})",
                            R"({"post_messages_count":4294967296})", R"({"last_posted_msg_time":"now"})"}) {
        DynamicConnectionParams target;
        ErrInfo ei = target.Deserialize(dbtest::Doc(bad));
        EXPECT_FALSE(ei.IsOk()) << bad;
        ei.Silent();
    }
}
