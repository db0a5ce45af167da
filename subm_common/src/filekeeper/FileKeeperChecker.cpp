// The file keeper's checker thread: copies what is needed, deletes what has expired, retries
// failures ten minutes later and writes the index; and the choice of files to drop when the
// disk runs short.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <system_error>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "filekeeper/FileKeeperImpl.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "json/json_value.h"
#include "text/text_conv.h"

bool FileKeeper::_TakeDescriptionText(std::string& utf8) {
    JSON::Value json;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The mark is cleared under the lock that index changes also hold. A change made after
        // this snapshot sets it again and is written by the next save.
        if (!_descriptionChanged.exchange(false))
            return false;
        JSON::Value& items = json[L"KeeperDescriptions"];
        items.SetTypeArray();
        items.ReserveArray(_index.size());
        unsigned long i = 0;
        for (const auto& [key, record] : _index) {
            JSON::Value& item = items[i++];
            item[L"OrigFileName"] = record->OrigFileName;
            item[L"KeepUntilUtc"] = static_cast<unsigned long>(record->KeepUntilUtc);
            item[L"Captured"] = record->Captured;
            item[L"IsValid"] = record->IsValid;
        }
    }
    // The text is produced from the private JSON tree after the lock is released, so a large index
    // does not hold up queries here.
    json.GetStringUtf8(utf8);
    return true;
}

void FileKeeper::_SaveDescription() {
    std::string utf8;
    if (!_TakeDescriptionText(utf8))
        return;
    // Replaced by a flushed rename: a crash or power cut leaves the old index whole. Written
    // outside the lock, so queries never wait for the disk; a failure (reported by the error
    // object) leaves the mark set for the next save.
    if (!fs::WriteStringToFile(_descriptionPath.c_str(), utf8).IsOk())
        _descriptionChanged = true;
}

// Each pass collects the due records under the lock, then works through that list without it. The
// index is saved before the work and again after it.
void FileKeeper::_FileChecker() {
    _log.LogRecord(L"Thread started");
    while (_running) {
        // A notification cuts the wait short; otherwise a pass runs every ten seconds, which is
        // how expiry and due retries are noticed without any call from outside.
        _wakeUp.WaitFor(std::chrono::seconds(kCheckPeriodSec));
        if (!_running)
            break;
        std::vector<WorkItem> list;
        {
            const int64_t now = _Now();
            const bool canDelete = _behavior->CanDeleteKeepUntilFiles();
            std::lock_guard<std::mutex> lock(_mutex);
            for (const auto& [key, record] : _index) {
                // A failure at 1000 keeps the record out of the list up to 1599; at 1600 it is
                // tried again. This holds for failed deletions as well as failed copies.
                if (record->LastFailUtc != 0 && record->LastFailUtc + kRetryAfterSec > now)
                    continue;
                // A captured file needs work only once it has expired, and a time equal to now has
                // not expired yet. An uncaptured one is always listed.
                if (record->Captured &&
                    !(canDelete && record->KeepUntilUtc < static_cast<uint64_t>(now < 0 ? 0 : now)))
                    continue;
                // The shared pointer keeps the record alive if the index drops it, and lets
                // _HandleList tell whether the key still belongs to the same record.
                list.push_back({key, record});
            }
        }
        // Puts new notifications on disk before the copying starts, which may take long.
        _SaveDescription();
        if (list.empty())
            continue;
        _HandleList(list);
        _SaveDescription();
    }
    _log.LogRecord(L"Thread finished");
}

void FileKeeper::_HandleList(const std::vector<WorkItem>& list) {
    int operations = 0;
    for (const WorkItem& item : list) {
        if (!_running)
            return;
        // Only completed copies and deletions are counted, so a crash in a long list loses the
        // index changes of about ten of them at most.
        if (operations >= kSaveEveryOperations) {
            _SaveDescription();
            operations = 0;
        }
        // Time and record are read afresh for each item, as earlier copies may have taken long and
        // a notification may have extended this record since the list was built.
        const int64_t now = _Now();
        const uint64_t nowUnsigned = static_cast<uint64_t>(now < 0 ? 0 : now);
        uint64_t keepUntil = 0;
        bool captured = false;
        std::wstring orig;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            keepUntil = item.Record->KeepUntilUtc;
            captured = item.Record->Captured;
            orig = item.Record->OrigFileName;
        }
        try {
            Outcome outcome = Outcome::Nothing;
            // Expiry is tested before capture, so a file that expired before it was ever copied is
            // dropped instead of fetched.
            if (_behavior->CanDeleteKeepUntilFiles() && keepUntil < nowUnsigned)
                outcome = _Delete(item.Key) ? Outcome::Deleted : Outcome::DeleteFailed;
            else if (!captured && _downloader->CanDownload())
                outcome = _Capture(item.Key, orig) ? Outcome::Captured : Outcome::CaptureFailed;
            if (outcome == Outcome::Nothing)
                continue;

            // The media probe runs before the lock is taken again: queries never wait for it.
            const auto valid = _ValidCallback();
            bool isValid = true;
            // After a copy the probe gets the local file; after a failed copy it gets the source,
            // so validity can still be learned without a local copy.
            if (valid && outcome == Outcome::Captured)
                isValid = valid(item.Key);
            else if (valid && outcome == Outcome::CaptureFailed)
                isValid = valid(orig);

            bool report = false;
            SingleFileState state = SingleFileState::Captured;
            std::wstring reportedOrig;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                // The lock was free during the disk work, so the result is applied only if the key
                // still leads to the same record.
                auto it = _index.find(item.Key);
                if (it == _index.end() || it->second != item.Record)
                    continue;
                FileDescription& record = *it->second;
                switch (outcome) {
                case Outcome::Deleted:
                    // The test uses the same now as the decision to delete. If a notification
                    // raised the time in between, the record must stay, but its file is already
                    // gone.
                    if (record.KeepUntilUtc < nowUnsigned)
                        _index.erase(it);
                    else
                        record.Captured = false;  // needed again meanwhile: fetched on a later pass
                    _descriptionChanged = true;
                    ++operations;
                    break;
                case Outcome::DeleteFailed:
                    record.LastFailUtc = _Now();
                    break;
                case Outcome::Captured:
                    record.Captured = true;
                    if (valid)
                        record.IsValid = isValid;
                    state = record.IsValid ? SingleFileState::Captured : SingleFileState::CapturedAndInvalid;
                    reportedOrig = record.OrigFileName;
                    report = true;
                    _descriptionChanged = true;
                    ++operations;
                    break;
                case Outcome::CaptureFailed:
                    record.LastFailUtc = _Now();
                    if (valid)
                        record.IsValid = isValid;
                    break;
                case Outcome::Nothing:
                    break;
                }
            }
            if (report) {
                // Called after the record is updated and the lock released, so the callback can
                // query the keeper and will see the new state.
                if (const auto capturedCallback = _CapturedCallback())
                    capturedCallback(reportedOrig, state);
            }
        } catch (const std::exception& e) {
            // The rest of the list is abandoned for this pass. Those records are unchanged in the
            // index, so a later pass lists them again.
            _log.LogRecord(L"Exception while file manipulation. Msg: " + text::UTF8_UTF16(e.what()));
            return;
        }
    }
}

