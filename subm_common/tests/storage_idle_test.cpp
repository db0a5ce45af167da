/*
 * Exercises the filer's two idle chores, making periodic backups and applying edit files dropped
 * into a folder. All but the last test call a single pass directly, so a settable clock and
 * prepared folders decide the outcome instead of real waiting. BackupRig joins a storage to that
 * clock and to an archiver that writes readable text; EditRig prepares the edit folder before the
 * storage is registered and records the changes announced. The last test lets the filer's own
 * worker apply an edit through a proxy while a brain runs.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreBaseBrain.h"
#include "RecordingDebugLog.h"
#include "storage/KeyStorageProxy.h"
#include "storage/KeyStorageSelfCheck.h"
#include "storage/OperationInfo.h"
#include "storage_files_test_util.h"
#include "time/UnpackedValue.h"

namespace storage_idle_test {

using Storage::KeyStorageFiler;
using storage_files_test::FiledStorage;
using storage_files_test::FilesOf;
using storage_files_test::ValueText;
using storage_test::MakeTestValue;
using storage_test::OtherValue;
using storage_test::RecordValue;
using storage_test::VolatileValue;

// ---------------------------------------------------------------- backups

// Writes an archive as a plain file of "<name>\n<size>\n<bytes>\n" entries, so the test can read
// back exactly what the filer handed over. Told to, it fails to create anything.
class ListingArchiver : public Storage::IArchiver {
public:
    // Collects the archive in memory in the order Create, AddFile, Close. Nothing reaches the disk
    // before Close, so a refused Create leaves no file behind.
    class Writer : public Storage::IArchiveWriter {
    public:
        // The flag is copied when the writer is made, so changing the archiver's flag affects
        // later archives only.
        explicit Writer(bool fail) : _fail(fail) {}
        ErrInfo Create(const std::wstring& path) override {
            // An ErrInfo that carries only its location stands for success; the refusal below is
            // what puts an error into it.
            ErrInfo err(ERR_LOCATION);
            if (_fail)
                return err.StrError(L"archive refused");
            _path = text::UTF16_UTF8(path);
            return err;
        }
        ErrInfo AddFile(const char* data, size_t size, const std::wstring& name) override {
            // The size written before the bytes keeps entries distinct even when a value contains
            // line breaks. Three bytes abc under the name n give "n\n3\nabc\n".
            _content += text::UTF16_UTF8(name) + "\n" + std::to_string(size) + "\n" + std::string(data, size) + "\n";
            return ErrInfo(ERR_LOCATION);
        }
        ErrInfo Close() override {
            fs_test::WriteRaw(_path, _content);
            return ErrInfo(ERR_LOCATION);
        }

    private:
        bool _fail;
        std::string _path;
        std::string _content;
    };

    std::unique_ptr<Storage::IArchiveWriter> CreateWriter() override { return std::make_unique<Writer>(fail); }
    bool fail = false;
};

// Turns calendar fields into the millisecond count that the filer's clock delivers, so tests can
// state times as they appear in backup names.
uint64_t UtcMs(int year, int month, int day, int hour, int minute, int second) {
    DateTime::UnpackedValue t;
    t.year = static_cast<uint16_t>(year);
    t.month = static_cast<uint16_t>(month);
    t.day = static_cast<uint16_t>(day);
    t.hour = static_cast<uint16_t>(hour);
    t.minute = static_cast<uint16_t>(minute);
    t.second = static_cast<uint16_t>(second);
    return t.GetTotalMillisecondsAsInteger();
}

// A storage whose filer runs on a test clock, with an archiver.
struct BackupRig {
    // The lambda holds its own share of the clock, so the filer can read the time for as long as
    // it keeps the function. The archiver is set only after the storage is registered.
    explicit BackupRig(const std::string& root, uint64_t startMs)
        : now(std::make_shared<std::atomic<uint64_t>>(startMs)),
          archiver(std::make_shared<ListingArchiver>()),
          s(root, [clock = now] { return clock->load(); }) {
        s.filer->SetArchiver(archiver);
    }
    // Only the time of day varies; the day is fixed, so backup names within a test differ in their
    // last six digits.
    void At(int hour, int minute, int second) { now->store(UtcMs(2026, 3, 14, hour, minute, second)); }
    std::map<std::string, std::string> Backups() { return FilesOf(s.folder + "/backup"); }
    void Change(int number) {
        s.storage->SetValue(L"r", MakeTestValue<RecordValue>(number), Storage::OperationInfo::CreateSystem(L"T"));
    }

    // Must stay declared before s, because members are initialized in this order and the clock
    // function given to s copies this pointer. The value is atomic so that a pass on another
    // thread could read it while a test moves the time.
    std::shared_ptr<std::atomic<uint64_t>> now;
    std::shared_ptr<ListingArchiver> archiver;
    FiledStorage s;
};

TEST(KeyStorageBackup, WithoutArchiverOrWithPeriodZeroNothingIsMade) {
    fs_test::TempDir dir;
    FiledStorage s(dir.path());
    // Having no archiver counts as success with nothing to do; false is kept for an id that is not
    // registered.
    EXPECT_TRUE(s.filer->_BackupKeyStorage(s.id));
    EXPECT_FALSE(s.filer->_BackupKeyStorage(s.id + 1));

    BackupRig rig(dir / "rig", UtcMs(2026, 3, 14, 10, 20, 0));
    rig.s.filer->InitBackup({true, 0, 30});
    // Well over an hour after the start, so only the period of zero, and then the switched-off
    // setting, can be what prevents a backup.
    rig.At(23, 0, 0);
    EXPECT_TRUE(rig.s.filer->_BackupKeyStorage(rig.s.id));
    rig.s.filer->InitBackup({false, 1, 30});
    EXPECT_TRUE(rig.s.filer->_BackupKeyStorage(rig.s.id));
    EXPECT_TRUE(rig.Backups().empty());
}

// Due at the hour block boundary, made once the storage has been quiet for more than 10 s,
// named by the pass that makes it; then one per block.
TEST(KeyStorageBackup, WaitsForQuietStorageThenOnePerPeriod) {
    fs_test::TempDir dir;
    BackupRig rig(dir.path(), UtcMs(2026, 3, 14, 10, 20, 0));
    // This value and the next are set at 10:20. The second one's type becomes memory-only right
    // afterwards, so the archive must lack it, while the volatile one must be in it.
    rig.s.storage->SetValue(L"v", MakeTestValue<VolatileValue>(5), Storage::OperationInfo::CreateSystem(L"T"));
    rig.s.storage->SetValue(L"o", MakeTestValue<OtherValue>(6), Storage::OperationInfo::CreateSystem(L"T"));
    rig.s.filer->SetItemsMemoryOnlyByType(rig.s.id, storage_test::StorageTestOtherTypeId);
    // The clock has to move before the change, since the quiet time is counted from the clock's
    // value at the change.
    rig.At(10, 59, 58);
    rig.Change(1);

    struct Pass {
        int h, m, s;
        size_t backups;
    };
    // The last change is at 10:59:58 and the hour block ends at 11:00:00. At 11:00:05 the storage
    // has been quiet for 7 s, at 11:00:08 for exactly 10 s, which is not yet enough, and at
    // 11:00:09 for 11 s, so the backup is made. The passes at 11:30:00 and 11:59:59 fall in the
    // same block and add none; 12:00:00 opens the next.
    const Pass passes[] = {{10, 59, 59, 0}, {11, 0, 5, 0}, {11, 0, 8, 0}, {11, 0, 9, 1}, {11, 30, 0, 1}, {11, 59, 59, 1}, {12, 0, 0, 2}};
    for (const Pass& p : passes) {
        rig.At(p.h, p.m, p.s);
        EXPECT_TRUE(rig.s.filer->_BackupKeyStorage(rig.s.id));
        EXPECT_EQ(rig.Backups().size(), p.backups) << p.h << ":" << p.m << ":" << p.s;
    }
    auto backups = rig.Backups();
    // The name carries the time of the pass that made the archive, 11:00:09, and not the 11:00:00
    // at which it fell due.
    ASSERT_EQ(backups.count("20260314-110009.zip"), 1u);
    // Every value but memory-only types, volatile ones included, under its file name.
    const std::string expected = "StorageTestVolatile-v.json\n" + std::to_string(ValueText<VolatileValue>(L"v", 5).size()) +
                                 "\n" + ValueText<VolatileValue>(L"v", 5) + "\nStorageTestRecord-r.json\n" +
                                 std::to_string(ValueText(L"r", 1).size()) + "\n" + ValueText(L"r", 1) + "\n";
    // Comparing the whole text also fixes the order of the entries, v before r.
    EXPECT_EQ(backups["20260314-110009.zip"], expected);
    EXPECT_EQ(backups.count("20260314-120000.zip"), 1u);
    EXPECT_EQ(storage_files_test::ModeOf(rig.s.folder + "/backup"), 0700u);
    EXPECT_EQ(storage_files_test::ModeOf(rig.s.folder + "/backup/20260314-120000.zip"), 0600u);
}

TEST(KeyStorageBackup, BusyStorageIsBackedUpAMinuteAfterDue) {
    fs_test::TempDir dir;
    BackupRig rig(dir.path(), UtcMs(2026, 3, 14, 10, 20, 0));
    // Each turn changes the storage at the very moment of the pass, so the quiet time is always 0
    // s and only the limit on waiting can trigger the backup. At second 60 the wait is not yet
    // over a minute; at 65 it is, which gives the name ending in 110105. The pass at 70 adds
    // nothing, as this block has its backup.
    for (int second = 0; second <= 70; second += 5) {
        rig.At(11, second / 60, second % 60);
        rig.Change(second);
        EXPECT_TRUE(rig.s.filer->_BackupKeyStorage(rig.s.id));
        EXPECT_EQ(rig.Backups().size(), second > 60 ? 1u : 0u) << second;
    }
    EXPECT_EQ(rig.Backups().count("20260314-110105.zip"), 1u);
}

// Backups dated more than keepDays before today go; the only backup and names that are not
// dates stay.
TEST(KeyStorageBackup, RetentionKeepsTheOnlyBackupAndForeignNames) {
    fs_test::TempDir dir;
    BackupRig rig(dir.path(), UtcMs(2026, 3, 14, 10, 20, 0));
    std::filesystem::create_directories(rig.s.folder + "/backup");
    fs_test::WriteRaw(rig.s.folder + "/backup/20100101-000000.zip", "old");

    // The archive fails, so the old backup is the only one there: it stays.
    rig.archiver->fail = true;
    // A new hour block, so a backup is due; the pass still returns true although the archive is
    // refused.
    rig.At(12, 0, 0);
    EXPECT_TRUE(rig.s.filer->_BackupKeyStorage(rig.s.id));
    EXPECT_EQ(rig.Backups().count("20100101-000000.zip"), 1u);

    fs_test::WriteRaw(rig.s.folder + "/backup/notes.zip", "mine");
    // Thirteen days before the test's day, which is within the default keeping time used here, as
    // InitBackup is not called.
    fs_test::WriteRaw(rig.s.folder + "/backup/20260301-000000.zip", "recent");
    rig.archiver->fail = false;
    // The next block brings a backup that succeeds. The old one is then no longer the only one and
    // may go.
    rig.At(13, 0, 0);
    EXPECT_TRUE(rig.s.filer->_BackupKeyStorage(rig.s.id));
    auto backups = rig.Backups();
    EXPECT_EQ(backups.count("20100101-000000.zip"), 0u);
    EXPECT_EQ(backups.count("notes.zip"), 1u);
    EXPECT_EQ(backups.count("20260301-000000.zip"), 1u);
    EXPECT_EQ(backups.count("20260314-130000.zip"), 1u);
}

// ---------------------------------------------------------------- edit folder

// The changes the storage announced, with their operation records.
struct ChangeRecorder {
    // The callback holds this, so the recorder must stay at one address while the storage
    // announces changes. EditRig therefore keeps it behind a unique_ptr.
    explicit ChangeRecorder(Storage::IKeyStorage& storage) {
        storage.SubscribeAnyValueChanged([this](const std::vector<Storage::NotifyStruct>& changes) {
            for (const auto& c : changes)
                seen.push_back(c);
        });
    }
    std::vector<Storage::NotifyStruct> seen;
};

struct EditRig {
    explicit EditRig(const std::string& root) : edit(root + "/storage-edit") {
        // The folder must exist before FiledStorage registers it, because an edit folder that
        // appears later is not used. That is also why s is a pointer filled in here and not a
        // plain member.
        std::filesystem::create_directories(edit);
        ::chmod(edit.c_str(), 0755);  // registration makes it private
        s = std::make_unique<FiledStorage>(root);
        recorder = std::make_unique<ChangeRecorder>(*s->storage);
    }
    // The mode is set explicitly after writing, so the process's umask has no influence on whether
    // the file is accepted.
    void Drop(const std::string& name, const std::string& bytes, unsigned mode = 0600) {
        fs_test::WriteRaw(edit + "/" + name, bytes);
        ::chmod((edit + "/" + name).c_str(), mode);
    }
    // One pass over the edit folder. These tests expect 0 when nothing stood in the way, and 1
    // when the folder was empty or unusable or a file was refused.
    int Apply() { return s->filer->_EditKeyStorage(s->id); }
    std::map<std::string, std::string> Left() { return FilesOf(edit); }

    std::string edit;
    std::unique_ptr<FiledStorage> s;
    std::unique_ptr<ChangeRecorder> recorder;
};

// Falls back to the number for a user without an entry in the user database, as can happen in a
// container.
std::string UserName(uid_t uid) {
    struct passwd* pw = ::getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

TEST(KeyStorageEditFolder, ValidFileIsAppliedRecordedAndDeleted) {
    fs_test::TempDir dir;
    EditRig rig(dir.path());
    EXPECT_EQ(storage_files_test::ModeOf(rig.edit), 0700u);
    rig.Drop("a.json", ValueText(L"k", 4));
    EXPECT_EQ(rig.Apply(), 0);
    EXPECT_TRUE(rig.Left().empty());
    // The file is called a.json but the value lands under k: the key comes from the content, not
    // from the name.
    ASSERT_TRUE(rig.s->storage->GetValue<RecordValue>(L"k"));
    EXPECT_EQ(rig.s->storage->GetValue<RecordValue>(L"k")->number, 4);
    ASSERT_EQ(rig.recorder->seen.size(), 1u);
    const Storage::OperationInfo& op = *rig.recorder->seen[0].operationInfo;
    EXPECT_EQ(op.operationName, L"StorageEdit");
    // The test process created the file, so its effective user is the one the change must be
    // recorded under.
    EXPECT_EQ(op.userName, FiledStorage::W(UserName(::geteuid())));
    EXPECT_EQ(op.extra, L"Editing storage k from file: " + FiledStorage::W(rig.edit + "/a.json"));
    // The edit reaches the storage files like any change.
    ASSERT_TRUE(rig.s->filer->WaitSync());
    EXPECT_EQ(FilesOf(rig.s->folder)["StorageTestRecord-k.json"], ValueText(L"k", 4));
    EXPECT_EQ(rig.Apply(), 1);  // nothing left to do
}

TEST(KeyStorageEditFolder, RefusedFilesStayAndAreReportedOnce) {
    // Each row fills the folder through its own function, because links, modes and owners cannot
    // be expressed as bytes alone. needsRoot marks the row that gives a file to another user.
    struct Row {
        const char* name;
        std::function<void(EditRig&)> drop;
        bool needsRoot;
    };
    // The mode, link and owner rows use this valid text, so their refusal cannot be blamed on the
    // content.
    const std::string good = ValueText(L"k", 1);
    const Row rows[] = {
        {"broken JSON", [](EditRig& r) { r.Drop("b.json", "{\"key\":"); }, false},
        {"unregistered type",
         [&](EditRig& r) { r.Drop("b.json", ValueText<storage_test::UnregisteredValue>(L"k", 1)); }, false},
        {"writable by others", [&](EditRig& r) { r.Drop("b.json", good, 0666); }, false},
        {"symbolic link",
         [&](EditRig& r) {
             r.Drop("target.txt", good);
             ::symlink((r.edit + "/target.txt").c_str(), (r.edit + "/b.json").c_str());
         },
         false},
        {"owned by another user",
         [&](EditRig& r) {
             r.Drop("b.json", good);
             EXPECT_EQ(::chown((r.edit + "/b.json").c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only this row is passed over without root; the others still run.
        if (row.needsRoot && ::geteuid() != 0)
            continue;
        fs_test::TempDir dir;
        EditRig rig(dir.path());
        row.drop(rig);
        // Taken after the drop, names and bytes together, to prove that a refused file is left
        // exactly as it was.
        const auto before = rig.Left();
        karbis_test::ProcessLog()->Clear();
        EXPECT_EQ(rig.Apply(), 1);
        const size_t logged = karbis_test::ProcessLog()->Count();
        EXPECT_GE(logged, 1u);
        // The second pass refuses the file again, yet the log must not grow, or a forgotten file
        // would fill it pass after pass.
        EXPECT_EQ(rig.Apply(), 1);
        EXPECT_EQ(karbis_test::ProcessLog()->Count(), logged) << "reported again";
        EXPECT_EQ(rig.Left(), before);
        EXPECT_TRUE(rig.recorder->seen.empty());
    }
}

// A file that cannot be applied blocks the files listed after it until it is removed.
TEST(KeyStorageEditFolder, BadFileBlocksTheFilesAfterIt) {
    fs_test::TempDir dir;
    EditRig rig(dir.path());
    rig.Drop("a.json", ValueText(L"a", 1));
    rig.Drop("b.json", "not json");
    rig.Drop("c.json", ValueText(L"c", 3));
    // This pass applies and deletes a.json, then stops at b.json, so c.json is never reached. The
    // result is 1 although one file was applied.
    EXPECT_EQ(rig.Apply(), 1);
    EXPECT_EQ(rig.Apply(), 1);
    EXPECT_TRUE(rig.s->storage->GetAnyTypeValue(L"a"));
    EXPECT_FALSE(rig.s->storage->GetAnyTypeValue(L"c"));
    // The two left are b.json and c.json.
    EXPECT_EQ(rig.Left().size(), 2u);
    std::filesystem::remove(rig.edit + "/b.json");
    EXPECT_EQ(rig.Apply(), 0);
    EXPECT_TRUE(rig.s->storage->GetAnyTypeValue(L"c"));
    EXPECT_TRUE(rig.Left().empty());
}

TEST(KeyStorageEditFolder, UnsafeOrLateFolderIsNotUsed) {
    fs_test::TempDir dir;
    {
        // Registration has just made the folder private, so opening it up afterwards shows that
        // the mode is checked again in the pass itself. The file inside is acceptable on its own.
        EditRig rig(dir / "open");
        ::chmod(rig.edit.c_str(), 0777);
        rig.Drop("a.json", ValueText(L"a", 1));
        EXPECT_EQ(rig.Apply(), 1);
        EXPECT_EQ(rig.Left().size(), 1u);
    }
    // Registered while its edit folder does not exist. Creating the folder afterwards, with a
    // valid private file in it, must not bring it into use.
    FiledStorage late(dir / "late");
    std::filesystem::create_directories(dir / "late/storage-edit");
    fs_test::WriteRaw(dir / "late/storage-edit/a.json", ValueText(L"a", 1));
    ::chmod((dir / "late/storage-edit/a.json").c_str(), 0600);
    EXPECT_EQ(late.filer->_EditKeyStorage(late.id), 1);
    EXPECT_FALSE(late.storage->GetAnyTypeValue(L"a"));
    // The only registered id is late.id, so the next number is unknown and yields -1.
    EXPECT_EQ(late.filer->_EditKeyStorage(late.id + 1), -1);
}

// An applied file that can be neither deleted nor renamed is not applied a second time.
TEST(KeyStorageEditFolder, UndeletableAppliedFileIsNotAppliedAgain) {
    fs_test::TempDir dir;
    EditRig rig(dir.path());
    rig.Drop("a.json", ValueText(L"a", 1));
    const std::string path = rig.edit + "/a.json";
    // An immutable file can be neither unlinked nor renamed, even by root. Setting the flag needs
    // privileges and a file system that supports it, so the test is skipped where the command
    // fails.
    if (std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot make a file immutable here";
    EXPECT_EQ(rig.Apply(), 0);
    // The file is still there, but the filer remembers having applied it; the recorder must have
    // seen one change, not two.
    EXPECT_EQ(rig.Apply(), 0);
    EXPECT_EQ(rig.recorder->seen.size(), 1u);
    // Takes the flag off again, since the temporary folder could not be removed otherwise.
    EXPECT_EQ(std::system(("chattr -i '" + path + "'").c_str()), 0);
}

// ---------------------------------------------------------------- with a running brain

class IdleTestBrain : public Core::BaseBrain {};

// Edits reach the storage only while the brain runs, on its queue thread through the proxy.
TEST(KeyStorageEditFolder, AppliedByTheWorkerOnlyWhileEnabled) {
    fs_test::TempDir dir;
    // Folder and file are in place before AddKeyStorage, as a folder created later would be
    // ignored.
    std::filesystem::create_directories(dir / "storage-edit");
    ::chmod((dir / "storage-edit").c_str(), 0700);
    fs_test::WriteRaw(dir / "storage-edit/a.json", ValueText(L"a", 1));
    ::chmod((dir / "storage-edit/a.json").c_str(), 0600);

    IdleTestBrain brain;
    ASSERT_TRUE(brain.Init().IsOk());
    auto selfCheck = Storage::CreateKeyStorageSelfCheck();
    auto proxy = Storage::CreateKeyStorageProxy(selfCheck, brain);
    auto filer = Storage::CreateKeyStorageFiler();
    // The filer gets two views of one storage: the inner one to read and write files, and the
    // proxy, as last argument, for applying edits on the brain's thread.
    const uint64_t id = filer->AddKeyStorage(selfCheck, FiledStorage::W(dir / "storage").c_str(),
                                             FiledStorage::W(dir / "storage/backup").c_str(),
                                             FiledStorage::W(dir / "storage-edit").c_str(), proxy);
    ASSERT_TRUE(filer->ClearAndReadKeyStorage(id));
    // A real wait that gives the worker time to apply the file wrongly. Idle tasks have not been
    // enabled yet, so it must still be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_TRUE(std::filesystem::exists(dir / "storage-edit/a.json")) << "applied before the brain ran";

    ASSERT_TRUE(brain.Start().IsOk());
    std::thread::id brainThread;
    // The call returns only after the function has run on the brain's thread, so the id can be
    // read here without a lock.
    brain.DoVoidFuncSync([&] { brainThread = std::this_thread::get_id(); });
    // Set before idle tasks are enabled, so that the very first edit is already checked for
    // running on the right thread.
    dynamic_cast<Storage::KeyStorageSelfCheck&>(*selfCheck).SetStorageQueueThreadId(brainThread);
    karbis_test::ProcessLog()->Clear();
    filer->SetIdleTasksEnabled(true);
    // The deadline turns an edit that is never applied into a failed check instead of an endless
    // loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(dir / "storage-edit/a.json") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    filer->SetIdleTasksEnabled(false);
    EXPECT_FALSE(std::filesystem::exists(dir / "storage-edit/a.json"));
    // Read through the proxy, because touching the checked storage from this thread would itself
    // count as access from the wrong one.
    EXPECT_TRUE(proxy->GetAnyTypeValue(L"a"));
    for (const std::wstring& text : karbis_test::ProcessLog()->Texts())
        EXPECT_EQ(text.find(L"ASSERT"), std::wstring::npos) << text::UTF16_UTF8(text);

    // Clears the expected thread before the brain stops, because the rest of the teardown runs on
    // this thread.
    dynamic_cast<Storage::KeyStorageSelfCheck&>(*selfCheck).SetStorageQueueThreadId(std::thread::id());
    brain.Stop();
    // Removal writes out what is queued, which is why the final check can read the file without a
    // WaitSync.
    filer->RemoveKeyStorage(id);
    brain.Deinit();
    EXPECT_EQ(FilesOf(dir / "storage")["StorageTestRecord-a.json"], ValueText(L"a", 1));
}

}  // namespace storage_idle_test
