// The filer's confirmation without a waiting caller: whoever asks is told once whether its
// changes are on disk, failed, or are late, and a burst of changes made while the disk is busy
// is confirmed together by the next write, not one write each. A pass costs the same few
// flushes to the disk however many values it writes, its callers are told after the first two,
// and changes made while a flush is under way are written and confirmed with it (group commit).

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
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

// Counts the flushes to the disk of the whole process (files, folders and file systems) and
// can hold the first one until released, as a disk busy with it would.
class FlushCounter {
public:
    explicit FlushCounter(bool holdFirst = false) : _holding(holdFirst) {
        fs::SetFsFaultHook([this](fs::FsOperation op, const char*) {
            if (op != fs::FsOperation::Flush)
                return 0;
            std::unique_lock<std::mutex> lock(_mutex);
            ++_count;
            _changed.notify_all();
            // Bounded: a test that never releases fails on its own waits, not here for good.
            _changed.wait_for(lock, 60s, [this] { return !_holding; });
            return 0;
        });
    }
    ~FlushCounter() { fs::SetFsFaultHook(nullptr); }
    FlushCounter(const FlushCounter&) = delete;
    FlushCounter& operator=(const FlushCounter&) = delete;

    int Count() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _count;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(_mutex);
        _count = 0;
    }
    bool WaitHeld(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [this] { return _count > 0; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _holding = false;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
    bool _holding;
};

// What one caller of WhenSynced was told, and how many flushes had been made by then.
struct Told {
    bool told = false;
    State state = State::Failed;
    std::wstring error;
    int flushesBefore = 0;
};

class Confirmations {
public:
    explicit Confirmations(size_t count, FlushCounter& flushes) : _told(count), _flushes(flushes) {}
    Storage::SyncCallback Callback(size_t index) {
        return [this, index](const Storage::SyncOutcome& outcome) {
            const int flushes = _flushes.Count();
            std::lock_guard<std::mutex> lock(_mutex);
            _told[index] = Told{true, outcome.state, outcome.error, flushes};
            _changed.notify_all();
        };
    }
    bool WaitAll(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, limit, [this] {
            for (const Told& t : _told)
                if (!t.told)
                    return false;
            return true;
        });
    }
    std::vector<Told> Taken() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _told;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<Told> _told;
    FlushCounter& _flushes;
};

std::wstring Key(size_t i) {
    return L"k" + std::to_wstring(i);
}

std::string FileOf(size_t i) {
    return "StorageTestRecord-k" + std::to_string(i) + ".json";
}

// One pass of one value, of a few and of many, some of them deletions: the same flushes each,
// two of them before the caller is told. The files and copies hold every value.
TEST(KeyStorageGroupCommit, APassFlushesTheSameFewTimesHoweverManyValuesItWrites) {
    struct Row {
        size_t values;
        size_t deleted;  // of the values, the last ones, deleted again in a pass of their own
    };
    const Row rows[] = {{1, 0}, {5, 2}, {60, 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.values) + " values");
        fs_test::TempDir dir;
        FiledStorage s(dir.path());
        FlushCounter flushes;
        std::map<std::string, std::string> expected;
        std::vector<Storage::SetValuesArgItem> items;
        for (size_t i = 0; i < row.values; ++i) {
            items.push_back({Key(i), MakeTestValue<RecordValue>(static_cast<int>(i))});
            expected[FileOf(i)] = ValueText(Key(i), static_cast<int>(i));
        }
        // One change of them all: one pass.
        Confirmations told(2, flushes);
        s.storage->SetValues(std::move(items), Op());
        s.filer->WhenSynced(60s, told.Callback(0));
        ASSERT_TRUE(s.filer->WaitSync());
        const int written = flushes.Count();

        std::vector<Storage::SetValuesArgItem> deletions;
        for (size_t i = row.values - row.deleted; i < row.values; ++i) {
            deletions.push_back({Key(i), nullptr});
            expected.erase(FileOf(i));
        }
        flushes.Reset();
        if (!deletions.empty())
            s.storage->SetValues(std::move(deletions), Op());
        s.filer->WhenSynced(60s, told.Callback(1));
        ASSERT_TRUE(s.filer->WaitSync());
        const int deleting = flushes.Count();
        ASSERT_TRUE(told.WaitAll(60s));

        const std::vector<Told> taken = told.Taken();
        EXPECT_EQ(taken[0].state, State::Written) << text::UTF16_UTF8(taken[0].error);
        EXPECT_EQ(written, 3) << "flushes of one pass of " << row.values << " values";
        EXPECT_EQ(taken[0].flushesBefore, 2) << "flushes before the caller was told";
        if (row.deleted > 0) {
            EXPECT_EQ(taken[1].state, State::Written) << text::UTF16_UTF8(taken[1].error);
            EXPECT_EQ(deleting, 3) << "flushes of one pass of " << row.deleted << " deletions";
            EXPECT_EQ(taken[1].flushesBefore, 2);
        }
        EXPECT_EQ(FilesOf(s.folder), expected);
        auto copies = FilesOf(s.folder + "/copy");
        EXPECT_EQ(copies["_transaction.state"], "{ \"transaction\": false }");
        copies.erase("_transaction.state");
        EXPECT_EQ(copies, expected);
    }
}

// Twenty keys change while the disk is busy with the first flush of a pass that took only the
// first of them (as twenty requests in a row to the brain make): the others join that pass, and
// all twenty are confirmed together after three flushes in all, where a pass of their own would
// cost another three, and a flush per file many more.
TEST(KeyStorageGroupCommit, ChangesMadeDuringAFlushAreConfirmedWithItsPass) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    constexpr size_t kChanges = 20;
    FlushCounter flushes(true);
    Confirmations told(kChanges, flushes);

    s.storage->SetValue(Key(0), MakeTestValue<RecordValue>(0), Op());
    s.filer->WhenSynced(60s, told.Callback(0));
    ASSERT_TRUE(flushes.WaitHeld(60s)) << "no pass began";
    for (size_t i = 1; i < kChanges; ++i) {
        s.storage->SetValue(Key(i), MakeTestValue<RecordValue>(static_cast<int>(i)), Op());
        s.filer->WhenSynced(60s, told.Callback(i));
    }
    flushes.Release();
    ASSERT_TRUE(told.WaitAll(60s));
    const std::vector<Told> taken = told.Taken();
    for (size_t i = 0; i < kChanges; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[i].state, State::Written) << text::UTF16_UTF8(taken[i].error);
        // The held flush, one for the changes that joined, one for the value files.
        EXPECT_EQ(taken[i].flushesBefore, 3) << "flushes before it was told";
    }
    ASSERT_TRUE(s.filer->WaitSync());
    EXPECT_EQ(flushes.Count(), 4) << "flushes of the whole pass";
    const auto files = FilesOf(s.folder);
    EXPECT_EQ(files.size(), kChanges);
    for (size_t i = 0; i < kChanges; ++i)
        EXPECT_EQ(files.count(FileOf(i)) ? files.at(FileOf(i)) : "", ValueText(Key(i), static_cast<int>(i))) << i;
    EXPECT_EQ(FilesOf(s.folder + "/copy").size(), kChanges + 1);
}

}  // namespace storage_sync_callback_test