bool FileKeeper::_Delete(const std::wstring& key) {
    Dbg::LogStream ls("Delete", _log);
    ls.S() << L"File='" << key << L"'";
    // Companion files go first and their result is ignored; success depends on the main file
    // alone.
    for (const wchar_t* sibling : {L".tmp", L".json"}) {
        const std::wstring path = key + sibling;
        if (fs::IsFileSystemPathExists(path))
            fs::fsys->DelFile(path.c_str());
    }
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as present and is
    // deleted. A file that is already gone counts as deleted, which lets its record be removed.
    const bool present = std::filesystem::symlink_status(fs::ToFsPath(key), ec).type() !=
                         std::filesystem::file_type::not_found;
    if (!present || fs::fsys->DelFile(key.c_str())) {
        ls.Ok();
        return true;
    }
    ls.FailNl(L"Can`t delete file. Last error: " + std::to_wstring(fs::fsys->GetLastError()));
    return false;
}

// Only prepares the parent folder and runs the downloader. The record is untouched here;
// _HandleList sets its state from the returned result.
bool FileKeeper::_Capture(const std::wstring& key, const std::wstring& orig) {
    Dbg::LogStream ls("Capture", _log);
    ls.S() << L"Src='" << orig << L"' Dst='" << key << L"'";
    const std::wstring folder = fs::GetFileParentPathW(key);
    if (!fs::IsFileSystemPathIsDirectory(folder)) {
        std::error_code ec;
        std::filesystem::create_directories(fs::ToFsPath(folder), ec);
        if (ec) {
            ls.FailNl(L"Can`t create directory: '" + folder + L"' Error:" + std::to_wstring(ec.value()));
            return false;
        }
    }
    if (!_downloader->Download(orig, key)) {
        ls.FailNl(L"Can`t copy file. Last error: " + std::to_wstring(fs::fsys->GetLastError()));
        return false;
    }
    ls.Ok();
    return true;
}

// Deletes nothing itself: it marks captured files as expired until their sizes reach the requested
// bytes, and the checker removes them if the behaviour permits deletion.
void FileKeeper::PrepareFilesToCleanupDisk(unsigned long bytes) {
    _log.LogRecord(L"FileKeeperCleanupDisk start");
    struct Candidate {
        std::wstring Key;
        std::shared_ptr<FileDescription> Record;
        uint64_t KeepUntilUtc;
    };
    // By the time the notifier gave, oldest first; records with the same time all stay
    // candidates, in index order.
    std::multimap<uint64_t, Candidate> candidates;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The extra two days are taken off again to get the notifier's time. A record already set
        // to 0 wraps round to a huge value and is passed over below, so it is not chosen twice.
        for (const auto& [key, record] : _index)
            if (record->Captured)
                candidates.emplace(record->KeepUntilUtc - kKeepExtraSec, Candidate{key, record, record->KeepUntilUtc});
    }
    const int64_t newest = _Now() - 3600;
    uint64_t sum = 0;
    bool chosen = false;
    for (const auto& [given, candidate] : candidates) {
        // For 100 bytes and three files of 60, two are marked, giving 120, and the third stays. A
        // request for 0 marks nothing.
        if (sum >= bytes)
            break;
        // Files needed within the last hour or later are spared even if too little is freed. With
        // now at 10000 the limit is 6400: a file given 6400 may go, one given 6401 stays.
        if (newest < 0 || given > static_cast<uint64_t>(newest))
            continue;
        // The size is read without the lock; a file that cannot be reached counts nothing.
        struct stat st {};
        const std::string path = text::UTF16_UTF8(candidate.Key);
        const uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        std::lock_guard<std::mutex> lock(_mutex);
        auto it = _index.find(candidate.Key);
        // A notification that extended the record meanwhile keeps it.
        if (it == _index.end() || it->second != candidate.Record || candidate.Record->KeepUntilUtc != candidate.KeepUntilUtc)
            continue;
        // Zero lies before any current time, so the next pass sees the record as expired; a new
        // notification can still raise it before then.
        candidate.Record->KeepUntilUtc = 0;
        _descriptionChanged = true;
        chosen = true;
        sum += size;
    }
    if (sum != 0 || chosen)
        _wakeUp.NotifyOne();
}
