/*
 * Stores log records in memory under one mutex and makes that log the one of the process
 * environment for the whole test run. Text without a level, backtraces included, is stored
 * unconditionally with level -1, while text with a level goes through _Add, which filters it. A
 * gtest environment registered during static initialization makes the temporary folder, writes its
 * log settings and calls Install; ProcessLog then hands out the current log. ResetEnvironment
 * replaces environment and log but keeps the folder, which is removed at tear-down.
 */
#include "RecordingDebugLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "text/text_conv.h"

namespace karbis_test {

std::vector<RecordingDebugLog::Record> RecordingDebugLog::Records() const {
    std::lock_guard<std::mutex> lock(_mutex);
    // A copy made under the lock, so the caller can walk through it while other threads go on
    // logging.
    return _records;
}

std::vector<std::wstring> RecordingDebugLog::Texts() const {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<std::wstring> out;
    for (const Record& r : _records)
        out.push_back(r.Text);
    return out;
}

size_t RecordingDebugLog::Count() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _records.size();
}

void RecordingDebugLog::Clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Only the records go; the level, the limit and the stream states stay as they were set.
    _records.clear();
}

void RecordingDebugLog::SetStreamState(const std::wstring& id, int32_t state) {
    std::lock_guard<std::mutex> lock(_mutex);
    _states[id] = state;
}

int32_t RecordingDebugLog::GetLogStreamState(const std::wstring& id) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Uses find instead of operator[], so asking about an unknown stream does not add it to the
    // map.
    auto it = _states.find(id);
    return it == _states.end() ? 0 : it->second;
}

int32_t RecordingDebugLog::SetLogLevel(int32_t level) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Returns the level that was in force before, which ScopedLogLevel keeps for its destructor.
    return std::exchange(_level, level);
}

int32_t RecordingDebugLog::GetLogLevel() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _level;
}

uint32_t RecordingDebugLog::SetEntriesPerMinLimit(uint32_t limit) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The limit is only remembered and reported; no record is dropped because of it.
    return std::exchange(_limit, limit);
}

uint32_t RecordingDebugLog::GetEntriesPerMinLimit() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _limit;
}

void RecordingDebugLog::_Add(std::wstring&& text, int32_t level) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Lower numbers matter more: at the initial level of 2 a record of level 2 is kept and one of
    // level 3 is dropped.
    if (level <= _level)
        _records.push_back(Record{std::move(text), level});
}

void RecordingDebugLog::LogRecord(std::string_view text) {
    LogRecord(text::UTF8_UTF16(text));
}
void RecordingDebugLog::LogRecord(std::wstring_view text) {
    // The explicit std::wstring selects the rvalue overload; passing the view on as it is would
    // call this same method without end.
    LogRecord(std::wstring(text));
}
void RecordingDebugLog::LogRecord(std::wstring&& text) {
    std::lock_guard<std::mutex> lock(_mutex);
    _records.push_back(Record{std::move(text), -1});
}
void RecordingDebugLog::LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) {
    // For "A", "B" and "C" the record reads "ID=A SUB_ID=B MSG=C". All three pointers must be
    // valid terminated strings.
    LogRecord(std::wstring(L"ID=") + id + L" SUB_ID=" + subId + L" MSG=" + message);
}
void RecordingDebugLog::LogRecord(std::string_view text, int32_t level) {
    _Add(text::UTF8_UTF16(text), level);
}
void RecordingDebugLog::LogRecord(std::wstring_view text, int32_t level) {
    _Add(std::wstring(text), level);
}
void RecordingDebugLog::LogRecord(std::wstring&& text, int32_t level) {
    _Add(std::move(text), level);
}

