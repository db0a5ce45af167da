// The debug log against spdlog's asynchronous logger: the cost of one record on the calling
// thread (1, 2, 4 and 8 threads logging at once) and the writer's throughput in records per second.
// Both write the same texts into a file in a temporary folder; the debug log without a record
// limit and without segments, spdlog through its basic file sink with a queue large enough that
// callers never wait for the writer.

#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "debuglog/DebugLog.h"
#include "text/string_format.h"
#include "text/text_conv.h"

namespace {

constexpr const char kText[] = "Player::StartElement: element 1234 started on render Main, gain -3 dB";
constexpr const wchar_t kWideText[] =
    L"Player::StartElement: element 1234 started on render Main, gain -3 dB";
constexpr int kRecordsPerThread = 50000;
constexpr int kThroughputRecords = 200000;

std::string MakeTempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "karbis-bench-log-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        std::abort();
    return tmpl;
}

// spoolMiB: the memory a burst may take in the log's spool (0: the log's default).
std::shared_ptr<CDebugLog> MakeDebugLog(const std::string& folder, int64_t spoolMiB = 0) {
    IDebugLog::CreateParameters params;
    params.LogFolderPath = text::UTF8_UTF16(folder);
    params.LogName = L"bench";
    params.LogSegmentSize = 0;
    params.TotalBytesLimit = 0;
    params.MaxDaysKeepAlive = 0;
    params.EntriesPerMinute = 0;
    if (spoolMiB != 0)
        params.SpoolLimitBytes = static_cast<uint64_t>(spoolMiB) << 20;
    return std::make_shared<CDebugLog>(params, params.LogFolderPath.c_str());
}

struct SpdLogger {
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;
};

SpdLogger MakeSpdLogger(const std::string& folder, size_t queueSize) {
    SpdLogger out;
    out.pool = std::make_shared<spdlog::details::thread_pool>(queueSize, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder + "/spd.log", true);
    out.logger =
        std::make_shared<spdlog::async_logger>("bench", sink, out.pool, spdlog::async_overflow_policy::block);
    out.logger->set_pattern("%Y/%m/%d %H:%M:%S.%e @ %t @ %v");
    return out;
}

// One log shared by the threads of a run; made by thread 0 before the loop, dropped after it.
std::string g_folder;
std::shared_ptr<CDebugLog> g_log;
SpdLogger g_spd;

// Every thread of the run calls `record` with the log in its loop.
template <class Record>
void LogRecords(benchmark::State& state, int64_t spoolMiB, Record record) {
    if (state.thread_index() == 0) {
        g_folder = MakeTempFolder();
        g_log = MakeDebugLog(g_folder, spoolMiB);
    }
    for (auto _ : state)
        record(*g_log);
    state.SetItemsProcessed(state.iterations());
    // Every thread has left its loop here: the timing has stopped.
    if (state.thread_index() == 0) {
        g_log.reset();
        std::filesystem::remove_all(g_folder);
    }
}

// Argument: the spool limit in MiB, 0 for the default.
void BM_LogRecord_DebugLog(benchmark::State& state) {
    LogRecords(state, state.range(0), [](CDebugLog& log) { log.LogRecord(std::wstring(kWideText)); });
}
// With the default spool limit (16 MiB, some 130,000 records of this size), and with a spool
// that holds the whole burst, as spdlog's queue below does (8 threads: 400,000 records, 51 MB
// at 128 bytes each).
BENCHMARK(BM_LogRecord_DebugLog)
    ->ArgName("spool_mib")
    ->Arg(0)
    ->Arg(64)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Iterations(kRecordsPerThread)
    ->UseRealTime();

// The text narrow, as spdlog gets it (ASCII: it goes to the spool without being widened); the
// default spool limit.
void BM_LogRecord_DebugLogNarrow(benchmark::State& state) {
    LogRecords(state, 0, [](CDebugLog& log) { log.LogRecord(std::string_view(kText)); });
}
BENCHMARK(BM_LogRecord_DebugLogNarrow)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Iterations(kRecordsPerThread)
    ->UseRealTime();

void BM_LogRecord_SpdlogAsync(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_folder = MakeTempFolder();
        g_spd = MakeSpdLogger(g_folder, static_cast<size_t>(kRecordsPerThread) * 8 + 1024);
    }
    for (auto _ : state)
        g_spd.logger->info(kText);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_spd = SpdLogger();
        std::filesystem::remove_all(g_folder);
    }
}
BENCHMARK(BM_LogRecord_SpdlogAsync)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Iterations(kRecordsPerThread)
    ->UseRealTime();

// A burst that the log's retained spool holds (4 MiB, some 32,000 records of this size; 2,000
// records per thread at up to 8 threads): the caller's cost when the spool neither
// grows nor spills to the heap queue.
constexpr int kRingBurstPerThread = 2000;
BENCHMARK(BM_LogRecord_DebugLog)
    ->Name("BM_LogRecord_DebugLog/RingBurst")
    ->Arg(0)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Iterations(kRingBurstPerThread)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(BM_LogRecord_SpdlogAsync)
    ->Name("BM_LogRecord_SpdlogAsync/RingBurst")
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Iterations(kRingBurstPerThread)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

// A record above the log's level (2): the level is compared first and nothing is formatted,
// against formatting the text first and handing it over.
void BM_RecordBelowLevel_LogFormat(benchmark::State& state) {
    const std::string folder = MakeTempFolder();
    auto log = MakeDebugLog(folder);
    int i = 0;
    for (auto _ : state)
        log->LogFormat(5, "element %d started on render %s", i++, "Main");
    log.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordBelowLevel_LogFormat);

void BM_RecordBelowLevel_FormatFirst(benchmark::State& state) {
    const std::string folder = MakeTempFolder();
    auto log = MakeDebugLog(folder);
    int i = 0;
    for (auto _ : state)
        log->LogRecord(wstring_format(L"element %d started on render %ls", i++, L"Main"), 5);
    log.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RecordBelowLevel_FormatFirst);

// From the first record to the last one in the file (and the file closed).
void BM_WriterThroughput_DebugLog(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = MakeTempFolder();
        auto log = MakeDebugLog(folder);
        state.ResumeTiming();
        for (int i = 0; i < kThroughputRecords; ++i)
            log->LogRecord(std::wstring(kWideText));
        log.reset();
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kThroughputRecords);
}
BENCHMARK(BM_WriterThroughput_DebugLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterThroughput_SpdlogAsync(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::string folder = MakeTempFolder();
        SpdLogger spd = MakeSpdLogger(folder, kThroughputRecords + 1024);
        state.ResumeTiming();
        for (int i = 0; i < kThroughputRecords; ++i)
            spd.logger->info(kText);
        spd = SpdLogger();  // the pool's destructor drains the queue
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kThroughputRecords);
}
BENCHMARK(BM_WriterThroughput_SpdlogAsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
