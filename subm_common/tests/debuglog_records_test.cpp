// Records of the debug log: prefixes, levels, the per-minute limit, stream switches, backtrace
// and direct records, the queue and the writer thread, sniffers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "debuglog/DebugLog.h"
#include "debuglog/IDebugLogSniffer.h"
#include "debuglog/LogHelpers.h"
#include "debuglog_fixture.h"
#include "text/text_conv.h"

namespace debuglog_records_test {

using namespace dbglog_test;

namespace {

// The record bodies of a log's files (opening and closing blocks left out), in order.
std::vector<std::string> RecordBodies(const std::string& folder) {
    std::vector<std::string> out;
    // Each file starts outside a block, so whatever stands before its opening line is skipped, and
    // a file that lacks a closing line still gives every line after its opening one. A record with
    // empty text adds an empty string, which the tests of the limit depend on.
    for (const std::string& file : ListFiles(folder)) {
        bool inside = false;
        for (const std::string& line : Lines(ReadFile(file))) {
            if (line.find("<<< BEGIN LOG >>>") != std::string::npos) {
                inside = true;
                continue;
            }
            if (line.find("<<< END LOG >>>") != std::string::npos) {
                inside = false;
                continue;
            }
            if (inside)
                out.push_back(Body(line));
        }
    }
    return out;
}

class DebugLogRecords : public DebugLogFixture {};

TEST_F(DebugLogRecords, QueuedRecordHasLocalTimeAndLowerCaseThreadId) {
    FakeClock::SetLocal(2025, 7, 24, 13, 50, 18, 123);
    auto log = MakeLog();
    // The clock is replaced only once the log exists, so an opening block may carry real time. For
    // that reason the test searches the lines for the record and doesn't rely on its position.
    log->SetWallClock(&FakeClock::Now);
    std::string expectedThread;
    // A thread whose id has a hexadecimal letter shows the case of the digits.
    for (int i = 0; i < 100 && expectedThread.find_first_of("abcdef") == std::string::npos; ++i) {
        // A thread id such as 1234 prints as "000004d2" here and "000004D2" in upper case, while
        // an id with digits alone would fit either format. A thread therefore logs only if its id
        // has a letter, or if it is the hundredth and last try. Joining inside the loop lets the
        // loop condition read expectedThread without a lock.
        std::thread([&] {
            char id[16];
            std::snprintf(id, sizeof(id), "%08x", ThreadId());
            if (std::string(id).find_first_of("abcdef") != std::string::npos || i == 99) {
                expectedThread = id;
                log->LogRecord(L"x");
            }
        }).join();
    }
    // Records are queued, so the file is complete only after the log's destructor has written what
    // is left. Most tests here close the log before they read.
    log.reset();
    const std::vector<std::string> lines = Lines(ReadFile(OnlyFile()));
    const std::string expected = "2025/07/24 13:50:18.123 @ " + expectedThread + " @ x";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
}

TEST_F(DebugLogRecords, FlagsOffGiveTheBareText) {
    params.TimeLogging = false;
    params.ThreadIdLogging = false;
    auto log = MakeLog();
    log->LogRecord(L"x");
    log.reset();
    const std::vector<std::string> lines = Lines(ReadFile(OnlyFile()));
    // The whole line has to equal "x", so a leftover separator or part of a prefix would fail the
    // test.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "x"), lines.end());
    // Direct lines follow the same switches.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "-------------------------<<< END LOG >>>-------------------------"),
              lines.end());
}

TEST_F(DebugLogRecords, DirectRecordUsesUpperCaseThreadIdAndBypassesQueue) {
    auto log = MakeLog();
    // The log stays open while its file is read below, so the file has to be there before the
    // first direct record.
    ASSERT_TRUE(WaitForOpenFile(*log));
    std::string expectedThread;
    for (int i = 0; i < 100 && expectedThread.find_first_of("ABCDEF") == std::string::npos; ++i) {
        std::thread([&] {
            char id[16];
            std::snprintf(id, sizeof(id), "%08X", ThreadId());
            if (std::string(id).find_first_of("ABCDEF") != std::string::npos || i == 99) {
                expectedThread = id;
                log->LogRecordDirect("direct text");
            }
        }).join();
    }
    // In the file at once, without the writer thread.
    const std::string text = ReadFile(OnlyFile());
    bool found = false;
    // The prefix is 37 characters long: 23 for "2025/07/24 13:50:18.123", 3 for " @ ", 8 for the
    // thread id and 3 for the second " @ ". The id therefore begins at 23 + 3 = 26. The size check
    // keeps substr from throwing on short lines.
    for (const std::string& line : Lines(text))
        if (line.size() > 37 && line.substr(37) == "direct text") {
            found =
                HasShape<char>(line.substr(0, 37), kUpperPrefixShape) && line.substr(26, 8) == expectedThread;
        }
    EXPECT_TRUE(found) << text;
}

TEST_F(DebugLogRecords, LevelDecidesWhichLevelledRecordsPass) {
    auto log = MakeLog();
    // A record passes when its level is not above the log's, which starts at 2: 3 is refused,
    // while 2, 0 and -5 pass. The choice is made when the record is logged. Were it left to the
    // writer thread, this record could slip through once the level is raised to 3 below.
    log->LogRecord(L"level 3 at 2", 3);
    log->LogRecord(L"level 2 at 2", 2);
    log->LogRecord(L"level -5 at 2", -5);
    log->LogRecord(std::string_view("narrow level 0"), 0);
    // The setter returns the level that it replaces.
    EXPECT_EQ(log->SetLogLevel(3), 2);
    log->LogRecord(std::wstring(L"level 3 at 3"), 3);
    log->LogRecord(L"no level");
    // Formatted only when it passes; a long text is cut rather than lost.
    log->LogFormat(4, "format %d at 3", 4);
    log->LogFormat(3, "format %d at %s", 3, "3");
    // 3000 characters go in and 2046 come out, as the last expected body shows.
    log->LogFormat(1, "%s", std::string(3000, 'z').c_str());
    log.reset();
    EXPECT_EQ(RecordBodies(dir.Path()),
              (std::vector<std::string>{"level 2 at 2", "level -5 at 2", "narrow level 0", "level 3 at 3",
                                        "no level", "format 3 at 3", std::string(2046, 'z')}));
}

// Queued and direct writing count the per-minute limit alike.
TEST_F(DebugLogRecords, LimitDropsRecordsAfterAnEmptyMarkerUntilTheMinuteChanges) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "queued");
        // The clock is shared by both rounds and the first one moves it on by a minute, so each
        // round sets it again.
        FakeClock::SetLocal(2025, 7, 24, 13, 50, 10, 0);
        params.EntriesPerMinute = 3;
        params.WriteDirect = direct;
        auto log = MakeLog();
        log->SetWallClock(&FakeClock::Now);
        // With a limit of 3, r1 to r3 are written, r4 leaves one empty record in its place and r5
        // leaves nothing. At 13:51:10 a new minute begins and the count starts afresh.
        for (int i = 1; i <= 5; ++i)
            log->LogRecord(L"r" + std::to_wstring(i));
        FakeClock::AddSeconds(60);
        log->LogRecord(L"next minute");
        log.reset();
        EXPECT_EQ(RecordBodies(dir.Path()), (std::vector<std::string>{"r1", "r2", "r3", "", "next minute"}));
        // Both rounds log into the same folder, so the files of the first must go or RecordBodies
        // would return them again in the second. The log is already closed at this point.
        for (const std::string& file : ListFiles(dir.Path()))
            std::remove(file.c_str());
    }
}