void RecordingDebugLog::LogBacktrace(const wchar_t* text) {
    LogRecord(std::wstring(text));
}
void RecordingDebugLog::LogBacktrace(const wchar_t* text, size_t count) {
    LogRecord(std::wstring(text, count));
}
void RecordingDebugLog::LogBacktrace(const std::wstring& text) {
    LogRecord(std::wstring(text));
}
void RecordingDebugLog::LogBacktrace(const char* text) {
    LogRecord(std::string_view(text));
}
void RecordingDebugLog::LogBacktrace(const char* text, size_t count) {
    LogRecord(std::string_view(text, count));
}
void RecordingDebugLog::LogBacktrace(const std::string& text) {
    LogRecord(std::string_view(text));
}
void RecordingDebugLog::LogRecordDirect(const char* text) {
    // Null is ignored here, since a string_view cannot be built from a null pointer.
    if (text != nullptr)
        LogRecord(std::string_view(text));
}
void RecordingDebugLog::LogRecordDirect(const char* text, size_t count) {
    // The length comes from count, so the text needs no terminator.
    LogRecord(std::string_view(text, count));
}

// ---- the test binary's environment ----------------------------------------------------------

namespace {

std::wstring g_tempRoot;
std::shared_ptr<RecordingDebugLog> g_log;

std::shared_ptr<RecordingDebugLog> Install() {
    auto log = std::make_shared<RecordingDebugLog>();
    // The environment and g_log share one log object, so what the program logs is what the tests
    // read. g_log changes only after success: a refused installation leaves the previous log in
    // place.
    if (!Environment::InitWithEnvironment(std::make_unique<EnvironmentCommon>(g_tempRoot.c_str(), log)))
        throw std::logic_error("a process environment exists already (an Environment accessor is still alive?)");
    g_log = log;
    return log;
}

// Inside this class the plain name Environment means the gtest base class, which is why the
// process environment is written with a leading "::".
class ProcessEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp needs the six X at the end and replaces them in place, so after the call tmpl
        // holds the name of the real folder.
        std::string tmpl = (std::filesystem::temp_directory_path() / "karbis-tests-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("cannot make the temporary folder of the tests");
        // The folder name has to be set before Install, which passes it to the new environment.
        g_tempRoot = text::UTF8_UTF16(tmpl);
        PrepareWorkingFolder(g_tempRoot);
        // Anything that made an environment before the tests started (a static object that
        // logged) is let go first.
        ::Environment::Finalize();
        Install();
    }
    void TearDown() override {
        ::Environment::Finalize();
        // The log is released after the environment has been finalized. The removal below uses the
        // error_code form, so a folder that cannot be deleted does not throw at the end of the
        // run.
        g_log.reset();
        std::error_code ec;
        std::filesystem::remove_all(text::UTF16_UTF8(g_tempRoot), ec);
    }
};

// Runs before main, which is how the environment gets registered without a main of its own. gtest
// takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const g_processEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

}  // namespace

std::shared_ptr<RecordingDebugLog> ProcessLog() {
    return g_log;
}

// The initializers depend on _log being declared before _levelBefore: the old level is obtained
// through it in the same call that sets the new one.
ScopedLogLevel::ScopedLogLevel(int32_t level, std::initializer_list<std::pair<std::wstring, int32_t>> streams)
    : _log(ProcessLog()), _levelBefore(_log->SetLogLevel(level)) {
    for (const auto& [id, state] : streams) {
        _streamsBefore.emplace_back(id, _log->GetLogStreamState(id));
        _log->SetStreamState(id, state);
    }
}

ScopedLogLevel::~ScopedLogLevel() {
    // Restored in reverse so that a stream listed twice ends at its first value: going from 0 to 1
    // to 2 saves 0 and 1, then puts back 1 and finally 0.
    for (auto it = _streamsBefore.rbegin(); it != _streamsBefore.rend(); ++it)
        _log->SetStreamState(it->first, it->second);
    _log->SetLogLevel(_levelBefore);
}

const std::wstring& TempRoot() {
    return g_tempRoot;
}

std::shared_ptr<RecordingDebugLog> ResetEnvironment() {
    // Pointers obtained earlier from ProcessLog, including the one in a live ScopedLogLevel, keep
    // referring to the old log.
    Environment::Finalize();
    return Install();
}

void PrepareWorkingFolder(const std::wstring& folder) {
    // The settings file is named after the running binary, whose name is read from the
    // /proc/self/exe link.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    const std::string dir = text::UTF16_UTF8(folder);
    std::ofstream out(dir + "/" + exe + ".log_settings.json", std::ios::binary | std::ios::trunc);
    out << "{\"LogFolderPath\":\"" << dir << "\",\"WriteToDisk\":false}";
}

}  // namespace karbis_test
