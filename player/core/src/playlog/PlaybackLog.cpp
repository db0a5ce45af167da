/*
 * Appends lines to the file of the current local day and uploads the folder's files. The file name
 * is the only link between the two: both sides derive it from _Today, and the upload compares
 * names with it to tell the file still being written from finished ones. That file is read under
 * the mutex and kept, while the others are read without it and deleted once stored. A file that
 * cannot be read or stored stays in place for the next run.
 */
#include "playlog/PlaybackLog.h"

#include <cstdio>

#include "DbClient/IDoubleServerDbClient.h"
#include "PlayerElement.h"
#include "Settings/SettingsRecords.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/DirectoryListing.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "playlog/TimeHelp.h"
#include "text/text_conv.h"

namespace VexoPlayer {

namespace playback_log {

constexpr uint32_t kFolderAttribute = 0x800;

}  // namespace playback_log

PlaybackLog::PlaybackLog(const std::wstring& rootFolder, Clock clock) : _clock(std::move(clock)) {
    Environment env;
    _log = env->DebugLog();
    // Set here so that _Today can call the clock without testing it.
    if (!_clock)
        _clock = [] { return DateTime::Now(); };
    std::wstring storage = fs::JoinPaths(rootFolder, std::wstring(L"storage"));
    fs::EnsureNormalizedFilePath(storage);
    _folder = fs::JoinPaths(storage, std::wstring(L"playback_log"));
    fs::FsPointer files;
    // The brain makes "storage" at start; a log made before it (or over a new root) makes it too.
    files->CreateDir(storage.c_str());
    if (!files->CreateDir(_folder.c_str()) && _log)
        _log->LogRecord(L"Can`t create directory: " + _folder + L". Last error: " +
                        std::to_wstring(files->GetLastError()));
}

std::wstring PlaybackLog::_Today() const {
    return TimeHelp::FormatTimeLocal(_clock().UtcTimeT(), L"%Y-%m-%d");
}

bool PlaybackLog::AppendLogItem(const PlayedElemView& elem) {
    if (!elem.PlayLog)
        return false;
    std::lock_guard lock(_mutex);
    // The day is asked for on each append, so the first line after local midnight starts a new
    // file.
    const std::wstring path = fs::JoinPaths(_folder, _Today() + L".log");
    // Append mode creates a missing file and keeps existing lines; binary mode writes line ends
    // exactly as the text holds them.
    FILE* file = std::fopen(text::UTF16_UTF8(path).c_str(), "ab");
    if (!file) {
        if (_log)
            _log->LogRecord(L"Can`t open file: " + path);
        return false;
    }
    std::string text;
    if (std::ftell(file) == 0)
        text = EnumerateHeader();
    text += EnumerateFields(elem);
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing flushes the buffer, so a full disk may show up only here; that is why both results
    // are checked. Such a failure is logged, but the method still returns true.
    const bool closed = std::fclose(file) == 0;
    if ((!written || !closed) && _log)
        _log->LogRecord(L"Can`t write file: " + path);
    return true;
}

bool PlaybackLog::AppendLogItem(const PlayerElement& element) {
    if (!element.GetScheduleElem().IsValid())
        return false;
    return AppendLogItem(PlayedElemView{element.GetBlock(), element.GetElem(), element.GetElemPlayLogInfo()});
}

void PlaybackLog::SendLogsToServer(MelvarDbServiceCommon::IDoubleServerDbClient& client, uint32_t scheduleId) {
    // Taken once for the whole run: if midnight passes meanwhile, the file that was current is
    // still locked for reading and kept, and a later run deletes it.
    const std::wstring today = _Today();
    Dir::List<Dir::AddAllNamesFilter, Dir::MapContainerWrapper> entries(_folder, Dir::kListFiles | Dir::kListFolders);
    for (const auto& [path, description] : *entries.GetContainer()) {
        if (description.attributes & playback_log::kFolderAttribute)
            continue;
        const std::wstring name = fs::GetLastName(path);
        // Cuts the four characters of ".log", so a 14-character name leaves the 10 of the date. A
        // shorter name stays whole, because size() - 4 would wrap around.
        const std::wstring base = name.size() < 4 ? name : name.substr(0, name.size() - 4);
        const bool isToday = base == today;
        std::wstring content;
        ErrInfo err;
        if (isToday) {
            // Held for the read only, so an append does not wait for the exchange with the
            // service.
            std::lock_guard lock(_mutex);
            err = fs::ReadStringFromFile(path.c_str(), content);
        } else {
            err = fs::ReadStringFromFile(path.c_str(), content);
        }
        if (!err.IsOk()) {
            if (_log)
                _log->LogRecord(L"Can`t read playback log file. Error: " + err.GetErrorTextShort());
            err.Silent();
            continue;
        }
        auto settings = std::make_shared<MelvarDbServiceCommon::TextSettings>();
        settings->StorageType = MelvarDbServiceCommon::SettingStorageTypes::DiskStorage;
        // The key is the same on each run, and with FailIfExists off the longer text of today's
        // file can replace the one sent an hour before.
        settings->Key = L"playback_logs\\" + std::to_wstring(scheduleId) + L"\\" + name;
        settings->TimeStamp = 0;
        settings->FailIfExists = false;
        settings->TextData = std::move(content);
        if (client.CreateOrUpdateSettings(settings)) {
            fs::FsPointer files;
            // Reached only after the service took the text. Today's file is kept because more
            // lines will follow.
            if (!isToday && !files->DelFile(path.c_str()) && _log)
                _log->LogRecord(L"Can`t delete sended playback log. Playback log name: " + path);
        } else if (_log) {
            _log->LogRecord(L"Can`t send playback log on server. Playback log name: " + path);
        }
    }
}

}  // namespace VexoPlayer
