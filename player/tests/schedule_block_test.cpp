/*
 * Checks how a schedule block record keeps a calendar date beside a media block and passes on that
 * block's id, times, type and elements. The first tests write a record to JSON and read it back,
 * whole and with damaged members. The later ones work in memory on the start time, the play id
 * from the block's value storage, the file keeper calls and the registered value builder. Except
 * for the last, the tests share one three-element sample, built anew for each use.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "json/json_value.h"
#include "record_test_util.h"
#include "records/PlayerStorage.h"
#include "schedule/ScheduleBlock.h"
#include "schedule_test_util.h"

namespace schedule_block_test {

using DateTime::Time;
using karbis_record_test::Parse;
using karbis_record_test::Text;
using karbis_schedule_test::Block;
using karbis_schedule_test::Elem;
using VexoPlayer::ScheduleBlock;

// 2024-01-01 00:00 as local wall-clock milliseconds.
constexpr int64_t kNewYearWallMs = 1704067200000;

// The planned begin has a half second to show that fractions survive reading and reach the block
// time. The middle element has no path, which the file keeper test relies on.
std::shared_ptr<media::MediaElemsBlock> SampleBlock() {
    auto block = Block(42, {Elem(L"/m/a.mp3", 60, 7), Elem(L"", 30, 8), Elem(L"/m/c.mp3", 90, 9)});
    block->SetName(L"Morning");
    block->SetBlockType(media::MediaElemBlockType::Music);
    block->SetPlannedBlockBeginSec(3600.5);
    block->SetPlannedBlockDurationSec(1800);
    return block;
}

TEST(ScheduleBlock, JsonRoundTripKeepsDateFlagAndBlock) {
    ScheduleBlock record(kNewYearWallMs, SampleBlock());
    record.SetModifiedFlag(true);
    const JSON::Value json = Parse(Text(record));
    EXPECT_EQ(static_cast<long>(json[L"BlockVer"]), 2);
    EXPECT_EQ(static_cast<long>(json[L"BlockDateMs"]), kNewYearWallMs);
    EXPECT_TRUE(static_cast<bool>(json[L"ModifiedFlag"]));

    ScheduleBlock back;
    // A default record already has a block, and the later check tells that reading put another in
    // its place.
    const auto before = back.GetBlock();
    ASSERT_TRUE(back.SetFromJson(json));
    EXPECT_NE(back.GetBlock(), before) << "a block others hold is not read over";
    EXPECT_EQ(back.GetBlockDateMs(), kNewYearWallMs);
    EXPECT_TRUE(back.GetModifiedFlag());
    EXPECT_EQ(back.GetDbId(), 42u);
    EXPECT_EQ(back.GetBlockTimeSec(), 3600.5);
    EXPECT_EQ(back.GetBlockDurationSec(), 1800);
    EXPECT_EQ(back.GetBlockType(), media::MediaElemBlockType::Music);
    EXPECT_EQ(back.GetElements().size(), 3u);
    ASSERT_TRUE(back.GetElementByDbId(9));
    EXPECT_EQ(back.GetElementByDbId(9)->GetFilePath(), L"/m/c.mp3");
    EXPECT_FALSE(back.GetElementByDbId(10));
    // The element model fills in members of its own on reading (metadata, clone data); from
    // then on the text is stable.
    karbis_record_test::ExpectStableRoundTrip(back);

    // A flag that is not set is left out of the text instead of being written as false.
    ScheduleBlock clear(kNewYearWallMs, SampleBlock());
    EXPECT_EQ(Text(clear).find(L"ModifiedFlag"), std::wstring::npos);
}

TEST(ScheduleBlock, MissingOrMistypedDateAndFlagReadAsZeroAndFalse) {
    ScheduleBlock record(kNewYearWallMs, SampleBlock());
    JSON::Value json = Parse(Text(record));
    for (const wchar_t* date : {L"missing", L"\"text\"", L"true"}) {
        SCOPED_TRACE(date);
        JSON::Value changed = json;
        // "missing" is a marker and not JSON, so it must not reach Parse.
        if (std::wstring(date) == L"missing")
            changed.Delete(L"BlockDateMs");
        else
            changed[L"BlockDateMs"] = Parse(date);
        // The number 1 does not count as true for this flag. The record starts with the flag set,
        // so the false expected below must come from the read.
        changed[L"ModifiedFlag"] = 1;
        ScheduleBlock back;
        back.SetModifiedFlag(true);
        EXPECT_TRUE(back.SetFromJson(changed));
        EXPECT_EQ(back.GetBlockDateMs(), 0);
        // A zero date gives the empty time, although the block read with it still has its planned
        // begin of 3600.5.
        EXPECT_EQ(back.GetBlockDateTime(), Time());
        EXPECT_FALSE(back.GetModifiedFlag());
    }
}

TEST(ScheduleBlock, BlockDateTimeIsTheLocalMidnightPlusThePlannedBeginInEveryZone) {
    karbis_schedule_test::InEveryZone([] {
        const ScheduleBlock record(kNewYearWallMs, SampleBlock());
        // 3600.5 seconds after midnight is 01:00:00.5. The format stops at whole seconds, so the
        // half is added as 500000000 ns.
        EXPECT_EQ(record.GetBlockDateTime(),
                  Time(Time::FromLocalStringW(L"2024-01-01 01:00:00", L"%Y-%m-%d %H:%M:%S").Ns() + 500000000));
    });
    EXPECT_EQ(ScheduleBlock(kNewYearWallMs, nullptr).GetBlockDateTime(), Time());
    EXPECT_TRUE(ScheduleBlock(kNewYearWallMs, nullptr).IsEmpty());
    EXPECT_FALSE(ScheduleBlock().IsEmpty());
}

TEST(ScheduleBlock, PlayBlockIdComesFromTheValueStorage) {
    // PlayBlockId wins over i_PlayBlockId whenever it is present, even with the wrong type: the
    // text "5" gives 0, not the 6 beside it.
    struct Case {
        const wchar_t* storage;  // null: no storage
        int64_t expected;
    } cases[] = {
        {nullptr, 0},
        {L"{}", 0},
        {L"{\"PlayBlockId\":5}", 5},
        {L"{\"i_PlayBlockId\":6}", 6},
        {L"{\"PlayBlockId\":5,\"i_PlayBlockId\":6}", 5},
        {L"{\"PlayBlockId\":\"5\",\"i_PlayBlockId\":6}", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storage ? c.storage : L"none");
        auto block = SampleBlock();
        if (c.storage)
            block->SetValStorage(std::make_shared<JSON::Value>(Parse(c.storage)));
        EXPECT_EQ(ScheduleBlock(0, block).GetPlayBlockId(), c.expected);
    }
}

TEST(ScheduleBlock, FileKeeperHearsOfEveryElementUntilTheBlockTime) {
    const ScheduleBlock record(kNewYearWallMs, SampleBlock());
    karbis_schedule_test::TableFileKeeper keeper;
    // The keeper gets the time passed in, cut to whole seconds, so the 999 ns drop out. The
    // element without a path is reported too.
    record.NotifyFileKeeperAboutFiles(Time(1704070800LL * Time::kNsPerSec + 999), &keeper);
    const std::vector<std::pair<std::wstring, long>> expected = {
        {L"/m/a.mp3", 1704070800}, {L"", 1704070800}, {L"/m/c.mp3", 1704070800}};
    EXPECT_EQ(keeper.notified, expected);
    // Nothing is asserted here: the call only has to return when the keeper is null.
    record.NotifyFileKeeperAboutFiles(Time(1), nullptr);
}

TEST(ScheduleBlock, StoredUnderItsTypeId) {
    EXPECT_STREQ(VexoPlayer::ScheduleBlockTypeId, L"ScheduleBlock");
    const auto value = VexoPlayer::ScheduleBlockValue::CreateNewValue();
    ASSERT_TRUE(value) << "the builder is registered";
    EXPECT_TRUE(value->GetBlock());
}

}  // namespace schedule_block_test
