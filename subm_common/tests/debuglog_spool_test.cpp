// The debug log's spool: variable-sized records of ordinary threads, a lane per thread, in
// segments that a burst grows up to a limit and the consumer frees again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

TEST(RecordSpool, KeepsOrderAcrossSegmentEndsAndFreesWhatABurstGrew) {
    RecordSpool spool(4 * RecordSpool::kSegmentBytes, 512 * RecordSpool::kSegmentBytes);
    // About 10 MiB of records: some 300 segments beyond the retained ones, most ended by padding.
    constexpr uint64_t kCount = 70000;
    for (uint64_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(spool.Push(static_cast<int32_t>(i % 7) - 1, SpoolText(i), int64_t(i) * 1000, i * 3,
                               static_cast<uint32_t>(i + 5)))
            << i;
    }
    EXPECT_GE(spool.ExtraSegments(), 250u);
    SpoolRecord record;
    uint64_t position = 0;
    uint64_t previous = 0;
    spool.BeginPass(RecordSpool::Stamp());
    for (uint64_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(spool.Front(record, position)) << i;
        if (i > 0) {
            ASSERT_GE(position, previous);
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
    EXPECT_EQ(spool.ExtraSegments(), 0u);
    // The retained segments are used again.
    ASSERT_TRUE(spool.Push(1, "again", 1, 0, 1));
    // A pass takes only what was made before it began.
    spool.BeginPass(position);
    EXPECT_FALSE(spool.Front(record, position));
    EXPECT_TRUE(spool.MaybeNonEmpty());
    spool.BeginPass(RecordSpool::Stamp());
    ASSERT_TRUE(spool.Front(record, position));
    EXPECT_EQ(record.Text, "again");
}

TEST(RecordSpool, RefusesPastItsLimitOrATooLongTextAndTakesRecordsAgainOnceDrained) {
    RecordSpool spool(RecordSpool::kChunkBytes, 2 * RecordSpool::kChunkBytes);
    EXPECT_FALSE(spool.Push(0, std::string(RecordSpool::kMaxText + 1, 'x'), 1, 0, 1));
    EXPECT_EQ(spool.Published(), 0u);
    ASSERT_TRUE(spool.Push(0, std::string(RecordSpool::kMaxText, 'x'), 1, 0, 1));
    // 200 bytes of text take four cells.
    const std::string text(200, 'y');
    uint64_t pushed = 1;
    while (spool.Push(0, text, 1, 0, 1))
        ++pushed;
    const uint64_t segments = 2 * RecordSpool::kSegmentsPerChunk;
    const uint64_t cells = segments * RecordSpool::kSegmentCells;
    EXPECT_GT(pushed, (cells - segments * 4) / 4 - 1);
    EXPECT_LE(pushed, cells / 4 + 1);
    // A refused record claims nothing: not even the padding to the end of the full segment.
    const uint64_t claimed = spool.Published();
    EXPECT_FALSE(spool.Push(0, text, 1, 0, 1));
    EXPECT_EQ(spool.Published(), claimed);
    SpoolRecord record;
    uint64_t position = 0;
    spool.BeginPass(RecordSpool::Stamp());
    for (uint64_t i = 0; i < pushed; ++i) {
        ASSERT_TRUE(spool.Front(record, position));
        spool.PopFront();
    }
    EXPECT_FALSE(spool.Front(record, position));
    EXPECT_FALSE(spool.MaybeNonEmpty());
    EXPECT_TRUE(spool.Push(0, "short", 1, 0, 1));
}

// The consumer allocates the next chunk of segments ahead of the producers, so that a producer
// crossing into it allocates nothing itself; it never allocates more than the limit can use.
TEST(RecordSpool, ReplenishAllocatesAheadWithinTheLimit) {
    constexpr size_t kPerChunk = RecordSpool::kSegmentsPerChunk;
    RecordSpool spool(RecordSpool::kChunkBytes, 4 * RecordSpool::kChunkBytes);
    // The retained chunk waits unused until the first record.
    EXPECT_FALSE(spool.WantsSpares(1));
    EXPECT_FALSE(spool.Replenish(1));
    ASSERT_TRUE(spool.Push(0, "first", 1, 0, 1));
    EXPECT_TRUE(spool.WantsSpares(kPerChunk));
    EXPECT_TRUE(spool.Replenish(kPerChunk));
    EXPECT_FALSE(spool.WantsSpares(kPerChunk));
    EXPECT_EQ(spool.ExtraSegments(), kPerChunk);
    // 200 bytes of text take four cells: fill the retained chunk's segments and cross into the
    // spare chunk.
    const std::string text(200, 'z');
    for (uint64_t i = 0; i < kPerChunk * (RecordSpool::kSegmentCells / 4) + 10; ++i)
        ASSERT_TRUE(spool.Push(0, text, 1, 0, 1)) << i;
    EXPECT_EQ(spool.ExtraSegments(), kPerChunk);
    // Filled to the limit with the consumer allocating ahead each time: four chunks in use at
    // most, and no spare chunk beyond them.
    uint64_t pushed = 0;
    for (;;) {
        spool.Replenish(2 * kPerChunk);
        EXPECT_LE(spool.ExtraSegments(), 3 * kPerChunk);
        if (!spool.Push(0, text, 1, 0, 1))
            break;
        ++pushed;
    }
    EXPECT_GT(pushed, 2 * kPerChunk * (RecordSpool::kSegmentCells / 4) - 10);
    SpoolRecord record;
    uint64_t position = 0;
    spool.BeginPass(RecordSpool::Stamp());
    while (spool.Front(record, position))
        spool.PopFront();
    EXPECT_FALSE(spool.MaybeNonEmpty());
    spool.Trim();
    EXPECT_EQ(spool.ExtraSegments(), 0u);
}

// Takes every record made so far, in passes as the log's writer does.
template <class OnRecord>
void DrainPass(RecordSpool& spool, OnRecord onRecord) {
    SpoolRecord record;
    uint64_t stamp = 0;
    spool.BeginPass(RecordSpool::Stamp());
    while (spool.Front(record, stamp)) {
        onRecord(record, stamp);
        spool.PopFront();
    }
}

// Producers on several threads and one consumer: each producer's records arrive in its order,
// and every record is either taken or was refused to its producer.
TEST(RecordSpool, ConcurrentProducersKeepTheirOrder) {
    RecordSpool spool(RecordSpool::kSegmentBytes * 8, 64 * RecordSpool::kSegmentBytes);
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
    uint64_t previousStamp = 0;
    for (;;) {
        const bool done = running.load() == 0;
        DrainPass(spool, [&](const SpoolRecord& record, uint64_t stamp) {
            ASSERT_GT(static_cast<int64_t>(record.Tag), last[record.Level]);
            ASSERT_EQ(record.Text, SpoolText(record.Tag));
            last[record.Level] = static_cast<int64_t>(record.Tag);
            ++taken;
            // Within a pass the lanes are merged oldest first.
            ASSERT_GE(stamp, previousStamp);
            previousStamp = stamp;
        });
        previousStamp = 0;  // a new pass may bring a record published late
        if (done && !spool.MaybeNonEmpty())
            break;
        std::this_thread::yield();
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(taken + refused.load(), uint64_t(kProducers) * kEach);
}

// Two threads that take turns, each logging after it saw the other's record published: the
// consumer, running passes all the while, takes every record after the one its thread had seen.
TEST(RecordSpool, ARecordSeenByAnotherThreadBeforeItLoggedComesFirst) {
    RecordSpool spool(RecordSpool::kSegmentBytes * 8, 64 * RecordSpool::kSegmentBytes);
    constexpr uint64_t kTurns = 20000;
    // The number of records made so far; each thread makes the next one when the count is even
    // (level 0) or odd (level 1).
    std::atomic<uint64_t> turn{0};
    std::atomic<bool> failed{false};
    auto player = [&](int parity) {
        for (uint64_t n = static_cast<uint64_t>(parity); n < 2 * kTurns; n += 2) {
            while (turn.load(std::memory_order_acquire) != n) {
                if (failed.load())
                    return;
            }
            // A full spool refuses a record; on a busy machine the consumer may be off the
            // processor long enough for that, so the record is offered again (ordering is the
            // point here, not capacity).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!spool.Push(parity, SpoolText(n), 0, n, 0)) {
                if (failed.load() || std::chrono::steady_clock::now() > deadline) {
                    failed = true;
                    return;
                }
                std::this_thread::yield();
            }
            turn.store(n + 1, std::memory_order_release);
        }
    };
    std::thread even(player, 0);
    std::thread odd(player, 1);
    uint64_t expected = 0;
    while (expected < 2 * kTurns && !failed.load()) {
        DrainPass(spool, [&](const SpoolRecord& record, uint64_t) {
            ASSERT_EQ(record.Tag, expected);
            ASSERT_EQ(record.Level, static_cast<int32_t>(expected % 2));
            ++expected;
        });
        if (::testing::Test::HasFatalFailure())
            failed = true;
    }
    even.join();
    odd.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(expected, 2 * kTurns);
}

// A thread that ends leaves its lane; the consumer frees it once it has taken its records, so
// threads that come and go do not use up the limit.
TEST(RecordSpool, LanesOfEndedThreadsAreFreed) {
    // 128 segments at most; each lane holds one.
    RecordSpool spool(RecordSpool::kSegmentBytes, 4 * RecordSpool::kSegmentBytes);
    for (int t = 0; t < 200; ++t) {
        bool pushed = false;
        std::thread([&] { pushed = spool.Push(0, SpoolText(t), 0, t, 0); }).join();
        ASSERT_TRUE(pushed) << t;
        int taken = 0;
        DrainPass(spool, [&](const SpoolRecord& record, uint64_t) {
            EXPECT_EQ(record.Text, SpoolText(t));
            ++taken;
        });
        ASSERT_EQ(taken, 1);
    }
    spool.BeginPass(RecordSpool::Stamp());
    EXPECT_FALSE(spool.MaybeNonEmpty());
    EXPECT_EQ(spool.Published(), 0u);  // no lane left
}

// A spool that goes while threads that used it live on: their next records go to a new spool.
TEST(RecordSpool, ThreadOutlivesItsSpool) {
    std::atomic<int> step{0};
    std::unique_ptr<RecordSpool> spool = std::make_unique<RecordSpool>(RecordSpool::kSegmentBytes, 0);
    std::thread user([&] {
        EXPECT_TRUE(spool->Push(0, "one", 0, 1, 0));
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        EXPECT_TRUE(spool->Push(0, "two", 0, 2, 0));
    });
    while (step.load() != 1)
        std::this_thread::yield();
    // Most likely at the same address.
    spool.reset();
    spool = std::make_unique<RecordSpool>(RecordSpool::kSegmentBytes, 0);
    step = 2;
    user.join();
    std::vector<std::string> texts;
    DrainPass(*spool, [&](const SpoolRecord& record, uint64_t) { texts.emplace_back(record.Text); });
    EXPECT_EQ(texts, std::vector<std::string>{"two"});
}

}  // namespace debuglog_spool_test