TEST_F(DebugLogRecords, LimitWindowRestartsWhenTheClockStepsBack) {
    FakeClock::SetLocal(2025, 7, 24, 13, 50, 10, 0);
    params.EntriesPerMinute = 2;
    auto log = MakeLog();
    log->SetWallClock(&FakeClock::Now);
    log->LogRecord(L"a");
    log->LogRecord(L"b");
    log->LogRecord(L"dropped");
    FakeClock::AddSeconds(-3 * 3600);  // the clock is set back by hours
    log->LogRecord(L"after step back");
    // Back at 13:50:10, the minute in which "a" and "b" had used up the limit of 2. The record
    // still passes, because the step back to 10:50:10 began a new count and the step forward
    // begins another; earlier minutes are not remembered.
    FakeClock::AddSeconds(3 * 3600);
    log->LogRecord(L"after step forward");
    log.reset();
    EXPECT_EQ(RecordBodies(dir.Path()),
              (std::vector<std::string>{"a", "b", "", "after step back", "after step forward"}));
}

TEST_F(DebugLogRecords, ZeroLimitNeverDropsAndNewLimitRestartsTheCount) {
    FakeClock::SetLocal(2025, 7, 24, 13, 50, 10, 0);
    params.EntriesPerMinute = 0;
    auto log = MakeLog();
    log->SetWallClock(&FakeClock::Now);
    for (int i = 0; i < 50; ++i)
        log->LogRecord(L"free");
    // The 50 records logged without a limit don't count against the new one, so "counted" still
    // passes. The return value is the limit that was replaced.
    EXPECT_EQ(log->SetEntriesPerMinLimit(1), 0u);
    log->LogRecord(L"counted");
    log->LogRecord(L"dropped");
    // Setting the same value again is enough to restart the count.
    EXPECT_EQ(log->SetEntriesPerMinLimit(1), 1u);
    log->LogRecord(L"after restart");
    log.reset();
    std::vector<std::string> expected(50, "free");
    // The first empty entry stands for "dropped". The last has no LogRecord call behind it: after
    // "after restart" the test only closes the log, with the limit of 1 already used up.
    for (const char* s : {"counted", "", "after restart", ""})
        expected.push_back(s);
    EXPECT_EQ(RecordBodies(dir.Path()), expected);
}

