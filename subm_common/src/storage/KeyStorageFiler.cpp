#include "storage/KeyStorageFiler.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <utility>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/DirectoryListing.h"
#include "fs/FileSystem.h"
#include "fs/FileSystemBarrier.h"
#include "fs/binary_files.h"
#include "fs/path_helpers.h"
#include "stats/MinuteDetector.h"
#include "stats/Statistics.h"
#include "storage/IKeyStorage.h"
#include "storage/KeyStorageFilerFiles.h"
#include "storage/ValueBase.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace Storage {

using namespace filer_files;

namespace filer_write_detail {

// A failed write is tried again after this, doubling up to the limit.
constexpr std::chrono::milliseconds kFirstRetryDelay{100};
constexpr std::chrono::milliseconds kLongestRetryDelay{3000};

std::wstring NotWritten(const std::wstring& passError) {
    return L"Storage not written: " + passError;
}

const wchar_t* const kWriterNotRunning = L"Storage not written: the storage writer is not running";

std::wstring NotWrittenWithin(std::chrono::milliseconds limit, bool failing, const std::wstring& passError) {
    return L"Storage not written within " + std::to_wstring(limit.count()) + L" ms" +
           (failing ? L": " + passError : std::wstring());
}

}  // namespace filer_write_detail

using namespace filer_write_detail;

struct KeyStorageFiler::Stats {
    bool enabled = true;
    MinuteDetector minute{1};
    ValStatistic<unsigned long> writeQueueLen{L"STATISTICS: KvsFiler: WriteQueueLen   ", 1.0, 0};
    DurStatistic writeTotal{L"STATISTICS: KvsFiler: WriteTotal (mks)"};
    DurStatistic serialize{L"STATISTICS: KvsFiler: Serialize (mks) "};
    DurStatistic writeFile{L"STATISTICS: KvsFiler: WriteFile (mks) "};
    DurStatistic delFile{L"STATISTICS: KvsFiler: DelFile (mks)   "};

    Stats() {
        const double scale = 1e6 / static_cast<double>(hrt::GetClockFreq());
        for (DurStatistic* s : {&writeTotal, &serialize, &writeFile, &delFile})
            s->Init(1, scale);
    }
};

// Times one step into a statistic.
class FilerStep {
public:
    explicit FilerStep(DurStatistic& statistic) : _statistic(statistic), _begin(static_cast<int64_t>(hrt::GetClock())) {}
    ~FilerStep() { _statistic.AddStep(_begin, static_cast<int64_t>(hrt::GetClock())); }
    FilerStep(const FilerStep&) = delete;
    FilerStep& operator=(const FilerStep&) = delete;

private:
    DurStatistic& _statistic;
    int64_t _begin;
};

const std::wstring& DbgLogNl() {
    static const std::wstring text = L"\r\n" + std::wstring(37, L' ');
    return text;
}

std::shared_ptr<IKeyStorageFiler> CreateKeyStorageFiler() {
    return std::make_shared<KeyStorageFiler>();
}

bool KeyStorageFiler::QueueItemKey::operator<(const QueueItemKey& other) const {
    const std::wstring& a = folder ? *folder : ErrInfo::_EmptyString;
    const std::wstring& b = other.folder ? *other.folder : ErrInfo::_EmptyString;
    if (int c = a.compare(b); c != 0)
        return c < 0;
    if (int c = typeId.compare(other.typeId); c != 0)
        return c < 0;
    return key < other.key;
}

bool KeyStorageFiler::QueueItemKey::operator==(const QueueItemKey& other) const {
    return !(*this < other) && !(other < *this);
}

KeyStorageFiler::KeyStorageFiler(UtcClock clock)
    : _clock(clock ? std::move(clock) : UtcClock(&SystemUtcMs)),
      _queue(std::make_unique<Queue>()),
      _retryDelay(kFirstRetryDelay),
      _stats(std::make_unique<Stats>()) {
    Environment env;
    _debugLog = env->DebugLog();
    if (_debugLog)
        _stats->enabled = _debugLog->GetLogStreamState(L"KvsFilerStatistics") != 1;
}

KeyStorageFiler::~KeyStorageFiler() {
    // The owner removed every storage; a worker still running here is a caller's fault, but it
    // must not outlive the object it works on.
    if (_worker.joinable()) {
        {
            std::lock_guard<std::mutex> lock(_queueMutex);
            _stop = true;
        }
        _queueCondition.notify_all();
        _worker.join();
    }
    SettledWaiters left;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _syncClockStop = true;
        left = _TakeSettledWaiters(true);
    }
    _syncClockCondition.notify_all();
    if (_syncClock.joinable())
        _syncClock.join();
    _TellWaiters(left);
}

DateTime::UnpackedValue KeyStorageFiler::_NowUtc() const {
    DateTime::UnpackedValue now;
    now.SetTotalMillisecondsFromInteger(_clock());
    return now;
}

// ---------------------------------------------------------------- registration

