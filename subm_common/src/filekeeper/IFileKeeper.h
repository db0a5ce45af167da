#pragma once

// The local media cache as its users see it. Callers name a file by its original path (where the
// element's file lives, usually a network share or the database server) and say until when it is
// needed; the keeper maps it to a fixed local path inside its folder and a checker thread of its
// own fetches what is missing and deletes what is no longer needed. Every operation may be called
// from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cmn {
class EnumConvert;
}
namespace JSON {
class Value;
}

// State of one file as players see it.
enum class SingleFileState : int {
    NotFound = 0,            // the keeper has no record for the file
    Captured = 1,            // local copy present and valid
    CapturedAndInvalid = 2,  // local copy present, the file-valid callback said no
    Downloading = 3,         // no local copy yet, no failure recorded
    DownloadingError = 4,    // no local copy, a capture or deletion has failed
};

// Names of the states: "NotFound", "Captured", "CapturedAndInvalid", "Downloading",
// "DownloadingError". A text that is no exact name reads as NotFound, a value outside the
// table names as the empty text.
extern const cmn::EnumConvert FILE_STATE_TYPE_CONV;
SingleFileState SingleFileStateToEnum(const std::wstring_view& name);
const std::wstring& SingleFileStateEnumToName(SingleFileState state);

// Counters over the whole index.
struct FileKeeperState {
    uint32_t CapturedFilesCount = 0;
    uint32_t InvalidFilesCount = 0;
    uint32_t DownloadingFilesCount = 0;
    uint32_t BadDownloadingFilesCount = 0;

    // The four counters under their own names.
    void GetToJson(JSON::Value& json) const;
};

class IFileKeeper {
public:
    // Stops and joins the checker.
    virtual ~IFileKeeper() = default;
    // Registers a needed file or extends its keep-until time (UTC seconds).
    virtual void NotifyAboutFile(const std::wstring_view& origPath, long keepUntilUtc) = 0;
    // Wakes the checker at once.
    virtual void CheckFiles() = 0;
    // The local path when a local copy exists, else the original path unchanged.
    virtual std::wstring GetFilePathByOrigPath(const std::wstring& origPath) const = 0;
    virtual bool HasLocalCopy(const std::wstring& origPath) const = 0;
    virtual bool IsValid(const std::wstring& origPath) const = 0;
    virtual void SetFileValidCallback(std::function<bool(const std::wstring&)> callback) = 0;
    virtual void SetModifyFilePathCallback(std::function<void(std::wstring&)> callback) = 0;
    virtual void SetFileCapturedCallback(std::function<void(const std::wstring&, SingleFileState)> callback) = 0;
    virtual FileKeeperState GetState() const = 0;
    virtual SingleFileState GetFileState(const std::wstring& origPath) const = 0;
    // Marks files to go when the disk runs short by `bytes`.
    virtual void PrepareFilesToCleanupDisk(unsigned long bytes) = 0;
};
