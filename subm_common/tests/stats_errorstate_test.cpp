/*
 * Checks how ErrorState turns a run of failures into few log records: one when the run starts, one
 * at the first failure in a later minute, and one on recovery with the total count. FailedSend
 * passes an ErrInfo through SetState and then drops it, and the recording log shows which of them
 * were written. The minute comes from g_seconds, so a test decides when a repeat is due.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "errors/ErrInfo.h"
#include "stats/ErrorState.h"

namespace stats_errorstate_test {

namespace {

std::atomic<int64_t> g_seconds{0};

int64_t TestSeconds() {
    return g_seconds.load();
}

class ErrorStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Ten seconds past a whole minute, so adding 50 lands exactly on the next one.
        g_seconds = 1715904000 + 10;  // ten seconds into a minute
        log = karbis_test::ProcessLog();
        log->Clear();
    }

    // One failed send, dropped (and so logged unless silenced) at the end of the call.
    static void FailedSend(ErrorState& state) {
        ErrInfo ei("Send", "net.cpp", 7);
        ei.StrError("send failed");
        state.SetState(ei);
    }

    // The text a logged FailedSend is expected to have: the error, then the state line that
    // SetState adds, then the method and place given to ErrInfo.
    std::wstring FailureRecord(const std::wstring& stateLine) const {
        return L"Error: send failed" + log->NewLine + stateLine + L" Method=Send File=net.cpp:7 ";
    }

    std::shared_ptr<karbis_test::RecordingDebugLog> log;
};

TEST_F(ErrorStateTest, FailingRunAcrossMinuteBoundaryAndRecovery) {
    ErrorState state(L"Sock 10.0.0.1", &TestSeconds);
    EXPECT_TRUE(state.IsOk());
    {
        ErrInfo ok;  // OK while OK: nothing happens
        state.SetState(ok);
    }
    EXPECT_EQ(log->Count(), 0u);

    // Ten failures within one minute leave a single record, but all ten are counted.
    for (int i = 0; i < 10; ++i)
        FailedSend(state);
    EXPECT_FALSE(state.IsOk());
    EXPECT_EQ(log->Texts(), (std::vector<std::wstring>{
                                FailureRecord(L"ErrState: Ok->Error, Info='Sock 10.0.0.1', ErrCount = 1")}));

    g_seconds += 50;  // the next minute
    FailedSend(state);
    // Counted as the twelfth failure but not logged, because the eleventh already reported this
    // minute.
    FailedSend(state);
    ASSERT_EQ(log->Count(), 2u);
    EXPECT_EQ(log->Texts()[1], FailureRecord(L"ErrState: Error->Error, Info='Sock 10.0.0.1', ErrCount = 11"));

    {
        ErrInfo ok;
        EXPECT_TRUE(state.SetState(ok).IsOk());
    }
    EXPECT_TRUE(state.IsOk());
    ASSERT_EQ(log->Count(), 3u);
    const std::wstring recovered = log->Texts()[2];
    // Only the start is compared, since the source line number after the file name changes with
    // edits to ErrorState.cpp.
    const std::wstring head =
        L"Error: ErrState: Error->OK, Info='Sock 10.0.0.1', ErrCount = 12 Method=SetState File=";
    EXPECT_EQ(recovered.substr(0, head.size()), head) << recovered;
    EXPECT_NE(recovered.find(L"ErrorState.cpp:"), std::wstring::npos) << recovered;

    // A new run starts with Ok->Error again, even within the same minute.
    state.SetInfoStr(L"Sock 10.0.0.2");
    FailedSend(state);
    ASSERT_EQ(log->Count(), 4u);
    EXPECT_EQ(log->Texts()[3], FailureRecord(L"ErrState: Ok->Error, Info='Sock 10.0.0.2', ErrCount = 1"));
}

// The clock stands still, so 4 threads with 250 failures each must give one Ok->Error record and,
// on recovery, a count of exactly 1000. A lost update would lower that count, and a race on the
// first failure could add records.
TEST_F(ErrorStateTest, ConcurrentFailuresCountedOnceReported) {
    ErrorState state(L"Conn", &TestSeconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&state] {
            for (int i = 0; i < 250; ++i)
                FailedSend(state);
        });
    }
    for (auto& t : threads)
        t.join();
    ErrInfo ok;
    state.SetState(ok);
    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], FailureRecord(L"ErrState: Ok->Error, Info='Conn', ErrCount = 1"));
    // The space after 1000 ends the number, so a longer count such as 10001 does not match.
    EXPECT_NE(texts[1].find(L"ErrState: Error->OK, Info='Conn', ErrCount = 1000 "), std::wstring::npos)
        << texts[1];
}

}  // namespace

}  // namespace stats_errorstate_test