uint64_t KeyStorageFiler::AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const wchar_t* folder,
                                        const wchar_t* backupFolder, const wchar_t* editFolder,
                                        std::shared_ptr<IKeyStorage> proxy) {
    if (!storage || folder == nullptr || *folder == 0 || backupFolder == nullptr || *backupFolder == 0 ||
        editFolder == nullptr || *editFolder == 0)
        return kInvalidStorageId;

    std::wstring folderText(folder);
    fs::EnsureNormalizedFilePath(folderText);
    fs::EnsureTrailingSlash(folderText);
    EnsurePrivateFolder(folderText);
    EnsurePrivateFolder(fs::JoinPaths(folderText, kCopyFolder));

    std::wstring backupText(backupFolder);
    fs::EnsureNormalizedFilePath(backupText);
    fs::EnsureTrailingSlash(backupText);

    std::wstring editText(editFolder);
    fs::EnsureNormalizedFilePath(editText);
    fs::EnsureNoTrailingSlash(editText);
    bool editExists = false;
    {
        const std::wstring name = fs::GetLastName(editText);
        if (!name.empty()) {
            Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper> list(
                fs::GetFileParentPathW(editText), Dir::EscapeRegex(name), Dir::kListFolders);
            editExists = list.GetContainer()->size() == 1;
        }
    }
    // An operator's drop folder of ours is kept private like the storage; one that is not ours
    // is left alone (and refused while unsafe, see _EditKeyStorage).
    if (editExists)
        EnsurePrivateFolder(editText);
    fs::EnsureTrailingSlash(editText);

    const DateTime::UnpackedValue now = _NowUtc();
    std::unique_lock<std::mutex> lock(_storagesMutex);
    const bool wasEmpty = _storages.empty();
    uint64_t id = 0;
    while (id < _storages.size() && _storages[id].storage)
        ++id;
    if (id == _storages.size())
        _storages.emplace_back();
    StorageRef& ref = _storages[id];
    ref = StorageRef();
    ref.storage = storage;
    ref.proxy = std::move(proxy);
    ref.folder = std::make_shared<std::wstring>(std::move(folderText));
    ref.backupFolder = std::make_shared<std::wstring>(std::move(backupText));
    ref.editFolder = std::make_shared<std::wstring>(std::move(editText));
    ref.editFolderExists = editExists;
    ref.lastBackup = now;
    lock.unlock();

    // Subscribed without the storages lock: a storage reached through its proxy subscribes on
    // the brain thread, which may be delivering a change to this filer meanwhile.
    const uint64_t subscription = storage->SubscribeAnyValueChanged(
        [this, id](const std::vector<NotifyStruct>& changes) { _ValuesChangedNotification(id, changes); });
    lock.lock();
    if (id < _storages.size() && _storages[id].storage == storage)
        _storages[id].subscriptionId = subscription;
    lock.unlock();

    if (wasEmpty) {
        // A worker that ended after the last removal has been joined there.
        std::lock_guard<std::mutex> queueLock(_queueMutex);
        _running = true;
        _stop = false;
        _worker = std::thread(&KeyStorageFiler::_WorkerFunc, this);
    }
    return id;
}

void KeyStorageFiler::RemoveKeyStorage(uint64_t id) {
    std::unique_lock<std::mutex> lock(_storagesMutex);
    if (id >= _storages.size() || !_storages[id].storage)
        return;
    std::shared_ptr<IKeyStorage> storage = std::move(_storages[id].storage);
    const uint64_t subscription = _storages[id].subscriptionId;
    _storages[id] = StorageRef();
    while (!_storages.empty() && !_storages.back().storage)
        _storages.pop_back();
    const bool none = _storages.empty();
    lock.unlock();
    // A change delivered meanwhile finds the slot free and is not queued.
    storage->UnsubscribeValueChanged(subscription);
    if (!none)
        return;
    {
        std::lock_guard<std::mutex> queueLock(_queueMutex);
        _stop = true;
    }
    _queueCondition.notify_all();
    if (_worker.joinable())
        _worker.join();
    std::lock_guard<std::mutex> queueLock(_queueMutex);
    _stop = false;
}

void KeyStorageFiler::SetArchiver(std::shared_ptr<IArchiver> archiver) {
    std::lock_guard<std::mutex> lock(_backupMutex);
    _archiver = std::move(archiver);
}

void KeyStorageFiler::InitBackup(const KeyStorageBackupInfo& info) {
    std::lock_guard<std::mutex> lock(_backupMutex);
    _backupInfo = info;
}

void KeyStorageFiler::SetItemsMemoryOnlyByType(uint64_t id, const std::wstring& typeId) {
    std::lock_guard<std::mutex> lock(_storagesMutex);
    if (id >= _storages.size() || !_storages[id].storage)
        return;
    // Replaced, never changed in place: notifications hold the old set without a lock.
    auto types = _storages[id].memoryOnlyTypes ? std::make_shared<std::set<std::wstring>>(*_storages[id].memoryOnlyTypes)
                                               : std::make_shared<std::set<std::wstring>>();
    types->insert(typeId);
    _storages[id].memoryOnlyTypes = std::move(types);
}