TEST_F(DebugLogRecords, BacktraceRecordsBypassTheLimit) {
    params.EntriesPerMinute = 1;
    auto log = MakeLog();
    // This record uses up the limit of 1, so the backtrace gets through only if it isn't held to
    // the limit.
    log->LogRecord(L"one");
    log->LogBacktrace("trace here");
    log.reset();
    const std::string text = ReadFile(OnlyFile());
    // The searched text is 11 characters long with its newline, so the search from at + 11 begins
    // right behind the message line.
    const size_t at = text.find("trace here\n");
    ASSERT_NE(at, std::string::npos) << text;
    // Frames follow on lines of their own, separated by "\n".
    EXPECT_NE(text.find('\n', at + 11), std::string::npos);
}

TEST_F(DebugLogRecords, StreamQueriesAreLoggedOnceAndEnumerated) {
    auto log = MakeLog();
    std::vector<std::wstring> ids;
    log->EnumerateLogStreamIds([&](const std::wstring& id) { ids.push_back(id); });
    EXPECT_TRUE(ids.empty());

    // Asking about a stream is enough to register it: "Unknown" is enumerated below although it
    // was never set. State 0 means not set, 1 off and 2 on, and IsLogEnabled treats 0 as off.
    EXPECT_EQ(log->GetLogStreamState(L"Unknown"), 0);
    EXPECT_EQ(log->GetLogStreamState(L"Unknown"), 0);
    EXPECT_FALSE(log->IsLogEnabled(L"Unknown"));
    // Returns whether the stream was enabled before the call: false for a new one, then true when
    // it is switched off below.
    EXPECT_FALSE(log->SetLogEnabled(L"New", true));
    EXPECT_TRUE(log->IsLogEnabled(L"New"));
    EXPECT_EQ(log->GetLogStreamState(L"New"), 2);
    EXPECT_TRUE(log->SetLogEnabled(L"New", false));
    EXPECT_EQ(log->GetLogStreamState(L"New"), 1);

    // A stream in no settings file is a detail record: left out at the default level 2, written
    // at level 3.
    log->SetLogLevel(3);
    EXPECT_EQ(log->GetLogStreamState(L"Detail"), 0);

    log->EnumerateLogStreamIds([&](const std::wstring& id) { ids.push_back(id); });
    // The ids come sorted, not in the order of first use, which was Unknown, New, Detail.
    EXPECT_EQ(ids, (std::vector<std::wstring>{L"Detail", L"New", L"Unknown"}));
    log.reset();
    // "New" is reported once, by the first query after it was set; the later queries add nothing,
    // even though its state has changed. The record for "Unknown" was made at level 2 and so left
    // out.
    EXPECT_EQ(RecordBodies(dir.Path()),
              (std::vector<std::string>{"IsLogEnabled() check for log-id = \"New\"; logging is ON",
                                        "GetLogStreamState() check for log-id = \"Detail\"; not found in "
                                        "log_settings; logging is not set"}));
}

