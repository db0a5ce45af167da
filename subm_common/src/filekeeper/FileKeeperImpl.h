#pragma once

// The file keeper's implementation, shared by its index operations (FileKeeper.cpp) and its
// checker thread with the disk clean-up (FileKeeperChecker.cpp). Users include FileKeeper.h.
//
// One lock guards the index and every record. It is held only for index work: no file
// operation, no description write and no callback runs under it, so a query never waits for a
// copy or a media probe.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "EventWaiter.h"
#include "errors/LogStream.h"
#include "filekeeper/FileKeeper.h"

// One local file. Shared by the index and the checker's work list.
struct FileDescription {
    std::wstring OrigFileName;  // the source of every copy
    uint64_t KeepUntilUtc = 0;  // needed until then; 0: expired at once
    bool Captured = false;      // a complete local copy exists
    bool IsValid = true;        // the file-valid answer at the last capture
    int64_t LastFailUtc = 0;    // last failed capture or deletion; memory only
};

class FileKeeper final : public IFileKeeper {
public:
    static constexpr uint64_t kKeepExtraSec = 172800;  // two days beyond what the notifier gives
    static constexpr int64_t kRetryAfterSec = 600;
    static constexpr int kSaveEveryOperations = 10;
    static constexpr int64_t kCheckPeriodSec = 10;

    FileKeeper(const std::wstring& folder, std::shared_ptr<IFileDownloader> downloader,
               std::shared_ptr<IFileKeeperBehavior> behavior, FileKeeperUtcClock clock);
    ~FileKeeper() override;
    FileKeeper(const FileKeeper&) = delete;
    FileKeeper& operator=(const FileKeeper&) = delete;

    // Loads the index, reconciles it with the disk and starts the checker.
    void Start();

    void NotifyAboutFile(const std::wstring_view& origPath, long keepUntilUtc) override;
    void CheckFiles() override;
    std::wstring GetFilePathByOrigPath(const std::wstring& origPath) const override;
    bool HasLocalCopy(const std::wstring& origPath) const override;
    bool IsValid(const std::wstring& origPath) const override;
    void SetFileValidCallback(std::function<bool(const std::wstring&)> callback) override;
    void SetModifyFilePathCallback(std::function<void(std::wstring&)> callback) override;
    void SetFileCapturedCallback(std::function<void(const std::wstring&, SingleFileState)> callback) override;
    FileKeeperState GetState() const override;
    SingleFileState GetFileState(const std::wstring& origPath) const override;
    void PrepareFilesToCleanupDisk(unsigned long bytes) override;

private:
    using Index = std::map<std::wstring, std::shared_ptr<FileDescription>>;
    struct WorkItem {
        std::wstring Key;
        std::shared_ptr<FileDescription> Record;
    };
    enum class Outcome { Deleted, DeleteFailed, Captured, CaptureFailed, Nothing };

    // ---- index (FileKeeper.cpp)
    // The local path of an original, or empty when it would not lie below the folder or the
    // original holds a control character.
    std::wstring _KeyFor(std::wstring_view origPath, const std::function<void(std::wstring&)>& modify) const;
    bool _IsInsideFolder(const std::wstring& key) const;
    // The record of an original, looked up under the lock; a copy (no record: nullopt-like flag).
    bool _Lookup(const std::wstring& origPath, FileDescription& out) const;
    void _LoadDescription();
    void _StartCheck();
    std::vector<std::wstring> _EnumerateFiles() const;
    std::function<void(std::wstring&)> _ModifyCallback() const;
    std::function<bool(const std::wstring&)> _ValidCallback() const;
    std::function<void(const std::wstring&, SingleFileState)> _CapturedCallback() const;
    int64_t _Now() const { return _clock(); }

    // ---- checker (FileKeeperChecker.cpp)
    void _FileChecker();
    void _HandleList(const std::vector<WorkItem>& list);
    // Builds the description text when it changed (clearing the mark); false when unchanged.
    bool _TakeDescriptionText(std::string& utf8);
    // Writes the description when it changed; a failed write sets the mark again.
    void _SaveDescription();
    bool _Delete(const std::wstring& key);
    bool _Capture(const std::wstring& key, const std::wstring& orig);

    std::wstring _folder;
    std::wstring _descriptionPath;
    std::shared_ptr<IFileDownloader> _downloader;
    std::shared_ptr<IFileKeeperBehavior> _behavior;
    FileKeeperUtcClock _clock;
    Dbg::LogHolder _log;
    std::atomic<bool> _running{false};
    EventWaiter _wakeUp;
    std::thread _checker;

    mutable std::mutex _mutex;  // the index and every record
    Index _index;
    std::atomic<bool> _descriptionChanged{false};

    // The callbacks are installed once by the owner; their own lock keeps a late replacement
    // from racing with the checker's copy of them.
    mutable std::mutex _callbackMutex;
    std::function<bool(const std::wstring&)> _fileValid;
    std::function<void(std::wstring&)> _modifyPath;
    std::function<void(const std::wstring&, SingleFileState)> _fileCaptured;
};

// Copies with the file layer into "<destination>.tmp", flushes it, gives the owner write
// permission and renames it into place.
class FsFileDownloader final : public IFileDownloader {
public:
    FsFileDownloader();
    bool CanDownload() const override { return true; }
    bool Download(const std::wstring& source, const std::wstring& destination) const override;
    bool IsServiceFile(const std::wstring&) const override { return false; }

private:
    std::shared_ptr<IDebugLog> _log;
};

class DefaultFileKeeperBehavior final : public IFileKeeperBehavior {
public:
    std::wstring LocalFileNameFromOrig(const std::wstring& folder, const std::wstring_view& origPath,
                                       std::function<void(std::wstring&)> modify) const override;
    bool CanDeleteKeepUntilFiles() const override { return true; }
};
