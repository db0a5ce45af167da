/*
 * Runs a file keeper over the "storage/media" folder under the brain's storage root and ties it to
 * the brain's events. The constructor picks a downloader from the stored parameters, builds the
 * keeper, installs its callbacks and then subscribes. From there on, database service events set
 * or drop the downloader's client, a minute event compares free disk space with the limit, and
 * parameter changes update the disk settings. Path queries and file notices go straight to the
 * keeper.
 */
#include "schedule/FileKeeperController.h"

#include <ctime>
#include <exception>
#include <limits>

#include "CoreBaseBrain.h"
#include "DiskSpaceParameters.h"
#include "JsonTcpFileDownloader.h"
#include "base/PlayerEvents.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "filekeeper/FileKeeper.h"
#include "fs/path_helpers.h"
#include "media-elem.h"
#include "media-format.h"
#include "mediafile/media-file-iface.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"

namespace VexoPlayer {

namespace file_keeper_controller {

// The limit is configured in MiB, while free space and the amount to clean up are in bytes.
constexpr uint64_t kMiB = 1048576;

// gmtime_r fills a local struct, so threads share no static buffer. With a four-digit year the
// text takes 10 + 1 + 8 = 19 characters, which fits the 32 bytes with its terminator.
std::wstring UtcNowText() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts);
    return text::UTF8_UTF16(std::string_view(text, n));
}

// A file is valid when it opens as media and carries at least one audio stream.
bool IsPlayableMedia(const std::wstring& path) {
    const media::MediaElem elem(path);
    const auto file = elem.OpenOriginalMediaFile();
    return file && file->GetNumberOfStreams(media::MediaType::Audio) != 0;
}

}  // namespace file_keeper_controller

FileKeeperController::FileKeeperController(Core::BaseBrain& brain) : Controller(brain, ControllerId::FileKeeper) {
    Environment env;
    _log = env->DebugLog();
    _cacheFolder = fs::JoinPaths(fs::JoinPaths(_brain.GetStorageRootPath(), std::wstring(L"storage")), std::wstring(L"media"));

    std::shared_ptr<IFileDownloader> downloader;
    const auto& storage = _brain.GetKeyStorage();
    // No storage, no value and a value of another type all end as null, and the disk settings are
    // then left untouched.
    const auto parameters = storage ? std::dynamic_pointer_cast<const PlayerInternalParametersValue>(
                                          storage->GetAnyTypeValue(PlayerInternalParametersTypeId))
                                    : nullptr;
    if (parameters) {
        _freeSpaceLimitMiB = parameters->Advanced.DiskSpaceParameters.FreeSpaceAvailable;
        _diskToAnalyse = parameters->Advanced.DiskSpaceParameters.DiskAnalyzeName;
        // The downloader is chosen once, here; _OnInternalParametersChanged copies only the disk
        // settings.
        if (parameters->Advanced.ScheduleParameters.UseLocalNetwork) {
            downloader = CreateFsFileDownloader();
        } else {
            // It starts without a client and gets one in _OnDbServiceUsable. A non-null
            // _dbDownloader also tells the handlers that the database is the source.
            _dbDownloader = Core::CreateJsonTcpFileDownloader(nullptr);
            downloader = _dbDownloader;
        }
    } else {
        if (_log)
            _log->LogRecord(L"Can`t find player internal parameters");
        downloader = CreateFsFileDownloader();
    }
    _keeper = CreateFileKeeper(_cacheFolder, downloader, CreateDefaultFileKeeperBehavior());
    _InstallCallbacks();

    // The handlers use the keeper without a null check, so they are added only after it exists.
    _brain.AddEventHandler(EventIds::DbServiceUsable, [this](const Sync::Event&) { _OnDbServiceUsable(); });
    _brain.AddEventHandler(EventIds::DbServiceUnusable, [this](const Sync::Event&) { _OnDbServiceUnusable(); });
    _brain.AddEventHandler(Sync::EventIds::NewMinute, [this](const Sync::Event&) { _CheckDiskSpace(); });
    if (storage) {
        StoreKvsSubscription(storage->SubscribeValueChangedByType(
            PlayerInternalParametersTypeId,
            [this](const std::vector<Storage::NotifyStruct>& changes) { _OnInternalParametersChanged(changes); }));
    }
}

FileKeeperController::~FileKeeperController() {
    // The checker stops with the keeper, before the callbacks' brain goes.
    _keeper.reset();
}

// Must run after the keeper is created and before a handler can start a file check, since the
// hooks decide which files count as valid and how paths are rewritten.
void FileKeeperController::_InstallCallbacks() {
    _keeper->SetFileValidCallback(&file_keeper_controller::IsPlayableMedia);
    _keeper->SetModifyFilePathCallback([](std::wstring& path) {
        if (Core::ZpaHelper::IsZpa(path))
            Core::ZpaHelper::ModifyZpaPath(path);
    });
    // The callback captures the brain and not this, so it touches no member of the controller; the
    // brain must outlive the keeper.
    Core::BaseBrain* brain = &_brain;
    _keeper->SetFileCapturedCallback([brain](const std::wstring& origPath, SingleFileState state) {
        brain->FireAsyncEvent(std::make_shared<FileKeeperCapturedNewFileEvent>(origPath, state));
    });
}