void KeyStorageFiler::SetIdleTasksEnabled(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _idleTasksEnabled = enabled;
    }
    if (!enabled) {
        // A task that started before is over when this lock is ours.
        std::lock_guard<std::mutex> wait(_idleTaskMutex);
    }
}

// ---------------------------------------------------------------- queuing and writing

void KeyStorageFiler::_ValuesChangedNotification(uint64_t id, const std::vector<NotifyStruct>& changes) {
    std::shared_ptr<std::wstring> folder;
    std::shared_ptr<const std::set<std::wstring>> memoryOnly;
    {
        std::lock_guard<std::mutex> lock(_storagesMutex);
        if (id >= _storages.size())
            return;
        _storages[id].lastChange = _NowUtc();
        if (_storages[id].emptyingForRead)
            return;
        folder = _storages[id].folder;
        memoryOnly = _storages[id].memoryOnlyTypes;
    }
    if (!folder)
        return;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        for (const NotifyStruct& change : changes) {
            if (change.newValue ? !change.newValue->IsPermanent()
                                : (change.oldValue && !change.oldValue->IsPermanent()))
                continue;
            if (IsMemoryOnly(memoryOnly, change.typeId))
                continue;
            (*_queue)[QueueItemKey{folder, change.typeId, change.key}] = change.newValue;
            queued = true;
        }
        if (queued)
            _changedSinceFailure = true;
    }
    if (queued)
        _queueCondition.notify_all();
}

void KeyStorageFiler::_WriteStatistics() {
    Stats& s = *_stats;
    if (!s.enabled || !s.minute.CheckMinue() || !_debugLog)
        return;
    const bool any = !s.writeQueueLen.IsEmpty() || s.writeTotal.GetStatData(false).Steps > 0 ||
                     s.serialize.GetStatData(false).Steps > 0 || s.writeFile.GetStatData(false).Steps > 0 ||
                     s.delFile.GetStatData(false).Steps > 0;
    if (!any) {
        s.writeQueueLen.Clear();
        for (DurStatistic* d : {&s.writeTotal, &s.serialize, &s.writeFile, &s.delFile})
            d->Clear();
        _debugLog->LogRecord(std::wstring(L"STATISTICS: KvsFiler: No events"));
        return;
    }
    std::wostringstream text;
    const std::wstring& nl = _debugLog->NewLine;
    text << s.writeTotal.GetStatData(true) << nl;
    s.writeQueueLen.GetStatData(true).ToStream(text);
    text << nl << s.serialize.GetStatData(true) << nl << s.writeFile.GetStatData(true) << nl
         << s.delFile.GetStatData(true);
    _debugLog->LogRecord(text.str());
}

bool KeyStorageFiler::_WriteDue() const {
    return !_failing || _retryNow || _changedSinceFailure || std::chrono::steady_clock::now() >= _retryAt;
}

