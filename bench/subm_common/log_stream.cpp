// Cost of the error object and of method log records on their quiet paths: returning an OK
// ErrInfo against returning an int, and a method record of a switched-off stream that ends Ok
// (built, never written).

#include <benchmark/benchmark.h>

#include <memory>

#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "errors/ErrInfo.h"
#include "errors/LogStream.h"

namespace {

// Keeps nothing, so that the figures are those of the callers.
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

// The process environment of the benchmark: a discarding log in /tmp, nothing on disk.
const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<DiscardLog>()));

[[gnu::noinline]] int ReturnInt(int x) {
    benchmark::ClobberMemory();
    return x + 1;
}

[[gnu::noinline]] ErrInfo ReturnOk(int x) {
    ErrInfo ei(ERR_LOCATION);
    benchmark::DoNotOptimize(x);
    return ei;
}

void BM_ReturnInt(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        int r = ReturnInt(i++);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ReturnInt);

void BM_ReturnOkErrInfo(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        ErrInfo r = ReturnOk(i++);
        bool ok = r.IsOk();
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_ReturnOkErrInfo);

void BM_CopyOkErrInfoThroughThreeLevels(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        ErrInfo a = ReturnOk(i++);
        ErrInfo b(a);
        ResultOrErr<int> c(std::move(b));
        benchmark::DoNotOptimize(c.IsOk());
    }
}
BENCHMARK(BM_CopyOkErrInfoThroughThreeLevels);

void BM_SwitchedOffRecordOk(benchmark::State& state) {
    Dbg::LogHolder holder(L"PlayerCtrl", false, 2);
    for (auto _ : state) {
        Dbg::LogStream ls("_OnReinitThr", holder);
        ls.Ok();
    }
}
BENCHMARK(BM_SwitchedOffRecordOk);

void BM_SwitchedOffRecordWithText(benchmark::State& state) {
    Dbg::LogHolder holder(L"PlayerCtrl", false, 2);
    int i = 0;
    for (auto _ : state) {
        Dbg::LogStream ls("_OnReinitThr", holder);
        ls.S() << L"block=" << i++;
        ls.Ok();
    }
}
BENCHMARK(BM_SwitchedOffRecordWithText);

void BM_SwitchedOnRecordWritten(benchmark::State& state) {
    Dbg::LogHolder holder(L"PlayerCtrl", true, 2);
    for (auto _ : state) {
        Dbg::LogStream ls("_OnReinitThr", holder);
        ls.Log(L"done");
        ls.Ok();
    }
}
BENCHMARK(BM_SwitchedOnRecordWritten);

}  // namespace