// A long message must not vanish (it once did past 2046 characters).
TEST_F(DebugLogRecords, IdSubIdMessageRecordKeepsAnOverlongText) {
    auto log = MakeLog();
    log->LogRecord(L"Player", L"", L"started");
    // A null sub-id prints like an empty one. Unlike LogFormat, which cuts at 2046 characters,
    // this call keeps all 3000.
    log->LogRecord(L"Player", nullptr, std::wstring(3000, L'm').c_str());
    log.reset();
    EXPECT_EQ(RecordBodies(dir.Path()), (std::vector<std::string>{"ID=Player SUB_ID= MSG=started",
                                                                  "ID=Player SUB_ID= MSG=" + std::string(3000, 'm')}));
}

TEST_F(DebugLogRecords, DestructionRightAfterManyRecordsWritesThemAllThenTheClosingBlock) {
    params.EntriesPerMinute = 0;
    auto log = MakeLog();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 1000; ++i) {
                std::string line = "t";
                line.append(std::to_string(t)).append(" ").append(std::to_string(i));
                log->LogRecord(std::string_view(line));
            }
        });
    // Every producer must have finished before the log is destroyed, as they use it through a
    // reference.
    for (auto& th : threads)
        th.join();
    log.reset();
    const std::vector<std::string> bodies = RecordBodies(dir.Path());
    ASSERT_EQ(bodies.size(), 4000u);
    // Each thread's records stay in their order.
    std::vector<int> next(4, 0);
    // Bodies look like "t2 17": the digit after "t" picks the thread's counter, which has to stand
    // at 17. Records of different threads may interleave freely.
    for (const std::string& body : bodies) {
        const int t = body[1] - '0';
        EXPECT_EQ(body, "t" + std::to_string(t) + " " + std::to_string(next[t]));
        ++next[t];
    }
    const std::vector<std::string> lines = Lines(ReadFile(OnlyFile()));
    EXPECT_NE(lines.back().find("<<< END LOG >>>"), std::string::npos);
}

