// The filer worker's idle tasks: periodic backups through the archiver, with retention, and
// applying the files an operator drops into a storage's edit folder.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/DirectoryListing.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "storage/IKeyStorage.h"
#include "storage/KeyStorageFilerFiles.h"
#include "storage/OperationInfo.h"
#include "storage/ValueBase.h"
#include "time/hrt.h"

namespace Storage {

namespace filer_idle_detail {

using namespace filer_files;

// A year of 0 marks a time that was never set, so _BackupKeyStorage doesn't take a storage without
// changes for a recently changed one.
bool IsEmptyTime(const DateTime::UnpackedValue& t) {
    return t.year == 0;
}

// Whole seconds from a to b, 0 when b is not later.
uint64_t SecondsFromTo(const DateTime::UnpackedValue& a, const DateTime::UnpackedValue& b) {
    const uint64_t sa = a.GetTotalSecondsAsInteger();
    const uint64_t sb = b.GetTotalSecondsAsInteger();
    // The comparison comes first because the counts are unsigned: from 160 to 100 gives 0, where a
    // plain subtraction would wrap to a huge number.
    return sb > sa ? sb - sa : 0;
}

// The text is dropped when the environment has no debug log.
void LogIdle(std::wstring&& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::move(text));
}

// One value picked for a backup. The shared pointer keeps the value alive after ForEach has
// returned, so it can be serialized later.
struct BackupItem {
    std::wstring typeId;
    std::wstring key;
    std::shared_ptr<const ValueBase> value;
};

}  // namespace filer_idle_detail

using namespace filer_idle_detail;

// ---------------------------------------------------------------- backups

bool KeyStorageFiler::_BackupAllKeyStorages() {
    // Ids are slot indexes, tried upwards until _BackupKeyStorage returns false. It does so only
    // past the last slot, so a free slot or a storage that isn't due doesn't end the walk.
    uint64_t id = 0;
    while (_BackupKeyStorage(id))
        ++id;
    return true;
}

