// The debug log's spool: variable-sized records of ordinary threads in chunks that a burst grows
// up to a limit and the consumer frees again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "debuglog/RecordSpool.h"

namespace debuglog_spool_test {

using dbglog::RecordSpool;
using dbglog::SpoolRecord;

// Record i of a run: its text is i's digits followed by letters up to a length that runs through
// every length a record may have.
std::string SpoolText(uint64_t i) {
    std::string text = std::to_string(i) + ":";
    text.resize(std::max<size_t>(text.size(), i * 7 % (RecordSpool::kMaxText + 1)), char('a' + i % 26));
    return text;
}

TEST(RecordSpool, KeepsOrderAcrossChunkEndsAndFreesWhatABurstGrew) {
    RecordSpool spool(RecordSpool::kChunkBytes, 8 * RecordSpool::kChunkBytes);
    // About 10 MiB of records: four chunks beyond the retained one, each ended by padding.
    constexpr uint64_t kCount = 70000;
    for (uint64_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(spool.Push(static_cast<int32_t>(i % 7) - 1, SpoolText(i), int64_t(i) * 1000, i * 3,
                               static_cast<uint32_t>(i + 5)))
            << i;
    }
    EXPECT_GE(spool.ExtraChunks(), 4u);
    SpoolRecord record;
    uint64_t position = 0;
    uint64_t previous = 0;
    for (uint64_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(spool.Front(record, position)) << i;
        if (i > 0) {
            ASSERT_GT(position, previous);
        }
        previous = position;
        ASSERT_EQ(record.Text, SpoolText(i));
        ASSERT_EQ(record.Level, static_cast<int32_t>(i % 7) - 1);
        ASSERT_EQ(record.TimeNs, int64_t(i) * 1000);
        ASSERT_EQ(record.Tag, i * 3);
        ASSERT_EQ(record.ThreadId, static_cast<uint32_t>(i + 5));
        spool.PopFront();
    }
    EXPECT_FALSE(spool.Front(record, position));
    EXPECT_FALSE(spool.MaybeNonEmpty());
    spool.Trim();
    EXPECT_EQ(spool.ExtraChunks(), 0u);
    // The retained chunk and the table entries are used again.
    ASSERT_TRUE(spool.Push(1, "again", 1, 0, 1));
    ASSERT_TRUE(spool.Front(record, position));
    EXPECT_EQ(record.Text, "again");
}

TEST(RecordSpool, RefusesPastItsLimitOrATooLongTextAndTakesRecordsAgainOnceDrained) {
    RecordSpool spool(RecordSpool::kChunkBytes, 3 * RecordSpool::kChunkBytes);
    EXPECT_FALSE(spool.Push(0, std::string(RecordSpool::kMaxText + 1, 'x'), 1, 0, 1));
    EXPECT_EQ(spool.Claimed(), 0u);
    ASSERT_TRUE(spool.Push(0, std::string(RecordSpool::kMaxText, 'x'), 1, 0, 1));
    // 200 bytes of text take four cells.
    const std::string text(200, 'y');
    uint64_t pushed = 1;
    while (spool.Push(0, text, 1, 0, 1))
        ++pushed;
    const uint64_t cells = 3 * RecordSpool::kChunkCells;
    EXPECT_GT(pushed, (cells - 3 * 4) / 4 - 1);
    EXPECT_LE(pushed, cells / 4 + 1);
    // A refused record claims nothing.
    const uint64_t claimed = spool.Claimed();
    EXPECT_FALSE(spool.Push(0, text, 1, 0, 1));
    EXPECT_EQ(spool.Claimed(), claimed);
    SpoolRecord record;
    uint64_t position = 0;
    for (uint64_t i = 0; i < pushed; ++i) {
        ASSERT_TRUE(spool.Front(record, position));
        spool.PopFront();
    }
    EXPECT_TRUE(spool.Push(0, "short", 1, 0, 1));
}

// The consumer maps the next chunk ahead of the producers, so that a producer crossing into it
// maps nothing itself; it never maps more than the limit can use.
TEST(RecordSpool, ReplenishMapsAheadWithinTheLimit) {
    RecordSpool spool(RecordSpool::kChunkBytes, 4 * RecordSpool::kChunkBytes);
    // The retained chunk waits unused until the first record.
    EXPECT_FALSE(spool.WantsSpares(1));
    EXPECT_FALSE(spool.Replenish(1));
    ASSERT_TRUE(spool.Push(0, "first", 1, 0, 1));
    EXPECT_TRUE(spool.WantsSpares(1));
    EXPECT_TRUE(spool.Replenish(1));
    EXPECT_FALSE(spool.WantsSpares(1));
    EXPECT_EQ(spool.ExtraChunks(), 1u);
    // 200 bytes of text take four cells: fill the first chunk and cross into the spare.
    const std::string text(200, 'z');
    for (uint64_t i = 0; i < RecordSpool::kChunkCells / 4 + 10; ++i)
        ASSERT_TRUE(spool.Push(0, text, 1, 0, 1)) << i;
    EXPECT_EQ(spool.ExtraChunks(), 1u);
    EXPECT_TRUE(spool.WantsSpares(1));
    // Filled to the limit with the consumer mapping ahead each time: four chunks in use and one
    // spare at most.
    uint64_t pushed = 0;
    for (;;) {
        spool.Replenish(2);
        EXPECT_LE(spool.ExtraChunks(), 4u + 2u - 1u);
        if (!spool.Push(0, text, 1, 0, 1))
            break;
        ++pushed;
    }
    EXPECT_GT(pushed, RecordSpool::kChunkCells / 4);
    SpoolRecord record;
    uint64_t position = 0;
    while (spool.Front(record, position))
        spool.PopFront();
    EXPECT_FALSE(spool.MaybeNonEmpty());
    spool.Trim();
    EXPECT_EQ(spool.ExtraChunks(), 0u);
}

// Producers on several threads and one consumer: each producer's records arrive in its order,
// and every record is either taken or was refused to its producer.
TEST(RecordSpool, ConcurrentProducersKeepTheirOrder) {
    RecordSpool spool(RecordSpool::kChunkBytes, 3 * RecordSpool::kChunkBytes);
    constexpr int kProducers = 4;
    constexpr uint64_t kEach = 40000;
    std::atomic<int> running{kProducers};
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (uint64_t i = 0; i < kEach; ++i) {
                if (!spool.Push(p, SpoolText(i), 0, i, 0))
                    refused.fetch_add(1);
            }
            --running;
        });
    }
    std::vector<int64_t> last(kProducers, -1);
    uint64_t taken = 0;
    SpoolRecord record;
    uint64_t position = 0;
    for (;;) {
        const bool done = running.load() == 0;
        while (spool.Front(record, position)) {
            ASSERT_GT(static_cast<int64_t>(record.Tag), last[record.Level]);
            ASSERT_EQ(record.Text, SpoolText(record.Tag));
            last[record.Level] = static_cast<int64_t>(record.Tag);
            spool.PopFront();
            ++taken;
        }
        if (done && !spool.MaybeNonEmpty())
            break;
        std::this_thread::yield();
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(taken + refused.load(), uint64_t(kProducers) * kEach);
}

}  // namespace debuglog_spool_test