// A burst longer than the spool holds while the writer is held up: the records past its limit,
// and texts too long for it, take the locked queue; none is lost and each thread's stay in order.
TEST_F(DebugLogRecords, BurstPastTheSpoolLimitKeepsEveryRecordInEachThreadsOrder) {
    params.EntriesPerMinute = 0;
    params.SpoolLimitBytes = 0;  // the least the spool takes: four 2 MiB chunks
    auto log = MakeLog();
    ASSERT_TRUE(WaitForOpenFile(*log));
    // The writer waits in the sniffer at the first record until every thread has logged.
    std::atomic<bool> release{false};
    // Holding the writer here keeps it from draining the spool. The 4 * 12000 = 48,000 records
    // then exceed the roughly 32,700 that fit, so some 15,000 must go another way.
    LogToCallbackSniffer holder([&release](const IDebugLog::LogItem&) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    const uint64_t holderId = log->AddCallbackSniffer(&holder);
    constexpr int kThreads = 4;
    constexpr int kEach = 12000;  // 200-character records take 256 bytes: ~32,700 fit 8 MiB
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kEach; ++i) {
                std::wstring text = L"t" + std::to_wstring(t) + L" " + std::to_wstring(i) + L" ";
                // Every 1000th is longer than a spool record holds.
                text.resize(i % 1000 == 999 ? 300 : 200, L'.');
                log->LogRecord(std::move(text));
            }
        });
    for (auto& th : threads)
        th.join();
    // The writer is still waiting in the sniffer's callback. It has to be let go before the log is
    // closed, since it writes everything that is left.
    release = true;
    log->RemoveCallbackSniffer(holderId);
    log.reset();
    const std::vector<std::string> bodies = RecordBodies(dir.Path());
    ASSERT_EQ(bodies.size(), size_t(kThreads) * kEach);
    std::vector<int> next(kThreads, 0);
    for (const std::string& body : bodies) {
        const int t = body[1] - '0';
        // Checked with ASSERT because t indexes next in the lines below.
        ASSERT_TRUE(t >= 0 && t < kThreads) << body.substr(0, 20);
        // For thread 1 at count 999 the head is "t1 999 " and the body must be 300 characters
        // long; at count 1000 it is 200 again.
        const std::string head = "t" + std::to_string(t) + " " + std::to_string(next[t]) + " ";
        ASSERT_EQ(body.substr(0, head.size()), head);
        EXPECT_EQ(body.size(), next[t] % 1000 == 999 ? 300u : 200u);
        ++next[t];
    }
}

// A narrow text reaches the file as its widened form does, whichever path it takes: ASCII goes
// to the spool as it is, any other text is widened first (a malformed sequence mended), a text
// too long for the spool takes the queue.
TEST_F(DebugLogRecords, NarrowTextIsWrittenAsItsWidenedForm) {
    params.EntriesPerMinute = 0;
    const std::string texts[] = {
        "plain ascii 123",
        "Gr\xc3\xbc\xc3\x9f""e \xd0\x9c\xd0\xb8\xd1\x80",  // two-byte characters
        "cut \xe2\x82",                                  // a sequence cut short
        "stray \xff\xfe bytes",
        std::string(300, 'L'),
        std::string(250, 'x') + "\xc3\xa9",
    };
    auto log = MakeLog();
    // Each text is logged three ways: narrow, narrow with a level, and already widened. Text i
    // thus fills bodies 3i to 3i + 2, and the last of them is the reference for the other two.
    for (const std::string& text : texts) {
        log->LogRecord(std::string_view(text));
        log->LogRecord(std::string_view(text), 0);
        log->LogRecord(text::UTF8_UTF16(text));
    }
    log.reset();
    const std::vector<std::string> bodies = RecordBodies(dir.Path());
    ASSERT_EQ(bodies.size(), 3 * std::size(texts));
    for (size_t i = 0; i < std::size(texts); ++i) {
        EXPECT_EQ(bodies[3 * i], bodies[3 * i + 2]) << i;
        EXPECT_EQ(bodies[3 * i + 1], bodies[3 * i + 2]) << i;
    }
    // Only the well-formed texts are compared with their own bytes. The malformed ones are mended
    // on the way, so they can only be compared between the three forms.
    EXPECT_EQ(bodies[0], texts[0]);
    EXPECT_EQ(bodies[3], texts[1]);
}

TEST_F(DebugLogRecords, DirectModeWritesEachRecordBeforeLogRecordReturns) {
    params.WriteDirect = true;
    auto log = MakeLog();
    log->LogRecord(L"at once");
    // Read while the log is open and without any wait. The match includes "\r\n", so the line has
    // to be complete.
    EXPECT_NE(ReadFile(OnlyFile()).find(" @ at once\r\n"), std::string::npos);
}

TEST_F(DebugLogRecords, WithoutDiskRecordsStillReachTheSniffers) {
    params.WriteToDisk = false;
    auto log = MakeLog();
    std::vector<std::wstring> seen;
    LogToCallbackSniffer sniffer([&seen](const IDebugLog::LogItem& item) { seen.push_back(item.Text); });
    log->AddCallbackSniffer(&sniffer);
    log->LogRecord(L"only sniffed");
    log.reset();
    // The sniffer fills this vector without a lock, so it is read only after the log is gone.
    EXPECT_EQ(seen, std::vector<std::wstring>{L"only sniffed"});
    EXPECT_TRUE(ListFiles(dir.Path()).empty());
}

