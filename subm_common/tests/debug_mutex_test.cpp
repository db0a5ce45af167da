/*
 * Checks the lock guard that times a mutex and logs slow sections. One test hands WriteRecord
 * fixed clock values and compares the exact text; the others lock real mutexes with a threshold
 * per guard, and those about logging then read the shared process log. The fixture empties that
 * log before each test and switches logging on again afterwards, so neither records nor the switch
 * carry over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <thread>

#include "RecordingDebugLog.h"
#include "errors/ErrInfo.h"
#include "os/DebugMutex.h"
#include "text/text_conv.h"

namespace {

constexpr uint64_t kMs = 1000000;  // clock ticks

class DebugMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        log = karbis_test::ProcessLog();
        log->Clear();
    }
    void TearDown() override { DbgLockGuardImpl::LoggingIsOn = true; }
    std::shared_ptr<karbis_test::RecordingDebugLog> log;
};

TEST_F(DebugMutexTest, RecordTextInWholeMilliseconds) {
    // waited 4 ms, held 3 ms, released in half a millisecond
    DbgLockGuardImpl::WriteRecord(L"Conn::Mutex", L"Send", 0, 4 * kMs, 7 * kMs, 7 * kMs + kMs / 2, nullptr, nullptr,
                                  0);
    // Each figure is cut to whole milliseconds by itself: owning is one tick short of 5 ms and
    // gives 4, release is a single tick and gives 0, yet the total is 5. The parts can therefore
    // add up to less than Total.
    DbgLockGuardImpl::WriteRecord(L"Conn::Mutex", L"", 10 * kMs, 10 * kMs, 15 * kMs - 1, 15 * kMs, "Run",
                                  "/src/conn.cpp", 42);
    // A line of 0 here, or a null method name in the next call, drops the whole location from the
    // text and not just the part in question.
    DbgLockGuardImpl::WriteRecord(L"Conn::Mutex", L"Send", 0, 0, 5 * kMs, 5 * kMs, "Run", "/src/conn.cpp", 0);
    DbgLockGuardImpl::WriteRecord(L"Conn::Mutex", L"Send", 0, 0, 5 * kMs, 5 * kMs, nullptr, "/src/conn.cpp", 9);
    EXPECT_EQ(log->Texts(), (std::vector<std::wstring>{
                                L"LOCK: Conn::Mutex Send: Total=7 Waiting=4 Owning=3 Release=0",
                                L"LOCK: Conn::Mutex : Total=5 Waiting=0 Owning=4 Release=0 Method=Run "
                                L"File=/src/conn.cpp Line=42",
                                L"LOCK: Conn::Mutex Send: Total=5 Waiting=0 Owning=5 Release=0",
                                L"LOCK: Conn::Mutex Send: Total=5 Waiting=0 Owning=5 Release=0",
                            }));
}

TEST_F(DebugMutexTest, SlowSectionIsReportedOnce) {
    DebugMutex<std::mutex> mutex(L"Test::Mutex");
    {
        LockGuard<DebugMutex<std::mutex>> guard(mutex, 5, L"Slow", ERR_LOCATION);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);
    int total = -1, waiting = -1, owning = -1, release = -1, line = -1;
    // The result counts converted fields, so 4 means that all figures were read. Text after the
    // last %d is not compared, which is why the location gets its own check.
    ASSERT_EQ(std::swscanf(texts[0].c_str(), L"LOCK: Test::Mutex Slow: Total=%d Waiting=%d Owning=%d Release=%d",
                           &total, &waiting, &owning, &release),
              4)
        << text::UTF16_UTF8(texts[0]);
    EXPECT_GE(total, 20);
    EXPECT_GE(owning, 20);
    // Not an equality: the figures are rounded down separately, and the release time is left out
    // of the sum.
    EXPECT_GE(total, waiting + owning);
    const std::wstring where = L" Method=TestBody File=" + text::UTF8_UTF16(__FILE__) + L" Line=";
    const size_t at = texts[0].find(where);
    ASSERT_NE(at, std::wstring::npos);
    // The number only has to be positive, so moving the guard within the source does not break the
    // test.
    EXPECT_EQ(std::swscanf(texts[0].c_str() + at + where.size(), L"%d", &line), 1);
    EXPECT_GT(line, 0);
}

TEST_F(DebugMutexTest, QuickSectionOrSwitchedOffWritesNothing) {
    DebugMutex<std::recursive_mutex> mutex(L"Test::Recursive");
    {
        // a threshold no test machine reaches
        LockGuard<DebugMutex<std::recursive_mutex>> outer(mutex, 600000, L"Outer");
        // The same thread locks the mutex a second time, which only a recursive mutex allows.
        LockGuard<DebugMutex<std::recursive_mutex>> inner(mutex, 600000, L"Inner");
    }
    DbgLockGuardImpl::LoggingIsOn = false;
    {
        // With threshold 0 even the shortest section is logged, as the last block shows, so the
        // empty log here is due to the switch alone.
        LockGuard<DebugMutex<std::recursive_mutex>> guard(mutex, 0, L"Off");
    }
    EXPECT_EQ(log->Count(), 0u);
    DbgLockGuardImpl::LoggingIsOn = true;
    {
        LockGuard<DebugMutex<std::recursive_mutex>> guard(mutex, 0, L"On");
    }
    EXPECT_EQ(log->Count(), 1u);
}

TEST_F(DebugMutexTest, GuardExcludesOtherThreads) {
    DebugMutex<std::mutex> mutex(L"Test::Counter");
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                LockGuard<DebugMutex<std::mutex>> guard(mutex, 600000, L"Add");
                // A plain long on purpose of the check: without mutual exclusion increments could
                // be lost and the sum fall below 4 * 10000.
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
