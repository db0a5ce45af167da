#pragma once

// The storage filer keeps key storages on disk: one JSON file per permanent value in the
// storage's folder and a second copy of it in the folder's "copy" subfolder, both written as
// one transaction guarded by "copy/_transaction.state". It reads a folder back at start
// (rolling back an interrupted transaction and repairing damaged files from their copies),
// makes backups through an archiver and applies files dropped into an edit folder.
//
// Every change of a registered storage reaches the filer through a change subscription and is
// written by the filer's one worker thread; nothing is written on the changing thread.
//
// Life cycle as the brain uses it:
//     filer = Storage::CreateKeyStorageFiler();
//     id = filer->AddKeyStorage(storage, folder, backupFolder, editFolder, proxy);  // Init
//     if (!filer->ClearAndReadKeyStorage(id)) ... "CANNOT READ STORAGE ..."
//     ... brain Start ...;  filer->SetIdleTasksEnabled(true);
//     filer->SetIdleTasksEnabled(false);  ... brain Stop ...
//     filer->RemoveKeyStorage(id);                                                  // Deinit
// Backups and edit files run on the worker and reach the storage only through its proxy, so
// they are enabled only while the brain's queue thread runs (the storage is never touched by
// two threads at once).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"

namespace Storage {

class IKeyStorage;

// Backup settings. A period of 0 hours switches backups off.
struct KeyStorageBackupInfo {
    bool enabled = true;
    uint32_t periodHours = 1;  // one backup in each block of this many hours of the UTC day
    uint32_t keepDays = 30;    // backups dated more than this many days before today are deleted
};

// One archive being written (a zip file in the service).
class IArchiveWriter {
public:
    virtual ~IArchiveWriter() = default;
    virtual ErrInfo Create(const std::wstring& path) = 0;
    virtual ErrInfo AddFile(const char* data, size_t size, const std::wstring& name) = 0;
    virtual ErrInfo Close() = 0;
};

class IArchiver {
public:
    virtual ~IArchiver() = default;
    virtual std::unique_ptr<IArchiveWriter> CreateWriter() = 0;
};

// How a wait for the disk ended.
struct SyncOutcome {
    enum class State { Written, Failed, Late };
    State state = State::Written;
    // Failed: the storage's error. Late: the error of a write that failed before, if any.
    std::wstring error;
};
using SyncCallback = std::function<void(const SyncOutcome& outcome)>;

class IKeyStorageFiler {
public:
    static constexpr uint64_t kInvalidStorageId = ~uint64_t(0);

    virtual ~IKeyStorageFiler() = default;

    // Registers the storage and subscribes to its changes; reads nothing. The folders are
    // created when missing (storage folder and its "copy" with mode 0700). The edit folder is
    // used only when it exists now. kInvalidStorageId for an empty storage or path.
    virtual uint64_t AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* folder,
                                   const wchar_t* backupFolder, const wchar_t* editFolder,
                                   std::shared_ptr<IKeyStorage> proxy) = 0;
    // Unsubscribes and frees the slot; when no storage is left, the worker writes what is
    // queued and ends.
    virtual void RemoveKeyStorage(uint64_t id) = 0;
    // Set before the first storage is added.
    virtual void SetArchiver(std::shared_ptr<IArchiver> archiver) = 0;
    virtual void InitBackup(const KeyStorageBackupInfo& info) = 0;
    // Values of this type id in storage id are never written from now on.
    virtual void SetItemsMemoryOnlyByType(uint64_t id, const std::wstring& typeId) = 0;
    // Deletes every value of the storage and every value file of its folder.
    virtual bool ClearAllKeyStorages() = 0;
    virtual bool ClearKeyStorage(uint64_t id) = 0;
    // Empties the storage and reads its folder back, on the caller's thread; false when a value
    // could be read neither from its file nor from its copy (every other value is still read).
    virtual bool ClearAndReadAllKeyStorages() = 0;
    virtual bool ClearAndReadKeyStorage(uint64_t id) = 0;
    // What the last read of storage id found of value files whose name is not the one the
    // filer writes for the key inside them, one text each; empty when every name agrees. The
    // key inside a file decides what it holds, but never over the file of that key's own name:
    // such a file is left as it is, unread, and listed here.
    virtual std::vector<std::wstring> GetReadNameMismatches(uint64_t id) = 0;
    // Queues every permanent value of the storage for writing.
    virtual bool WriteAllKeyStorages() = 0;
    virtual bool WriteKeyStorage(uint64_t id) = 0;
    // Waits until every change queued before is on disk (files and copies flushed) and says
    // true; false as soon as a write attempt made after the call has failed (the failed values
    // stay queued and are retried), or when the worker is not running while changes are queued.
    virtual bool WaitSync() = 0;
    // Waits at most `limit` until every change queued before the call is on disk. An error when
    // the write pass that takes them (or a later one) failed, with the storage's error text (the
    // values stay queued and are retried), when the limit passed first, or when no worker runs.
    virtual ErrInfo WaitSyncFor(std::chrono::milliseconds limit) = 0;
    // WaitSyncFor without waiting: `done` is called once, with what WaitSyncFor would have
    // answered: Written, Failed (the storage's error; the values stay queued and are retried),
    // or Late when the limit passed first (the values are still on their way). It is called on
    // the writer's thread when the pass that takes those changes ends, on the filer's clock
    // thread when the limit passes, or on the caller's thread when nothing is waited for. It
    // must return soon and must not call back into the filer.
    virtual void WhenSynced(std::chrono::milliseconds limit, SyncCallback done) = 0;
    // Told on the worker thread when writing starts failing (the error's text, once per
    // distinct error) and when everything is on disk again (an empty text). Replacing it waits
    // for a call in progress.
    using WriteErrorCallback = std::function<void(const std::wstring& error)>;
    virtual void SetWriteErrorCallback(WriteErrorCallback callback) = 0;
    // Backups and edit files run in the worker's idle seconds only while enabled (off at
    // construction). Disabling waits for a running task to end, so it is called from the
    // controlling thread, never from the brain queue thread.
    virtual void SetIdleTasksEnabled(bool enabled) = 0;
};

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler();

// Carriage return, line feed and 37 blanks: continues a debug-log record on an indented line.
const std::wstring& DbgLogNl();

}  // namespace Storage
