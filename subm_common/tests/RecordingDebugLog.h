#pragma once

// Test support: a debug log that keeps every record in memory, and the process environment
// that the whole test binary runs with. Before the first test, the environment is pointed at a
// temporary folder and given a RecordingDebugLog, so no test writes to /var/log or next to the
// test binary; the folder is removed after the last test.
//
//     karbis_test::ProcessLog()->Clear();
//     ... code that logs ...
//     EXPECT_EQ(karbis_test::ProcessLog()->Texts(), expected);

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "debuglog/IDebugLog.h"

namespace karbis_test {

class RecordingDebugLog : public IDebugLog {
public:
    struct Record {
        std::wstring Text;
        int32_t Level = -1;
    };

    // The process debug log indents continuation lines under its 37-character prefix.
    static std::wstring ProcessNewLine() { return L"\r\n" + std::wstring(37, L' '); }

    explicit RecordingDebugLog(std::wstring newLine = ProcessNewLine()) : IDebugLog(std::move(newLine)) {}

    std::vector<Record> Records() const;
    std::vector<std::wstring> Texts() const;
    size_t Count() const;
    void Clear();
    // The state GetLogStreamState answers for a stream (0 not set, 1 off, 2 on).
    void SetStreamState(const std::wstring& id, int32_t state);

    int32_t SetLogLevel(int32_t level) override;
    int32_t GetLogLevel() const override;
    uint32_t SetEntriesPerMinLimit(uint32_t limit) override;
    uint32_t GetEntriesPerMinLimit() const override;
    uint32_t GetMaxDaysAlive() const override { return 30; }
    int32_t GetLogStreamState(const std::wstring& id) override;
    bool IsLogEnabled(const std::wstring& id) override { return GetLogStreamState(id) == 2; }
    std::wstring GetLogSettingsPath() override { return std::wstring(); }

    void LogRecord(std::string_view text) override;
    void LogRecord(std::wstring_view text) override;
    void LogRecord(std::wstring&& text) override;
    void LogRecord(const wchar_t* id, const wchar_t* subId, const wchar_t* message) override;
    void LogRecord(std::string_view text, int32_t level) override;
    void LogRecord(std::wstring_view text, int32_t level) override;
    void LogRecord(std::wstring&& text, int32_t level) override;
    using IDebugLog::LogRecord;

    void LogBacktrace(const wchar_t* text) override;
    void LogBacktrace(const wchar_t* text, size_t count) override;
    void LogBacktrace(const std::wstring& text) override;
    void LogBacktrace(const char* text) override;
    void LogBacktrace(const char* text, size_t count) override;
    void LogBacktrace(const std::string& text) override;
    void LogRecordDirect(const char* text) override;
    void LogRecordDirect(const char* text, size_t count) override;

    void SetSniffer(IDebugLogSniffer*) override {}
    IDebugLogSniffer* GetSniffer() override { return nullptr; }
    uint64_t AddCallbackSniffer(IDebugLogCallbackSniffer*) override { return 0; }
    IDebugLogCallbackSniffer* GetCallbackSniffer(uint64_t) override { return nullptr; }
    void RemoveCallbackSniffer(uint64_t) override {}

private:
    void _Add(std::wstring&& text, int32_t level);

    mutable std::mutex _mutex;
    std::vector<Record> _records;
    std::map<std::wstring, int32_t> _states;
    int32_t _level = 2;
    uint32_t _limit = 10000;
};

// The recording log of the current test environment.
std::shared_ptr<RecordingDebugLog> ProcessLog();
// The process log is shared by every test of the binary, and some tests read records that only a
// level of at least 1 keeps: a test that changes the level or a stream switch does it through
// this, so the previous values come back even when an assertion ends the test early.
//
//     karbis_test::ScopedLogLevel quiet(0, {{L"NetManager", 1}});
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(int32_t level, std::initializer_list<std::pair<std::wstring, int32_t>> streams = {});
    ~ScopedLogLevel();
    ScopedLogLevel(const ScopedLogLevel&) = delete;
    ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

private:
    std::shared_ptr<RecordingDebugLog> _log;
    int32_t _levelBefore;
    std::vector<std::pair<std::wstring, int32_t>> _streamsBefore;
};

// The temporary folder of the test binary (no trailing separator).
const std::wstring& TempRoot();
// Finalizes the current environment (no accessor may be alive) and installs a fresh one in the
// temporary folder with a new recording log, which is returned.
std::shared_ptr<RecordingDebugLog> ResetEnvironment();
// Writes a debug-log settings file into `folder` that keeps the process log off the disk, so
// an environment made there with the real log writes nothing outside it.
void PrepareWorkingFolder(const std::wstring& folder);

}  // namespace karbis_test