void KeyStorageFiler::_WorkerFunc() {
    std::unique_lock<std::mutex> lock(_queueMutex);
    _running = true;
    // After a stop, what is queued gets one more attempt of its own; what still fails then
    // stays queued for a later worker and makes WaitSync false.
    bool triedAfterStop = false;
    for (;;) {
        lock.unlock();
        {
            std::lock_guard<std::mutex> pass(_writePassMutex);
            _WriteStatistics();
        }
        lock.lock();
        if (!_queue->empty() && (_stop ? !triedAfterStop : _WriteDue())) {
            triedAfterStop = _stop;
            lock.unlock();
            const bool ok = _WritePass();
            (void)ok;  // a failure stays queued and has been reported
            lock.lock();
            continue;
        }
        if (_stop) {
            if (!_queue->empty()) {
                ErrInfo err("_WorkerFunc", kSourceFile, __LINE__);
                err.StrError(L"Storage writer stopped with " + std::to_wstring(_queue->size()) +
                             L" values not written");
            }
            break;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const bool retrying = !_queue->empty();
        if (retrying && _retryAt < deadline)
            deadline = _retryAt;
        const bool woken = _queueCondition.wait_until(lock, deadline) == std::cv_status::no_timeout;
        if (!_queue->empty() || retrying || _stop)
            continue;
        if (woken && std::chrono::steady_clock::now() < deadline)
            continue;
        if (!_idleTasksEnabled)
            continue;
        // A whole idle second: backups, then edits, without the queue lock. The task lock lets
        // SetIdleTasksEnabled(false) wait for a task in progress; it is always taken before the
        // queue lock, never while holding it.
        lock.unlock();
        {
            std::lock_guard<std::mutex> task(_idleTaskMutex);
            bool enabled = false;
            {
                std::lock_guard<std::mutex> check(_queueMutex);
                enabled = _idleTasksEnabled;
            }
            if (enabled) {
                _BackupAllKeyStorages();
                _EditAllKeyStorages();
            }
        }
        lock.lock();
    }
    _running = false;
    // No writer is left to settle them: they are told now, not at their limit.
    SettledWaiters settled = _TakeSettledWaiters(true);
    _queueCondition.notify_all();
    lock.unlock();
    _TellWaiters(settled);
}

bool KeyStorageFiler::_WritePass(const std::vector<QueueItemKey>* check, std::vector<bool>* written) {
    std::lock_guard<std::mutex> pass(_writePassMutex);
    std::unique_ptr<Queue> taken;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        if (!_queue->empty()) {
            _stats->writeQueueLen.AddVal(static_cast<unsigned long>(_queue->size()));
            taken = std::move(_queue);
            _queue = std::make_unique<Queue>();
            _writing = true;
            _retryNow = false;
            _changedSinceFailure = false;
            ++_passesStarted;
        }
    }
    bool ok = true;
    SettledWaiters settled;
    if (taken) {
        ErrInfo err("_WriteValues", kSourceFile, __LINE__);
        Queue failed = _WriteValues(*taken, err);
        taken.reset();
        ok = failed.empty();
        const std::wstring passError = ok ? std::wstring() : OneLine(err.GetErrorTextShort());
        // Reported before WaitSync can see the outcome.
        _ReportWriteState(ok, err);
        std::lock_guard<std::mutex> lock(_queueMutex);
        // A change queued meanwhile is newer than the failed value and stays.
        for (auto& [item, value] : failed)
            _queue->emplace(item, std::move(value));
        _writing = false;
        // Changes taken late by the pass count as a pass of their own, done with it.
        _passesDone = _passesStarted;
        _failing = !ok;
        _lastPassError = passError;
        if (!ok && _lastPassError.empty())
            _lastPassError = L"storage values not written";
        if (ok) {
            _retryDelay = kFirstRetryDelay;
        } else {
            _retryAt = std::chrono::steady_clock::now() + _retryDelay;
            _retryDelay = std::min(_retryDelay * 2, kLongestRetryDelay);
        }
        settled = _TakeSettledWaiters(false);
    }
    if (check != nullptr && written != nullptr) {
        // No other pass runs while this one holds the pass lock: an item not queued is on disk.
        std::lock_guard<std::mutex> lock(_queueMutex);
        written->clear();
        for (const QueueItemKey& item : *check)
            written->push_back(_queue->count(item) == 0);
    }
    _queueCondition.notify_all();
    // Every waiter this pass settles is told at once, whatever it waited for.
    _TellWaiters(settled);
    return ok;
}

// One line for the brain's error list and the callers of WaitSyncFor: a record's lines joined.
std::wstring KeyStorageFiler::OneLine(const std::wstring& text) {
    std::wstring line;
    for (wchar_t c : text) {
        if (c == L'\r' || c == L'\n') {
            if (!line.empty() && line.back() != L' ')
                line += L"; ";
            continue;
        }
        if (c == L' ' && !line.empty() && line.back() == L' ')
            continue;
        line += c;
    }
    return line;
}

void KeyStorageFiler::_ReportWriteState(bool ok, ErrInfo& err) {
    std::wstring toTell;
    if (ok) {
        err.Silent();
        if (_reportedError.empty())
            return;
        if (_debugLog)
            _debugLog->LogRecord(L"Storage files written again after: " + _reportedError);
        _reportedError.clear();
    } else {
        std::wstring text = err.GetErrorTextShort();
        if (text == _reportedError) {
            err.Silent();  // reported when it began; the retries fail the same way
            return;
        }
        _reportedError = text;
        toTell = OneLine(text);
        // One record with the file and the system error, now.
        ErrInfo reported(std::move(err));
    }
    std::lock_guard<std::mutex> lock(_writeErrorCallbackMutex);
    if (_writeErrorCallback)
        _writeErrorCallback(toTell);
}

void KeyStorageFiler::SetWriteErrorCallback(WriteErrorCallback callback) {
    std::lock_guard<std::mutex> lock(_writeErrorCallbackMutex);
    _writeErrorCallback = std::move(callback);
}

// The order of one pass's writes, and why a reader after a crash at any moment finds, for every
// key, either its old or its new value whole. Three flushes of the whole file system
// (FileSystemBarrier) order it, however many values the pass writes; the callers of WhenSynced
// are told after the second.
//   Before the pass the copies equal the value files and both are on disk (step 6 of the pass
//   before, or a flush owed from it, done first).
//   1. Temporary files of every value and of the state "off" are written beside their targets;
//      the state "on" is renamed in. A crash now: the temporary files are deleted by the reader;
//      the state may say "on" (the copies are the truth), "off" or be unreadable (the value
//      files are the truth): both sets hold the old values.
//   2. Flush: "on" and every temporary file are on disk. What was queued meanwhile joins the
//      pass (its temporary files written, and "on" in any folder new to the pass), and one more
//      flush puts it on disk too.
//   3. The temporary files are renamed over the value files, the deleted values deleted, and
//      "off" renamed in last. A crash before "off" is on disk: "on", the copies hold the old
//      values. A crash after: the value files are the truth, each renamed from a file that was
//      on disk before, so each holds its old or its new value whole (a power loss may keep
//      some renames and not others; a killed process never, the renames come before "off").
//   4. Flush: the value files and "off" are on disk. The callers are told.
//   5. The copies are replaced and deleted, without flushes of their own: while "off" holds,
//      a reader repairs a torn or old copy from its value file.
//   6. Flush: the copies are on disk before the next pass may set "on" again.
// A step that fails ends the folder's part of the pass where it is (its temporary files are
// deleted) and its values stay queued to be written again whole; until then the state and the
// copies still hold what a reader needs.
struct KeyStorageFiler::PassFolder {
    struct Entry {
        ValueToWrite file;
        fs::StagedFile staged;
    };
    std::wstring folder;
    std::wstring stateFile;
    std::map<QueueItemKey, Entry> entries;
    fs::StagedFile stateOff;
    bool stateOn = false;
    bool failed = false;
    ErrInfo err{"_WriteValues", kSourceFile, __LINE__};

