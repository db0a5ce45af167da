/*
 * Checks how play log records turn into JSON and back: times as local wall clock, optional
 * members, and the messages and events that wrap a record. The time zone is process-wide state, so
 * a test picks its zone with UseZone before it converts a record, and the fixture restores the
 * earlier setting afterwards. Expected times come from UtcMs, which does not depend on that
 * setting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "JsonMsg/JsonMsgPlayLog.h"
#include "db_test_util.h"

using namespace MelvarDbServiceCommon;

// Runs a test body in a chosen process time zone and puts the previous one back.
class DbPlayLogZone : public ::testing::Test {
protected:
    // A missing TZ and an empty one are different settings, so absence is kept as an empty
    // optional. The text is copied because a later setenv may invalidate the pointer that getenv
    // returned.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr)
            _saved = tz;
    }
    // The C library caches the zone, so tzset must follow the change of the variable; otherwise
    // later conversions could still use the zone of the finished test.
    void TearDown() override {
        if (_saved)
            ::setenv("TZ", _saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    static void UseZone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

private:
    std::optional<std::string> _saved;
};

namespace dbplaylog {

// Takes the full year and a month from 1, so 2024 and 7 become tm_year 124 and tm_mon 6. timegm
// reads the fields as UTC whatever TZ says, where mktime would apply the zone under test.
int64_t UtcMs(int year, int month, int day, int hour, int minute, int second, int ms) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(::timegm(&tm)) * 1000 + ms;
}

}  // namespace dbplaylog

// "play_time" and "play_finished" are the local wall clock in milliseconds, counted as UTC;
// reading gives the instant back, in summer and winter and in a zone without summer time.
TEST_F(DbPlayLogZone, TimesTravelAsLocalWallClockMilliseconds) {
    using dbplaylog::UtcMs;
    struct Row {
        const char* zone;
        int64_t utcMs;    // the instant
        int64_t localMs;  // its wall clock in the zone, as if UTC
    };
    // Etc names carry the POSIX sign, so Etc/GMT-3 is three hours ahead of UTC and 9:00 becomes
    // 12:00. Berlin is one hour ahead in January and two in July, so 9:30 becomes 10:30 and 11:30.
    // The parts 7 and 999 would reveal a cut or rounding to seconds.
    const Row rows[] = {
        {"UTC", UtcMs(2024, 1, 1, 9, 0, 0, 250), UtcMs(2024, 1, 1, 9, 0, 0, 250)},
        {"Etc/GMT-3", UtcMs(2024, 1, 1, 9, 0, 0, 250), UtcMs(2024, 1, 1, 12, 0, 0, 250)},
        {"Europe/Berlin", UtcMs(2024, 1, 15, 9, 30, 0, 7), UtcMs(2024, 1, 15, 10, 30, 0, 7)},
        {"Europe/Berlin", UtcMs(2024, 7, 15, 9, 30, 0, 999), UtcMs(2024, 7, 15, 11, 30, 0, 999)},
    };
    for (const Row& row : rows) {
        UseZone(row.zone);
        ElemPlayLogInfo info;
        // Times are built from nanoseconds, hence the factor of a million.
        info.PlayTime = DateTime::Time(row.utcMs * 1000000);
        info.PlayFinished = DateTime::Time((row.utcMs + 60000) * 1000000);
        info.BlockTime = row.utcMs;  // carried as it is
        JSON::Value json;
        ASSERT_TRUE(info.Serialize(json).IsOk());
        EXPECT_EQ(static_cast<long>(json[L"play_time"]), row.localMs) << row.zone;
        EXPECT_EQ(static_cast<long>(json[L"play_finished"]), row.localMs + 60000) << row.zone;
        EXPECT_EQ(static_cast<long>(json[L"block_time"]), row.utcMs) << row.zone;

        ElemPlayLogInfo back;
        ASSERT_TRUE(back.Deserialize(dbtest::Doc(dbtest::Text(json))).IsOk());
        EXPECT_EQ(back.PlayTime.Ns(), row.utcMs * 1000000) << row.zone;
        EXPECT_EQ(back.PlayFinished.Ns(), (row.utcMs + 60000) * 1000000) << row.zone;
        EXPECT_EQ(back, info) << row.zone;
    }

    // {} reads both times as the instant whose local reading is 1970-01-01 00:00:00.000.
    UseZone("Etc/GMT-3");
    ElemPlayLogInfo empty;
    empty.IsBackgroundVideo = true;
    ASSERT_TRUE(empty.Deserialize(dbtest::Doc("{}")).IsOk());
    // Three hours ahead of UTC, that local midnight is 21:00 UTC on the day before: minus 10800
    // seconds, here in nanoseconds.
    EXPECT_EQ(empty.PlayTime.Ns(), -3LL * 3600 * 1000000000);
    EXPECT_EQ(empty.PlayFinished, empty.PlayTime);
    EXPECT_TRUE(empty.IsBackgroundVideo);  // kept when absent
    EXPECT_EQ(empty.Id, 0u);
    for (const auto* opt : {&empty.PhId, &empty.ScheduleId, &empty.MediaplanPosId, &empty.MagPaketId, &empty.BookingId,
                            &empty.RasBlockPos, &empty.RasPosInBlock, &empty.PlaySize, &empty.ElemInBlockId,
                            &empty.PlayerId, &empty.PlayBlockId})
        EXPECT_FALSE(opt->has_value());
    EXPECT_FALSE(empty.BlockTime || empty.ElemPlanStartTime || empty.BlockDbId || empty.RasGuid || empty.BlockId);
}

TEST_F(DbPlayLogZone, DefaultRecordMembersAndReadingRules) {
    UseZone("UTC");
    JSON::Value json;
    // The zone matters here too: in UTC the default times write as 0, elsewhere the offset would
    // show. Members such as ras_guid and schedule_id are left out of a default record's JSON.
    ASSERT_TRUE(ElemPlayLogInfo().Serialize(json).IsOk());
    EXPECT_EQ(dbtest::Text(json),
              R"({"block_time":0,"elem_in_block_id":0,"id":0,"is_background_video":false,"ph_id":0,)"
              R"("play_block_id":0,"play_finished":0,"play_size":0,"play_time":0,"player_id":0})");

    ElemPlayLogInfo info;
    // An empty text is a set value, so it has to come back as a set optional and not as an absent
    // one.
    info.RasGuid = L"";
    JSON::Value withGuid;
    ASSERT_TRUE(info.Serialize(withGuid).IsOk());
    EXPECT_EQ(static_cast<const std::wstring&>(withGuid[L"ras_guid"]), L"");
    ElemPlayLogInfo back;
    ASSERT_TRUE(back.Deserialize(withGuid).IsOk());
    EXPECT_EQ(back.RasGuid, std::optional<std::wstring>(L""));

    ElemPlayLogInfo lenient;
    ASSERT_TRUE(lenient.Deserialize(dbtest::Doc(R"({"id":"7","play_time":"x","is_background_video":"yes"})")).IsOk());
    EXPECT_EQ(lenient.Id, 0u);
    EXPECT_FALSE(lenient.PhId.has_value());
    ElemPlayLogInfo strict;
    // The id 4 is read before ph_id throws on a string, and player_id 3 is never reached, so a
    // record is left half read after the exception.
    EXPECT_THROW((void)strict.Deserialize(dbtest::Doc(R"({"id":4,"ph_id":"7","player_id":3})")), JSON::Exception);
    EXPECT_EQ(strict.Id, 4u);
    EXPECT_FALSE(strict.PhId.has_value());
    EXPECT_EQ(strict.PlayerId, 0u);  // after the failing member: as it was

    // Several records: a move of the caller's list; reading replaces what the message held.
    Network::JsonMsgMultElemPlayInfoMsg many;
    std::vector<ElemPlayLogInfo> items(2);
    items[1].Id = 9;
    many.Items = std::move(items);
    JSON::Value manyJson;
    ASSERT_TRUE(many.Serialize(manyJson).IsOk());
    Network::JsonMsgMultElemPlayInfoMsg received;
    // Five stale records make a leftover visible: the result must be the two received ones.
    received.Items.resize(5);
    ASSERT_TRUE(received.Deserialize(manyJson).IsOk());
    ASSERT_EQ(received.Items.size(), 2u);
    EXPECT_EQ(received.Items[1].Id, 9u);
    ASSERT_TRUE(received.Deserialize(dbtest::Doc(R"({"msg_id":3,"play_log_info_items":[]})")).IsOk());
    EXPECT_TRUE(received.Items.empty());

    // The event's message carries the subscriber and the record side by side.
    ElemPlayLogInfoEvent event;
    event.SubscriberId = 8;
    event.Info.Id = 3;
    std::shared_ptr<Network::JsonMsg> msg = event.GetJsonMsg(false);
    JSON::Value eventJson;
    ASSERT_TRUE(msg->Serialize(eventJson).IsOk());
    EXPECT_EQ(static_cast<long>(eventJson[L"subscriber_id"]), 8);
    EXPECT_EQ(static_cast<long>(eventJson[L"id"]), 3);
    Network::JsonMsgElemPlayInfoEvent backEvent;
    ASSERT_TRUE(backEvent.Deserialize(eventJson).IsOk());
    EXPECT_EQ(backEvent.Record, event);

    Network::JsonMsgSubscribeElemPlayInfoResult handle;
    handle.HandleId = 5;
    // A handle missing from the reply is reset to 0, so an old handle does not survive a second
    // read.
    ASSERT_TRUE(handle.Deserialize(dbtest::Doc(R"({"msg_id":1})")).IsOk());
    EXPECT_EQ(handle.HandleId, 0u);
}
