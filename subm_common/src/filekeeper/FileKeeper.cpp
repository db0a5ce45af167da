/*
 * Keeps an index of the files that should have a copy below one folder, and answers queries from
 * that index. The behaviour maps an original path to a local path, the key; a key that would leave
 * the folder is refused before the index is touched. NotifyAboutFile only records what is wanted
 * and wakes the checker thread, which does the copying and deleting. Startup has a fixed order:
 * load the saved index, compare it with the disk, then launch the thread. One mutex guards the
 * index and its records, another the callbacks.
 */
#include "filekeeper/FileKeeperImpl.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "fs/DirectoryListing.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "json/json_value.h"
#include "text/text_conv.h"
#include "time/DateTime.h"

namespace file_keeper_index {

constexpr wchar_t kDescriptionName[] = L"description_keeper.json";

// The cast to unsigned matters where wchar_t is signed: a negative value becomes a large one and
// is not taken for a control character.
bool HasControlCharacter(std::wstring_view text) {
    for (wchar_t c : text)
        if (static_cast<uint32_t>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// For log records: control characters (a NUL among them) shown as '?'.
std::wstring Printable(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out)
        if (static_cast<uint32_t>(c) < 0x20 || c == 0x7f)
            c = L'?';
    return out;
}

int64_t SystemUtcSeconds() {
    return static_cast<int64_t>(DateTime::Now().UtcTimeT());
}

}  // namespace file_keeper_index

FileKeeper::FileKeeper(const std::wstring& folder, std::shared_ptr<IFileDownloader> downloader,
                       std::shared_ptr<IFileKeeperBehavior> behavior, FileKeeperUtcClock clock)
    : _folder(folder),
      _downloader(std::move(downloader)),
      _behavior(std::move(behavior)),
      _clock(clock ? std::move(clock) : FileKeeperUtcClock(&file_keeper_index::SystemUtcSeconds)),
      _log(L"FileKeeper", true, 2) {
    // _IsInsideFolder compares keys with this text character by character and expects the
    // separator right after it, so the folder must be normalised and lose its trailing slash
    // before any key is built.
    fs::EnsureNormalizedFilePath(_folder);
    if (_folder.size() > 1)
        fs::EnsureNoTrailingSlash(_folder);
    _log.LogRecord(L"Created. Path=" + _folder);
    if (!fs::IsFileSystemPathIsDirectory(_folder)) {
        std::error_code ec;
        // A failure is only logged and construction goes on; _Capture creates missing parent
        // folders again before each copy.
        std::filesystem::create_directories(fs::ToFsPath(_folder), ec);
        if (ec)
            _log.LogRecord(L"Can`t create directory: " + _folder + L". Message:" + text::UTF8_UTF16(ec.message()));
    }
    _descriptionPath = fs::JoinPaths(_folder, std::wstring(file_keeper_index::kDescriptionName));
}

void FileKeeper::Start() {
    _LoadDescription();
    _StartCheck();
    // Set before the thread exists, because _FileChecker leaves its loop as soon as it reads
    // false.
    _running = true;
    _checker = std::thread([this] { _FileChecker(); });
}

FileKeeper::~FileKeeper() {
    // The flag must change before the wake-up, so that the woken checker sees it and leaves. The
    // join then waits for a copy in progress, since the thread uses this object's fields until it
    // returns.
    _running = false;
    _wakeUp.NotifyOne();
    if (_checker.joinable())
        _checker.join();
    _log.LogRecord(L"Destroyed");
}

// Works on the text alone. With the folder /cache, /cache/a.mp3 passes; /cachex/a.mp3 fails on the
// character after the prefix, and /cache/ fails for having no name. The index file is refused too,
// so no original can overwrite it.
bool FileKeeper::_IsInsideFolder(const std::wstring& key) const {
    if (key.size() <= _folder.size() + 1 || key.compare(0, _folder.size(), _folder) != 0 ||
        key[_folder.size()] != L'/' || key == _descriptionPath)
        return false;
    size_t pos = _folder.size() + 1;
    while (pos <= key.size()) {
        size_t end = key.find(L'/', pos);
        if (end == std::wstring::npos)
            end = key.size();
        // Whole components are compared: a/../b is refused, while a name such as a..b is allowed.
        if (key.compare(pos, end - pos, L"..") == 0)
            return false;
        pos = end + 1;
    }
    return key.back() != L'/';
}

std::wstring FileKeeper::_KeyFor(std::wstring_view origPath, const std::function<void(std::wstring&)>& modify) const {
    if (file_keeper_index::HasControlCharacter(origPath))
        return std::wstring();
    // Every key in a lookup, a notification or a loaded index comes through here, so the same
    // folder check covers them all. An empty result can only mean refusal, as an accepted key is
    // longer than the folder.
    std::wstring key = _behavior->LocalFileNameFromOrig(_folder, origPath, modify);
    return _IsInsideFolder(key) ? key : std::wstring();
}

// Returns a copy made under the callback lock, as the two getters below do. The caller runs its
// copy after the lock is released, so a setter can replace the function while the old one is still
// running.
std::function<void(std::wstring&)> FileKeeper::_ModifyCallback() const {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    return _modifyPath;
}

std::function<bool(const std::wstring&)> FileKeeper::_ValidCallback() const {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    return _fileValid;
}

std::function<void(const std::wstring&, SingleFileState)> FileKeeper::_CapturedCallback() const {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    return _fileCaptured;
}

void FileKeeper::SetFileValidCallback(std::function<bool(const std::wstring&)> callback) {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    _fileValid = std::move(callback);
}

void FileKeeper::SetModifyFilePathCallback(std::function<void(std::wstring&)> callback) {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    // Existing index entries are not given new keys. After a change of mapping, a record entered
    // under the old one may no longer be found by its original path.
    _modifyPath = std::move(callback);
}

void FileKeeper::SetFileCapturedCallback(std::function<void(const std::wstring&, SingleFileState)> callback) {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    _fileCaptured = std::move(callback);
}

void FileKeeper::NotifyAboutFile(const std::wstring_view& origPath, long keepUntilUtc) {
    if (origPath.size() <= 1)
        return;
    std::wstring s(origPath);
    fs::EnsureNormalizedFilePath(s);
    const auto modify = _ModifyCallback();
    if (modify)
        modify(s);
    // The callback has already run on s and runs again inside the mapping, whereas _Lookup applies
    // it once. The keys agree only if the callback leaves its own output unchanged.
    const std::wstring key = _KeyFor(s, modify);
    if (key.empty()) {
        _log.LogRecord(L"Refused file path outside the cache: '" + file_keeper_index::Printable(origPath) + L"'");
        return;
    }
    // A time before 1970 is no time at all: it counts as already passed.
    const uint64_t t = static_cast<uint64_t>(keepUntilUtc < 0 ? 0 : keepUntilUtc) + kKeepExtraSec;
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Notifications can only extend a record. If 1000 is given first, 173800 is stored; a
        // later 900 gives 173700 and changes nothing, so neither a save nor a wake-up follows.
        auto it = _index.find(key);
        if (it == _index.end()) {
            auto record = std::make_shared<FileDescription>();
            // The source is stored with the modification already applied, because the next start
            // loads the index before the owner can install the callback.
            record->OrigFileName = s;
            record->KeepUntilUtc = t;
            _index.emplace(key, std::move(record));
            changed = true;
        } else if (t > it->second->KeepUntilUtc) {
            it->second->KeepUntilUtc = t;
            changed = true;
        }
        if (changed)
            _descriptionChanged = true;
    }
    if (changed)
        _wakeUp.NotifyOne();
}

