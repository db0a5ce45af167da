#pragma once

// A debug log that keeps nothing, for benchmarks whose code under test logs: the figures are
// then those of the callers, and nothing reaches the disk. Install it as the process log before
// anything uses the environment:
//
//     const bool g_environment = Environment::InitWithEnvironment(
//         std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

#include <benchmark/benchmark.h>

#include <string>

#include "debuglog/IDebugLog.h"

namespace bench_support {

class DiscardLog final : public IDebugLog {
public:
    DiscardLog() : IDebugLog(L"\r\n" + std::wstring(37, L' ')) {}
    int32_t SetLogLevel(int32_t) override { return 2; }
    int32_t GetLogLevel() const override { return 2; }
    uint32_t SetEntriesPerMinLimit(uint32_t) override { return 0; }
    uint32_t GetEntriesPerMinLimit() const override { return 0; }
    uint32_t GetMaxDaysAlive() const override { return 30; }
    std::wstring GetLogSettingsPath() override { return std::wstring(); }
    void LogRecord(std::string_view) override {}
    void LogRecord(std::wstring_view) override {}
    void LogRecord(std::wstring&& text) override { benchmark::DoNotOptimize(text.data()); }
    void LogRecord(const wchar_t*, const wchar_t*, const wchar_t*) override {}
    void LogRecord(std::string_view, int32_t) override {}
    void LogRecord(std::wstring_view, int32_t) override {}
    void LogRecord(std::wstring&&, int32_t) override {}
    using IDebugLog::LogRecord;
    void LogBacktrace(const wchar_t*) override {}
    void LogBacktrace(const wchar_t*, size_t) override {}
    void LogBacktrace(const std::wstring&) override {}
    void LogBacktrace(const char*) override {}
    void LogBacktrace(const char*, size_t) override {}
    void LogBacktrace(const std::string&) override {}
    void LogRecordDirect(const char*) override {}
    void LogRecordDirect(const char*, size_t) override {}
    void SetSniffer(IDebugLogSniffer*) override {}
    IDebugLogSniffer* GetSniffer() override { return nullptr; }
    uint64_t AddCallbackSniffer(IDebugLogCallbackSniffer*) override { return 0; }
    IDebugLogCallbackSniffer* GetCallbackSniffer(uint64_t) override { return nullptr; }
    void RemoveCallbackSniffer(uint64_t) override {}
};

}  // namespace bench_support
