/*
 * Tests ScheduleIter, which walks the elements of a ScheduleBlocksIdx block by block in time
 * order. After the last element of a block comes a block end position, and after the last block
 * the end of the index; the searches for a next or previous element or block jump along that path.
 * Fixed start times and invalid marks are stored in the index under a FixStartTimeKey made from an
 * iterator, and they change what the searches and planned times return. Many checks turn an
 * iterator into a short text with Where, so that a failure shows the position.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media-metadata.h"
#include "schedule/ScheduleBlocksIdx.h"
#include "schedule/ScheduleIter.h"
#include "schedule_test_util.h"

namespace schedule_iter_test {

using DateTime::Time;
using karbis_schedule_test::Block;
using karbis_schedule_test::Elem;
using karbis_schedule_test::MarkedElem;
using karbis_schedule_test::RetrElem;
using VexoPlayer::FixStartTimeKey;
using VexoPlayer::ScheduleBlocksIdx;
using VexoPlayer::ScheduleIter;

constexpr int64_t kSec = Time::kNsPerSec;
// 2024-05-17 10:00 UTC: the blocks lie in one local day in every zone the tests use.
constexpr int64_t kBase = 1715940000;

// Counts from kBase, so At(100) is 10:01:40 UTC.
Time At(int64_t seconds) {
    return Time((kBase + seconds) * kSec);
}

// "<block id>:<index>" for an element, "<block id>:end" for a block end, "end".
std::string Where(const ScheduleIter& it) {
    // The end of the index is tested first, because a block end has no element either but still
    // has a block id to print.
    if (it.IsEnd())
        return "end";
    // The index counts from 0, so the element with in-block id 2 of block 3 is written as 3:1.
    return std::to_string(it.GetBlockId()) + ":" + (it.GetElem() ? std::to_string(it.GetElemIndex()) : "end");
}

// Block 2 lies empty between two filled blocks, so a walk has to cross a block that has nothing
// but its end position.
class ScheduleIterWalk : public testing::Test {
protected:
    void SetUp() override {
        index.Add(At(100), 1, Block(1, {Elem(L"/m/a0.mp3"), Elem(L"/m/a1.mp3")}));
        index.Add(At(200), 2, Block(2, {}));
        index.Add(At(300), 3, Block(3, {Elem(L"/m/b0.mp3"), Elem(L"/m/b1.mp3"), Elem(L"/m/b2.mp3")}));
    }
    ScheduleBlocksIdx index;
};

TEST_F(ScheduleIterWalk, ForwardStepsToTheEndAndBackwardStepsRetraceThem) {
    const std::vector<std::string> forward = {"1:0", "1:1", "1:end", "2:end", "3:0", "3:1", "3:2", "3:end", "end"};
    std::vector<std::string> seen;
    ScheduleIter it = index.GetFirstBlockByTime();
    // The ninth pass is already at the end and increments once more, which the check after the
    // loop relies on.
    for (size_t i = 0; i < forward.size(); ++i, ++it)
        seen.push_back(Where(it));
    EXPECT_EQ(seen, forward);
    EXPECT_TRUE(it.IsEnd()) << "++ on the end stays there";

    seen.clear();
    // Going back from 3:end must give the forward list reversed without its last entry, hence
    // rbegin() + 1. The step before 1:0 gives the end, which stops the loop.
    for (it = index.FindBlockById(3).EndBlockElem(); !it.IsEnd(); --it)
        seen.push_back(Where(it));
    EXPECT_EQ(seen, std::vector<std::string>(forward.rbegin() + 1, forward.rend()));
    // Stepping back from the end stays there and does not return to the last block.
    EXPECT_TRUE((--ScheduleIter(it)).IsEnd());
    EXPECT_TRUE(index.GetFirstBlockByTime().Prev().IsEnd());

    // NextElem and PrevElem pass over block ends and the empty block 2, while NextBlock stops at
    // that block although it has no element.
    EXPECT_EQ(Where(index.FindBlockById(1).LastBlockElem().NextElem()), "3:0");
    EXPECT_EQ(Where(index.FindBlockById(3).PrevElem()), "1:1");
    EXPECT_EQ(Where(index.FindBlockById(3).LastBlockElem()), "3:2");
    EXPECT_EQ(Where(index.FindBlockById(2).LastBlockElem()), "2:end");
    EXPECT_EQ(Where(index.FindBlockById(1).NextBlock()), "2:end");
    EXPECT_EQ(Where(index.FindElemByBlockIdAndInBlockId(3, 2)), "3:1");
    EXPECT_TRUE(index.FindElemByBlockIdAndInBlockId(3, 9).IsEnd());
    EXPECT_TRUE(index.FindElemByBlockIdAndInBlockId(9, 1).IsEnd());
    EXPECT_EQ(index.FindBlockById(3).Next(), index.FindElemByBlockIdAndInBlockId(3, 2));
    EXPECT_FALSE(index.FindBlockById(3) == index.FindBlockById(1));
    EXPECT_FALSE(index.FindBlockById(3) == ScheduleIter());
}

TEST(ScheduleIter, NextValidToPlayBlockTakesAFollowingAutoBlockToo) {
    ScheduleBlocksIdx index;
    index.Add(At(100), 1, Block(1, {Elem(L"/m/a.mp3")}));
    index.Add(At(200), 2, Block(2, {Elem(L""), Elem(L"/m/auto.mp3")}, 0x40));
    index.Add(At(300), 3, Block(3, {Elem(L"/m/c.mp3")}));
    // Flag 0x40 keeps block 2 out of the searches for loading, but not out of this one. The result
    // is 2:1 because 2:0 has an empty path.
    EXPECT_EQ(Where(index.FindBlockById(1).NextValidToPlayBlock()), "2:1");
    EXPECT_EQ(Where(index.FindBlockById(1).NextValidToLoadBlock()), "3:0");
    EXPECT_EQ(Where(index.FindBlockById(3).PrevValidToLoadBlock()), "1:0");
    // The starting element is looked at first; 2:0 cannot be played, so the search moves on to
    // 2:1.
    EXPECT_EQ(Where(index.FindBlockById(2).ThisOrNextValidToPlayElem()), "2:1");
    EXPECT_TRUE(index.FindBlockById(3).NextValidToPlayBlock().IsEnd());
}

// Blocks: P outside a group, then a group G1 (its head), G2, then Q outside again.
TEST(ScheduleIter, NextValidToLoadElemEntersAGroupOnlyAtItsHeadUnlessStartedInside) {
    // Neighbouring blocks with this flag form one group, and the first of them is its head.
    constexpr uint32_t kGroup = 0x100000;
    struct Case {
        const char* name;
        uint64_t fromBlock;
        bool headPlayed;  // G1's only element has a fixed start time
        std::string expected;
    } cases[] = {
        {"outside to the head", 10, false, "11:0"},
        {"outside, head played: not into the middle", 10, true, "13:0"},
        {"at the head", 11, false, "12:0"},
        {"inside", 12, false, "13:0"},
        {"inside a block", 13, false, "13:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleBlocksIdx index;
        index.Add(At(100), 10, Block(10, {Elem(L"/m/p.mp3")}));
        index.Add(At(200), 11, Block(11, {Elem(L"/m/g1.mp3")}, kGroup));
        index.Add(At(300), 12, Block(12, {Elem(L"/m/g2.mp3")}, kGroup));
        index.Add(At(400), 13, Block(13, {Elem(L"/m/q0.mp3"), Elem(L"/m/q1.mp3")}));
        // The fixed start time marks the head as played, so it is not loaded again. From block 10
        // the search must then pass block 12 too, as that would enter the group behind its head,
        // and it reaches 13:0.
        if (c.headPlayed) {
            ASSERT_TRUE(index.SetFixStartTime(FixStartTimeKey(index.FindBlockById(11)), At(200)));
        }
        EXPECT_TRUE(index.FindBlockById(11).IsBlockGroupHead());
        EXPECT_FALSE(index.FindBlockById(12).IsBlockGroupHead());
        // A search that starts at block 11 is already in the group and may go on to block 12.
        EXPECT_EQ(Where(index.FindBlockById(c.fromBlock).NextValidToLoadElem()), c.expected);
    }
}

TEST(ScheduleIter, LoadableBlockSearchesPassBlocksWhoseFirstElementPlayedOrIsInvalid) {
    ScheduleBlocksIdx index;
    index.Add(At(100), 1, Block(1, {Elem(L"/m/a.mp3")}));
    index.Add(At(200), 2, Block(2, {Elem(L"/m/b.mp3"), Elem(L"/m/b1.mp3")}));
    index.Add(At(300), 3, Block(3, {Elem(L"/m/c.mp3")}));
    index.Add(At(400), 4, Block(4, {Elem(L"/m/d.mp3")}));
    EXPECT_EQ(Where(index.FindValidToLoadBlockByTimeGe(At(150))), "2:0");
    EXPECT_EQ(Where(index.FindValidToLoadBlockByTimeLt(At(250))), "2:0");
    // The block searches go by the first element. Block 2 is now passed over although its second
    // element can still be loaded, and block 3 is passed over for its invalid mark. That leaves
    // 4:0 going forward from 150 and 1:0 going back from 350.
    ASSERT_TRUE(index.SetFixStartTime(FixStartTimeKey(index.FindBlockById(2)), At(201)));
    ASSERT_TRUE(index.SetInvalidScheduleItem(FixStartTimeKey(index.FindBlockById(3)), {}));
    EXPECT_FALSE(index.FindBlockById(2).IsValidToLoadElem()) << "a played element is not loaded again";
    EXPECT_TRUE(index.FindBlockById(2).Next().IsValidToLoadElem());
    EXPECT_FALSE(index.FindBlockById(3).IsValidToLoadElem());
    EXPECT_TRUE(index.FindBlockById(3).IsScheduleItemInvalid());
    EXPECT_EQ(Where(index.FindValidToLoadBlockByTimeGe(At(150))), "4:0");
    EXPECT_EQ(Where(index.FindValidToLoadBlockByTimeLt(At(350))), "1:0");
    EXPECT_TRUE(index.FindValidToLoadBlockByTimeGe(At(401)).IsEnd());
    // The given time itself is excluded, so block 1 at 100 is not found.
    EXPECT_TRUE(index.FindValidToLoadBlockByTimeLt(At(100)).IsEnd());
}

TEST(ScheduleIter, LastPlayedElemIsTheLastFixedStartInTheWindow) {
    ScheduleBlocksIdx index;
    index.Add(At(100), 1, Block(1, {Elem(L"/m/a0.mp3"), Elem(L"/m/a1.mp3")}));
    index.Add(At(200), 2, Block(2, {Elem(L"/m/b0.mp3"), Elem(L"/m/b1.mp3")}));
    // Starts with a value other than Time(), to show that a search without a result resets it.
    Time fixed(1);
    EXPECT_TRUE(index.FindLastPlayedElem(At(0), At(1000), &fixed).IsEnd());
    EXPECT_EQ(fixed, Time());
    index.SetFixStartTime(FixStartTimeKey(index.FindElemByBlockIdAndInBlockId(1, 2)), At(130));
    index.SetFixStartTime(FixStartTimeKey(index.FindElemByBlockIdAndInBlockId(2, 1)), At(205));
    EXPECT_EQ(Where(index.FindLastPlayedElem(At(0), At(1000), &fixed)), "2:0");
    EXPECT_EQ(fixed, At(205));
    // With the window ending at 200, the start at 205 no longer counts and the earlier one at 130
    // is the last.
    EXPECT_EQ(Where(index.FindLastPlayedElem(At(0), At(200), &fixed)), "1:1");
    EXPECT_EQ(fixed, At(130));
    EXPECT_EQ(Where(index.FindLastPlayedElem(At(101), At(1000))), "2:0");
}

TEST(ScheduleIter, PlanTimesFollowMarksAndRestartAtAFixedStartTime) {
    ScheduleBlocksIdx index;
    index.Add(At(1000), 1,
              Block(1, {Elem(L""),                                  // not playable: before the first
                        MarkedElem(L"/m/e1.mp3", 100, 2, 5),         // first playable: the block time
                        MarkedElem(L"/m/e2.mp3", 50, 3, 4),          // + (100 - 5) - 3
                        Elem(L"/m/e3.mp3", 30),                      // + (50 - 4), no marks
                        MarkedElem(L"/m/e4.mp3", 40, 1, 0)}));       // + 30 - 1
    // Takes the in-block id, which counts from 1, so plan(1) asks for the element with the empty
    // path.
    const auto plan = [&](uint32_t inBlockId) {
        return index.FindElemByBlockIdAndInBlockId(1, inBlockId).GetElemPlanTime();
    };
    EXPECT_EQ(plan(1), Time());
    EXPECT_EQ(plan(2), At(1000));
    // The sums are 1000 + 95 - 3 = 1092, then 1092 + 46 = 1138 and 1138 + 30 - 1 = 1167. The mark
    // 2 of the first playable element does not shift it away from the block time.
    EXPECT_EQ(plan(3), At(1092));
    EXPECT_EQ(plan(4), At(1138));
    EXPECT_EQ(plan(5), At(1167));
    // The fixed start replaces the planned 1138 of e3. The elements before it keep their times,
    // and e4 is counted from it: 1150 + 30 - 1 = 1179.
    index.SetFixStartTime(FixStartTimeKey(index.FindElemByBlockIdAndInBlockId(1, 4)), At(1150));
    EXPECT_EQ(plan(3), At(1092));
    EXPECT_EQ(plan(4), At(1150));
    EXPECT_EQ(plan(5), At(1179));
    EXPECT_EQ(index.FindBlockById(1).EndBlockElem().GetElemPlanTime(), Time());
    EXPECT_EQ(ScheduleIter().GetElemPlanTime(), Time());
}

TEST(ScheduleIter, BlockTimesAddTheBlockWindowAndDuration) {
    ScheduleBlocksIdx index;
    auto block = Block(1, {});
    block->SetDeltaTimeMinSec(-1.5);
    block->SetDeltaTimeMaxSec(90);
    block->SetPlannedBlockDurationSec(600.25);
    index.Add(At(1000), 1, block);
    const ScheduleIter it = index.FindBlockById(1);
    // Fractions of a second are kept: the earliest start is 1000 - 1.5 = 998.5 s and the block end
    // 1000 + 600.25 = 1600.25 s.
    EXPECT_EQ(it.GetBlockTimeMin(), Time(At(1000).Ns() - 1500000000));
    EXPECT_EQ(it.GetBlockTimeMax(), At(1090));
    EXPECT_EQ(it.GetBlockEndTime(), Time(At(1600).Ns() + 250000000));
    EXPECT_EQ(ScheduleIter().GetBlockEndTime(), Time());
}

TEST(ScheduleIter, TextFormWritesThePlannedBeginAsATimeOfDayInEveryZone) {
    ScheduleBlocksIdx index;
    auto elem = Elem(L"/media/music/song.mp3", 60, 77);
    auto metadata = media::CreateMediaMetadataObject();
    metadata->SetName(L"Song");
    elem->SetMetadata(metadata);
    auto block = Block(12, {elem, Elem(L"")});
    // This is 23400.5 s, written as 06:30:00.500. The block's time in the index, At(0), does not
    // enter the text, so the zone must not change it.
    block->SetPlannedBlockBeginSec(6.5 * 3600 + 0.5);
    index.Add(At(0), 12, block);
    karbis_schedule_test::InEveryZone([&] {
        // Id=12-1/77 joins the block id, the in-block id counted from 1 and the 77 passed to Elem.
        // Of the path only the file name is shown.
        EXPECT_EQ(index.FindBlockById(12).ToString(),
                  L" ScheduleElem: Id=12-1/77 BlkTime=06:30:00.500 Name='Song' File='song.mp3'");
    });
    // Without metadata and with an empty path, the Name and File parts are left out.
    EXPECT_EQ(index.FindBlockById(12).Next().ToString(), L" ScheduleElem: Id=12-2/0 BlkTime=06:30:00.500");
    EXPECT_EQ(ScheduleIter().ToString(), L" ScheduleElem:Invalid");
    EXPECT_EQ(index.FindBlockById(12).EndBlockElem().ToString(), L" ScheduleElem:Invalid");
}

}  // namespace schedule_iter_test
