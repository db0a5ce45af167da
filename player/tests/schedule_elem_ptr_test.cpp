/*
 * Checks ScheduleElemPtr, which holds a block and an element taken from an iterator of
 * ScheduleBlocksIdx. The tests fill an index, take a pointer with GetScheduleElemPtr, then change
 * the index or hand over a new block and look at what the pointer reports. FindElem and FindBlock
 * search the index afresh by id, while GetElem and GetBlock return the objects the pointer holds
 * until UpdateBlock gives it others.
 */
#include <gtest/gtest.h>

#include <string>

#include "schedule/ScheduleBlocksIdx.h"
#include "schedule/ScheduleElemPtr.h"
#include "schedule_test_util.h"

namespace schedule_elem_ptr_test {

using DateTime::Time;
using karbis_schedule_test::Block;
using karbis_schedule_test::Elem;
using karbis_schedule_test::RetrElem;
using VexoPlayer::ScheduleBlocksIdx;
using VexoPlayer::ScheduleElemPtr;
using VexoPlayer::ScheduleTimeStamp;

using karbis_schedule_test::At;
using karbis_schedule_test::kSec;

// The time window and flags go with the element that opens the block: position 2 here, since the
// two before it have an empty path and cannot be played. Position 3 is playable too, yet its time
// stamp is empty.
TEST(ScheduleElemPtr, OnlyTheFirstPlayableElementCarriesTheBlockTimeStamp) {
    ScheduleBlocksIdx index;
    auto block = Block(1, {Elem(L""), Elem(L""), Elem(L"/m/c.mp3"), Elem(L"/m/d.mp3")}, 0x13d);
    block->SetBlockRetrFlags(0x04);
    block->SetDeltaTimeMinSec(-30);
    block->SetDeltaTimeMaxSec(45.5);
    index.Add(At(1000), 1, block);
    const auto first = index.FindBlockById(1);

    ScheduleTimeStamp expected;
    expected.BlockTime = At(1000);
    expected.TimeMin = At(970);
    // The latest start is 1000 + 45.5 = 1045.5 s; the half second is added in nanoseconds.
    expected.TimeMax = Time(At(1045).Ns() + kSec / 2);
    // 0x13d is 0x100 + 0x20 + 0x10 + 0x08 + 0x04 + 0x01, which sets the six block flags;
    // RetrFlag04 comes from the separate retr flags.
    expected.BlockFlag20 = expected.BlockFlag04 = expected.BlockFlag01 = expected.BlockFlag08 =
        expected.BlockFlag10 = expected.RetrFlag04 = expected.BlockFlag100 = true;
    struct Case {
        size_t position;
        bool opens;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        auto it = first;
        for (size_t i = 0; i < c.position; ++i)
            ++it;
        const ScheduleElemPtr ptr = it.GetScheduleElemPtr();
        EXPECT_TRUE(ptr.IsValid());
        EXPECT_EQ(ptr.IsValidToPlayElem(), c.position >= 2);
        EXPECT_EQ(ptr.IsFirstValidToPlayElemInBlock(), c.opens);
        EXPECT_EQ(it.GetScheduleTimeStamp() == expected, c.opens);
        EXPECT_EQ(ptr.GetScheduleTimeStamp() == ScheduleTimeStamp(), !c.opens);
    }
    // A block end still yields a pointer, but one without an element, so the time stamp is empty
    // and FindElem gives the end iterator.
    const ScheduleElemPtr end = first.EndBlockElem().GetScheduleElemPtr();
    EXPECT_FALSE(end.IsValid());
    EXPECT_EQ(end.GetScheduleTimeStamp(), ScheduleTimeStamp());
    EXPECT_TRUE(end.FindElem().IsEnd());
    EXPECT_FALSE(ScheduleElemPtr().IsFirstValidToPlayElemInBlock());

    // The element made by RetrElem counts as playable, so it opens the block and the file after it
    // does not.
    index.Add(At(2000), 2, Block(2, {RetrElem(), Elem(L"/m/e.mp3")}));
    EXPECT_TRUE(index.FindBlockById(2).IsFirstValidToPlayElemInBlock());
    EXPECT_FALSE(index.FindBlockById(2).Next().IsFirstValidToPlayElemInBlock());
}

TEST(ScheduleElemPtr, FindElemFollowsAReplacedBlockAndEndsWithADeletedOne) {
    ScheduleBlocksIdx index;
    index.Add(At(1000), 1, Block(1, {Elem(L"/m/a.mp3"), Elem(L"/m/b.mp3")}));
    // Ids within a block count from 1 while GetMediaElem counts from 0, so id 2 is
    // GetMediaElem(1).
    const ScheduleElemPtr ptr = index.FindElemByBlockIdAndInBlockId(1, 2).GetScheduleElemPtr();
    ASSERT_TRUE(ptr.IsValid());
    EXPECT_EQ(ptr.FindElem().GetElem(), ptr.GetElem());

    auto replacement = Block(1, {Elem(L"/m/a2.mp3"), Elem(L"/m/b2.mp3")});
    // Adding under id 1 again swaps the block object and moves the block from 1000 to 1100.
    // FindElem goes by the ids 1 and 2, so it lands on b2.mp3 with the new time.
    index.Add(At(1100), 1, replacement);
    const auto found = ptr.FindElem();
    EXPECT_EQ(found.GetElem(), replacement->GetMediaElem(1));
    EXPECT_EQ(found.GetBlockTime(), At(1100));
    EXPECT_EQ(index.FindBlock(ptr).GetElem(), replacement->GetMediaElem(0));
    EXPECT_EQ(ptr.GetElem()->GetFilePath(), L"/m/b.mp3") << "the pointer keeps its own objects";

    index.Add(At(1100), 1, Block(1, {Elem(L"/m/only.mp3")}));
    EXPECT_TRUE(ptr.FindElem().IsEnd()) << "the block no longer has the element";
    index.Del(1);
    EXPECT_TRUE(ptr.FindElem().IsEnd());
    EXPECT_TRUE(index.FindBlock(ptr).IsEnd());
    // The text comes from the pointer's own objects, so it can be built after the block is
    // deleted. The time shown is the planned begin, which was not set here, and not the index
    // time.
    EXPECT_EQ(ptr.ToString(), L" ScheduleElem: Id=1-2/0 BlkTime=00:00:00.000 File='b.mp3'");
}

TEST(ScheduleElemPtr, UpdateBlockMovesOntoTheReplacementInEveryZone) {
    struct Case {
        const char* name;
        uint32_t newDbId;
        bool hasElem;
        double newBegin;  // the old block's begin is 3600
        bool timeMoves;
    } cases[] = {
        {"server block, new begin", 500, true, 7200.5, true},
        {"database id 0 keeps the id", 0, true, 7200, true},
        {"without the element", 500, false, 3600, false},
        {"same begin keeps an off-plan time", 500, true, 3600, false},
    };
    karbis_schedule_test::InEveryZone([&] {
        const Time day = Time::FromLocalStringW(L"2024-05-17", L"%Y-%m-%d");
        const Time offPlan(day.Ns() + 3700 * kSec);  // not on the planned begin 3600
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ScheduleBlocksIdx index;
            auto old = Block(0, {Elem(L"/m/a.mp3"), Elem(L"/m/b.mp3")});
            old->SetPlannedBlockBeginSec(3600);
            const uint64_t tmpId = index.GenerateBlockTmpId();
            index.Add(offPlan, tmpId, old);
            ScheduleElemPtr ptr = index.FindElemByBlockIdAndInBlockId(tmpId, 2).GetScheduleElemPtr();
            const auto oldElem = ptr.GetElem();

            // A one-element block has nothing with in-block id 2, so the pointer must keep its old
            // element beside the new block.
            auto fresh = Block(c.newDbId, c.hasElem ? std::vector{Elem(L"/m/x.mp3"), Elem(L"/m/y.mp3")}
                                                    : std::vector{Elem(L"/m/x.mp3")});
            fresh->SetPlannedBlockBeginSec(c.newBegin);
            ptr.UpdateBlock(fresh);
            EXPECT_EQ(ptr.GetBlock(), fresh);
            EXPECT_EQ(ptr.GetElem(), c.hasElem ? fresh->GetMediaElem(1) : oldElem);
            EXPECT_EQ(ptr.GetBlockId(), c.newDbId != 0 ? c.newDbId : tmpId);
            // A moved time is the start of the day plus the new begin, such as 7200.5 s. If the
            // planned begin is still 3600, the time stays at 3700 and is not pulled back to the
            // plan.
            EXPECT_EQ(ptr.GetBlockTime(),
                      c.timeMoves ? Time(day.Ns() + static_cast<int64_t>(c.newBegin * 1e9)) : offPlan);
        }
    });
    // A pointer without a block ignores the update and stays empty.
    ScheduleElemPtr empty;
    empty.UpdateBlock(Block(5, {}));
    EXPECT_FALSE(empty.GetBlock());
}

}  // namespace schedule_elem_ptr_test