    PassFolder() = default;
    PassFolder(const PassFolder&) = delete;
    PassFolder& operator=(const PassFolder&) = delete;
    ~PassFolder() { DiscardTemporaryFiles(); }

    // Ends the folder's part of the pass: what is staged is not wanted.
    void Fail(ErrInfo& cause) {
        err += cause;
        failed = true;
        DiscardTemporaryFiles();
    }
    void DiscardTemporaryFiles() {
        for (auto& [item, entry] : entries)
            fs::DiscardStagedFile(entry.staged);
        fs::DiscardStagedFile(stateOff);
    }
};

KeyStorageFiler::Queue KeyStorageFiler::_WriteValues(Queue& queue, ErrInfo& err) {
    FilerStep total(_stats->writeTotal);
    PassFolders pass;
    fs::FileSystemBarrier barrier;
    // Every step from here on ends with the folders that did not fail.
    const auto flushAll = [&]() {
        ErrInfo flushed = barrier.Flush();
        if (flushed.IsOk())
            return true;
        for (auto& [name, folder] : pass) {
            if (!folder.failed) {
                ErrInfo cause = flushed;
                folder.Fail(cause);
            }
        }
        flushed.Silent();
        return false;
    };
    const auto anyLeft = [&pass]() {
        return std::any_of(pass.begin(), pass.end(), [](const auto& f) { return !f.second.failed; });
    };

    if (!_foldersOwingFlush.empty()) {
        // The copies of the pass before may not be on disk: they are before "on" is.
        fs::FileSystemBarrier owed;
        ErrInfo flushed("_WriteValues", kSourceFile, __LINE__);
        for (const std::wstring& folder : _foldersOwingFlush)
            if (ErrInfo opened = owed.Add(folder); !opened.IsOk())
                flushed += opened;
        if (flushed.IsOk())
            flushed = owed.Flush();
        if (!flushed.IsOk()) {
            err += flushed;
            err.AddError(L"Storage values not written, kept to be written again");
            return std::move(queue);
        }
        _foldersOwingFlush.clear();
    }
    _StageValues(pass, queue, barrier);
    if (anyLeft() && flushAll()) {
        Queue late;
        if (_TakeLateChanges(late)) {
            _StageValues(pass, late, barrier);
            for (auto& [item, value] : late)
                queue[item] = std::move(value);
            flushAll();
        }
    }
    if (anyLeft()) {
        _CommitValues(pass);
        if (anyLeft() && flushAll() && !std::any_of(pass.begin(), pass.end(), [](const auto& f) { return f.second.failed; }))
            _ConfirmWritten();
    }
    bool copied = false;
    if (anyLeft()) {
        _WriteCopies(pass);
        copied = true;
    }
    if (copied && !flushAll())
        for (const auto& [name, folder] : pass) {
            _foldersOwingFlush.insert(name);
            _foldersOwingFlush.insert(fs::JoinPaths(name, kCopyFolder));
        }

    Queue failed;
    for (auto& [name, folder] : pass) {
        if (!folder.failed)
            continue;
        err += folder.err;
        for (const auto& [item, entry] : folder.entries)
            if (auto it = queue.find(item); it != queue.end())
                failed.emplace(it->first, std::move(it->second));
    }
    if (!failed.empty())
        err.AddError(L"Storage values not written, kept to be written again");
    return failed;
}