// Decides under the locks whether the storage is due and copies what the backup needs, then writes
// the archive with the locks released. The result tells whether the slot exists, not whether a
// backup was made.
bool KeyStorageFiler::_BackupKeyStorage(uint64_t id) {
    std::shared_ptr<IKeyStorage> proxy;
    std::shared_ptr<std::wstring> backupFolder;
    std::shared_ptr<const std::set<std::wstring>> memoryOnly;
    std::shared_ptr<IArchiver> archiver;
    uint32_t keepDays = 0;
    DateTime::UnpackedValue now;
    {
        std::unique_lock<std::mutex> storagesLock(_storagesMutex, std::defer_lock);
        std::unique_lock<std::mutex> backupLock(_backupMutex, std::defer_lock);
        // std::lock takes both mutexes without a deadlock, whatever order another thread takes
        // them in. The slots and the backup settings are then read as one consistent state.
        std::lock(storagesLock, backupLock);
        if (id >= _storages.size())
            return false;
        // A period of 0 hours means no backups (and no division by zero).
        if (!_archiver || !_backupInfo.enabled || _backupInfo.periodHours == 0)
            return true;
        StorageRef& ref = _storages[id];
        if (!ref.storage)
            return true;
        now = _NowUtc();
        if (!ref.backupPending) {
            const uint32_t period = _backupInfo.periodHours;
            // Due on a new date, or when the hour enters a later period of the same day. With a
            // period of 6, a last backup at 05:00 (5 / 6 = 0) makes 06:00 due (6 / 6 = 1), while
            // 11:00 after 06:00 is not (both 1). A period of 24 or more leaves only the change of
            // date.
            const bool due = now.GetDateAsInteger() > ref.lastBackup.GetDateAsInteger() ||
                             now.hour / period > ref.lastBackup.hour / period;
            if (!due)
                return true;
            // The flag lasts across passes, so a postponed backup isn't tested for being due again
            // and its waiting time counts from this moment.
            ref.backupPending = true;
            ref.backupPendingSince = now;
        }
        // Wait for the storage to be quiet, but never more than a minute after it became due.
        const bool recentChange = !IsEmptyTime(ref.lastChange) && SecondsFromTo(ref.lastChange, now) <= 10;
        // With a change 4 seconds ago, a backup pending for 30 seconds waits, while one pending
        // for 61 seconds goes ahead. Once the last change is 11 seconds old it goes ahead at once.
        if (SecondsFromTo(ref.backupPendingSince, now) <= 60 && recentChange)
            return true;
        proxy = ref.proxy;
        backupFolder = ref.backupFolder;
        memoryOnly = ref.memoryOnlyTypes;
        keepDays = _backupInfo.keepDays;
        archiver = _archiver;
        // The schedule is settled before the lock is released and the archive written, so later
        // passes leave this storage alone until its next period.
        ref.backupPending = false;
        ref.lastBackup = now;
        ref.backupPendingSince = DateTime::UnpackedValue();
    }
    if (!proxy || !backupFolder || backupFolder->empty())
        return true;

    EnsurePrivateFolder(*backupFolder);
    wchar_t stamp[32];
    now.FormatDateTimeCompact(stamp);
    // _DeleteFilesBefore reads the date back from the first eight characters of this name, so the
    // stamp's format and that parsing must change together.
    const std::wstring path = fs::JoinPaths(*backupFolder, std::wstring(stamp) + L".zip");
    const uint64_t started = HRT_GetMicrosec();

    std::unique_ptr<IArchiveWriter> writer = archiver->CreateWriter();
    if (!writer)
        return true;
    ErrInfo created = writer->Create(path);

    std::vector<BackupItem> items;
    // Only pointers and keys are gathered here; the costly serializing and archiving run after
    // ForEach is done. Values of memory-only types are left out of the archive.
    proxy->ForEach([&](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
        if (value && !IsMemoryOnly(memoryOnly, value->GetTypeId()))
            items.push_back(BackupItem{value->GetTypeId(), key, std::move(value)});
        return true;
    });
    if (created.IsOk()) {
        for (const BackupItem& item : items) {
            const std::string text = item.value->Serialize(&item.key);
            // Entries get their names from _MakeFileName, the same function that gives a value
            // file its own name when a folder is read back.
            ErrInfo added = writer->AddFile(text.data(), text.size(), _MakeFileName(item.typeId, item.key));
        }
        ErrInfo closed = writer->Close();
        // The mode is changed only when it differs from the private one.
        if (fs::fsys->GetFileAttribs(path.c_str()) != kFileMode && !fs::fsys->SetFileAttribs(path.c_str(), kFileMode)) {
            ErrInfo restrict("_BackupKeyStorage", kSourceFile, __LINE__);
            restrict.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Cannot restrict file " + path);
        }
    }
    const uint64_t written = HRT_GetMicrosec();
    LogIdle(L"Backup to " + path + L" elapsed: " + std::to_wstring(static_cast<long>((written - started) / 1000)) +
            L" ms");

    const uint32_t today = now.GetDateAsInteger();
    // The guard keeps the unsigned subtraction from wrapping. A cutoff of 0 deletes nothing, and
    // with keepDays at 0 the cutoff is today, so only archives of earlier dates go.
    _DeleteFilesBefore(*backupFolder, today > keepDays ? today - keepDays : 0);
    LogIdle(L"Cleanup in " + *backupFolder + L" elapsed: " +
            std::to_wstring(static_cast<long>((HRT_GetMicrosec() - written) / 1000)) + L" ms");
    return true;
}