void FileKeeper::CheckFiles() {
    _wakeUp.NotifyOne();
}

bool FileKeeper::_Lookup(const std::wstring& origPath, FileDescription& out) const {
    const std::wstring key = _KeyFor(origPath, _ModifyCallback());
    if (key.empty())
        return false;
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _index.find(key);
    if (it == _index.end())
        return false;
    // A copy taken under the lock, so the callers can read its fields while the checker goes on
    // changing the real record.
    out = *it->second;
    // The key travels in OrigFileName's place: the callers that need it want the local path.
    out.OrigFileName = key;
    return true;
}

// Falls back to the original path when the file is unknown, refused or not yet copied. A copy
// marked invalid is still returned; IsValid has to be asked separately.
std::wstring FileKeeper::GetFilePathByOrigPath(const std::wstring& origPath) const {
    FileDescription record;
    if (_Lookup(origPath, record) && record.Captured)
        return record.OrigFileName;
    return origPath;
}

bool FileKeeper::HasLocalCopy(const std::wstring& origPath) const {
    FileDescription record;
    return _Lookup(origPath, record) && record.Captured;
}

// An unknown file is not valid, but a known one that is still waiting for its first copy is, since
// new records start with IsValid set.
bool FileKeeper::IsValid(const std::wstring& origPath) const {
    FileDescription record;
    return _Lookup(origPath, record) && record.IsValid;
}

