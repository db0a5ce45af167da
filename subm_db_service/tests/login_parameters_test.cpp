/*
 * Checks the login records sent as JSON: a plain one, and a player one that adds schedule members
 * and optional dynamic parameters. The client type's name in the JSON decides which of the two is
 * created. The dynamic parameters can change in three ways, and the tests keep these apart:
 * reading JSON replaces the stored set, applying an update merges into it, and counting a posted
 * message raises its counter. The last test runs the counting and merging on one thread while
 * another serialises the same record.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "JsonMsg/ClientType.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/CustomizableParams.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

TEST(ClientType, NamesBothWays) {
    struct Row {
        uint32_t value;
        const wchar_t* name;
    };
    for (const Row& row : {Row{0, L"None"}, Row{1, L"Tarvo"}, Row{3, L"VuvaveZiredo"}, Row{4, L"Logger"},
                           Row{5, L"FileService"}, Row{6, L"ZyrService"}}) {
        EXPECT_EQ(ClientTypeToStr(static_cast<ClientType>(row.value)), row.name);
        EXPECT_EQ(StrToClientType(row.name), static_cast<ClientType>(row.value));
    }
    // Value 2 is a hole between the named types, so the names cannot be looked up by assuming
    // consecutive values.
    for (uint32_t unnamed : {2u, 7u, 0xFFFFFFFFu})
        EXPECT_EQ(ClientTypeToStr(static_cast<ClientType>(unnamed)), L"") << unnamed;
    // Matching is exact: another letter case, a trailing blank or a number as text all fall back
    // to None.
    for (const wchar_t* other : {L"vuvaveziredo", L"VuvaveZiredo ", L"", L"2"})
        EXPECT_EQ(StrToClientType(other), ClientType::None) << other;
}

TEST(CustomLoginParameters, PlainAndPlayerRecordsWriteExactKeySets) {
    const std::set<std::wstring> plainKeys{L"db_id", L"app_user_name", L"client_type"};
    std::set<std::wstring> playerKeys = plainKeys;
    playerKeys.insert(
        {L"client_id", L"serial_number", L"schedule_id", L"schedule_name", L"can_schedule_changed"});

    auto plain = CreateDefaultLoginParameters(L"operator", ClientType::Tarvo);
    // Setting a member that the plain record has but leaves out shows that its key set depends on
    // the record type, not on which members are filled.
    plain->ClientId = L"not written by the plain record";
    JSON::Value plainJson;
    ASSERT_TRUE(plain->Serialize(plainJson).IsOk());
    EXPECT_EQ(dbtest::Keys(plainJson), plainKeys);
    EXPECT_EQ(dbtest::Text(plainJson), R"({"app_user_name":"operator","client_type":"Tarvo","db_id":0})");

    CustomPlayerLoginParameters player;
    // The members left unset here, such as ScheduleName and ClientId, are still written, as empty
    // strings, so a reader finds the full key set.
    player.AppUserName = L"Studio";
    player.Type = ClientType::VuvaveZiredo;
    player.SerialNumber = L"P-0042";
    player.ScheduleId = 17;
    JSON::Value playerJson;
    ASSERT_TRUE(player.Serialize(playerJson).IsOk());
    EXPECT_EQ(dbtest::Keys(playerJson), playerKeys);
    EXPECT_EQ(
        dbtest::Text(playerJson),
        R"({"app_user_name":"Studio","can_schedule_changed":true,"client_id":"","client_type":"VuvaveZiredo",)"
        R"("db_id":0,"schedule_id":17,"schedule_name":"","serial_number":"P-0042"})");

    // "dynamic_params" appears only after a set has been stored, and inside it only members with a
    // value are written. With just IsPlaying set, the counter and the time are left out instead of
    // being written as zero.
    DynamicConnectionParams dyn;
    dyn.IsPlaying = true;
    player.ApplyDynamicParams(dyn);
    JSON::Value withDynamic;
    ASSERT_TRUE(player.Serialize(withDynamic).IsOk());
    playerKeys.insert(L"dynamic_params");
    EXPECT_EQ(dbtest::Keys(withDynamic), playerKeys);
    EXPECT_EQ(dbtest::Text(withDynamic[L"dynamic_params"]), R"({"is_playing":true})");
}

TEST(CustomLoginParameters, CreateFromJsonChoosesRecordByClientType) {
    struct Row {
        const char* json;
        bool player;
        uint32_t scheduleId;
        bool canChange;
        bool hasDynamic;
    };
    // A mistyped plain member does not make the read fail. The schedule id "7" as text leaves 0,
    // and "no" for the flag leaves its default, true. A missing, unknown or non-text client type
    // gives the plain record.
    const Row rows[] = {
        {R"({"client_type":"VuvaveZiredo","schedule_id":7})", true, 7, true, false},
        {R"({"client_type":"VuvaveZiredo","schedule_id":"7"})", true, 0, true, false},
        {R"({"client_type":"VuvaveZiredo","can_schedule_changed":false,"dynamic_params":{"is_playing":false}})",
         true, 0, false, true},
        {R"({"client_type":"VuvaveZiredo","can_schedule_changed":"no"})", true, 0, true, false},
        {"{}", false, 0, true, false},
        {R"({"client_type":"vuvaveziredo"})", false, 0, true, false},
        {R"({"client_type":"Logger","schedule_id":7})", false, 0, true, false},
        {R"({"client_type":3})", false, 0, true, false},
    };
    for (const Row& row : rows) {
        auto params = CreateLoginParametersFromJson(dbtest::Doc(row.json));
        ASSERT_NE(params, nullptr) << row.json;
        // The factory hands back a base pointer, so the cast is what reveals which record was
        // created.
        auto* player = dynamic_cast<CustomPlayerLoginParameters*>(params.get());
        ASSERT_EQ(player != nullptr, row.player) << row.json;
        // Plain records have no schedule members to compare; their rows carry filler values in
        // those columns.
        if (player == nullptr)
            continue;
        EXPECT_EQ(player->ScheduleId, row.scheduleId) << row.json;
        EXPECT_EQ(player->CanScheduleChanged, row.canChange) << row.json;
        EXPECT_EQ(player->GetDynamicParams().has_value(), row.hasDynamic) << row.json;
    }

    // Only a mistyped member inside "dynamic_params", or a value that is no object, fails.
    for (const char* bad :
         {R"({"client_type":"VuvaveZiredo","dynamic_params":{"post_messages_count":"x"}})",
          R"({"client_type":"VuvaveZiredo","dynamic_params":[]})", "[]", "\"VuvaveZiredo\""})
        EXPECT_EQ(CreateLoginParametersFromJson(dbtest::Doc(bad)), nullptr) << bad;
}

TEST(CustomLoginParameters, ReadingMembersAndFailedDynamicReadKeepsStoredParams) {
    CustomPlayerLoginParameters player;
    // Values are stored beforehand so that the read below can tell a kept member from one reset to
    // its default.
    player.DbId = 4;
    DynamicConnectionParams dyn;
    dyn.PostMessagesCount = 3;
    player.ApplyDynamicParams(dyn);

    ASSERT_TRUE(player
                    .Deserialize(dbtest::Doc(R"({"db_id":"x","client_id":"C1","client_type":"VuvaveZiredo",)"
                                             R"("app_user_name":5,"serial_number":"S","schedule_name":"N"})"))
                    .IsOk());
    EXPECT_EQ(player.DbId, 4u);  // mistyped: kept
    EXPECT_EQ(player.ClientId, L"C1");
    EXPECT_EQ(player.AppUserName, L"");
    EXPECT_EQ(player.SerialNumber, L"S");
    EXPECT_EQ(player.ScheduleName, L"N");
    EXPECT_EQ(player.GetDynamicParams()->PostMessagesCount, 3u);  // absent: kept

    // The first member is valid and the second is not, since a count cannot be negative. The
    // stored set must stay exactly as it was: IsPlaying from the failed read must not slip in.
    ErrInfo ei =
        player.Deserialize(dbtest::Doc(R"({"dynamic_params":{"is_playing":true,"post_messages_count":-1}})"));
    EXPECT_FALSE(ei.IsOk());
    ei.Silent();
    EXPECT_EQ(player.GetDynamicParams(), dyn);

    // The earlier count of 3 is gone afterwards, because a read does not merge the way
    // ApplyDynamicParams does.
    ASSERT_TRUE(player.Deserialize(dbtest::Doc(R"({"dynamic_params":{"is_playing":true}})")).IsOk());
    DynamicConnectionParams replaced;
    replaced.IsPlaying = true;
    EXPECT_EQ(player.GetDynamicParams(), replaced);  // a fresh record replaces the stored one
}

TEST(CustomLoginParameters, DynamicAndCustomizableParamsAreApplied) {
    CustomPlayerLoginParameters player;
    // Nothing is stored yet, so the first call creates the set, with a count of 1 and a time but
    // no playing state.
    player.UpdateStatistics();
    auto first = player.GetDynamicParams();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->PostMessagesCount, 1u);
    EXPECT_TRUE(first->LastPostedMsgTime.has_value());
    EXPECT_FALSE(first->IsPlaying.has_value());

    // PostMessagesCount is left unset in the update, so the stored 1 survives while the two given
    // members overwrite theirs.
    DynamicConnectionParams update;
    update.IsPlaying = true;
    update.LastPostedMsgTime = 100;
    player.ApplyDynamicParams(update);
    auto merged = player.GetDynamicParams();
    EXPECT_EQ(merged->IsPlaying, true);
    EXPECT_EQ(merged->PostMessagesCount, 1u);
    EXPECT_EQ(merged->LastPostedMsgTime, 100);

    // Calling through the base reference must reach the player's own version: the count goes from
    // 1 to 2. On a plain record the same calls are accepted and do nothing that is checked here.
    CustomLoginParameters& asBase = player;
    CustomLoginParameters plain;
    plain.UpdateStatistics();  // nothing to keep
    plain.ApplyDynamicParams(update);
    asBase.UpdateStatistics();
    EXPECT_EQ(player.GetDynamicParams()->PostMessagesCount, 2u);

    player.AppUserName = L"old";
    player.ScheduleId = 1;
    player.ScheduleName = L"kept";
    // The schedule name is not given, so it keeps its old value. PlayerName lands in AppUserName,
    // the member written as "app_user_name".
    CustomizableParams custom;
    custom.PlayerName = L"Studio 3";
    custom.ScheduleId = 8;
    custom.CanScheduleChanged = false;
    player.ApplyCustomizableParams(custom);
    EXPECT_EQ(player.AppUserName, L"Studio 3");
    EXPECT_EQ(player.ScheduleId, 8u);
    EXPECT_EQ(player.ScheduleName, L"kept");
    EXPECT_FALSE(player.CanScheduleChanged);
}

// A link thread serialises the record while the brain counts posted messages.
TEST(CustomLoginParameters, UpdateStatisticsRacesSerializeSafely) {
    auto player = std::make_shared<CustomPlayerLoginParameters>();
    player->Type = ClientType::VuvaveZiredo;
    constexpr uint32_t kUpdates = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint32_t i = 0; i < kUpdates; ++i) {
            player->UpdateStatistics();
            // The update carries no count, so merging it must not put back an older one between
            // two increments.
            DynamicConnectionParams dyn;
            dyn.IsPlaying = (i % 2) == 0;
            player->ApplyDynamicParams(dyn);
        }
        done = true;
    });
    uint32_t lastSeen = 0;
    size_t reads = 0;
    // The second condition forces at least one read even if the writer finishes before this loop
    // starts.
    while (!done || reads == 0) {
        JSON::Value json;
        ASSERT_TRUE(player->Serialize(json).IsOk());
        // The member is missing until the writer's first update, so an early read may find nothing
        // to compare.
        if (const JSON::Value* dyn = json.Find(L"dynamic_params")) {
            const uint32_t count = (*dyn)[L"post_messages_count"];
            // Counts may repeat or jump between reads but must never fall; a drop would mean that
            // an increment was overwritten.
            EXPECT_GE(count, lastSeen);
            lastSeen = count;
        }
        ++reads;
    }
    writer.join();
    // After the join no update is pending, so the total must be exactly 2000; a lower one would
    // show lost increments.
    EXPECT_EQ(player->GetDynamicParams()->PostMessagesCount, kUpdates);
}
