// Reading a storage folder back at start: rolling back an interrupted transaction, repairing a
// file from its copy (or the copy from its file), setting unreadable files aside as ".err" and
// removing orphans.

#include <memory>
#include <string>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/DirectoryListing.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "storage/IKeyStorage.h"
#include "storage/KeyStorageFilerFiles.h"
#include "storage/ValueBase.h"
#include "text/text_conv.h"

namespace Storage {

namespace filer_read_detail {

using namespace filer_files;

using FileSet = Dir::SetContainerWrapper::container_type;

void LogWhole(std::wstring&& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::move(text));
}

std::shared_ptr<FileSet> ListFiles(const std::wstring& folder, const wchar_t* pattern) {
    Dir::List<Dir::AddByRegexFilter, Dir::SetContainerWrapper> list(folder, pattern, Dir::kListFiles);
    return list.GetContainer();
}

void DeleteListed(const std::wstring& folder, const wchar_t* pattern) {
    const std::shared_ptr<FileSet> files = ListFiles(folder, pattern);
    for (const std::wstring& path : *files) {
        if (!fs::fsys->DelFile(path.c_str())) {
            ErrInfo err("_ReadKeyValuesFromFolderToStorage", kSourceFile, __LINE__);
            err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Error deleting storage file: " + path);
        }
    }
}

enum class StateFile { Off, On, Unreadable };

StateFile ReadState(const std::wstring& path) {
    JSON::Value state;
    try {
        if (!JSON::Value::ParseFile(path, state))
            return StateFile::Unreadable;
    } catch (const JSON::Exception&) {
        return StateFile::Unreadable;
    }
    try {
        const JSON::Value* member = state.Find(L"transaction");
        return member != nullptr && static_cast<bool>(*member) ? StateFile::On : StateFile::Off;
    } catch (const JSON::Exception&) {
        return StateFile::Off;
    }
}

}  // namespace filer_read_detail

using namespace filer_read_detail;

bool KeyStorageFiler::ClearAndReadKeyStorage(uint64_t id) {
    return _ClrRdWholeKeyStorage(id);
}

bool KeyStorageFiler::ClearAndReadAllKeyStorages() {
    bool all = true;
    for (uint64_t id = 0;; ++id) {
        {
            std::lock_guard<std::mutex> lock(_storagesMutex);
            if (id >= _storages.size())
                break;
        }
        all &= _ClrRdWholeKeyStorage(id);
    }
    return all;
}

bool KeyStorageFiler::_ClrRdWholeKeyStorage(uint64_t id) {
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<std::wstring> folder;
    {
        std::lock_guard<std::mutex> lock(_storagesMutex);
        if (id >= _storages.size())
            return false;
        storage = _storages[id].storage;
        folder = _storages[id].folder;
        _storages[id].lastChange = _NowUtc();
        _storages[id].emptyingForRead = storage && folder;
    }
    if (!storage || !folder)
        return true;
    // The storage tells its subscribers synchronously, so the flag covers exactly the
    // deletions of this call: had they been queued, the writer would delete the value files
    // while they are listed and read, and values would be lost or the read reported failed.
    storage->DeleteAllValues();
    {
        std::lock_guard<std::mutex> lock(_storagesMutex);
        if (id < _storages.size() && _storages[id].storage == storage)
            _storages[id].emptyingForRead = false;
    }
    ReadReport report;
    const bool read = _ReadKeyValuesFromFolderToStorage(*folder, storage, report);
    std::lock_guard<std::mutex> lock(_storagesMutex);
    if (id < _storages.size() && _storages[id].storage == storage)
        _storages[id].readNameMismatches = std::move(report.nameMismatches);
    return read;
}

std::vector<std::wstring> KeyStorageFiler::GetReadNameMismatches(uint64_t id) {
    std::lock_guard<std::mutex> lock(_storagesMutex);
    return id < _storages.size() ? _storages[id].readNameMismatches : std::vector<std::wstring>();
}

bool KeyStorageFiler::_ReadKeyValuesFromFolderToStorage(const std::wstring& folder, std::shared_ptr<IKeyStorage> storage,
                                                         ReadReport& report) {
    std::wstring primary = fs::EnsureNoTrailingSlash(std::wstring(folder));
    std::wstring secondary = fs::JoinPaths(primary, kCopyFolder);
    const std::wstring stateFile = fs::JoinPaths(secondary, kStateFileName);

    // What a write cut short left behind never holds a committed value.
    DeleteListed(primary, kTempFilePattern);
    DeleteListed(secondary, kTempFilePattern);

    const StateFile state = ReadState(stateFile);
    if (state == StateFile::On) {
        // The value files were being written: the copies still hold the values from before.
        std::swap(primary, secondary);
    } else if (state == StateFile::Unreadable) {
        DeleteListed(secondary, kLegacyCopyPattern);
    }

    const std::shared_ptr<FileSet> primaryFiles = ListFiles(primary, kValueFilePattern);
    const std::shared_ptr<FileSet> secondaryFiles = ListFiles(secondary, kValueFilePattern);

    bool result = true;
    for (const std::wstring& path : *primaryFiles) {
        if (!_ReadKeyValueFromFileToStorage(path, fs::JoinPaths(secondary, fs::GetLastName(path)), storage, report))
            result = false;
    }
    for (const std::wstring& path : *secondaryFiles) {
        if (primaryFiles->count(fs::JoinPaths(primary, fs::GetLastName(path))) != 0)
            continue;
        if (!fs::fsys->DelFile(path.c_str())) {
            ErrInfo err("_ReadKeyValuesFromFolderToStorage", kSourceFile, __LINE__);
            err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Error deleting storage file: " + path);
        }
    }

    // Only now is the folder consistent again; until here a crash repeats this recovery.
    if (state != StateFile::Off) {
        ErrInfo flushed = FlushFolder(folder);
        flushed.Silent();  // best effort: the state write below flushes the copy folder
        ErrInfo off = WritePrivateFile(stateFile, kStateOff);
        if (!off.IsOk())
            off.AddError(L"Error restoring transaction state file (off)");
    }
    return result;
}