SingleFileState FileKeeper::GetFileState(const std::wstring& origPath) const {
    FileDescription record;
    if (!_Lookup(origPath, record))
        return SingleFileState::NotFound;
    if (record.Captured)
        return record.IsValid ? SingleFileState::Captured : SingleFileState::CapturedAndInvalid;
    // After a failed attempt the error state stays while the file waits for its retry, until a
    // copy succeeds.
    return record.LastFailUtc != 0 ? SingleFileState::DownloadingError : SingleFileState::Downloading;
}

// The counters overlap and must not be summed: three captured records, one of them invalid, raise
// the captured count by 3 and the invalid count by 1.
FileKeeperState FileKeeper::GetState() const {
    FileKeeperState state;
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& [key, record] : _index) {
        if (record->Captured) {
            ++state.CapturedFilesCount;
            if (!record->IsValid)
                ++state.InvalidFilesCount;
        } else {
            ++state.DownloadingFilesCount;
        }
        if (record->LastFailUtc != 0)
            ++state.BadDownloadingFilesCount;
    }
    return state;
}

// An index that is unreadable, malformed or of the wrong shape leaves the map empty. _StartCheck
// then enters the files it finds on disk as expired.
void FileKeeper::_LoadDescription() {
    // A first start has no index yet: nothing to read and nothing to report.
    if (!fs::IsFileSystemPathExists(_descriptionPath))
        return;
    std::wstring text;
    if (!fs::ReadStringFromFile(_descriptionPath.c_str(), text).IsOk() || text.empty())
        return;
    JSON::Value json;
    bool parsed = false;
    try {
        parsed = JSON::Value::Parse(text, json);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        _log.LogRecord(L"Can`t parse json file: " + _descriptionPath);
        return;
    }
    if (json.Type() != JSON::ObjectType_Object)
        return;
    const JSON::Value* items = json.Find(L"KeeperDescriptions");
    if (items == nullptr || items->Type() != JSON::ObjectType_Array)
        return;
    const auto modify = _ModifyCallback();
    std::lock_guard<std::mutex> lock(_mutex);
    for (size_t i = 0; i < items->ArraySize(); ++i) {
        const JSON::Value& item = (*items)[static_cast<unsigned long>(i)];
        auto record = std::make_shared<FileDescription>();
        record->OrigFileName = item.TryGet<std::wstring>(L"OrigFileName", std::wstring());
        // The stored time already includes the extra two days, so nothing is added here. A missing
        // value reads as 0, which means expired.
        record->KeepUntilUtc = item.TryGet<uint64_t>(L"KeepUntilUtc", 0);
        record->Captured = item.TryGet<bool>(L"Captured", false);
        record->IsValid = item.TryGet<bool>(L"IsValid", true);
        std::wstring key = _KeyFor(record->OrigFileName, modify);
        if (key.empty()) {
            _log.LogRecord(L"Dropped description item outside the cache: '" +
                           file_keeper_index::Printable(record->OrigFileName) + L"'");
            continue;
        }
        // If two items map to the same key, the later one replaces the earlier.
        _index[std::move(key)] = std::move(record);
    }
}

