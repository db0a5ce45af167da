// The settings side of the process debug log: its application folder and name, the settings
// file (read once at construction, written with the defaults when missing) and the log folder.

#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "debuglog/DebugLog.h"
#include "fs/FileSystem.h"
#include "fs/binary_files.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace {

// These values serve twice, as the contents of a newly written settings file and as the fallback
// for a member that cannot be read, so both routes give the same settings. They also equal the
// initial values of the matching fields in the class; change them together.
constexpr const wchar_t* kDefaultLogFolderPath = L"/var/log/";
constexpr uint64_t kDefaultSegmentSize = 1048576;
constexpr uint64_t kDefaultTotalBytesLimit = 31457280;
constexpr uint32_t kDefaultMaxDays = 30;
constexpr int32_t kDefaultLevel = 2;
constexpr uint32_t kDefaultEntriesPerMinute = 10000;

// A member that is missing, or of a kind or range the field cannot take, keeps the default.
template <class T>
T ReadMember(const JSON::Value& root, const wchar_t* key, T def) {
    if (root.Type() != JSON::ObjectType_Object)
        return def;
    const JSON::Value* v = root.Find(key);
    if (v == nullptr)
        return def;
    // A conversion that throws JSON::Exception costs only this one member its value; the other
    // settings are still read.
    try {
        if constexpr (std::is_same_v<T, bool>) {
            return static_cast<bool>(*v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            // The sign is tested before the unsigned cast: a LogSegmentSize of -1 would otherwise
            // become 18446744073709551615 and the log would never rotate by size.
            if (v->Type() != JSON::ObjectType_Integer || static_cast<long>(*v) < 0)
                return def;
            return static_cast<uint64_t>(static_cast<unsigned long>(*v));
        } else if constexpr (std::is_same_v<T, uint32_t>) {
            return static_cast<uint32_t>(static_cast<unsigned int>(*v));
        } else if constexpr (std::is_same_v<T, int32_t>) {
            return static_cast<int32_t>(static_cast<int>(*v));
        } else {
            if (v->Type() != JSON::ObjectType_String)
                return def;
            return std::wstring(static_cast<std::wstring_view>(*v));
        }
    } catch (const JSON::Exception&) {
        return def;
    }
}

// A switch value: a literal (true is on) or an integer (not 0 is on); anything else is off.
bool SwitchValue(const JSON::Value& v) {
    // The kind counts, not the wording: the string "true" leaves a stream off, while the integer 1
    // turns it on.
    if (v.Type() == JSON::ObjectType_Literal || v.Type() == JSON::ObjectType_Integer)
        return static_cast<bool>(v);
    return false;
}

}  // namespace

// Must run before the settings path is built, which needs both results. An empty logName counts as
// missing and falls back to the module name, but an empty appFolder is taken as given; only null
// selects the module's folder.
void CDebugLog::_ResolveAppFolderAndName(const wchar_t* logName, const wchar_t* appFolder) {
    if (appFolder != nullptr)
        _appFolder = appFolder;
    else
        _appFolder = fs::GetFileParentPathW(fs::GetRunningModuleNameW(true, false, 0));
    if (logName != nullptr && logName[0] != 0)
        _logName = logName;
    else
        _logName = fs::GetRunningModuleNameW(false, true, 0);
}

// With the folder /opt/app and the name svc this gives /opt/app/svc.log_settings.json. The text is
// joined as it stands; _ReadLogSettings normalizes its own copy.
std::wstring CDebugLog::GetLogSettingsPath() {
    return _appFolder + L"/" + _logName + L".log_settings.json";
}

// Uses only the constants above, not the state of any log. StackDumpInDebug is also read from the
// file but is not written here, so it stays off until someone adds it.
ErrInfo CDebugLog::_CreateDefaultSettingsFile(const std::wstring& path) {
    JSON::Value root;
    root[L"EntriesPerMinute"] = static_cast<unsigned int>(kDefaultEntriesPerMinute);
    root[L"LogFolderPath"] = kDefaultLogFolderPath;
    root[L"LogSegmentSize"] = static_cast<unsigned long>(kDefaultSegmentSize);
    // The switch table is always empty while the defaults are written: one placeholder entry
    // shows the form an entry takes.
    root[L"LogStates"][0][L"TestLogStreamId"] = false;
    root[L"LoggingLevel"] = static_cast<int>(kDefaultLevel);
    root[L"MaxDaysKeepAlive"] = static_cast<unsigned int>(kDefaultMaxDays);
    root[L"ThreadIdLogging"] = true;
    root[L"TimeLogging"] = true;
    root[L"TotalBytesLimit"] = static_cast<unsigned long>(kDefaultTotalBytesLimit);
    root[L"UseFilesFilter"] = true;
    root[L"WriteToDisk"] = true;
    const std::string text = text::UTF16_UTF8(root.GetString());

    // Replaced whole: a failure half-way must not leave a cut file that the next start would
    // read as broken settings.
    return fs::WriteWholeFile(path.c_str(), text.data(), text.size());
}