// ---- sniffers -------------------------------------------------------------------------------

namespace {

class OrderSniffer : public IDebugLogCallbackSniffer {
public:
    // All sniffers of a test append to one shared vector, which therefore shows the order in which
    // they were called.
    OrderSniffer(int id, std::vector<int>& calls) : _id(id), _calls(calls) {}
    void OnLogRecord(const IDebugLog::LogItem&) override { _calls.push_back(_id); }

private:
    int _id;
    std::vector<int>& _calls;
};

class TextSniffer : public IDebugLogSniffer {
public:
    // Receives the finished line with prefix and "\r\n", whereas a callback sniffer gets a LogItem
    // whose Text is the bare message.
    void OnLogRecord(const std::wstring& text) override { texts.push_back(text); }
    std::vector<std::wstring> texts;
};

}  // namespace

TEST_F(DebugLogRecords, CallbackSnifferIdsOrderAndRemoval) {
    params.WriteToDisk = false;
    auto log = MakeLog();
    std::vector<int> calls;
    OrderSniffer s0(0, calls), s1(1, calls), s2(2, calls), s3(3, calls);
    EXPECT_EQ(log->AddCallbackSniffer(&s0), 0u);
    EXPECT_EQ(log->AddCallbackSniffer(&s1), 1u);
    EXPECT_EQ(log->AddCallbackSniffer(&s2), 2u);
    log->RemoveCallbackSniffer(1);
    // An id that was never given out is ignored.
    log->RemoveCallbackSniffer(17);
    EXPECT_EQ(log->GetCallbackSniffer(1), nullptr);
    EXPECT_EQ(log->GetCallbackSniffer(2), &s2);
    // The freed id 1 is not handed out again, so an old id can't come to mean another sniffer.
    EXPECT_EQ(log->AddCallbackSniffer(&s3), 3u);

    TextSniffer text;
    log->SetSniffer(&text);
    EXPECT_EQ(log->GetSniffer(), &text);
    log->LogRecord(L"r");
    log.reset();
    EXPECT_EQ(calls, (std::vector<int>{0, 2, 3}));
    ASSERT_EQ(text.texts.size(), 1u);
    const std::wstring& record = text.texts[0];
    EXPECT_TRUE(HasShape<wchar_t>(std::wstring_view(record).substr(0, 37), kLowerPrefixShape) &&
                record.substr(37) == L"r\r\n");
}

TEST_F(DebugLogRecords, ConsoleSnifferPrintsOnlyWhileSwitchedOn) {
    params.WriteToDisk = false;
    params.TimeLogging = false;
    params.ThreadIdLogging = false;
    auto log = MakeLog();
    LogToConsoleSniffer console;
    log->SetSniffer(&console);
    testing::internal::CaptureStdout();
    log->LogRecord(L"quiet");
    // The switch may change only after "quiet" has been handled; otherwise the writer could reach
    // that record with printing already on.
    const bool quietHandled = WaitForRecordsHandled(*log);
    LogToConsoleSniffer::LogToConsole = true;
    log->LogRecord(L"loud \u00e9");
    const bool loudHandled = WaitForRecordsHandled(*log);
    // The switch is static and would stay on for later tests. Switch, capture and sniffer are all
    // put back before the ASSERT below, which may leave the test early; the console object would
    // then be destroyed before the log that points to it.
    LogToConsoleSniffer::LogToConsole = false;
    const std::string out = testing::internal::GetCapturedStdout();
    log->SetSniffer(nullptr);
    ASSERT_TRUE(quietHandled && loudHandled);
    // One line per record, without the files' "\r\n"; the second marker was printed too, while
    // the switch was on.
    EXPECT_EQ(out, "loud \xc3\xa9\n\x1f marker\n");
}

}  // namespace

}  // namespace debuglog_records_test