bool KeyStorageFiler::_ReadKeyValueFromFileToStorage(const std::wstring& path, const std::wstring& otherPath,
                                                     std::shared_ptr<IKeyStorage> storage, ReadReport& report) {
    std::string a;
    std::string b;
    const bool readA = _ReadTextFromFromFile(path, a);
    const bool readB = _ReadTextFromFromFile(otherPath, b);
    const bool same = readA && readB && a == b;

    if (readA && _ReadKeyValueFromStringToStorage(path, a, storage, report)) {
        if (!same) {
            ErrInfo err = WritePrivateFile(otherPath, a);
            if (!err.IsOk()) {
                LogWhole(L"Error restoring Storage file copy. file:" + fs::GetLastName(path) +
                         L" err:" + err.GetErrorTextShort());
                err.Silent();
            }
        }
        return true;
    }
    if (readB && _ReadKeyValueFromStringToStorage(otherPath, b, storage, report)) {
        if (!same) {
            ErrInfo err = WritePrivateFile(path, b);
            if (!err.IsOk()) {
                LogWhole(L"Error restoring Storage file from copy. file:" + fs::GetLastName(path) +
                         L" err:" + err.GetErrorTextShort());
                err.Silent();
            }
        }
        return true;
    }
    LogWhole(L"Error reading Storage file and file copy. file:" + fs::GetLastName(path));
    return false;
}

bool KeyStorageFiler::_ReadTextFromFromFile(const std::wstring& path, std::string& text) const {
    ErrInfo err("_ReadTextFromFromFile", kSourceFile, __LINE__);
    ErrInfo read = fs::ReadStringFromFile(path.c_str(), text);
    if (!read.IsOk()) {
        err += read;
        err.Fail();
        return false;
    }
    if (!text.empty())
        return true;
    const std::wstring errPath = _MakeErrFilePath(path);
    ErrInfo written = WritePrivateFile(errPath, std::string());
    if (written.IsOk()) {
        if (!fs::fsys->DelFile(path.c_str())) {
            ErrInfo del("_ReadTextFromFromFile", kSourceFile, __LINE__);
            del.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Error deleting empty storage file: " + path);
        }
    } else {
        LogWhole(L"Error writing empty storage error file. file:" + fs::GetLastName(errPath) + L" err:" +
                 written.GetErrorTextShort());
        written.Silent();
    }
    err.StrError(L"Cannot parse JSON file '" + path + L"' because its empty, removing it'");
    return false;
}

bool KeyStorageFiler::_ReadKeyValueFromStringToStorage(const std::wstring& path, const std::string& text,
                                                       std::shared_ptr<IKeyStorage> storage, ReadReport& report) {
    ErrInfo err("_ReadKeyValueFromStringToStorage", kSourceFile, __LINE__);
    std::wstring key;
    std::unique_ptr<ValueBase> value = ValueBase::CreateNewValueFromString(text, &key);
    if (value) {
        // The key inside decides what a file holds, and the file of that key's own name is the
        // one every write goes to: a file of another name never replaces its value (nor that of
        // an earlier file of another name). Such a file is kept as it is and reported.
        const std::wstring name = fs::GetLastName(path);
        const std::wstring ownName = _MakeFileName(value->GetTypeId(), key);
        // Compared as the file system holds them: a text the path's UTF-8 cannot carry (a lone
        // surrogate) reaches the disk as its replacement, and the name read back is that.
        if (text::UTF16_UTF8(name) != text::UTF16_UTF8(ownName)) {
            const std::wstring ownPath = fs::JoinPaths(fs::GetFileParentPathW(path), ownName);
            const auto earlier = report.readFromOtherName.find(key);
            std::wstring kept;
            if (fs::IsFileSystemPathExists(ownPath))
                kept = ownName;
            else if (earlier != report.readFromOtherName.end())
                kept = earlier->second;
            std::wstring note = L"Storage file " + name + L" holds the key \"" + key + L"\", whose file is " + ownName;
            if (kept.empty()) {
                note += L": read under that key";
                report.readFromOtherName.emplace(key, name);
            } else {
                note += L": not read, the value of " + kept + L" is kept and both files stay as they are";
            }
            err.StrError(note);
            report.nameMismatches.push_back(std::move(note));
            if (!kept.empty())
                return true;
        }
        storage->SetAnyTypeValueWithoutNotification(key, std::shared_ptr<const ValueBase>(std::move(value)));
        return true;
    }
    err.StrError(L"Cannot parse JSON file '" + path + L"' because it contains syntax errors'");
    const std::string kept = text.substr(0, text.find('\0'));
    const std::wstring errPath = _MakeErrFilePath(path);
    ErrInfo written = WritePrivateFile(errPath, kept);
    if (!written.IsOk()) {
        LogWhole(L"Error writing Storage error file. file:" + fs::GetLastName(errPath) + L" err:" +
                 written.GetErrorTextShort());
        written.Silent();
    }
    return false;
}

}  // namespace Storage