std::vector<std::wstring> FileKeeper::_EnumerateFiles() const {
    std::vector<std::wstring> files;
    std::vector<std::wstring> folders{_folder};
    while (!folders.empty()) {
        // The name is moved out before the pop, because the push below may reallocate the vector.
        const std::wstring folder = std::move(folders.back());
        folders.pop_back();
        Dir::List<Dir::AddAllNamesFilter, Dir::MapContainerWrapper> list(folder, Dir::kListFiles | Dir::kListFolders);
        for (const auto& [path, info] : *list.GetContainer()) {
            // A folder's own type decides: a link to a folder is an entry to delete, not a
            // way out of the cache.
            if ((info.attributes & fs::kAttrDirectory) != 0)
                folders.push_back(path);
            else if (path != _descriptionPath && !_downloader->IsServiceFile(path))
                files.push_back(path);
        }
    }
    return files;
}

// The disk wins over the loaded index: a file found makes its record captured, a file missing
// makes it uncaptured, and files without a record get one.
void FileKeeper::_StartCheck() {
    const std::vector<std::wstring> found = _EnumerateFiles();
    std::set<std::wstring> onDisk(found.begin(), found.end());
    Dbg::LogStream ls("StartCheck", _log);
    size_t toDownload = 0;
    size_t toDelete = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        ls.S() << L" Decsriptions=" << _index.size() << L" FilesInStorage=" << onDisk.size();
        for (auto& [key, record] : _index) {
            auto it = onDisk.find(key);
            if (it != onDisk.end()) {
                // Matched files are taken out of the set, so what is left after the loop is
                // exactly the files without a record.
                onDisk.erase(it);
                if (!record->Captured) {
                    record->Captured = true;
                    _descriptionChanged = true;
                }
            } else if (record->Captured) {
                // The copy has vanished since the index was written. The record keeps its
                // keep-until time, so the checker fetches the file again if it is still needed.
                record->Captured = false;
                _descriptionChanged = true;
                ++toDownload;
            }
        }
        // Files nobody asked for (or in upper case, which no key has): their own path is their
        // original, with a keep-until that has passed, so the first pass deletes them.
        for (const std::wstring& path : onDisk) {
            auto record = std::make_shared<FileDescription>();
            record->OrigFileName = path;
            _index[path] = std::move(record);
            _descriptionChanged = true;
            ++toDelete;
        }
    }
    if (toDownload != 0 || toDelete != 0)
        ls.S() << L" FilesMarkedToDownload=" << toDownload << L" FilesMarkedToDelete=" << toDelete;
    else
        ls.S() << L" StorageState=Ok";
    ls.Ok();
}

// ---- the strategies and the factories

std::wstring DefaultFileKeeperBehavior::LocalFileNameFromOrig(const std::wstring& folder,
                                                              const std::wstring_view& origPath,
                                                              std::function<void(std::wstring&)> modify) const {
    std::wstring s = text::ToLower(origPath);
    fs::EnsureNormalizedFilePath(s);
    // The callback sees lower-case text here but the caller's own case in NotifyAboutFile, so it
    // has to recognise both.
    if (modify)
        modify(s);
    if (s.size() > 1) {
        const auto isSlash = [](wchar_t c) { return c == L'/' || c == L'\\'; };
        if (s[1] == L':') {
            s[1] = L'_';
            if (isSlash(s[0]))
                s.erase(0, 1);
        } else if (isSlash(s[0])) {
            // Two leading separators go together, otherwise one: //server/a.wav becomes
            // server/a.wav and /data/a.wav becomes data/a.wav. What remains is relative and can be
            // joined below the folder.
            s.erase(0, isSlash(s[1]) ? 2 : 1);
        }
    }
    return fs::JoinPaths(folder, s);
}

std::shared_ptr<IFileKeeper> CreateFileKeeper(const std::wstring& folder, std::shared_ptr<IFileDownloader> downloader,
                                              std::shared_ptr<IFileKeeperBehavior> behavior, FileKeeperUtcClock clock) {
    auto keeper = std::make_shared<FileKeeper>(folder, std::move(downloader), std::move(behavior), std::move(clock));
    // Started only after construction is complete, because the checker thread uses the object at
    // once.
    keeper->Start();
    return keeper;
}

std::shared_ptr<IFileKeeperBehavior> CreateDefaultFileKeeperBehavior() {
    return std::make_shared<DefaultFileKeeperBehavior>();
}
