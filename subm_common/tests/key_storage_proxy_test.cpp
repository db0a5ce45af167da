/*
 * Runs a key storage behind a proxy that carries each call over to the brain's queue thread, and
 * checks that callers on other threads get the same results as callers on that thread. The fixture
 * stacks the proxy on a self-check, which writes a log record when it is reached from a thread
 * other than the registered one, so an empty log shows that the calls were moved across. The brain
 * has to be started before its thread id can be read, and the id registered before the log is
 * cleared. Further tests cover notifications, contexts, exceptions, callers that time out, and a
 * brain that has no queue thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "brain_test_util.h"
#include "RecordingDebugLog.h"
#include "storage/KeyStorageProxy.h"
#include "storage/KeyStorageSelfCheck.h"
#include "storage/OperationInfo.h"
#include "storage_test_records.h"

namespace key_storage_proxy_test {

using namespace std::chrono_literals;
using storage_test::MakeTestValue;
using storage_test::RecordValue;

// Holds the folder in a base class because bases are built in order, before members: the folder
// must exist when Core::BaseBrain's constructor receives Folder.Info(). As a member of
// ProxyTestBrain it would be built too late.
struct ProxyTestBrainFolder {
    karbis_test::BrainTestFolder Folder;
};

// The order of the bases matters, with the folder first. It is also destroyed last, after the
// brain that uses it.
class ProxyTestBrain : private ProxyTestBrainFolder, public Core::BaseBrain {
public:
    ProxyTestBrain() : Core::BaseBrain(Folder.Info()) {}
    using BaseBrain::SetSyncCallTimeout;
};

// A running brain with its storage built as the service builds it: a proxy over a self-check
// that knows the brain's queue thread.
class KeyStorageProxyTest : public ::testing::Test {
protected:
    // The log is cleared last, so that records written while the brain starts don't count in the
    // tests.
    void SetUp() override {
        ASSERT_TRUE(brain.Init().IsOk());
        ASSERT_TRUE(brain.Start().IsOk());
        // The call waits for the function to finish, so brainThread is set before the next lines
        // read it.
        brain.DoVoidFuncSync([this] { brainThread = std::this_thread::get_id(); });
        selfCheck = Storage::CreateKeyStorageSelfCheck();
        dynamic_cast<Storage::KeyStorageSelfCheck&>(*selfCheck).SetStorageQueueThreadId(brainThread);
        proxy = Storage::CreateKeyStorageProxy(selfCheck, brain);
        karbis_test::ProcessLog()->Clear();
    }
    void TearDown() override {
        // An empty id switches the thread comparison off, so storage calls made once the brain
        // thread has ended are not reported.
        dynamic_cast<Storage::KeyStorageSelfCheck&>(*selfCheck).SetStorageQueueThreadId(std::thread::id());
        brain.Stop();
        brain.Deinit();
    }

    template <class F>
    static void OnWorker(F&& f) {
        // The join makes the call synchronous: lambdas may capture locals by reference, and what
        // they wrote can be read afterwards without a lock. An exception that leaves f would end
        // the process, so f has to deal with its own.
        std::thread worker(std::forward<F>(f));
        worker.join();
    }

    ProxyTestBrain brain;
    std::thread::id brainThread;
    std::shared_ptr<Storage::IKeyStorage> selfCheck;
    std::shared_ptr<Storage::IKeyStorage> proxy;
};

TEST_F(KeyStorageProxyTest, WorkerCallEqualsTheSameCallOnTheBrainThread) {
    OnWorker([&] {
        proxy->SetAnyTypeValue(L"a", MakeTestValue<RecordValue>(1), nullptr);
        proxy->SetValues({{L"b", MakeTestValue<RecordValue>(2)}, {L"c", MakeTestValue<RecordValue>(3)}}, nullptr);
    });
    unsigned long onBrain = 0;
    // Takes the reference value on the brain thread itself, to compare with what the worker gets
    // through the proxy.
    brain.DoVoidFuncSync([&] { onBrain = proxy->GetSize(); });
    unsigned long onWorker = 0;
    std::vector<std::shared_ptr<const Storage::ValueBase>> values;
    std::wstring walked;
    OnWorker([&] {
        onWorker = proxy->GetSize();
        EXPECT_TRUE(proxy->GetAnyTypeValuesByTypeId(values, L"StorageTestRecord"));
        proxy->ForEach([&](const std::wstring& key, std::shared_ptr<const Storage::ValueBase>) {
            // The walk's callback runs on the brain thread while the worker waits, so walked is
            // never touched by two threads at once.
            EXPECT_EQ(std::this_thread::get_id(), brainThread);
            walked += key;
            return true;
        });
    });
    EXPECT_EQ(onBrain, 3u);
    EXPECT_EQ(onWorker, onBrain);
    EXPECT_EQ(values.size(), 3u);
    EXPECT_EQ(walked, L"abc");
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 0u);  // the self-check saw only the brain thread

    // The same call made directly on the self-check from the worker is reported.
    OnWorker([&] { EXPECT_EQ(selfCheck->GetSize(), 3u); });
    const auto texts = karbis_test::ProcessLog()->Texts();
    ASSERT_EQ(texts.size(), 1u);
    // rfind with position 0 matches only at the start of the text. The line number after "Line="
    // is left open, so edits to that source file don't break the test.
    EXPECT_EQ(texts[0].rfind(L"ASSERT(_storageQueueThreadId == cur_thread_id) Method=SelfCheck File='"
                             L"subm_common/src/storage/KeyStorageSelfCheck.cpp' Line=",
                             0),
              0u);
}

TEST_F(KeyStorageProxyTest, SubscribersRunOnTheBrainThreadAndMayUseTheProxy) {
    std::atomic<int> calls{0};
    std::atomic<bool> onBrainThread{true};
    unsigned long sizeSeen = 0;
    OnWorker([&] {
        proxy->SubscribeValueChangedByKey(L"k", [&](const std::vector<Storage::NotifyStruct>& batch) {
            // Combined with the earlier value, so that one call on a wrong thread keeps the flag
            // false.
            onBrainThread = onBrainThread && std::this_thread::get_id() == brainThread;
            // Reading and writing through the proxy from inside a notification runs in place.
            sizeSeen = proxy->GetSize();
            // The echo goes to a different key, so this subscriber isn't called again and calls
            // stays at 1. The size was read before this write, hence 1 and not 2.
            if (batch.front().newValue)
                proxy->SetAnyTypeValue(L"echo", batch.front().newValue, nullptr);
            ++calls;
        });
    });
    // The write returns only after its notifications have run, so the results can be checked right
    // after the join.
    OnWorker([&] { proxy->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(5), nullptr); });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onBrainThread);
    EXPECT_EQ(sizeSeen, 1u);
    EXPECT_EQ(proxy->GetValue<RecordValue>(L"echo")->number, 5);
    EXPECT_EQ(karbis_test::ProcessLog()->Count(), 0u);
}

// Through the proxy a context can be neither set nor seen: SetContext() returns false,
// GetContext() returns null even inside a scope, and RemoveContext() has nothing to undo. An
// operation passed as an argument of a write is a different route and does arrive.
TEST_F(KeyStorageProxyTest, ContextsAreNotForwarded) {
    auto op = Storage::OperationInfo::CreateSystem(L"ctx");
    EXPECT_FALSE(proxy->SetContext(op));
    EXPECT_EQ(proxy->GetContext(), nullptr);
    {
        Storage::ContextAutoRemover scope = proxy->SetScopedContext(op);
        EXPECT_EQ(proxy->GetContext(), nullptr);
    }
    proxy->RemoveContext();
    // The operation of a write still reaches the subscribers.
    std::shared_ptr<Storage::OperationInfo> carried;
    proxy->SubscribeAnyValueChanged([&](const std::vector<Storage::NotifyStruct>& b) { carried = b.front().operationInfo; });
    OnWorker([&] { proxy->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), op); });
    EXPECT_EQ(carried, op);
}

TEST_F(KeyStorageProxyTest, ExceptionOnTheBrainThreadReachesTheCaller) {
    proxy->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
    OnWorker([&] {
        // The callback throws on the brain thread, and the exception has to be caught there and
        // raised again in the waiting worker. Left uncaught, it would end the process.
        EXPECT_THROW(proxy->ForEach([](const std::wstring&, std::shared_ptr<const Storage::ValueBase>) -> bool {
            throw std::runtime_error("walk failed");
        }),
                     std::runtime_error);
    });
    EXPECT_EQ(proxy->GetSize(), 1u);  // the brain goes on
}

// A caller that gave up waiting leaves; the call, run late, must not touch its arguments or
// its result (ASan shows a write into the caller's released stack).
TEST_F(KeyStorageProxyTest, TimedOutCallLeavesNoDanglingReference) {
    proxy->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
    // Shortened only after the first write, so that this write still has the usual time to finish.
    brain.SetSyncCallTimeout(50ms);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Keeps the brain thread occupied until release is set, so that each call below waits out its
    // 50 ms. The shared future is captured by value and doesn't depend on this stack frame; the 10
    // s cap keeps a failed test from blocking the brain for good.
    brain.DoVoidFuncAsync([released] { released.wait_for(10s); });  // the brain is busy

    std::atomic<bool> walkedLate{false};
    OnWorker([&] {
        std::vector<std::shared_ptr<const Storage::ValueBase>> out;
        // A call that timed out gives back the empty result of its kind: false with out untouched,
        // a null pointer, the id 0, or no walk.
        EXPECT_FALSE(proxy->GetAnyTypeValuesByTypeId(out, L"StorageTestRecord"));
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(proxy->GetAnyTypeValue(L"k"), nullptr);
        EXPECT_EQ(proxy->SubscribeAnyValueChanged([](const std::vector<Storage::NotifyStruct>&) {}), 0u);
        // walkedLate lives outside the worker, so a walk that still called back after the worker
        // had gone would show up in it.
        proxy->ForEach([&](const std::wstring&, std::shared_ptr<const Storage::ValueBase>) {
            walkedLate = true;
            return true;
        });
    });
    // Lets the brain go on to the calls whose callers have already left.
    release.set_value();
    brain.DoVoidFuncSync([] {});  // everything queued before has run
    brain.SetSyncCallTimeout(1000s);
    EXPECT_FALSE(walkedLate);
    EXPECT_EQ(proxy->GetValue<RecordValue>(L"k")->number, 1);
    size_t timeouts = 0;
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        timeouts += text.find(L"Reply timeout") != std::wstring::npos ? 1 : 0;
    // One for each proxy call the worker made: the lookup by type, the lookup by key, the
    // subscription and the walk.
    EXPECT_EQ(timeouts, 4u);
}

// The brain is initialised but not started, so there is no thread to hand a call to. The proxy
// must then run it on the caller's thread instead of waiting for a reply that can't come.
TEST(KeyStorageProxy, WithoutAQueueThreadCallsRunInPlace) {
    ProxyTestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    auto proxy = Storage::CreateKeyStorageProxy(Storage::CreateKeyStorage(), brain);
    std::thread::id ranOn;
    proxy->SubscribeAnyValueChanged([&](const std::vector<Storage::NotifyStruct>&) { ranOn = std::this_thread::get_id(); });
    proxy->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(proxy->GetSize(), 1u);
    brain.Deinit();
}

}  // namespace key_storage_proxy_test
