#pragma once

// The storage filer's implementation class. Users hold it as IKeyStorageFiler (made by
// CreateKeyStorageFiler); this header is for its own sources and its tests, which drive the
// idle tasks directly and give the filer a clock of their own.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/IKeyStorageFiler.h"
#include "storage/StorageChange.h"
#include "time/UnpackedValue.h"

class IDebugLog;
struct stat;

namespace fs {
class FileSystemBarrier;
}

namespace Storage {

class ValueBase;

class KeyStorageFiler final : public IKeyStorageFiler {
public:
    // Milliseconds since 1970 UTC; the system clock when empty.
    using UtcClock = std::function<uint64_t()>;

    explicit KeyStorageFiler(UtcClock clock = UtcClock());
    // The owner removes every storage first: the destructor does not stop the worker.
    ~KeyStorageFiler() override;

    uint64_t AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* folder, const wchar_t* backupFolder,
                           const wchar_t* editFolder, std::shared_ptr<IKeyStorage> proxy) override;
    void RemoveKeyStorage(uint64_t id) override;
    void SetArchiver(std::shared_ptr<IArchiver> archiver) override;
    void InitBackup(const KeyStorageBackupInfo& info) override;
    void SetItemsMemoryOnlyByType(uint64_t id, const std::wstring& typeId) override;
    bool ClearAllKeyStorages() override;
    bool ClearKeyStorage(uint64_t id) override;
    bool ClearAndReadAllKeyStorages() override;
    bool ClearAndReadKeyStorage(uint64_t id) override;
    bool WriteAllKeyStorages() override;
    bool WriteKeyStorage(uint64_t id) override;
    bool WaitSync() override;
    ErrInfo WaitSyncFor(std::chrono::milliseconds limit) override;
    void WhenSynced(std::chrono::milliseconds limit, SyncCallback done) override;
    void SetWriteErrorCallback(WriteErrorCallback callback) override;
    void SetIdleTasksEnabled(bool enabled) override;
    std::vector<std::wstring> GetReadNameMismatches(uint64_t id) override;

    // The idle tasks of the worker, callable directly by tests (with idle tasks disabled).
    // Backup: false only for an id beyond the list.
    bool _BackupKeyStorage(uint64_t id);
    bool _BackupAllKeyStorages();
    // Edit folder: -1 for an id beyond the list, 0 when every file was applied, 1 when nothing
    // was to be done or a file was refused or failed.
    int _EditKeyStorage(uint64_t id);
    int _EditAllKeyStorages();

    // Escaped type id, "-", escaped key, ".json".
    static std::wstring _MakeFileName(const std::wstring& typeId, const std::wstring& key);
    static std::wstring _MakeErrFilePath(const std::wstring& path);

private:
    struct StorageRef;
    struct QueueItemKey {
        std::shared_ptr<std::wstring> folder;
        std::wstring typeId;
        std::wstring key;
        bool operator<(const QueueItemKey& other) const;
        bool operator==(const QueueItemKey& other) const;
    };
    struct ValueToWrite {
        std::wstring path;
        std::wstring copyPath;
        std::string text;  // empty: delete
    };
    using Queue = std::map<QueueItemKey, std::shared_ptr<const ValueBase>>;
    struct Stats;
    // What the worker last reported of one edit file, so a refused or stuck file is reported
    // once and not retried until it changes.
    struct EditFileStamp {
        int64_t mtimeNs = 0;
        uint64_t size = 0;
        uint64_t inode = 0;
        bool applied = false;  // applied, but could be neither deleted nor set aside
        // Applied in memory; the file stays until its value is on disk.
        bool awaitingWrite = false;
        std::wstring typeId;
        std::wstring key;
        bool SameFile(const EditFileStamp& o) const { return mtimeNs == o.mtimeNs && size == o.size && inode == o.inode; }
    };
    // An edit file applied in memory in this pass, deleted once its value is written.
    struct AppliedEdit {
        std::wstring path;
        EditFileStamp stamp;
    };

    // A caller of WhenSynced: the pass count that settles it and when it is late.
    struct SyncWaiter {
        uint64_t target = 0;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::milliseconds limit{0};
        SyncCallback done;
    };
    using SettledWaiters = std::vector<std::pair<SyncCallback, SyncOutcome>>;

