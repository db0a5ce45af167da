/*
 * Translates single-file states to and from their names through one shared table, and writes the
 * keeper's counters to JSON.
 */
#include "filekeeper/IFileKeeper.h"

#include "json/json_value.h"
#include "text/EnumConvert.h"

// Both directions read this table, so a new state needs a row here.
const cmn::EnumConvert FILE_STATE_TYPE_CONV({
    {static_cast<int64_t>(SingleFileState::NotFound), L"NotFound"},
    {static_cast<int64_t>(SingleFileState::Captured), L"Captured"},
    {static_cast<int64_t>(SingleFileState::CapturedAndInvalid), L"CapturedAndInvalid"},
    {static_cast<int64_t>(SingleFileState::Downloading), L"Downloading"},
    {static_cast<int64_t>(SingleFileState::DownloadingError), L"DownloadingError"},
});

SingleFileState SingleFileStateToEnum(const std::wstring_view& name) {
    // NotFound is passed as the fallback, so callers cannot tell an unknown name from a real
    // NotFound.
    return FILE_STATE_TYPE_CONV.ToValue(name, SingleFileState::NotFound);
}

const std::wstring& SingleFileStateEnumToName(SingleFileState state) {
    return FILE_STATE_TYPE_CONV.ToName(state);
}

void FileKeeperState::GetToJson(JSON::Value& json) const {
    json[L"CapturedFilesCount"] = CapturedFilesCount;
    json[L"InvalidFilesCount"] = InvalidFilesCount;
    json[L"DownloadingFilesCount"] = DownloadingFilesCount;
    json[L"BadDownloadingFilesCount"] = BadDownloadingFilesCount;
}
