// Cost of the error object and of method log records on their quiet paths: returning an OK
// ErrInfo against returning an int, and a method record of a switched-off stream that ends Ok
// (built, never written).

#include <benchmark/benchmark.h>

#include <memory>

#include "debuglog/IDebugLog.h"
#include "../support/DiscardLog.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "errors/ErrInfo.h"
#include "errors/LogStream.h"

namespace {

// The process environment of the benchmark: a discarding log in /tmp, nothing on disk.
const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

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
