// The filer's confirmation without a waiting caller: whoever asks is told once whether its
// changes are on disk, failed, or are late, and a burst of changes made while the disk is busy
// is confirmed together by the next write, not one write each.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/FileSystem.h"
#include "storage/OperationInfo.h"
#include "storage_files_test_util.h"

namespace storage_sync_callback_test {

using namespace std::chrono_literals;
using storage_files_test::FiledStorage;
using storage_files_test::FilesOf;
using storage_files_test::ValueText;
using storage_test::MakeTestValue;
using storage_test::RecordValue;
using State = Storage::SyncOutcome::State;

std::shared_ptr<Storage::OperationInfo> Op() {
    return Storage::OperationInfo::CreateSystem(L"SyncCallbackTest");
}

struct FaultHookRemover {
    ~FaultHookRemover() { fs::SetFsFaultHook(nullptr); }
};

// What the callbacks were told, with the moment each was told.
class Outcomes {
public:
    Storage::SyncCallback Callback(size_t index) {
        return [this, index](const Storage::SyncOutcome& outcome) {
            std::lock_guard<std::mutex> lock(_mutex);
            _told[index].push_back({outcome, std::chrono::steady_clock::now()});
            _changed.notify_all();
        };
    }
    void Expect(size_t count) {
        std::lock_guard<std::mutex> lock(_mutex);
        _told.assign(count, {});
    }
    // Waits until every callback was told at least once.
    bool WaitAll(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [this] {
            for (const auto& told : _told)
                if (told.empty())
                    return false;
            return true;
        });
    }
    struct Told {
        Storage::SyncOutcome outcome;
        std::chrono::steady_clock::time_point at;
    };
    std::vector<std::vector<Told>> Taken() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _told;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::vector<Told>> _told;
};

// Every rename into the storage folder takes `delay`, as a busy disk makes each flush slow.
void SlowDisk(const std::string& folder, std::chrono::milliseconds delay) {
    fs::SetFsFaultHook([folder, delay](fs::FsOperation op, const char* path) {
        if (op == fs::FsOperation::Rename && std::string(path).rfind(folder, 0) == 0)
            std::this_thread::sleep_for(delay);
        return 0;
    });
}

// Written, failed and late, each told once: a written change as soon as its pass ends, a
// refused one with the disk's error, and one that outlasts its limit as late while its value
// still lands afterwards.
TEST(KeyStorageSyncCallback, TellsWrittenFailedOrLateOnceEach) {
    fs_test::TempDir dir;
    FaultHookRemover remover;
    FiledStorage s(dir.path());
    Outcomes outcomes;
    outcomes.Expect(4);

    // Nothing queued: told at once.
    s.filer->WhenSynced(10s, outcomes.Callback(0));
    s.storage->SetValue(L"x", MakeTestValue<RecordValue>(1), Op());
    s.filer->WhenSynced(10s, outcomes.Callback(1));

    SlowDisk(s.folder, 400ms);
    s.storage->SetValue(L"x", MakeTestValue<RecordValue>(2), Op());
    s.filer->WhenSynced(100ms, outcomes.Callback(2));
    ASSERT_TRUE(s.filer->WaitSync());
    EXPECT_EQ(FilesOf(s.folder)["StorageTestRecord-x.json"], ValueText(L"x", 2)) << "a late value is still written";

    const std::string folder = s.folder;
    fs::SetFsFaultHook([folder](fs::FsOperation op, const char* path) {
        return op == fs::FsOperation::Rename && std::string(path).rfind(folder, 0) == 0 ? ENOSPC : 0;
    });
    s.storage->SetValue(L"x", MakeTestValue<RecordValue>(3), Op());
    s.filer->WhenSynced(20s, outcomes.Callback(3));
    ASSERT_TRUE(outcomes.WaitAll(30s));
    fs::SetFsFaultHook(nullptr);

    const auto told = outcomes.Taken();
    const State expected[] = {State::Written, State::Written, State::Late, State::Failed};
    for (size_t i = 0; i < told.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(told[i].size(), 1u);
        EXPECT_EQ(told[i][0].outcome.state, expected[i]) << text::UTF16_UTF8(told[i][0].outcome.error);
    }
    EXPECT_NE(told[3][0].outcome.error.find(FiledStorage::W(std::strerror(ENOSPC))), std::wstring::npos)
        << text::UTF16_UTF8(told[3][0].outcome.error);
    // The refused value stays queued and lands once the disk takes it.
    EXPECT_TRUE(s.filer->WaitSyncFor(20s).IsOk());
    EXPECT_EQ(FilesOf(s.folder)["StorageTestRecord-x.json"], ValueText(L"x", 3));
}