void KeyStorageFiler::_StageValues(PassFolders& pass, const Queue& values, fs::FileSystemBarrier& barrier) {
    for (const auto& [item, value] : values) {
        const std::wstring& name = item.folder ? *item.folder : ErrInfo::_EmptyString;
        auto [where, added] = pass.try_emplace(name);
        PassFolder& folder = where->second;
        if (added) {
            folder.folder = name;
            folder.stateFile = fs::JoinPaths(name, kCopyFolder, kStateFileName);
            // Opened before anything is written, so that a write-back error reaches the flush.
            for (const std::wstring& covered : {name, fs::JoinPaths(name, kCopyFolder)}) {
                ErrInfo opened = barrier.Add(covered);
                if (!opened.IsOk() && !folder.failed)
                    folder.Fail(opened);
                opened.Silent();
            }
        }
        const std::wstring fileName = _MakeFileName(item.typeId, item.key);
        ValueToWrite file;
        file.path = fs::JoinPaths(name, fileName);
        file.copyPath = fs::JoinPaths(name, kCopyFolder, fileName);
        if (value) {
            FilerStep step(_stats->serialize);
            file.text = value->Serialize(&item.key);
            // A file holds the text up to its first NUL byte.
            if (size_t nul = file.text.find('\0'); nul != std::string::npos)
                file.text.resize(nul);
            if (file.text.empty())
                continue;  // a record that cannot be written must not delete its file
        }
        PassFolder::Entry& entry = folder.entries[item];
        fs::DiscardStagedFile(entry.staged);  // a newer value of the key replaces it
        entry.file = std::move(file);
        if (folder.failed || entry.file.text.empty())
            continue;
        FilerStep step(_stats->writeFile);
        ErrInfo written =
            fs::StageFile(entry.file.path.c_str(), entry.file.text.data(), entry.file.text.size(), kFileMode, entry.staged);
        if (!written.IsOk()) {
            written.AddError(L"Error writing Storage item");
            folder.Fail(written);
        }
    }
    for (auto& [name, each] : pass) {
        PassFolder* folder = &each;
        if (folder->failed || folder->entries.empty())
            continue;
        if (folder->stateOff.temp.empty()) {
            ErrInfo off = fs::StageFile(folder->stateFile.c_str(), kStateOff, std::strlen(kStateOff), kFileMode, folder->stateOff);
            if (!off.IsOk()) {
                off.AddError(L"Error writing transaction state file (off)");
                folder->Fail(off);
                continue;
            }
        }
        if (!folder->stateOn) {
            fs::StagedFile on;
            ErrInfo set = fs::StageFile(folder->stateFile.c_str(), kStateOn, std::strlen(kStateOn), kFileMode, on);
            if (set.IsOk())
                set = fs::CommitStagedFile(on);
            if (!set.IsOk()) {
                set.AddError(L"Error writing transaction state file (on)");
                folder->Fail(set);
                continue;
            }
            folder->stateOn = true;
        }
    }
}

void KeyStorageFiler::_CommitValues(PassFolders& pass) {
    for (auto& [name, folder] : pass) {
        if (folder.failed)
            continue;
        for (auto& [item, entry] : folder.entries) {
            ErrInfo done = entry.file.text.empty() ? _DeleteValueFile(entry.file.path) : [&] {
                FilerStep step(_stats->writeFile);
                ErrInfo renamed = fs::CommitStagedFile(entry.staged);
                if (!renamed.IsOk())
                    renamed.AddError(L"Error writing Storage item");
                return renamed;
            }();
            if (!done.IsOk()) {
                folder.Fail(done);
                break;
            }
        }
        if (folder.failed)
            continue;
        ErrInfo off = fs::CommitStagedFile(folder.stateOff);
        if (!off.IsOk()) {
            off.AddError(L"Error writing transaction state file (off)");
            folder.Fail(off);
        }
    }
}

void KeyStorageFiler::_WriteCopies(PassFolders& pass) {
    for (auto& [name, folder] : pass) {
        if (folder.failed)
            continue;
        // The value files are the truth now; a copy that fails is repaired from its file by a
        // reader, and the whole batch is written again.
        ErrInfo err("_WriteCopies", kSourceFile, __LINE__);
        for (auto& [item, entry] : folder.entries) {
            if (entry.file.text.empty()) {
                if (ErrInfo deleted = _DeleteValueFile(entry.file.copyPath); !deleted.IsOk())
                    err += deleted;
                continue;
            }
            FilerStep step(_stats->writeFile);
            ErrInfo copied = fs::StageFile(entry.file.copyPath.c_str(), entry.file.text.data(), entry.file.text.size(),
                                           kFileMode, entry.staged);
            if (copied.IsOk())
                copied = fs::CommitStagedFile(entry.staged);
            if (!copied.IsOk()) {
                copied.AddError(L"Error writing Storage item");
                err += copied;
            }
        }
        if (!err.IsOk())
            folder.Fail(err);
    }
}

bool KeyStorageFiler::_TakeLateChanges(Queue& late) {
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (_queue->empty())
        return false;
    _stats->writeQueueLen.AddVal(static_cast<unsigned long>(_queue->size()));
    late = std::move(*_queue);
    _queue->clear();
    // For the callers of WhenSynced it is the next pass, done together with this one.
    _retryNow = false;
    _changedSinceFailure = false;
    ++_passesStarted;
    return true;
}

void KeyStorageFiler::_ConfirmWritten() {
    SettledWaiters settled;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        _passesConfirmed = _passesStarted;
        for (auto it = _syncWaiters.begin(); it != _syncWaiters.end();) {
            if (it->second.target > _passesConfirmed) {
                ++it;
                continue;
            }
            settled.emplace_back(std::move(it->second.done), SyncOutcome{});
            it = _syncWaiters.erase(it);
        }
    }
    _TellWaiters(settled);
}

