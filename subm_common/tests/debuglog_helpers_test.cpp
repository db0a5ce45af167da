// The log helpers: the component-id helper and the scope timer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "debuglog/LogHelpers.h"

using karbis_test::RecordingDebugLog;

TEST(DebugLogHelpers, HelperPutsIdAndSubIdInFront) {
    auto log = std::make_shared<RecordingDebugLog>();
    DebugLogHelper player(log, L"Player", nullptr);
    player.LogRecord(L"started");
    // The sub id given here holds for this record alone. The helper was made with a null one,
    // which the record before shows as an empty SUB_ID.
    player.LogSubId(L"Queue", std::wstring(L"filled"));
    DebugLogHelper withSub(log, L"Player", L"Render");
    withSub.LogRecord(std::wstring(L"open"));
    EXPECT_EQ(withSub.GetLog(), log);

    // Records after Release must go nowhere, just like those of a helper made with a null log.
    // Neither call may fail, and the list below has to stay at three entries.
    withSub.Release();
    withSub.LogRecord(L"after release");
    DebugLogHelper none(nullptr, L"X", L"Y");
    none.LogRecord(L"nowhere");
    EXPECT_EQ(log->Texts(), (std::vector<std::wstring>{L"ID=Player SUB_ID= MSG=started",
                                                       L"ID=Player SUB_ID=Queue MSG=filled",
                                                       L"ID=Player SUB_ID=Render MSG=open"}));
}

TEST(DebugLogHelpers, DurationRecordOnlyForScopesOfFiveMillisecondsOrMore) {
    auto log = karbis_test::ProcessLog();
    // DbgDuration is given no log and writes to the process-wide one, so records of earlier tests
    // must go before the count.
    log->Clear();
    { DbgDuration quick(L"quick"); }
    EXPECT_TRUE(log->Texts().empty());
    {
        DbgDuration slow(L"slow scope");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const auto records = log->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Level, 0);
    const std::wstring& text = records[0].Text;
    ASSERT_EQ(text.rfind(L"DURATION: ", 0), 0u) << text;
    // "DURATION: " has 10 characters, so the number starts at index 10, and stoul stops at the
    // blank behind it.
    const size_t ms = std::stoul(text.substr(10));
    // Only a lower bound, as sleep_for may take longer than asked.
    EXPECT_GE(ms, 30u);
    EXPECT_EQ(text.substr(text.find(L" ms : ")), L" ms : slow scope");
}
