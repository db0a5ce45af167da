// Minimal stand-ins for the services the process environment owns: a debug log that keeps
// nothing (it writes no file, no settings and nothing to the console), a usage-counter manager
// that counts nothing, a stack-trace logger that installs no handler, and an empty signal map.
// They keep the environment whole until the full implementations are part of the library;
// this file goes away when they are.

#include <atomic>

#include "debuglog/IDebugLog.h"
#include "debuglog/IStackTraceLogger.h"
#include "debuglog/IUsageCounterManager.h"

namespace {

class NullDebugLog final : public IDebugLog {
public:
    int32_t SetLogLevel(int32_t level) override { return _level.exchange(level); }
    int32_t GetLogLevel() const override { return _level.load(); }
    uint32_t SetEntriesPerMinLimit(uint32_t limit) override { return _limit.exchange(limit); }
    uint32_t GetEntriesPerMinLimit() const override { return _limit.load(); }
    uint32_t GetMaxDaysAlive() const override { return 30; }
    std::wstring GetLogSettingsPath() override { return std::wstring(); }

    void LogRecord(std::string_view) override {}
    void LogRecord(std::wstring_view) override {}
    void LogRecord(std::wstring&&) override {}
    void LogRecord(const wchar_t*, const wchar_t*, const wchar_t*) override {}
    void LogRecord(std::string_view, int32_t) override {}
    void LogRecord(std::wstring_view, int32_t) override {}
    void LogRecord(std::wstring&&, int32_t) override {}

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
    uint64_t AddCallbackSniffer(IDebugLogCallbackSniffer*) override { return _nextSnifferId++; }
    IDebugLogCallbackSniffer* GetCallbackSniffer(uint64_t) override { return nullptr; }
    void RemoveCallbackSniffer(uint64_t) override {}

private:
    std::atomic<int32_t> _level{2};
    std::atomic<uint32_t> _limit{10000};
    std::atomic<uint64_t> _nextSnifferId{0};
};

class NullStackTraceLogger final : public IStackTraceLogger {
public:
    void Backtrace() override {}
    void Init() override {}
};

class NullUsageCounterManager final : public cmn::IUsageCounterManager {
public:
    void RegisterCounter(const char*, std::atomic<int64_t>*, std::atomic<uint64_t>& index) override {
        index.store(~uint64_t(0));  // counting off
    }
    void IncrementCounter(uint64_t) override {}
    void DecrementCounter(uint64_t) override {}
};

}  // namespace

std::shared_ptr<IDebugLog> IDebugLog::Create(const wchar_t*, const wchar_t*) {
    return std::make_shared<NullDebugLog>();
}

std::shared_ptr<IDebugLog> IDebugLog::Create(const CreateParameters&, const wchar_t*) {
    return std::make_shared<NullDebugLog>();
}

std::shared_ptr<IStackTraceLogger> IStackTraceLogger::Create() {
    return std::make_shared<NullStackTraceLogger>();
}

std::shared_ptr<cmn::IUsageCounterManager> cmn::CreateUsageCounterManager() {
    return std::make_shared<NullUsageCounterManager>();
}

namespace os::impl {
void signals_cpp_startup() {}
void signals_cpp_cleanup() {}
}  // namespace os::impl