ErrInfo KeyStorageFiler::_DeleteValueFile(const std::wstring& path) {
    ErrInfo err("_WriteValue", kSourceFile, __LINE__);
    FilerStep step(_stats->delFile);
    if (fs::fsys->DelFile(path.c_str()))
        return err;
    const int64_t code = fs::fsys->GetLastError();
    err.ApiError(static_cast<uint32_t>(code), L"Error deleting Storage item: " + path);
    if (code != ENOENT)
        return err;
    // Gone already, as asked: reported here, not a failure of the batch.
    ErrInfo reported(std::move(err));
    return ErrInfo("_WriteValue", kSourceFile, __LINE__);
}

bool KeyStorageFiler::_WriteWholeKeyStorage(uint64_t id) {
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<std::wstring> folder;
    std::shared_ptr<const std::set<std::wstring>> memoryOnly;
    {
        std::lock_guard<std::mutex> lock(_storagesMutex);
        if (id >= _storages.size())
            return false;
        storage = _storages[id].storage;
        folder = _storages[id].folder;
        memoryOnly = _storages[id].memoryOnlyTypes;
    }
    if (!storage || !folder)
        return true;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        storage->ForEach([&](const std::wstring& key, std::shared_ptr<const ValueBase> value) {
            if (value && value->IsPermanent() && !IsMemoryOnly(memoryOnly, value->GetTypeId()))
                (*_queue)[QueueItemKey{folder, value->GetTypeId(), key}] = std::move(value);
            return true;
        });
        _changedSinceFailure = true;
    }
    _queueCondition.notify_all();
    return true;
}

bool KeyStorageFiler::WriteKeyStorage(uint64_t id) {
    return _WriteWholeKeyStorage(id);
}

bool KeyStorageFiler::WriteAllKeyStorages() {
    uint64_t id = 0;
    while (_WriteWholeKeyStorage(id))
        ++id;
    return true;
}

bool KeyStorageFiler::WaitSync() {
    // Also waits for the batch a pass has taken: when this returns true, every change queued
    // before is on disk. Failed values are tried again at once rather than after their back-off,
    // and the first attempt that begins after this call decides.
    std::unique_lock<std::mutex> lock(_queueMutex);
    const uint64_t startedBefore = _passesStarted;
    for (;;) {
        if (_queue->empty() && !_writing)
            return true;
        if (!_running)
            return false;
        if (_failing && !_writing) {
            if (_passesDone > startedBefore)
                return false;
            if (!_retryNow) {
                _retryNow = true;
                _queueCondition.notify_all();
            }
        }
        _queueCondition.wait_for(lock, std::chrono::milliseconds(100));
    }
}

ErrInfo KeyStorageFiler::WaitSyncFor(std::chrono::milliseconds limit) {
    ErrInfo err("WaitSyncFor", kSourceFile, __LINE__);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(_queueMutex);
    // What is queued now goes with the next pass to start; what a running pass took, with it.
    // Later changes (of other values) need not be waited for.
    const uint64_t target = _passesStarted + (_queue->empty() ? 0 : 1);
    for (;;) {
        if (_passesDone >= target) {
            if (!_failing)
                return err;
            err.StrError(NotWritten(_lastPassError));
            return err;
        }
        if (!_running) {
            err.StrError(kWriterNotRunning);
            return err;
        }
        // A value waiting for its retry after a failure is tried now.
        if (_failing && !_writing && !_retryNow) {
            _retryNow = true;
            _queueCondition.notify_all();
        }
        if (_queueCondition.wait_until(lock, deadline) == std::cv_status::timeout && _passesDone < target) {
            err.StrError(NotWrittenWithin(limit, _failing, _lastPassError));
            return err;
        }
    }
}

void KeyStorageFiler::WhenSynced(std::chrono::milliseconds limit, SyncCallback done) {
    if (!done)
        return;
    SettledWaiters now;
    {
        std::lock_guard<std::mutex> lock(_queueMutex);
        // The same target as WaitSyncFor's.
        const uint64_t target = _passesStarted + (_queue->empty() ? 0 : 1);
        if (_passesConfirmed >= target && _passesConfirmed > _passesDone) {
            // Its values are on disk; the pass is still writing the copies.
            now.emplace_back(std::move(done), SyncOutcome{});
        } else if (_passesDone >= target) {
            now.emplace_back(std::move(done), _failing ? SyncOutcome{SyncOutcome::State::Failed, NotWritten(_lastPassError)}
                                                       : SyncOutcome{});
        } else if (!_running) {
            now.emplace_back(std::move(done), SyncOutcome{SyncOutcome::State::Failed, kWriterNotRunning});
        } else {
            SyncWaiter waiter;
            waiter.target = target;
            waiter.limit = limit;
            waiter.deadline = std::chrono::steady_clock::now() + limit;
            waiter.done = std::move(done);
            _syncWaiters.emplace(_nextSyncWaiter++, std::move(waiter));
            if (_failing && !_writing && !_retryNow) {
                _retryNow = true;
                _queueCondition.notify_all();
            }
            if (!_syncClock.joinable())
                _syncClock = std::thread(&KeyStorageFiler::_SyncClockFunc, this);
            _syncClockCondition.notify_all();
        }
    }
    _TellWaiters(now);
}

