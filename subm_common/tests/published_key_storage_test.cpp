// The published reads over the brain's storage proxy, as the service builds it: reads of
// followed keys answered while the brain thread is busy, writes read back at once (a rewrite by
// another subscriber included), deletion, and readers racing a writer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "brain_test_util.h"
#include "storage/KeyStorageProxy.h"
#include "storage/KeyStorageSelfCheck.h"
#include "storage/PublishedKeyStorage.h"
#include "storage_test_records.h"

namespace published_key_storage_test {

using namespace std::chrono_literals;
using storage_test::MakeTestValue;
using storage_test::RecordValue;

// Holds the folder in a base class because bases are constructed in the order they are listed:
// Folder has to exist before Core::BaseBrain takes Folder.Info(), and as a plain member it would
// come too late. It is also destroyed after the brain.
struct PublishedTestBrainFolder {
    karbis_test::BrainTestFolder Folder;
};

class PublishedTestBrain : private PublishedTestBrainFolder, public Core::BaseBrain {
public:
    PublishedTestBrain() : Core::BaseBrain(Folder.Info()) {}
};

// Builds the chain the tests work on: published reads and writes over proxy, which passes to
// selfCheck with the help of a running brain.
class PublishedKeyStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(brain.Init().IsOk());
        ASSERT_TRUE(brain.Start().IsOk());
        // The call has to finish before the next lines, because brainThread is handed to the
        // self-check right after it.
        brain.DoVoidFuncSync([this] { brainThread = std::this_thread::get_id(); });
        selfCheck = Storage::CreateKeyStorageSelfCheck();
        dynamic_cast<Storage::KeyStorageSelfCheck&>(*selfCheck).SetStorageQueueThreadId(brainThread);
        proxy = Storage::CreateKeyStorageProxy(selfCheck, brain);
        published = std::make_unique<Storage::PublishedKeyStorage>(proxy);
    }
    void TearDown() override {
        // Dropped first, while the brain still runs and the proxy beneath it can still be used.
        published.reset();
        // A default id stands for no thread. proxy and selfCheck outlive the brain thread, as they
        // go only with the fixture, on the test's own thread.
        dynamic_cast<Storage::KeyStorageSelfCheck&>(*selfCheck).SetStorageQueueThreadId(std::thread::id());
        brain.Stop();
        brain.Deinit();
    }

    // A null pointer or a value of another type gives -1, which no test here writes, so a missing
    // key can't pass for a stored number.
    static int Number(const std::shared_ptr<const Storage::ValueBase>& value) {
        const auto typed = std::dynamic_pointer_cast<const RecordValue>(value);
        return typed ? typed->number : -1;
    }

    // Declared first so that it is destroyed last, after the storages built with it.
    PublishedTestBrain brain;
    std::thread::id brainThread;
    std::shared_ptr<Storage::IKeyStorage> selfCheck;
    std::shared_ptr<Storage::IKeyStorage> proxy;
    std::unique_ptr<Storage::PublishedKeyStorage> published;
};

TEST_F(PublishedKeyStorageTest, FollowedKeysAreReadWhileTheBrainThreadIsBusy) {
    proxy->SetAnyTypeValue(L"a", MakeTestValue<RecordValue>(1), nullptr);
    // "absent" is followed but never written: its null has to be answered without the brain thread
    // too.
    published->Follow({L"a", L"absent"});
    EXPECT_TRUE(published->IsFollowed(L"a"));
    EXPECT_FALSE(published->IsFollowed(L"b"));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    brain.DoVoidFuncAsync([&busy, released] {
        busy.set_value();
        released.wait_for(30s);
    });
    // Without this wait the read could slip through before the brain thread is held.
    busy.get_future().wait();
    auto read = std::async(std::launch::async, [&] {
        return std::make_pair(Number(published->GetAnyTypeValue(L"a")), published->GetAnyTypeValue(L"absent") == nullptr);
    });
    // Ten seconds is well under the 30 for which the brain thread is held, so an answer in time
    // can't be due to that hold running out.
    const bool answered = read.wait_for(10s) == std::future_status::ready;
    // Released before the assertion, since a failed one returns at once and the future from
    // std::async then blocks until the read ends.
    release.set_value();
    ASSERT_TRUE(answered) << "a followed key waited for the brain thread";
    EXPECT_EQ(read.get(), std::make_pair(1, true));
}

TEST_F(PublishedKeyStorageTest, WritesAreReadBackAtOnce) {
    // A subscriber told before the published copy writes the key again: the copy must end with
    // the stored value, not the change it was told of last.
    proxy->SubscribeValueChangedByKey(L"k", [this](const std::vector<Storage::NotifyStruct>& batch) {
        // Only the value 1 triggers the rewrite, so the notification for 2 doesn't write again.
        if (Number(batch.front().newValue) == 1)
            proxy->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(2), nullptr);
    });
    published->Follow({L"k"});
    std::thread([&] {
        published->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(1), nullptr);
        EXPECT_EQ(Number(published->GetAnyTypeValue(L"k")), 2);
        EXPECT_EQ(Number(proxy->GetAnyTypeValue(L"k")), 2);
        // Each round writes a new number, so a copy left over from the round before would show.
        for (int i = 3; i < 6; ++i) {
            published->SetValues({{L"k", MakeTestValue<RecordValue>(i)}, {L"other", MakeTestValue<RecordValue>(i)}},
                                 nullptr);
            EXPECT_EQ(Number(published->GetAnyTypeValue(L"k")), i);
            EXPECT_EQ(Number(published->GetAnyTypeValue(L"other")), i);  // not followed: the proxy's
        }
        published->SetAnyTypeValue(L"k", nullptr, nullptr);
        EXPECT_EQ(published->GetAnyTypeValue(L"k"), nullptr);
        // Written on the brain thread, past the wrapper.
        brain.DoVoidFuncSync([&] { selfCheck->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(7), nullptr); });
        EXPECT_EQ(Number(published->GetAnyTypeValue(L"k")), 7);
    }).join();
}

TEST_F(PublishedKeyStorageTest, ReadersRacingAWriterSeeWholeValuesInOrder) {
    // Written before the readers start: a missing key would read as -1 and count as a step
    // backwards from 0.
    published->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(0), nullptr);
    published->Follow({L"k"});
    constexpr int kWrites = 200;
    std::atomic<bool> done{false};
    std::atomic<int> backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            int last = 0;
            while (!done.load()) {
                const int seen = Number(published->GetAnyTypeValue(L"k"));
                // The single writer only counts up, so a reader may skip or repeat numbers but
                // must not see a smaller one.
                if (seen < last)
                    ++backwards;
                last = seen;
            }
        });
    for (int i = 1; i <= kWrites; ++i)
        published->SetAnyTypeValue(L"k", MakeTestValue<RecordValue>(i), nullptr);
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(Number(published->GetAnyTypeValue(L"k")), kWrites);
}

}  // namespace published_key_storage_test