// Twenty changes of one value (as twenty requests to one route make) made while a slow write
// is under way, each asking for its confirmation, are all confirmed by the next write: the
// burst costs one more write, not twenty, and nobody waits on a thread of its own meanwhile.
TEST(KeyStorageSyncCallback, ABurstWhileTheDiskIsBusyIsConfirmedByOneMoreWrite) {
    fs_test::TempDir dir;
    FaultHookRemover remover;
    FiledStorage s(dir.path());
    SlowDisk(s.folder, 150ms);
    Outcomes outcomes;

    // One change alone: how long one write takes on this disk.
    outcomes.Expect(1);
    const auto single = std::chrono::steady_clock::now();
    s.storage->SetValue(L"k0", MakeTestValue<RecordValue>(0), Op());
    s.filer->WhenSynced(60s, outcomes.Callback(0));
    ASSERT_TRUE(outcomes.WaitAll(60s));
    const auto oneWrite = outcomes.Taken()[0][0].at - single;

    constexpr size_t kBurst = 20;
    outcomes.Expect(kBurst);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kBurst; ++i) {
        s.storage->SetValue(L"k0", MakeTestValue<RecordValue>(static_cast<int>(100 + i)), Op());
        s.filer->WhenSynced(60s, outcomes.Callback(i));
    }
    ASSERT_TRUE(outcomes.WaitAll(60s));
    std::chrono::steady_clock::duration longest{};
    for (const auto& told : outcomes.Taken()) {
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].outcome.state, State::Written) << text::UTF16_UTF8(told[0].outcome.error);
        longest = std::max(longest, told[0].at - start);
    }
    // The write under way and one more: about two write times, far from twenty. The bound
    // leaves room for a busy machine.
    EXPECT_LT(longest, 4 * oneWrite) << "one write " << std::chrono::duration_cast<std::chrono::milliseconds>(oneWrite).count()
                                     << " ms, the burst "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    fs::SetFsFaultHook(nullptr);
    EXPECT_EQ(FilesOf(s.folder)["StorageTestRecord-k0.json"], ValueText(L"k0", static_cast<int>(100 + kBurst - 1)));
}

// A wait whose writer goes ends then, not at its limit: the owner removes the storage while a
// slow write holds a change.
TEST(KeyStorageSyncCallback, WaitersAreToldWhenTheWriterStops) {
    fs_test::TempDir dir;
    FaultHookRemover remover;
    Outcomes outcomes;
    outcomes.Expect(2);
    auto s = std::make_unique<FiledStorage>(dir.path());
    const std::string folder = s->folder;
    // Refused for good: the change stays queued until the writer stops.
    fs::SetFsFaultHook([folder](fs::FsOperation op, const char* path) {
        return op == fs::FsOperation::Rename && std::string(path).rfind(folder, 0) == 0 ? EIO : 0;
    });
    s->storage->SetValue(L"x", MakeTestValue<RecordValue>(1), Op());
    ASSERT_FALSE(s->filer->WaitSync());
    s->storage->SetValue(L"x", MakeTestValue<RecordValue>(2), Op());
    s->filer->WhenSynced(std::chrono::hours(1), outcomes.Callback(0));
    const auto stopped = std::chrono::steady_clock::now();
    s.reset();
    // Asked after the writer went: told at once.
    auto filer = std::make_shared<Storage::KeyStorageFiler>();
    auto storage = Storage::CreateKeyStorage();
    const uint64_t id = filer->AddKeyStorage(storage, FiledStorage::W(folder).c_str(),
                                             FiledStorage::W(folder + "/backup").c_str(),
                                             FiledStorage::W(dir.path() + "/storage-edit").c_str(), storage);
    storage->SetValue(L"y", MakeTestValue<RecordValue>(3), Op());
    filer->RemoveKeyStorage(id);
    filer->WhenSynced(std::chrono::hours(1), outcomes.Callback(1));
    ASSERT_TRUE(outcomes.WaitAll(30s));
    for (const auto& told : outcomes.Taken()) {
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].outcome.state, State::Failed);
        EXPECT_LT(told[0].at - stopped, 30s);
    }
}

}  // namespace storage_sync_callback_test