void FileKeeperController::NotifyAboutFile(const std::wstring_view& path, long keepUntilUtc) {
    _keeper->NotifyAboutFile(path, keepUntilUtc);
}

std::wstring FileKeeperController::GetFilePathByOrigPath(const std::wstring& path) const {
    return _keeper->GetFilePathByOrigPath(path);
}

bool FileKeeperController::HasLocalCopy(const std::wstring& path) const {
    return _keeper->HasLocalCopy(path);
}

void FileKeeperController::_OnDbServiceUsable() {
    // Without a database downloader there is no client to wait for, so the check can start at
    // once.
    if (!_dbDownloader) {
        _keeper->CheckFiles();
        return;
    }
    const auto* schedule = _brain.FindController<IScheduleDbClientSource>(ToUnsigned(ControllerId::Schedule));
    if (schedule == nullptr) {
        if (_log)
            _log->LogRecord(L"Can`t find ScheduleController");
        return;
    }
    // The client must be set before the check, which would otherwise start while the downloader
    // still has none.
    _dbDownloader->SetClientPtr(schedule->GetDbServiceClient());
    _keeper->CheckFiles();
}

void FileKeeperController::_OnDbServiceUnusable() {
    // The downloader then holds no client until the service is usable again and a new one is set.
    if (_dbDownloader)
        _dbDownloader->SetClientPtr(nullptr);
}

// Compares free space with the limit and, when it falls short, asks the keeper to prepare a
// cleanup of the missing amount, then records the time in the service state. An empty disk name or
// a failed reading ends the check early.
void FileKeeperController::_CheckDiskSpace() {
    std::wstring disk;
    uint64_t limitMiB = 0;
    {
        // One lock covers both copies, so disk and limit belong to the same change; it is released
        // before the disk query, logging and storage calls.
        std::lock_guard<std::mutex> lock(_settingsMutex);
        disk = _diskToAnalyse;
        limitMiB = _freeSpaceLimitMiB;
    }
    if (disk.empty())
        return;
    uint64_t free = 0;
    try {
        free = Core::DiskSpaceParameters::GetDiskFreeSpaceValue(disk);
    } catch (const std::exception& e) {
        if (_log)
            _log->LogRecord(L"Disk space check error: " + text::UTF8_UTF16(e.what()));
        return;
    }
    // A limit too large to count in bytes asks for everything there is.
    const uint64_t limit = limitMiB > std::numeric_limits<uint64_t>::max() / file_keeper_controller::kMiB
                               ? std::numeric_limits<uint64_t>::max()
                               : limitMiB * file_keeper_controller::kMiB;
    // This also keeps the subtractions below from wrapping. A limit of 500 MiB is 524288000 bytes;
    // with 524000000 free, the shortfall passed on is 288000.
    if (free >= limit)
        return;
    if (_log)
        _log->LogRecord(L"Free disk space below the limit by " + std::to_wstring(limit - free) + L" bytes");
    _keeper->PrepareFilesToCleanupDisk(static_cast<unsigned long>(limit - free));

    const auto& storage = _brain.GetKeyStorage();
    if (!storage)
        return;
    const auto state = std::dynamic_pointer_cast<const ServiceStateValue>(storage->GetAnyTypeValue(ServiceStateTypeId));
    if (!state)
        return;
    // The stored value is const and may be shared, so a changed copy is put in its place.
    auto updated = std::make_shared<ServiceStateValue>(*state);
    // The time marks the request to the keeper, not how much it could free.
    updated->LastCleanupDiskTime = file_keeper_controller::UtcNowText();
    storage->SetAnyTypeValue(ServiceStateTypeId, updated, Storage::OperationInfo::CreateSystem(L"UpdateServiceState"));
}

void FileKeeperController::_OnInternalParametersChanged(const std::vector<Storage::NotifyStruct>& changes) {
    if (changes.empty())
        return;
    // Only the first change of a batch is looked at, and a notice lacking an old or new value of
    // the expected type is ignored.
    const auto older = std::dynamic_pointer_cast<const PlayerInternalParametersValue>(changes.front().oldValue);
    const auto newer = std::dynamic_pointer_cast<const PlayerInternalParametersValue>(changes.front().newValue);
    if (!older || !newer)
        return;
    const Core::DiskSpaceParameters& disk = newer->Advanced.DiskSpaceParameters;
    // Unrelated parameter changes skip the lock. The two fields are set together under it, to
    // match the joint copy in _CheckDiskSpace.
    if (older->Advanced.DiskSpaceParameters != disk) {
        std::lock_guard<std::mutex> lock(_settingsMutex);
        _freeSpaceLimitMiB = disk.FreeSpaceAvailable;
        _diskToAnalyse = disk.DiskAnalyzeName;
    }
}

}  // namespace VexoPlayer
