// The real-time ring: records of threads that must not block reach the log without allocating
// or locking on the calling thread; a full ring counts what it drops; an idle writer sleeps until
// a record wakes it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "debuglog/DebugLog.h"
#include "debuglog/RtLog.h"
#include "debuglog_fixture.h"
#include "os/DebugMutex.h"

namespace debuglog_rtlog_test {

using namespace dbglog_test;

class RtLogRecords : public DebugLogFixture {
protected:
    RtLogRecords() { params.DrainRealtimeRing = true; }
    ~RtLogRecords() override { rtlog::SetLevel(2); }

    // Drains whatever earlier tests left in the process ring.
    static void EmptyProcessRing() {
        rtlog::Record rec;
        while (rtlog::ProcessRing().Pop(rec)) {
        }
        (void)rtlog::ProcessRing().TakeDropped();
    }
};

TEST(RtLogRing, KeepsOrderCutsLongTextsAndCountsWhatAFullRingDrops) {
    rtlog::Ring ring(3);  // rounded up to 4
    ASSERT_EQ(ring.Capacity(), 4u);
    EXPECT_TRUE(ring.Push(1, std::string_view("one")));
    EXPECT_TRUE(ring.Push(2, std::wstring_view(L"\u0416 two \U0001F600")));
    EXPECT_TRUE(ring.PushFormat(3, "%s=%d", "three", 3));
    EXPECT_TRUE(ring.Push(-1, std::string(1000, 'x')));
    EXPECT_FALSE(ring.Push(5, std::string_view("five")));
    EXPECT_FALSE(ring.PushFormat(6, "%d", 6));
    EXPECT_EQ(ring.TakeDropped(), 2u);
    EXPECT_EQ(ring.TakeDropped(), 0u);

    rtlog::Record rec;
    const std::vector<std::pair<int32_t, std::string>> expected = {
        {1, "one"},
        {2, "\xD0\x96 two \xF0\x9F\x98\x80"},
        {3, "three=3"},
        {-1, std::string(rtlog::kTextBytes - 1 - rtlog::kCutMarker.size(), 'x') + std::string(rtlog::kCutMarker)},
    };
    for (const auto& [level, text] : expected) {
        ASSERT_TRUE(ring.Pop(rec));
        EXPECT_EQ(rec.Level, level);
        EXPECT_EQ(std::string(rec.Text, rec.Length), text);
        EXPECT_EQ(rec.Text[rec.Length], '\0');
        EXPECT_EQ(rec.ThreadId, rtlog::CurrentThreadId());
    }
    EXPECT_FALSE(ring.Pop(rec));
    // Cutting keeps whole UTF-8 sequences.
    ASSERT_TRUE(ring.Push(0, std::wstring(300, L'\u0416')));
    ASSERT_TRUE(ring.Pop(rec));
    const std::string cut(rec.Text, rec.Length);
    ASSERT_GE(cut.size(), rtlog::kCutMarker.size());
    EXPECT_EQ(cut.substr(cut.size() - rtlog::kCutMarker.size()), rtlog::kCutMarker);
    EXPECT_EQ((cut.size() - rtlog::kCutMarker.size()) % 2, 0u);
}

// Producers on several threads and one consumer: every record is either taken, in its
// producer's order, or counted as dropped.
TEST(RtLogRing, ConcurrentProducersLoseNothingUncounted) {
    rtlog::Ring ring(64);
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    std::atomic<int> running{kProducers};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&ring, &running, p] {
            for (int i = 0; i < kEach; ++i)
                ring.PushFormat(p, "%d", i);
            --running;
        });
    }
    std::vector<int> last(kProducers, -1);
    uint64_t taken = 0;
    uint64_t dropped = 0;
    rtlog::Record rec;
    for (;;) {
        const bool done = running.load() == 0;
        while (ring.Pop(rec)) {
            const int value = std::stoi(std::string(rec.Text, rec.Length));
            ASSERT_GT(value, last[rec.Level]);
            last[rec.Level] = value;
            ++taken;
        }
        dropped += ring.TakeDropped();
        if (done)
            break;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(taken + dropped, uint64_t(kProducers) * kEach);
}

TEST_F(RtLogRecords, RealtimeThreadRecordsReachTheFileWithoutAllocationOrQueueLock) {
    EmptyProcessRing();
    auto log = MakeLog();
    ASSERT_TRUE(WaitForOpenFile(*log));
    DebugMutex<std::mutex> mutex(L"Render::_Mutex");
    size_t allocations = 99;
    uint32_t threadId = 0;
    std::thread audio([&] {
        rtlog::MarkThisThreadRealtime();
        threadId = rtlog::CurrentThreadId();
        const std::wstring wide = L"wide text";
        karbis_test::AllocationCounter counter;
        rtlog::Write(1, "render %s: %d frames late", "Main", 12);
        rtlog::Write(5, "above the level: %d", 5);
        log->LogRecord(std::string_view("narrow text"), 2);
        log->LogRecord(std::wstring_view(wide));
        {
            // A threshold of 0 writes the record of every guard.
            LockGuard<DebugMutex<std::mutex>> guard(mutex, 0, L"Render", ERR_LOCATION);
        }
        allocations = counter.Allocations();
    });
    audio.join();
    EXPECT_EQ(allocations, 0u);
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(text::UTF16_UTF8(log->GetCurrentLogFilePath())).find("LOCK: Render::_Mutex") !=
               std::string::npos;
    }));
    log.reset();
    const std::string content = ReadFile(OnlyFile());
    char idText[16];
    std::snprintf(idText, sizeof(idText), "%08x @ ", threadId);
    for (const char* body : {"render Main: 12 frames late", "narrow text", "wide text",
                             "LOCK: Render::_Mutex Render: Total="}) {
        EXPECT_NE(content.find(std::string(idText) + body), std::string::npos) << body << "\n" << content;
    }
    EXPECT_EQ(content.find("above the level"), std::string::npos);
}

