#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "RecordingDebugLog.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "errors/ErrInfo.h"
#include "errors/LogStream.h"
#include "text/text_conv.h"

namespace {

using karbis_test::RecordingDebugLog;

// Each test leaves a fresh test environment behind, whatever it did to the process's one.
class EnvironmentTest : public ::testing::Test {
protected:
    void TearDown() override { karbis_test::ResetEnvironment(); }
};

TEST_F(EnvironmentTest, AccessorsShareOneEnvironment) {
    Environment a;
    Environment b(a);
    EXPECT_EQ(a.Get(), b.operator->());
    EXPECT_EQ(a->DebugLog(), karbis_test::ProcessLog());
    EXPECT_EQ(a->GetWorkingPath(), karbis_test::TempRoot());
    EXPECT_FALSE(Environment::InitWithWorkingPath(L"/nonexistent"));
    EXPECT_FALSE(Environment::InitWithEnvironment(
        std::make_unique<EnvironmentCommon>(L"/other", std::make_shared<RecordingDebugLog>())));
    EXPECT_EQ(a->GetWorkingPath(), karbis_test::TempRoot());
}

TEST_F(EnvironmentTest, FinalizeEndsTheEnvironmentWithItsLastHolder) {
    std::weak_ptr<RecordingDebugLog> first = karbis_test::ProcessLog();
    karbis_test::ProcessLog()->Clear();
    {
        Environment holder;
        IEnvironment* env = holder.Get();
        Environment::Finalize();
        Environment::Finalize();  // a second call gives back nothing more
        EXPECT_EQ(holder.Get(), env);  // still alive while held
        Environment another;
        EXPECT_EQ(another.Get(), env);
    }
    // Gone with the last holder. The test binary's helper still holds its log; drop that too.
    karbis_test::ResetEnvironment();
    EXPECT_TRUE(first.expired());
}

TEST_F(EnvironmentTest, AfterFinalizeNothingIsRecreatedImplicitly) {
    Environment::Finalize();
    {
        // What an unhandled error in a static destructor at exit does: it finds no debug log
        // and starts nothing.
        Environment env;
        EXPECT_EQ(env->DebugLog(), nullptr);
        EXPECT_EQ(env->UsageCounterManager(), nullptr);
        EXPECT_EQ(env->StackTraceLogger(), nullptr);
        ErrInfo lost;
        lost.StrError("after the end");
        Dbg::LogHolder holder(L"Late", true, 2);
        { Dbg::LogStream(__func__, holder).Fail(L"no log"); }

        // Without a debug log nested entries are separated by a plain line feed.
        ErrInfo outer;
        outer.StrError("a");
        ErrInfo inner;
        inner.StrError("b");
        outer += inner;
        EXPECT_EQ(outer.GetErrorTextShort(), L"0>Error: a\n1>Error: b");
        outer.AddLog(L"c");
        EXPECT_EQ(outer.GetErrorStr(), L"a\r\nc");
        outer.Silent();
    }
    {
        Environment env;
        EXPECT_EQ(env->DebugLog(), nullptr);
    }

    // An explicit start makes a fresh, complete one.
    const std::wstring folder = karbis_test::TempRoot() + L"/fresh";
    std::filesystem::create_directory(text::UTF16_UTF8(folder));
    karbis_test::PrepareWorkingFolder(folder);
    EXPECT_TRUE(Environment::InitWithWorkingPath(folder.c_str()));
    {
        Environment env;
        EXPECT_EQ(env->GetWorkingPath(), folder);
        EXPECT_NE(env->DebugLog(), nullptr);
        EXPECT_NE(env->UsageCounterManager(), nullptr);
        EXPECT_NE(env->StackTraceLogger(), nullptr);
    }
    EXPECT_FALSE(Environment::InitWithWorkingPath(folder.c_str()));
}

TEST_F(EnvironmentTest, WorkingPath) {
    const std::string exeFolder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    auto log = std::make_shared<RecordingDebugLog>();
    EXPECT_EQ(EnvironmentCommon(nullptr, log).GetWorkingPath(), text::UTF8_UTF16(exeFolder));
    EXPECT_EQ(EnvironmentCommon(L"/srv/karbis//", log).GetWorkingPath(), L"/srv/karbis//");
    EXPECT_EQ(EnvironmentCommon(L"", log).GetWorkingPath(), L"");
}

TEST_F(EnvironmentTest, DebugLogOutlivesTheEnvironmentWhileHeld) {
    auto log = std::make_shared<RecordingDebugLog>();
    std::shared_ptr<IDebugLog> held;
    {
        EnvironmentCommon env(L"/tmp", log);
        held = env.DebugLog();
    }
    log.reset();
    ASSERT_NE(held, nullptr);
    held->LogRecord(L"still here");
    EXPECT_EQ(static_cast<RecordingDebugLog&>(*held).Texts(), std::vector<std::wstring>{L"still here"});
}

TEST_F(EnvironmentTest, ConcurrentHoldersAndRestarts) {
    // Threads take and drop accessors and log while the main thread finalizes and restarts the
    // environment; the sanitizer build catches any use of a freed environment.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&stop] {
            while (!stop.load()) {
                Environment env;
                if (auto log = env->DebugLog())
                    log->LogRecord(std::wstring_view(L"x"));
                ErrInfo e;
                e.StrError("concurrent");
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        Environment::Finalize();
        Environment::InitWithEnvironment(
            std::make_unique<EnvironmentCommon>(karbis_test::TempRoot().c_str(), std::make_shared<RecordingDebugLog>()));
    }
    stop = true;
    for (auto& t : threads)
        t.join();
}

}  // namespace
