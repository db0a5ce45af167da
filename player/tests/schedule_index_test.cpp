/*
 * Tests how ScheduleBlocksIdx stores schedule blocks and decides whether they may be played or
 * loaded. Blocks go in and out through Add and Del, and the results are read through iterators and
 * the linked ScheduleBlockRef objects behind them. The index finds a block by id and also keeps
 * the blocks ordered by time, with equal times in order of arrival; a seeded random run compares
 * both with a simple model. The remaining tests cover temporary ids, searches by time and filler
 * id, and tables of playability cases that depend on the element, the file keeper, the block flags
 * and the clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "schedule/ScheduleBlocksIdx.h"
#include "schedule_test_util.h"

namespace schedule_index_test {

using DateTime::Time;
using karbis_schedule_test::Block;
using karbis_schedule_test::Elem;
using karbis_schedule_test::RetrElem;
using karbis_schedule_test::TableFileKeeper;
using VexoPlayer::ScheduleBlockRef;
using VexoPlayer::ScheduleBlocksIdx;

using karbis_schedule_test::At;
using karbis_schedule_test::kSec;

// Walks the NextBlock links from the earliest block, so it checks the chain itself and not the
// lookup by id.
std::vector<uint64_t> IdsInTimeOrder(const ScheduleBlocksIdx& index) {
    std::vector<uint64_t> ids;
    for (const ScheduleBlockRef* ref = index.GetFirstBlockByTime().GetBlockRef(); ref != nullptr; ref = ref->NextBlock())
        ids.push_back(ref->GetId());
    return ids;
}

// Follows the PrevBlock links on their own, so a chain that is right in one direction only still
// shows up as a mismatch.
std::vector<uint64_t> IdsInReverseTimeOrder(const ScheduleBlocksIdx& index) {
    std::vector<uint64_t> ids;
    for (const ScheduleBlockRef* ref = index.GetLastBlockByTime().GetBlockRef(); ref != nullptr; ref = ref->PrevBlock())
        ids.push_back(ref->GetId());
    return ids;
}

// The model: per id its time and the counter of when it last entered the time order.
TEST(ScheduleBlocksIdx, RandomAddAndDelKeepBothOrdersAndReferenceAddressesOfTheModel) {
    ScheduleBlocksIdx index;
    std::map<uint64_t, std::pair<int64_t, uint64_t>> model;
    std::map<uint64_t, const ScheduleBlockRef*> addresses;
    std::map<uint64_t, std::shared_ptr<media::MediaElemsBlock>> blocks;
    // The fixed seed makes a failing step repeatable.
    std::mt19937 random(7);
    uint64_t counter = 0;
    for (int step = 0; step < 4000; ++step) {
        // Ids come from two small ranges, 1 to 60 and 60 values from kFirstTmpId up, so the same
        // ids are often added again, moved and deleted.
        const uint64_t id = random() % 60 + (random() % 4 == 0 ? ScheduleBlocksIdx::kFirstTmpId : 1);
        const int64_t seconds = static_cast<int64_t>(random() % 12) * 600;  // few times: many equal
        if (random() % 4 == 0) {
            // The id may not be present; index and model must both take that as no change.
            index.Del(id);
            model.erase(id);
            // A deleted id may come back at another address, so the old one is forgotten. Only a
            // block that stays in the index must keep its reference.
            addresses.erase(id);
            blocks.erase(id);
        } else {
            // The cast cuts a temporary id to its low 32 bits, so kFirstTmpId + 5 becomes 5. The
            // index must go by the id passed to Add.
            auto block = Block(static_cast<uint32_t>(id), {});
            index.Add(At(seconds), id, block);
            const auto known = model.find(id);
            // Only a new id or a changed time gets a new counter value. Adding id 5 at 600 twice
            // keeps its place among the blocks at 600; moving it to 1200 and back puts it last
            // there.
            if (known == model.end() || known->second.first != seconds)
                model[id] = {seconds, counter++};
            blocks[id] = block;
            const ScheduleBlockRef* ref = index.FindBlockById(id).GetBlockRef();
            ASSERT_NE(ref, nullptr);
            if (addresses.count(id) != 0) {
                ASSERT_EQ(ref, addresses[id]) << "re-timing moved the reference of " << id;
            }
            addresses[id] = ref;
        }
        // The full comparison walks the whole index, so it runs only at steps 0, 97, 194 and so
        // on, 42 times in the run.
        if (step % 97 != 0)
            continue;
        // Sorting by time and then by counter gives the order the index has to show. The id is
        // just carried along, since no two entries share a counter value.
        std::vector<std::tuple<int64_t, uint64_t, uint64_t>> byTime;
        for (const auto& [mid, entry] : model)
            byTime.emplace_back(entry.first, entry.second, mid);
        std::sort(byTime.begin(), byTime.end());
        std::vector<uint64_t> expected;
        for (const auto& entry : byTime)
            expected.push_back(std::get<2>(entry));
        ASSERT_EQ(IdsInTimeOrder(index), expected) << "step " << step;
        std::reverse(expected.begin(), expected.end());
        ASSERT_EQ(IdsInReverseTimeOrder(index), expected);
        ASSERT_EQ(index.Size(), model.size());
        for (const auto& [mid, entry] : model) {
            const auto it = index.FindBlockById(mid);
            ASSERT_EQ(it.GetBlockRef(), addresses[mid]);
            ASSERT_EQ(it.GetBlockTime(), At(entry.first));
            ASSERT_EQ(it.GetBlock(), blocks[mid]);
        }
    }
}

TEST(ScheduleBlocksIdx, RetimingOntoAUsedTimeGoesAfterTheBlocksAlreadyThere) {
    ScheduleBlocksIdx index;
    index.Add(At(100), 1, Block(1, {}));
    index.Add(At(100), 2, Block(2, {}));
    index.Add(At(200), 3, Block(3, {}));
    // Block 3 arrives at 100 by a move from 200 and goes behind 1 and 2, which were there first.
    index.Add(At(100), 3, Block(3, {}));
    EXPECT_EQ(IdsInTimeOrder(index), (std::vector<uint64_t>{1, 2, 3}));
    // The same time: only the block object changes, the place stays.
    auto replacement = Block(1, {});
    index.Add(At(100), 1, replacement);
    EXPECT_EQ(IdsInTimeOrder(index), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(index.FindBlockById(1).GetBlock(), replacement);
    // A null block adds nothing and deleting an unknown id changes nothing, so three blocks
    // remain.
    index.Add(At(100), 4, nullptr);
    index.Del(99);
    EXPECT_EQ(index.Size(), 3u);
}

// Temporary ids start at 4294967296, which is 2 to the power 32 and so above any 32-bit id. Each
// call counts up even if the id is not used. Add lifts the counter past a higher id but does not
// lower it: after adding 7 the next id is still 4294967302.
TEST(ScheduleBlocksIdx, TemporaryIdsFollowTheHighestIdEverAdded) {
    ScheduleBlocksIdx index;
    EXPECT_EQ(index.GenerateBlockTmpId(), 4294967296ull);
    EXPECT_EQ(index.GenerateBlockTmpId(), 4294967297ull);
    index.Add(At(1), 4294967300ull, Block(0, {}));
    EXPECT_EQ(index.GenerateBlockTmpId(), 4294967301ull);
    index.Add(At(1), 7, Block(7, {}));
    EXPECT_EQ(index.GenerateBlockTmpId(), 4294967302ull);
    EXPECT_FALSE(ScheduleBlocksIdx::IsBlockTmpId(4294967295ull));
    EXPECT_TRUE(ScheduleBlocksIdx::IsBlockTmpId(4294967296ull));
}

TEST(ScheduleBlocksIdx, TimeSearchesFindTheFirstAtOrAfterAndTheLastBefore) {
    ScheduleBlocksIdx index;
    EXPECT_TRUE(index.FindBlockByTimeGe(At(0)).IsEnd());
    EXPECT_TRUE(index.FindBlockByTimeLt(At(0)).IsEnd());
    EXPECT_TRUE(index.GetFirstBlockByTime().IsEnd());
    index.Add(At(100), 1, Block(1, {}));
    index.Add(At(200), 2, Block(2, {}));
    index.Add(At(200), 3, Block(3, {}));
    index.Add(At(300), 4, Block(4, {}));
    struct Case {
        int64_t t;
        uint64_t ge, lt;  // 0: the end iterator
    } cases[] = {{50, 1, 0}, {100, 1, 0}, {150, 2, 1}, {200, 2, 1}, {250, 4, 3}, {300, 4, 3}, {301, 0, 4}};
    // Blocks 2 and 3 share the time 200. From 150 the Ge search stops at 2, the first of them;
    // from 250 the Lt search gives 3, the last. At 200 itself Lt leaves out both and gives 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(index.FindBlockByTimeGe(At(c.t)).GetBlockId(), c.ge);
        EXPECT_EQ(index.FindBlockByTimeLt(At(c.t)).GetBlockId(), c.lt);
    }
    EXPECT_EQ(index.GetFirstBlockByTime().GetBlockId(), 1u);
    EXPECT_EQ(index.GetLastBlockByTime().GetBlockId(), 4u);
}

TEST(ScheduleBlocksIdx, FillerIdSearchSeesOnlyTemporaryBlocksHighestFirst) {
    ScheduleBlocksIdx index;
    auto server = Block(5, {});
    server->SetFillerBlockId(L"F1");
    index.Add(At(10), 5, server);
    EXPECT_TRUE(index.FindTmpBlockByFillerId(L"F1").IsEnd());
    // The values in the braces are evaluated from left to right, so the ids run from kFirstTmpId
    // to kFirstTmpId + 2. The last one gets F2, the other two F1.
    for (uint64_t id : {index.GenerateBlockTmpId(), index.GenerateBlockTmpId(), index.GenerateBlockTmpId()}) {
        auto block = Block(0, {});
        block->SetFillerBlockId(id == ScheduleBlocksIdx::kFirstTmpId + 2 ? L"F2" : L"F1");
        index.Add(At(20), id, block);
    }
    // Two temporary blocks carry F1, and the one with the higher id is found.
    EXPECT_EQ(index.FindTmpBlockByFillerId(L"F1").GetBlockId(), ScheduleBlocksIdx::kFirstTmpId + 1);
    EXPECT_EQ(index.FindTmpBlockByFillerId(L"F2").GetBlockId(), ScheduleBlocksIdx::kFirstTmpId + 2);
    // The filler id must match in full: neither a part of F1 nor a longer text finds it.
    EXPECT_TRUE(index.FindTmpBlockByFillerId(L"F").IsEnd());
    EXPECT_TRUE(index.FindTmpBlockByFillerId(L"F10").IsEnd());
}

enum class ElemKind { None, RetrWithoutPath, EmptyPath, Path };
// What the keeper reports for the path: there is no keeper, the file is invalid, or it is valid
// without or with a copy.
enum class KeeperKind { None, Invalid, ValidNoCopy, ValidWithCopy };

TEST(ScheduleBlocksIdx, ElementPlayabilityByElementKeeperAndLocalNetwork) {
    struct Case {
        ElemKind elem;
        KeeperKind keeper;
        bool useLocalNetwork;
        bool playable;
    };
    // Each network setting gives 4 x 3 + 4 = 16 cases, 32 in total. The keeper matters only for an
    // element with a path: a retr element without one plays and an empty path does not, whatever
    // the keeper holds.
    std::vector<Case> cases;
    for (bool local : {true, false}) {
        for (KeeperKind keeper : {KeeperKind::None, KeeperKind::Invalid, KeeperKind::ValidNoCopy, KeeperKind::ValidWithCopy}) {
            cases.push_back({ElemKind::None, keeper, local, false});
            cases.push_back({ElemKind::RetrWithoutPath, keeper, local, true});
            cases.push_back({ElemKind::EmptyPath, keeper, local, false});
        }
        cases.push_back({ElemKind::Path, KeeperKind::None, local, true});
        cases.push_back({ElemKind::Path, KeeperKind::Invalid, local, false});
        // A valid file without a copy plays only while the local network may be used.
        cases.push_back({ElemKind::Path, KeeperKind::ValidNoCopy, local, local});
        cases.push_back({ElemKind::Path, KeeperKind::ValidWithCopy, local, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "elem " << static_cast<int>(c.elem) << " keeper "
                                        << static_cast<int>(c.keeper) << " local network " << c.useLocalNetwork);
        TableFileKeeper keeper;
        // The first value is the validity, the second the copy. The copy is set here, so it alone
        // must not make an invalid file playable.
        if (c.keeper == KeeperKind::Invalid)
            keeper.files[L"/media/a.mp3"] = {false, true};
        if (c.keeper == KeeperKind::ValidNoCopy)
            keeper.files[L"/media/a.mp3"] = {true, false};
        if (c.keeper == KeeperKind::ValidWithCopy)
            keeper.files[L"/media/a.mp3"] = {true, true};
        ScheduleBlocksIdx index;
        // The index gets a plain pointer. The keeper is declared before the index and is therefore
        // destroyed after it.
        index.SetFileKeeper(c.keeper == KeeperKind::None ? nullptr : &keeper);
        index.SetUseLocalNetwork(c.useLocalNetwork);
        std::shared_ptr<media::MediaElem> elem;
        if (c.elem == ElemKind::RetrWithoutPath)
            elem = RetrElem();
        if (c.elem == ElemKind::EmptyPath)
            elem = Elem(L"");
        if (c.elem == ElemKind::Path)
            elem = Elem(L"/media/a.mp3");
        EXPECT_EQ(index.IsMediaElemValidToPlay(elem.get()), c.playable);
        // The null element is covered by the direct call above and is not put into a block.
        if (elem) {
            index.Add(At(1), 1, Block(1, {elem}));
            EXPECT_EQ(index.FindBlockById(1).IsValidToPlayElem(), c.playable);
        }
    }
}

// Playing depends on the behaviour and on flag 0x40. Loading through an iterator also fails for
// flag 0x100 and, with retr flag 0x4, once block time plus deltaMax has passed: now - 7200 + 60 is
// over, while now - 60 + 3600 is still 3540 s ahead.
TEST(ScheduleBlocksIdx, BlockPlayabilityAndLoadabilityByBehaviourFlagsAndLatestStart) {
    const int64_t now = DateTime::Now().Ns() / kSec;
    struct Case {
        const char* name;
        media::MediaElemBlockBehaviour behaviour;
        uint32_t flags, retrFlags;
        int64_t blockTime;  // seconds since 1970
        double deltaMax;
        bool play, load;
    } cases[] = {
        {"broadcast", media::MediaElemBlockBehaviour::BroadCast, 0, 0, now - 7200, 60, true, true},
        {"repeat", media::MediaElemBlockBehaviour::Repeat, 0, 0, now, 60, false, false},
        {"auto block 0x40", media::MediaElemBlockBehaviour::BroadCast, 0x40, 0, now, 60, false, false},
        {"not loadable 0x100", media::MediaElemBlockBehaviour::BroadCast, 0x100, 0, now, 60, true, false},
        {"retr 0x4, latest start past", media::MediaElemBlockBehaviour::BroadCast, 0, 0x4, now - 7200, 60, true, false},
        {"retr 0x4, latest start future", media::MediaElemBlockBehaviour::BroadCast, 0, 0x4, now - 60, 3600, true, true},
        {"retr 0x2 only, past", media::MediaElemBlockBehaviour::BroadCast, 0, 0x2, now - 7200, 60, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = Block(1, {Elem(L"/media/a.mp3")}, c.flags);
        block->SetBlockBehaviour(c.behaviour);
        block->SetBlockRetrFlags(c.retrFlags);
        block->SetDeltaTimeMaxSec(c.deltaMax);
        EXPECT_EQ(ScheduleBlocksIdx::IsMediaBlockValidToPlay(block.get()), c.play);
        // The static form sees the block without its time in the index. It gives the same answer
        // as for playing even where the iterator refuses to load, as with flag 0x100.
        EXPECT_EQ(ScheduleBlocksIdx::IsMediaBlockValidToLoad(block.get()), c.play);
        ScheduleBlocksIdx index;
        index.Add(At(c.blockTime), 1, block);
        const auto it = index.FindBlockById(1);
        EXPECT_EQ(it.IsValidToPlayBlock(), c.play);
        EXPECT_EQ(it.IsValidToLoadBlock(), c.load);
        EXPECT_EQ(it.IsValidToLoadElemAndBlock(), c.load);
    }
    EXPECT_FALSE(ScheduleBlocksIdx::IsMediaBlockValidToPlay(nullptr));
}

}  // namespace schedule_index_test
