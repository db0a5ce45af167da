/*
 * Writes one log line per storage operation, however many values it changed. Notifications come
 * from the subscribed storage or through the public methods and are grouped by operation id under
 * one mutex. A worker thread looks at the groups about once a second, or sooner when woken, and
 * writes and drops those at least a second old. AddKeyStorage opens the log and starts the worker,
 * and it takes effect only once; the destructor stops and joins the worker.
 */
#include "storage/KeyStorageLogger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "debuglog/IDebugLog.h"
#include "storage/IKeyStorage.h"
#include "storage/KeyStorageFilerFiles.h"
#include "storage/OperationInfo.h"
#include "time/UnpackedValue.h"

namespace Storage {

namespace key_storage_logger_detail {

// This is the wall clock, which can be set back or forward; Run allows for that when it works out
// a group's age.
int64_t SystemClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace key_storage_logger_detail

using key_storage_logger_detail::SystemClockNs;

// Held by a shared pointer so that the storage's subscription can keep a weak one. The mutex
// guards the groups and the wake flag.
struct KeyStorageLogger::Impl {
    struct NotifyLog {
        DateTime::UnpackedValue startTime;  // local
        int64_t startClock = 0;             // system clock, ns
        std::vector<NotifyStruct> changes;
    };

    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<IDebugLog> log;
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::wstring, NotifyLog> groups;
    std::atomic<bool> running{false};
    bool wakeFlag = false;
    std::thread thread;

    void Add(const std::vector<NotifyStruct>& changes) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const NotifyStruct& change : changes) {
                // Without operation info there is no id to group by and no user to name.
                if (!change.operationInfo)
                    continue;
                auto [it, inserted] = groups.try_emplace(change.operationInfo->operationId);
                // Only the first change sets the times, so later changes of the operation don't
                // delay its line.
                if (inserted) {
                    it->second.startTime.SetCurrentLocalTime();
                    it->second.startClock = SystemClockNs();
                }
                it->second.changes.push_back(change);
            }
        }
        // Called after the lock is released, because Wake takes the same mutex, which isn't
        // recursive.
        Wake();
    }

    void Wake() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The flag keeps a wake-up that arrives while the worker isn't waiting; a bare
            // notification would be lost.
            wakeFlag = true;
        }
        wake.notify_one();
    }

    // Needs a group with at least one change. Add lets in only changes with operation info, so the
    // first one can be dereferenced.
    static std::wstring Line(const NotifyLog& group) {
        wchar_t time[32];
        group.startTime.FormatDateTime(time, L'/', L':', L' ');
        const OperationInfo& op = *group.changes.front().operationInfo;
        return std::wstring(time) + L" @ " + op.userName + L" @ " + op.operationName + L" @ " + op.extra;
    }

    void Run() {
        while (running.load()) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!wakeFlag)
                wake.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(1),
                                [this] { return wakeFlag; });
            wakeFlag = false;
            if (groups.empty())
                continue;
            const int64_t now = SystemClockNs();
            for (auto it = groups.begin(); it != groups.end();) {
                const int64_t age = now - it->second.startClock;
                // A group started at 10.0 s stays at 10.4 s and is written at 11.0 s. The negative
                // bound covers a clock set back: the group is written instead of waiting for the
                // clock to catch up.
                if (age >= 1000000000LL || age <= -1000000000LL) {
                    if (log && !it->second.changes.empty())
                        log->LogRecord(Line(it->second));
                    it = groups.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger() {
    return std::make_shared<KeyStorageLogger>();
}

KeyStorageLogger::KeyStorageLogger() : _impl(std::make_shared<Impl>()) {}

KeyStorageLogger::~KeyStorageLogger() {
    // The exchange is false if the worker was never started. Otherwise the wake-up spares the rest
    // of its wait, and the join ends its use of the raw pointer before _impl goes.
    if (_impl->running.exchange(false)) {
        _impl->Wake();
        _impl->thread.join();
    }
}

void KeyStorageLogger::AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const KeyStorageLoggerInfo& info) {
    std::lock_guard<std::mutex> lock(_impl->mutex);
    if (_impl->running.load() || _impl->thread.joinable() || !storage)
        return;
    _impl->storage = std::move(storage);
    // The lines name users: the folder is private like the storage's own.
    filer_files::EnsurePrivateFolder(info.folder);
    IDebugLog::CreateParameters params;
    params.LogFolderPath = info.folder;
    params.LogName = info.fileNamePrefix;
    params.LogSegmentSize = 50ull * 1048576ull;
    params.TotalBytesLimit = info.totalBytesLimit;
    // A negative number of days becomes 0; cast directly, -1 would turn into 4294967295.
    params.MaxDaysKeepAlive = info.retentionDays > 0 ? static_cast<uint32_t>(info.retentionDays) : 0;
    // Line already puts the time into the text.
    params.TimeLogging = false;
    params.ThreadIdLogging = false;
    params.UseFilesFilter = false;
    _impl->log = IDebugLog::Create(params, nullptr);
    // The storage may outlive the logger: a late change then finds nobody to tell.
    std::weak_ptr<Impl> weak = _impl;
    _impl->storage->SubscribeAnyValueChanged([weak](const std::vector<NotifyStruct>& changes) {
        if (std::shared_ptr<Impl> impl = weak.lock())
            impl->Add(changes);
    });
    Impl* impl = _impl.get();
    // Set before the thread starts, or Run could find it false and end at once.
    _impl->running.store(true);
    _impl->thread = std::thread([impl] { impl->Run(); });
}

void KeyStorageLogger::ValuesChangedNotification(const std::vector<NotifyStruct>& changes) {
    _impl->Add(changes);
}

void KeyStorageLogger::AddExternalStorageLoggingNotify(const std::vector<NotifyStruct>& changes) {
    _impl->Add(changes);
}

void KeyStorageLogger::SetEvent() {
    // Only cuts the wait short; groups younger than a second still stay.
    _impl->Wake();
}

}  // namespace Storage
