#pragma once

// Making a file keeper: the local media cache over one folder, with the downloader that fetches
// a file and the behaviour that maps an original path to its local name.
//
//     auto keeper = CreateFileKeeper(folder, CreateFsFileDownloader(), CreateDefaultFileKeeperBehavior());
//     keeper->SetFileValidCallback(...);        // once, before the first NotifyAboutFile
//     keeper->NotifyAboutFile(L"//server/share/a.mp3", untilUtcSeconds);
//     std::wstring path = keeper->GetFilePathByOrigPath(L"//server/share/a.mp3");
//
// The folder holds the local copies and the index "description_keeper.json". A local path always
// lies below the folder: an original whose local name would leave it, or that holds a control
// character, is refused and answered as unknown.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "filekeeper/IFileDownloader.h"
#include "filekeeper/IFileKeeper.h"

// Maps original paths to local names and says whether expired files may go.
class IFileKeeperBehavior {
public:
    virtual ~IFileKeeperBehavior() = default;
    virtual std::wstring LocalFileNameFromOrig(const std::wstring& folder, const std::wstring_view& origPath,
                                               std::function<void(std::wstring&)> modify) const = 0;
    virtual bool CanDeleteKeepUntilFiles() const = 0;
};

// UTC seconds since 1970; the keeper reads every "now" from it.
using FileKeeperUtcClock = std::function<int64_t()>;

// Fully started on return: folder created, index loaded, disk reconciled, checker running.
// Without a clock the system clock is read.
std::shared_ptr<IFileKeeper> CreateFileKeeper(const std::wstring& folder, std::shared_ptr<IFileDownloader> downloader,
                                              std::shared_ptr<IFileKeeperBehavior> behavior,
                                              FileKeeperUtcClock clock = {});

// Copies from the file system (a share mounted locally counts as the file system), through a
// temporary file beside the destination that is flushed and renamed into place.
std::shared_ptr<IFileDownloader> CreateFsFileDownloader();

// Lower case, normalised, drive colon and leading separators folded into a path below the folder:
// C:/Music/A.mp3 becomes <folder>/c_/music/a.mp3, //Server/Share/a.wav <folder>/server/share/a.wav.
std::shared_ptr<IFileKeeperBehavior> CreateDefaultFileKeeperBehavior();