// With nothing to write the writer sleeps (here for ten minutes at most): each path a record can
// take wakes it, and so does the stop. A lost wake-up would leave the record unwritten for the
// whole sleep.
TEST_F(RtLogRecords, AnIdleWriterSleepsUntilARecordOfAnyPathWakesIt) {
    EmptyProcessRing();
    params.WriterIdleWaitMs = 600000;
    auto log = MakeLog();
    ASSERT_TRUE(WaitForOpenFile(*log));
    std::mutex seenMutex;
    std::vector<std::wstring> seen;
    LogToCallbackSniffer sniffer([&](const IDebugLog::LogItem& item) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(item.Text);
    });
    const uint64_t snifferId = log->AddCallbackSniffer(&sniffer);
    const std::wstring longText = L"queued " + std::wstring(300, L'q');  // too long for the spool
    struct Case {
        const char* path;
        bool realtime;
        std::wstring text;
    };
    const Case cases[] = {
        {"spool", false, L"spooled record"},
        {"queue", false, longText},
        {"ring", true, L"ring record"},
        {"spool again", false, L"spooled record 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(WaitFor([] { return rtlog::ProcessRingConsumer().AnnouncedForEveryProducer(); }));
        std::thread producer([&] {
            if (c.realtime)
                rtlog::MarkThisThreadRealtime();
            log->LogRecord(std::wstring_view(c.text));
        });
        producer.join();
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(seenMutex);
            return std::find(seen.begin(), seen.end(), c.text) != seen.end();
        }));
    }
    log->RemoveCallbackSniffer(snifferId);
    ASSERT_TRUE(WaitFor([] { return rtlog::ProcessRingConsumer().AnnouncedForEveryProducer(); }));
    // The stop, on a thread of its own so that a writer that does not wake fails the test.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([held = std::move(log), stopped]() mutable {
        held.reset();
        stopped->store(true);
    }).detach();
    EXPECT_TRUE(WaitFor([&] { return stopped->load(); }));
}

TEST_F(RtLogRecords, LevelFollowsTheDrainingLogAndIsCheckedFirst) {
    params.LoggingLevel = 1;
    auto log = MakeLog();
    EXPECT_EQ(rtlog::GetLevel(), 1);
    log->SetLogLevel(3);
    EXPECT_EQ(rtlog::GetLevel(), 3);
    log.reset();
    EmptyProcessRing();
    rtlog::SetLevel(0);
    rtlog::Write(1, "dropped at once %d", 1);
    rtlog::Record rec;
    EXPECT_FALSE(rtlog::ProcessRing().Pop(rec));
}

TEST_F(RtLogRecords, FullRingIsReportedWithTheCountOfDroppedRecords) {
    EmptyProcessRing();
    auto log = MakeLog();
    ASSERT_TRUE(WaitForOpenFile(*log));
    // Far more than the ring holds, faster than the writer drains it.
    std::thread burst([] {
        rtlog::MarkThisThreadRealtime();
        for (size_t i = 0; i < 4 * rtlog::kProcessRingSlots; ++i)
            rtlog::Write(0, "burst %d", static_cast<int>(i));
    });
    burst.join();
    ASSERT_TRUE(WaitFor([&] {
        return ReadFile(text::UTF16_UTF8(log->GetCurrentLogFilePath())).find("real-time records dropped") !=
               std::string::npos;
    }));
    log.reset();
    const std::string content = ReadFile(OnlyFile());
    EXPECT_NE(content.find("burst 0\r\n"), std::string::npos);
    // The writer drains while the burst runs, so the drops may be reported in several records.
    unsigned long dropped = 0;
    for (size_t at = content.find("RTLOG: "); at != std::string::npos; at = content.find("RTLOG: ", at + 1))
        dropped += std::stoul(content.substr(at + 7));
    ASSERT_GT(dropped, 0u);
    size_t kept = 0;
    for (size_t pos = content.find(" @ burst "); pos != std::string::npos; pos = content.find(" @ burst ", pos + 1))
        ++kept;
    EXPECT_EQ(kept + dropped, 4 * rtlog::kProcessRingSlots);
}

}  // namespace debuglog_rtlog_test