// Goes by the date in the file name, not by the file's own times. The cutoff must be in the form
// GetDateAsInteger returns, and archives of the cutoff date itself stay.
void KeyStorageFiler::_DeleteFilesBefore(const std::wstring& folder, unsigned long day) {
    Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper> list(folder, L".*\\.zip", Dir::kListFiles);
    const auto& files = *list.GetContainer();
    // The only backup is never removed, however old.
    if (files.size() <= 1)
        return;
    for (const std::wstring& path : files) {
        const std::wstring name = fs::GetLastName(path);
        DateTime::UnpackedValue date;
        // Archives whose names don't start with eight digits are left alone. The length is tested
        // first, so the range of eight characters exists.
        if (name.size() < 8 || !std::all_of(name.begin(), name.begin() + 8, [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
            continue;
        if (!date.SetDateFromCompactString(name.c_str()) || date.year < 1970)
            continue;
        if (date.GetDateAsInteger() >= day)
            continue;
        if (!fs::fsys->DelFile(path.c_str())) {
            ErrInfo err("_DeleteFilesBefore", kSourceFile, __LINE__);
            err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Error deleting backup " + path);
        }
    }
}

// ---------------------------------------------------------------- edit folder

int KeyStorageFiler::_EditAllKeyStorages() {
    // The highest result wins: 0 comes back only if no storage returned 1, which means idle,
    // refused or blocked. A negative result marks the end of the slots and isn't counted.
    int result = 0;
    for (uint64_t id = 0;; ++id) {
        const int one = _EditKeyStorage(id);
        if (one < 0)
            break;
        result = std::max(result, one);
    }
    return result;
}

KeyStorageFiler::EditFileStamp KeyStorageFiler::StampOf(const struct stat& st, bool withSize) {
    EditFileStamp stamp;
    // Seconds and nanoseconds are joined into one number: 5 s and 20 ns give 5000000020. Two
    // writes within the same second can thus still differ.
    stamp.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.size = withSize ? static_cast<uint64_t>(st.st_size) : 0;
    stamp.inode = static_cast<uint64_t>(st.st_ino);
    return stamp;
}

// Remembers the stamp as well as answering. An unknown path or a changed stamp is stored and gives
// false, so the caller reports once for each state of the file and stays quiet on the passes in
// between.
bool KeyStorageFiler::_EditReportedBefore(const std::wstring& path, const EditFileStamp& stamp) {
    auto [it, inserted] = _editReported.emplace(path, stamp);
    if (inserted)
        return false;
    if (it->second.SameFile(stamp))
        return true;
    it->second = stamp;
    return false;
}

// Returns -1 past the last slot, 1 when there is nothing to apply or a file blocks the rest, and 0
// when the whole list went through.
int KeyStorageFiler::_EditKeyStorage(uint64_t id) {
    std::shared_ptr<IKeyStorage> proxy;
    std::shared_ptr<std::wstring> editFolder;
    std::shared_ptr<std::wstring> storageFolder;
    bool exists = false;
    {
        std::lock_guard<std::mutex> lock(_storagesMutex);
        if (id >= _storages.size())
            return -1;
        proxy = _storages[id].proxy;
        editFolder = _storages[id].editFolder;
        storageFolder = _storages[id].folder;
        exists = _storages[id].editFolderExists;
    }
    if (!exists || !proxy || !editFolder)
        return 1;

    // The slash has to go before lstat: with a trailing slash the system follows a link to its
    // target, and CheckTrusted would then judge the target instead of the link.
    const std::wstring folder = fs::EnsureNoTrailingSlash(std::wstring(*editFolder));
    struct stat folderStat;
    if (::lstat(NarrowPath(folder).c_str(), &folderStat) != 0)
        return 1;
    if (std::wstring why = CheckTrusted(folderStat, true); !why.empty()) {
        const EditFileStamp stamp = StampOf(folderStat, false);
        if (!_EditReportedBefore(folder, stamp)) {
            ErrInfo err("_EditKeyStorage", kSourceFile, __LINE__);
            err.StrError(L"Storage edit folder refused: " + folder + L" is " + why);
        }
        return 1;
    }

    Dir::List<Dir::AddByRegexFilter, Dir::VectorContainerWrapper> list(folder, kValueFilePattern, Dir::kListFiles);
    std::vector<std::wstring> files = *list.GetContainer();
    if (files.empty())
        return 1;
    // Files are applied in the order of their paths as text, so "10.json" comes before "2.json".
    std::sort(files.begin(), files.end());
    // Every file is applied in memory first, then their values are written as one batch, and
    // only the files whose values are on disk are deleted: a crash in between leaves the file
    // to be applied again at the next start.
    std::vector<AppliedEdit> applied;
    int result = 0;
    for (const std::wstring& path : files) {
        // Stopping here keeps the order: a later file isn't applied ahead of one that is still
        // blocked. The edits gathered before it are finished below all the same.
        if (_ApplyEditFile(path, proxy, applied) != 0) {
            result = 1;
            break;
        }
    }
    _FinishEdits(storageFolder, applied);
    return result;
}

void KeyStorageFiler::_FinishEdits(const std::shared_ptr<std::wstring>& folder, std::vector<AppliedEdit>& applied) {
    if (applied.empty())
        return;
    // The keys are queued in the order of the edits, so written[i] answers for applied[i]. Edits
    // still waiting from an earlier pass are among them and get another attempt.
    std::vector<QueueItemKey> items;
    for (const AppliedEdit& edit : applied)
        items.push_back(QueueItemKey{folder, edit.stamp.typeId, edit.stamp.key});
    std::vector<bool> written;
    const bool ok = _WritePass(&items, &written);
    (void)ok;  // a failure is reported by the pass and retried by the worker
    for (size_t i = 0; i < applied.size(); ++i) {
        if (i < written.size() && written[i]) {
            _DeleteAppliedEdit(applied[i]);
            continue;
        }
        // Not applied again while it waits; deleted by a later pass once its value is written.
        EditFileStamp waiting = applied[i].stamp;
        waiting.awaitingWrite = true;
        _editReported[applied[i].path] = waiting;
    }
}

void KeyStorageFiler::_DeleteAppliedEdit(const AppliedEdit& edit) {
    const std::wstring& path = edit.path;
    if (fs::fsys->DelFile(path.c_str())) {
        // Forgetting the path lets a new file of the same name be examined afresh.
        _editReported.erase(path);
        return;
    }
    ErrInfo err("_EditKeyStorage", kSourceFile, __LINE__);
    err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Error deleting applied storage edit file " + path);
    // Never applied again: set aside, or remembered as applied while it stays unchanged.
    const std::wstring aside = path + L".applied";
    if (fs::fsys->MovFile(path.c_str(), aside.c_str(), 0)) {
        err.AddLog(L"renamed to " + aside);
        _editReported.erase(path);
    } else {
        EditFileStamp stuck = edit.stamp;
        stuck.applied = true;
        stuck.awaitingWrite = false;
        _editReported[path] = stuck;
    }
}

// 0 when applied (or applied before and stuck or waiting for its write), 1 when it stays and
// blocks the files after it. An applied file is added to `applied`.
int KeyStorageFiler::_ApplyEditFile(const std::wstring& path, const std::shared_ptr<IKeyStorage>& proxy,
                                    std::vector<AppliedEdit>& applied) {
    struct stat st;
    if (::lstat(NarrowPath(path).c_str(), &st) != 0)
        return 0;  // gone meanwhile
    const EditFileStamp stamp = StampOf(st, true);
    // Each refusal goes through here: reported once per stamp, with 1 returned so that the file
    // blocks those after it.
    auto refuse = [&](std::wstring&& why) {
        if (!_EditReportedBefore(path, stamp)) {
            ErrInfo err("_EditKeyStorage", kSourceFile, __LINE__);
            err.StrError(L"Storage edit file not applied: " + path + L": " + why);
        }
        return 1;
    };
    if (auto it = _editReported.find(path); it != _editReported.end() && it->second.SameFile(stamp)) {
        // The stored stamp carries the type and key from when the file was applied, so
        // _FinishEdits can retry the write without reading the file again.
        if (it->second.awaitingWrite)
            applied.push_back(AppliedEdit{path, it->second});
        // Reported once already; an applied file is skipped.
        return it->second.applied || it->second.awaitingWrite ? 0 : 1;
    }

    if (std::wstring why = CheckTrusted(st, false); !why.empty())
        return refuse(L"it is " + why);
    // The size comes from lstat, so a larger file is refused before memory is taken for it. A file
    // of exactly 16777216 bytes still passes.
    if (static_cast<uint64_t>(st.st_size) > kMaxEditFileBytes)
        return refuse(L"larger than " + std::to_wstring(kMaxEditFileBytes) + L" bytes");

    std::string bytes;
    ErrInfo read = fs::ReadWholeFile(path.c_str(), bytes);
    if (!read.IsOk()) {
        // The refusal carries the error text and limits it to one report per stamp, so the read
        // error itself is silenced.
        read.Silent();
        return refuse(L"cannot be read: " + read.GetErrorTextShort());
    }
    JSON::Value json;
    bool parsed = false;
    try {
        parsed = JSON::Value::Parse(std::string_view(bytes), json);
    } catch (const JSON::Exception&) {
        parsed = false;
    }
    if (!parsed)
        return refuse(L"not valid JSON");
    std::wstring key;
    std::unique_ptr<ValueBase> value = ValueBase::CreateNewValueFromJson(json, &key);
    if (!value)
        return refuse(L"not a record of a registered type");

    std::shared_ptr<OperationInfo> op = OperationInfo::Create();
    // The change is booked to the owner of the file, and KeyStorageLogger puts these three fields
    // into its line.
    op->userName = OwnerName(st.st_uid);
    op->operationName = L"StorageEdit";
    op->extra = L"Editing storage " + key + L" from file: " + path;
    AppliedEdit edit{path, stamp};
    // The type must be read before the value is moved into the storage below.
    edit.stamp.typeId = value->GetTypeId();
    edit.stamp.key = key;
    proxy->SetAnyTypeValue(key, std::shared_ptr<const ValueBase>(std::move(value)), op);
    applied.push_back(std::move(edit));
    return 0;
}

}  // namespace Storage