KeyStorageFiler::SettledWaiters KeyStorageFiler::_TakeSettledWaiters(bool everyone) {
    SettledWaiters settled;
    for (auto it = _syncWaiters.begin(); it != _syncWaiters.end();) {
        SyncOutcome outcome;
        if (it->second.target <= _passesDone) {
            if (_failing)
                outcome = SyncOutcome{SyncOutcome::State::Failed, NotWritten(_lastPassError)};
        } else if (everyone) {
            outcome = SyncOutcome{SyncOutcome::State::Failed, kWriterNotRunning};
        } else {
            ++it;
            continue;
        }
        settled.emplace_back(std::move(it->second.done), std::move(outcome));
        it = _syncWaiters.erase(it);
    }
    return settled;
}

void KeyStorageFiler::_TellWaiters(SettledWaiters& settled) {
    for (auto& [done, outcome] : settled) {
        try {
            done(outcome);
        } catch (const std::exception& e) {
            ErrInfo err("_TellWaiters", kSourceFile, __LINE__);
            err.StrError(L"A storage confirmation failed: " + text::UTF8_UTF16(e.what()));
        }
    }
    settled.clear();
}

void KeyStorageFiler::_SyncClockFunc() {
    std::unique_lock<std::mutex> lock(_queueMutex);
    while (!_syncClockStop) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        SettledWaiters late;
        for (auto it = _syncWaiters.begin(); it != _syncWaiters.end();) {
            if (it->second.deadline > now) {
                next = std::min(next, it->second.deadline);
                ++it;
                continue;
            }
            late.emplace_back(std::move(it->second.done),
                              SyncOutcome{SyncOutcome::State::Late,
                                          NotWrittenWithin(it->second.limit, _failing, _lastPassError)});
            it = _syncWaiters.erase(it);
        }
        if (!late.empty()) {
            lock.unlock();
            _TellWaiters(late);
            lock.lock();
            continue;
        }
        if (next == std::chrono::steady_clock::time_point::max())
            _syncClockCondition.wait(lock);
        else
            _syncClockCondition.wait_until(lock, next);
    }
}

void KeyStorageFiler::_DeleteAllValueFiles(const std::wstring& folder) {
    Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper> list(folder, kValueFilePattern, Dir::kListFiles);
    for (const std::wstring& path : *list.GetContainer()) {
        if (!fs::fsys->DelFile(path.c_str())) {
            ErrInfo err("_DeleteAllValueFiles", kSourceFile, __LINE__);
            err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Error deleting Storage item: " + path);
        }
    }
}

bool KeyStorageFiler::_ClearWholeKeyStorage(uint64_t id) {
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<std::wstring> folder;
    {
        std::lock_guard<std::mutex> lock(_storagesMutex);
        if (id >= _storages.size())
            return false;
        storage = _storages[id].storage;
        folder = _storages[id].folder;
        _storages[id].lastChange = _NowUtc();
    }
    if (!storage || !folder)
        return true;
    storage->DeleteAllValues();
    if (!WaitSync()) {
        ErrInfo err("_ClearWholeKeyStorage", kSourceFile, __LINE__);
        err.StrError(L"Storage deletions not all written before clearing " + *folder);
    }
    _DeleteAllValueFiles(*folder);
    _DeleteAllValueFiles(fs::JoinPaths(*folder, kCopyFolder));
    return true;
}

bool KeyStorageFiler::ClearKeyStorage(uint64_t id) {
    return _ClearWholeKeyStorage(id);
}

bool KeyStorageFiler::ClearAllKeyStorages() {
    uint64_t id = 0;
    while (_ClearWholeKeyStorage(id))
        ++id;
    return true;
}

// ---------------------------------------------------------------- file names

std::wstring KeyStorageFiler::_MakeFileName(const std::wstring& typeId, const std::wstring& key) {
    std::wstring name;
    name.reserve(typeId.size() + key.size() + 32);
    auto append = [&name](const std::wstring& text) {
        for (wchar_t c : text) {
            wchar_t letter = 0;
            switch (c) {
                case L'"': letter = L'q'; break;
                case L'%': letter = L'P'; break;
                case L'\'': letter = L'a'; break;
                case L'*': letter = L'A'; break;
                case L',': letter = L'c'; break;
                case L'/': letter = L'S'; break;
                case L':': letter = L'C'; break;
                case L';': letter = L's'; break;
                case L'?': letter = L'Q'; break;
                case L'\\': letter = L'B'; break;
                case L'^': letter = L'u'; break;
                case L'`': letter = L'b'; break;
                case L'~': letter = L'T'; break;
                default: break;
            }
            if (letter != 0) {
                name += L'.';
                name += letter;
            } else {
                name += c;
            }
        }
    };
    append(typeId);
    name += L'-';
    append(key);
    name += L".json";
    return name;
}

std::wstring KeyStorageFiler::_MakeErrFilePath(const std::wstring& path) {
    return path + L".err";
}

}  // namespace Storage