// Runs while the log is being constructed, before the writer starts, which is why plain fields and
// the switch table are set without a lock. A file that cannot be opened, or that yields no
// content, leaves the settings as they were; content that is not a JSON object selects the
// defaults instead.
void CDebugLog::_ReadLogSettings() {
    if (_logName.empty())
        _logName = fs::GetRunningModuleNameW(false, true, 0);
    std::wstring path = GetLogSettingsPath();
    fs::EnsureNormalizedFilePath(path);

    fs::IFile* file = fs::fsys->OpenFile(path.c_str(), fs::kOpenRead, 0);
    if (file == nullptr) {
        ErrInfo created = _CreateDefaultSettingsFile(path);
        if (!created.IsOk()) {
            LogRecord(L"Log settings file could not be written: " + created.GetErrorText());
            created.Silent();
        }
        // The file just written is read back like one that was already there, so a first start and
        // later ones follow the same path.
        file = fs::fsys->OpenFile(path.c_str(), fs::kOpenRead, 0);
        if (file == nullptr)
            return;
    }
    std::string content;
    uint64_t size = 0;
    // Read takes a 32-bit count, so a larger file is treated as empty. A short read is discarded
    // too, so that a cut text is never parsed.
    if (file->GetSize(size) && size <= std::numeric_limits<uint32_t>::max()) {
        content.resize(static_cast<size_t>(size));
        uint32_t done = 0;
        if (!file->Read(content.data(), static_cast<uint32_t>(size), done) || done != size)
            content.clear();
    }
    fs::Destroy(file);
    if (content.empty())
        return;

    JSON::Value root;
    bool parsed = false;
    try {
        parsed = JSON::Value::Parse(std::string_view(content), root);
    } catch (const JSON::Exception&) {
        parsed = false;
    }
    // Valid JSON of another kind, such as [1, 2], is handled like a syntax error. Once root is
    // cleared, the reads below find no members and fall back to their defaults.
    if (!parsed || root.Type() != JSON::ObjectType_Object) {
        root.Clear();
        // Queued now, written once the writer runs: whoever reads the log learns that the
        // settings they wrote are not in force.
        LogRecord(L"Log settings file \"" + path + L"\" could not be read as a JSON object; the default settings are used");
    }

    // The slash must come before the name: /var/log and svc give /var/log/svc.logs, not
    // /var/logsvc.logs.
    _logFolder = ReadMember<std::wstring>(root, L"LogFolderPath", kDefaultLogFolderPath);
    fs::EnsureTrailingSlash(_logFolder);
    _logFolder += _logName;
    _logFolder += L".logs";
    // A relative folder must be made absolute before it is created, or it would land under the
    // process's working directory.
    _CheckAndMakeFolderName();
    fs::fsys->CreateDir(_logFolder.c_str());
    fs::EnsureNormalizedFilePath(_logFolder);
    // _OpenLog puts its own slash between the folder and the file name.
    fs::EnsureNoTrailingSlash(_logFolder);

    _logSegmentSize = ReadMember<uint64_t>(root, L"LogSegmentSize", kDefaultSegmentSize);
    // A size of 0 selects one undated file that is continued across starts and never rotated. In
    // the two settings that follow, 0 turns off clean-up by total size and by age.
    _segmented = _logSegmentSize != 0;
    _totalBytesLimit = ReadMember<uint64_t>(root, L"TotalBytesLimit", kDefaultTotalBytesLimit);
    _maxDaysKeepAlive = ReadMember<uint32_t>(root, L"MaxDaysKeepAlive", kDefaultMaxDays);
    _loggingLevel.store(ReadMember<int32_t>(root, L"LoggingLevel", kDefaultLevel));
    _timeLogging = ReadMember<bool>(root, L"TimeLogging", true);
    _threadIdLogging = ReadMember<bool>(root, L"ThreadIdLogging", true);
    _useFilesFilter = ReadMember<bool>(root, L"UseFilesFilter", true);
    _entriesPerMinute.store(ReadMember<uint32_t>(root, L"EntriesPerMinute", kDefaultEntriesPerMinute));
    // Storing the bare limit leaves the high half of the stamp, the count of changes, at 0, which
    // is where _writerLimitEpoch starts.
    _limitStamp.store(_entriesPerMinute.load());
    _writeToDisk = ReadMember<bool>(root, L"WriteToDisk", true);
    _stackDumpInDebug = ReadMember<bool>(root, L"StackDumpInDebug", false);

    std::vector<LogStatesData> states;
    if (root.Type() == JSON::ObjectType_Object) {
        const JSON::Value* list = root.Find(L"LogStates");
        if (list != nullptr && list->Type() == JSON::ObjectType_Array) {
            for (size_t i = 0; i < list->ArraySize(); ++i) {
                const JSON::Value& element = (*list)[static_cast<unsigned long>(i)];
                // An element must hold exactly one switch: {"A": true, "B": true} turns on neither
                // A nor B and is replaced by the placeholder, which is off.
                if (element.Type() == JSON::ObjectType_Object && element.ObjectSize() == 1) {
                    element.EnumSubObjects([&states](const std::wstring& id, const JSON::Value& value) {
                        states.push_back(LogStatesData{id, SwitchValue(value)});
                    });
                } else {
                    states.push_back(LogStatesData{L"TestLogStreamId", false});
                }
            }
        }
    }
    // Entries are applied in file order, so the last one wins when an id is repeated; an empty id
    // is skipped.
    for (LogStatesData& entry : states)
        if (!entry.Id.empty())
            _switches[std::move(entry.Id)] = entry.Enabled;
}

// Works on the text only; creating the folder is left to the caller. With the application folder
// /opt/app, logs/svc.logs becomes /opt/app/logs/svc.logs, and a path that starts with a slash
// keeps its place.
void CDebugLog::_CheckAndMakeFolderName() {
    fs::EnsureNoTrailingSlash(_logFolder);
    std::wstring app = _appFolder;
    fs::EnsureNoTrailingSlash(app);
    // The empty case is tested first because the next branch reads the first character.
    if (_logFolder.empty() || _logFolder == L".")
        _logFolder = app;
    else if (_logFolder[0] != L'/')
        _logFolder = app + L"/" + _logFolder;
}
