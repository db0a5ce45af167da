// Player state, service state and play-log items: new records, reading fixtures, and the
// block id and event time of each kind of play-log entry.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "JsonMsg/ElemPlayLogInfo.h"
#include "record_test_util.h"
#include "records/PlayerState.h"

namespace player_state_test {

using namespace VexoPlayer;
using karbis_record_test::Masked;
using karbis_record_test::Parse;
using karbis_record_test::Text;
using MelvarDbServiceCommon::ElemPlayLogInfo;

// Checks what the state and play-log records take from JSON, what they leave alone and what they
// write back. The table tests read one fixture at a time over a record that already holds values,
// so replaced, cleared and kept members can be told apart. The play-log tests hand shared parts to
// items and check that an item changes its own data and not the part it was given. Times are
// nanoseconds in memory and microseconds in JSON, and this factor converts between them.
constexpr int64_t kUs = 1000;

TEST(PlayerStateRecord, NewStateIsAutoAndReadingWithoutModeIsManual) {
    EXPECT_EQ(Text(PlayerState()), L"{\"PlayMode\":\"Auto\"}");
    struct Case {
        const wchar_t* json;
        PlayMode mode;
        uint64_t lastBlock;  // 0: none
    };
    // A mode that is missing, in the wrong case or not text reads as Manual, not as the Auto a new
    // state has. A missing LastPlayedElem leaves the held one, hence 9; the Live row brings its
    // own and gives 4.
    const Case cases[] = {
        {L"{}", PlayMode::Manual, 9},
        {L"{\"PlayMode\":\"auto\"}", PlayMode::Manual, 9},
        {L"{\"PlayMode\":\"Live\",\"LastPlayedElem\":{\"BlockId\":4}}", PlayMode::Live, 4},
        {L"{\"PlayMode\":2}", PlayMode::Manual, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        PlayerState state;
        state.LastPlayedElem = StartTimeFixInfo{};
        state.LastPlayedElem->BlockId = 9;
        state.LastPlayedElem->ScheduleId = 3;
        EXPECT_TRUE(state.SetFromJson(Parse(c.json)));
        EXPECT_EQ(state.PlayMode, c.mode);
        ASSERT_TRUE(state.LastPlayedElem.has_value());
        EXPECT_EQ(state.LastPlayedElem->BlockId, c.lastBlock);
        karbis_record_test::ExpectStableRoundTrip(state);
    }
    ServiceState service;
    EXPECT_EQ(Text(service), L"{\"LastCleanupDiskTime\":\"\"}");
    service.LastCleanupDiskTime = L"2026-12-19 08:00:00";
    karbis_record_test::ExpectStableRoundTrip(service);
}

TEST(StartTimeFixRecord, MicrosecondsAndAZeroDateKeepingTheOldOne) {
    struct Case {
        const wchar_t* json;
        int64_t dateNs;
        int64_t startNs;
        uint64_t block;
        uint32_t elem;
    };
    // The zero date keeps 5000 ns, while a date of -1 is taken and becomes -1000 ns. The last row
    // keeps both old times: its date is a string, and 99999999999999999 microseconds times 1000
    // would pass the int64 range. A missing BlockId goes to 0, but a missing ElemInBlockId stays
    // 8.
    const Case cases[] = {
        {L"{\"Date\":0,\"StartTime\":1766131200123456}", 5000, 1766131200123456 * kUs, 0, 8},
        {L"{\"Date\":-1,\"BlockId\":4294967296,\"ElemInBlockId\":2}", -kUs, 7000, 4294967296u, 2},
        {L"{\"Date\":\"1\",\"StartTime\":99999999999999999}", 5000, 7000, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        StartTimeFixInfo info;
        info.Date = DateTime::Time(5000);
        info.StartTime = DateTime::Time(7000);
        info.BlockId = 1;
        info.ElemInBlockId = 8;
        EXPECT_TRUE(info.SetFromJson(Parse(c.json)));
        EXPECT_EQ(info.Date.Ns(), c.dateNs);
        EXPECT_EQ(info.StartTime.Ns(), c.startNs);
        EXPECT_EQ(info.BlockId, c.block);
        EXPECT_EQ(info.ElemInBlockId, c.elem);
    }
    StartTimeFixInfo info;
    ASSERT_TRUE(info.SetFromJson(Parse(L"{\"Date\":1766102400000001,\"StartTime\":1766131200123456,"
                                       L"\"BlockId\":7,\"ScheduleId\":2}")));
    // Both times keep their last microsecond digit, and the unset element is written as 0, not
    // left out.
    EXPECT_EQ(Text(info), L"{\"BlockId\":7,\"Date\":1766102400000001,\"ElemInBlockId\":0,\"ScheduleId\":2,"
                          L"\"StartTime\":1766131200123456}");
    EXPECT_FALSE(info.IsValid());  // no element
    info.ElemInBlockId = 1;
    EXPECT_TRUE(info.IsValid());
    karbis_record_test::ExpectStableRoundTrip(info);
}

TEST(PlayLogItemRecord, TheFirstPartPresentDecidesTheKind) {
    struct Case {
        const wchar_t* json;
        bool result;
        const wchar_t* id;
        bool elem, fix, edit;
    };
    // ElemPlayLog goes before StartTimeFix, and that before EditLog; the parts after the chosen
    // one are dropped. An item with no part fails its read but still takes its id. The mistyped
    // schedule_id also fails the read yet leaves an element part, so a non-null pointer does not
    // prove a good read.
    const Case cases[] = {
        {L"{\"PlayLogId\":\"p\"}", false, L"p", false, false, false},
        {L"{\"StartTimeFix\":{\"BlockId\":3},\"EditLog\":{\"Text\":\"t\"}}", true, L"", false, true, false},
        {L"{\"EditLog\":{\"Text\":\"t\"},\"PlayLogId\":\"e\"}", true, L"e", false, false, true},
        {L"{\"ElemPlayLog\":{\"id\":5},\"StartTimeFix\":{}}", true, L"", true, false, false},
        {L"{\"ElemPlayLog\":{\"schedule_id\":\"x\"}}", false, L"", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(text::UTF16_UTF8(c.json));
        PlayLogItem item;
        // A new item makes its own id, so the rows expecting an empty one show that a read without
        // PlayLogId clears it.
        EXPECT_FALSE(item.GetPlayLogId().empty());
        EXPECT_EQ(item.SetFromJson(Parse(c.json)), c.result);
        EXPECT_EQ(item.GetPlayLogId(), c.id);
        EXPECT_EQ(item.GetElemPlayLogInfoPtr() != nullptr, c.elem);
        EXPECT_EQ(item.GetStartTimeFixInfoPtr() != nullptr, c.fix);
        EXPECT_EQ(item.GetEditLogInfoPtr() != nullptr, c.edit);
        if (c.result) {
            karbis_record_test::ExpectStableRoundTrip(item);
        }
    }
}

TEST(PlayLogItemRecord, BlockIdAndEventTimePerPart) {
    auto played = std::make_shared<ElemPlayLogInfo>();
    played->PlayTime = DateTime::Time(1766131200000 * 1000000);
    auto fix = std::make_shared<StartTimeFixInfo>();
    fix->BlockId = 11;
    fix->StartTime = DateTime::Time(22 * kUs);
    auto edit = std::make_shared<EditLogInfo>();
    edit->BlockId = 33;
    edit->EventTime = DateTime::Time(44 * kUs);

    PlayLogItem none;
    EXPECT_EQ(none.GetBlockId(), 0u);
    EXPECT_EQ(none.GetEventTime().Ns(), 0);

    PlayLogItem editOnly;
    editOnly.Init(edit);
    EXPECT_EQ(editOnly.GetBlockId(), 33u);
    EXPECT_EQ(editOnly.GetEventTime().Ns(), 44 * kUs);

    PlayLogItem fixOnly;
    fixOnly.Init(fix);
    EXPECT_EQ(fixOnly.GetBlockId(), 11u);
    EXPECT_EQ(fixOnly.GetEventTime().Ns(), 22 * kUs);

    PlayLogItem playedOnly;
    playedOnly.Init(played);
    EXPECT_EQ(playedOnly.GetBlockId(), 0u);  // no block database id yet
    EXPECT_EQ(playedOnly.GetEventTime(), played->PlayTime);
    // The value is 2^32 + 1: an id cut to 32 bits would come back as 1.
    playedOnly.SetBlockId(4294967297u);
    // The part it was made from may be another item's (a stored one being written to disk):
    // it stays as it was.
    EXPECT_NE(played->BlockDbId, std::optional<uint64_t>(4294967297u));
    EXPECT_EQ(playedOnly.GetBlockId(), 4294967297u);

    PlayLogItem all;
    all.Init(fix);
    all.Init(edit);
    all.SetBlockId(5);
    EXPECT_EQ(fix->BlockId, 11u);
    EXPECT_EQ(edit->BlockId, 33u);
    // With both parts held, the fix gives the time: 22, not the edit's 44.
    EXPECT_EQ(all.GetEventTime().Ns(), 22 * kUs);
    PlayLogItem copy = all;
    copy.SetBlockId(6);
    EXPECT_EQ(copy.GetBlockId(), 6u);
    EXPECT_EQ(all.GetBlockId(), 5u);
    // SetBlockId reached both parts, so each is written with 5. Reading this text back would keep
    // only the fix, as the kind table shows, so a round trip would not hold for this item.
    const std::wstring text = Masked(Text(all));
    EXPECT_EQ(text, L"{\"EditLog\":{\"BlockId\":5,\"Date\":0,\"EventTime\":44,\"ScheduleId\":0,\"Text\":\"\"},"
                    L"\"PlayLogId\":\"*\",\"StartTimeFix\":{\"BlockId\":5,\"Date\":0,\"ElemInBlockId\":0,"
                    L"\"ScheduleId\":0,\"StartTime\":22}}");
}

}  // namespace player_state_test