    DateTime::UnpackedValue _NowUtc() const;
    void _ValuesChangedNotification(uint64_t id, const std::vector<NotifyStruct>& changes);
    void _WorkerFunc();
    void _WriteStatistics();
    // Whether the worker may write the queue now: not while a failed write waits for its retry.
    bool _WriteDue() const;
    // Takes the whole queue and writes it; what fails goes back into the queue (behind newer
    // changes of the same keys). True when everything taken is on disk. When `check` is given,
    // `written` says for each of its items whether its last queued value is on disk (or it was
    // never queued), looked at before another pass can begin.
    bool _WritePass(const std::vector<QueueItemKey>* check = nullptr, std::vector<bool>* written = nullptr);
    // The entries of the queue that could not be written; their errors are added to err. What
    // was queued while the pass waited for its first flush joins it (into `queue`), and the
    // callers of WhenSynced are told as soon as the value files are on disk, before the copies.
    Queue _WriteValues(Queue& queue, ErrInfo& err);
    // One pass's writes, per storage folder (KeyStorageFiler.cpp).
    struct PassFolder;
    using PassFolders = std::map<std::wstring, PassFolder>;
    // Writes the temporary files of the values (and the two states) and sets the state "on"
    // where it is not yet; nothing of it is flushed.
    void _StageValues(PassFolders& pass, const Queue& values, fs::FileSystemBarrier& barrier);
    // Renames the staged values over their files, deletes the deleted ones, then sets "off".
    void _CommitValues(PassFolders& pass);
    // Replaces the copies; nothing of it is flushed.
    void _WriteCopies(PassFolders& pass);
    // Takes what was queued since the pass began, as a part of it; false when nothing was.
    bool _TakeLateChanges(Queue& late);
    // Tells the callers of WhenSynced that the passes begun so far settle: their values are on
    // disk. Under no lock.
    void _ConfirmWritten();
    void _ReportWriteState(bool ok, ErrInfo& err);
    // Under the queue lock: takes the waiters the passes done so far settle, and with
    // `everyone` all the others too, as failed (no writer is left to settle them).
    SettledWaiters _TakeSettledWaiters(bool everyone);
    // Without any lock of the filer.
    static void _TellWaiters(SettledWaiters& settled);
    // Tells the waiters whose limit passed that they are late.
    void _SyncClockFunc();
    static std::wstring OneLine(const std::wstring& text);
    // Deletes a value file or copy; one that is gone already is no failure.
    ErrInfo _DeleteValueFile(const std::wstring& path);
    bool _WriteWholeKeyStorage(uint64_t id);
    bool _ClearWholeKeyStorage(uint64_t id);
    static void _DeleteAllValueFiles(const std::wstring& folder);
    void _DeleteFilesBefore(const std::wstring& folder, unsigned long day);
    int _ApplyEditFile(const std::wstring& path, const std::shared_ptr<IKeyStorage>& proxy,
                       std::vector<AppliedEdit>& applied);
    void _FinishEdits(const std::shared_ptr<std::wstring>& folder, std::vector<AppliedEdit>& applied);
    void _DeleteAppliedEdit(const AppliedEdit& edit);
    bool _EditReportedBefore(const std::wstring& path, const EditFileStamp& stamp);
    // The folder's stamp leaves out the size.
    static EditFileStamp StampOf(const struct stat& st, bool withSize);

    // What one read of a folder found of value files whose name is not the one written for the
    // key inside them.
    struct ReadReport {
        // key -> the last name of the file of another name its value was read from.
        std::map<std::wstring, std::wstring> readFromOtherName;
        std::vector<std::wstring> nameMismatches;
    };

    bool _ClrRdWholeKeyStorage(uint64_t id);
    bool _ReadKeyValuesFromFolderToStorage(const std::wstring& folder, std::shared_ptr<IKeyStorage> storage,
                                           ReadReport& report);
    bool _ReadKeyValueFromFileToStorage(const std::wstring& path, const std::wstring& otherPath,
                                        std::shared_ptr<IKeyStorage> storage, ReadReport& report);
    bool _ReadTextFromFromFile(const std::wstring& path, std::string& text) const;
    bool _ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                          std::shared_ptr<IKeyStorage> storage, ReadReport& report);

    UtcClock _clock;

    std::vector<StorageRef> _storages;
    std::mutex _storagesMutex;

    std::thread _worker;

    std::mutex _queueMutex;
    std::condition_variable _queueCondition;
    std::unique_ptr<Queue> _queue;
    bool _running = true;
    bool _stop = false;
    bool _writing = false;  // a pass holds a taken queue that is not written yet
    // Retrying failed writes: the queue holds values that a pass could not write. They are
    // tried again after the back-off, at once on the next change, or when WaitSync asks.
    bool _failing = false;
    bool _retryNow = false;
    bool _changedSinceFailure = false;
    std::chrono::steady_clock::time_point _retryAt;
    std::chrono::milliseconds _retryDelay;
    uint64_t _passesStarted = 0;
    uint64_t _passesDone = 0;
    // Under the queue lock: the passes whose value files are on disk (the copies may follow).
    uint64_t _passesConfirmed = 0;
    // Under the write-pass lock: folders whose copies may not be on disk (the last flush of
    // their pass failed); the next pass flushes them before it sets the state "on".
    std::set<std::wstring> _foldersOwingFlush;
    // Under the queue lock: the error of the last pass, empty when it wrote everything.
    std::wstring _lastPassError;
    // Under the queue lock: the callers of WhenSynced not told yet, by their order of asking,
    // and the clock thread that tells them when they are late (started with the first one).
    std::map<uint64_t, SyncWaiter> _syncWaiters;
    uint64_t _nextSyncWaiter = 0;
    std::thread _syncClock;
    std::condition_variable _syncClockCondition;
    bool _syncClockStop = false;
    // Held for a whole write pass: the worker and the edit folder's writes never overlap.
    // Taken before the queue lock, never while holding it.
    std::mutex _writePassMutex;
    // Under the write-pass lock: the error last reported, empty while everything is written.
    std::wstring _reportedError;
    std::mutex _writeErrorCallbackMutex;
    WriteErrorCallback _writeErrorCallback;
    bool _idleTasksEnabled = false;
    // Held by the worker while it runs an idle task.
    std::mutex _idleTaskMutex;

    std::shared_ptr<IArchiver> _archiver;
    KeyStorageBackupInfo _backupInfo;
    std::mutex _backupMutex;

    std::shared_ptr<IDebugLog> _debugLog;
    std::unique_ptr<Stats> _stats;

    // Worker thread only (or a test calling the idle tasks directly).
    std::map<std::wstring, EditFileStamp> _editReported;
};

}  // namespace Storage
