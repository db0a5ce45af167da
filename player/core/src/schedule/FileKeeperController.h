#pragma once

// The player's file-keeper controller (id 9): owns the one file keeper of the service over
// "storage/media" under the program's folder, fetches media files from the local network or
// through the database service (chosen once, at construction, from "UseLocalNetwork"), tells
// the brain of every capture (event 27) and keeps the disk named in "DiskSpaceParameters" from
// running short, checked every minute.
//
// Other controllers reach the keeper through it from any thread; its own handlers run on the
// brain thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/VexoPlayerController.h"
#include "filekeeper/IFileKeeper.h"

class IDebugLog;

namespace Core {
class JsonTcpFileDownloader;
}
namespace MelvarDbServiceCommon {
class IDoubleServerDbClient;
}
namespace Storage {
struct NotifyStruct;
}

namespace VexoPlayer {

// What the file-keeper controller asks of the controller registered under the schedule's id (4)
// when the database service becomes usable: the client its downloads go through.
class IScheduleDbClientSource {
public:
    virtual ~IScheduleDbClientSource() = default;
    virtual std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> GetDbServiceClient() const = 0;
};

class FileKeeperController : public Controller {
public:
    explicit FileKeeperController(Core::BaseBrain& brain);
    ~FileKeeperController() override;

    // Never null.
    IFileKeeper* GetFileKeeper() const { return _keeper.get(); }
    void NotifyAboutFile(const std::wstring_view& path, long keepUntilUtc);
    std::wstring GetFilePathByOrigPath(const std::wstring& path) const;
    bool HasLocalCopy(const std::wstring& path) const;

    // The folder the keeper works in.
    const std::wstring& GetCacheFolder() const { return _cacheFolder; }

private:
    void _InstallCallbacks();
    void _OnDbServiceUsable();
    void _OnDbServiceUnusable();
    void _CheckDiskSpace();
    void _OnInternalParametersChanged(const std::vector<Storage::NotifyStruct>& changes);

    std::shared_ptr<IDebugLog> _log;
    std::shared_ptr<IFileKeeper> _keeper;
    std::shared_ptr<Core::JsonTcpFileDownloader> _dbDownloader;
    std::wstring _cacheFolder;
    mutable std::mutex _settingsMutex;
    uint64_t _freeSpaceLimitMiB = 1024;
    std::wstring _diskToAnalyse;
};

}  // namespace VexoPlayer
