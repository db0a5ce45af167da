#pragma once

// The storage change log: one line for every operation that changed a key storage, written
// into an operation log of its own (a separate debug log with its own folder, file names,
// retention and size limit) about a second after the operation's first change:
//
//     2026/12/17 12:00:01.250 @ System @ SetVolume @
//
// Changes are grouped by the operation id of their OperationInfo; changes without one are not
// logged.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/StorageChange.h"

namespace Storage {

class IKeyStorage;

struct KeyStorageLoggerInfo {
    static constexpr const wchar_t* DefFilenamePrefix = L"operation_log";

    std::wstring folder;
    std::wstring fileNamePrefix = DefFilenamePrefix;
    int32_t retentionDays = 365;
    uint64_t totalBytesLimit = 0;
};

class KeyStorageLogger {
public:
    KeyStorageLogger();
    // Stops and joins the thread; groups not yet due are dropped.
    ~KeyStorageLogger();
    KeyStorageLogger(const KeyStorageLogger&) = delete;
    KeyStorageLogger& operator=(const KeyStorageLogger&) = delete;

    // Creates the operation log, subscribes to every change of the storage and starts the
    // thread. Only the first call has an effect.
    void AddKeyStorage(std::shared_ptr<IKeyStorage> storage, const KeyStorageLoggerInfo& info);
    void ValuesChangedNotification(const std::vector<NotifyStruct>& changes);
    // Changes of another storage, logged like those of the subscribed one.
    void AddExternalStorageLoggingNotify(const std::vector<NotifyStruct>& changes);
    void SetEvent();

private:
    struct Impl;
    std::shared_ptr<Impl> _impl;
};

std::shared_ptr<KeyStorageLogger> CreateKeyStorageLogger();

}  // namespace Storage
