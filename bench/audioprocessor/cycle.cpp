// One processing cycle of input → three simple gains → output against the bare work the cycle
// has to do: a copy of the frames with one gain applied (memcpy and dsp::ApplyGain). The gains
// only multiply the pending block gain, so the difference is the cost of the graph itself.
//
// Names: <impl>/<sample type>/<frames>, impl one of cycle, bare; two channels.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "audioprocessor/arranger.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "gain/apply_gain.h"

#include "../support/BenchArranger.h"

namespace bench_audioprocessor_cycle {
namespace {

using namespace audioprocessor;

constexpr uint32_t kChannels = 2;

struct BenchArranger : bench_support::BenchArranger {
    explicit BenchArranger(uint32_t frames) : bench_support::BenchArranger(48000, frames) {}
    template <class E>
    E* Add(std::string_view name) {
        return bench_support::BenchArranger::Add<E>(name, kChannels);
    }
};

template <class T>
std::vector<T> Signal(size_t n) {
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = T(0.5 * std::sin(0.01 * double(i)));
    return v;
}

template <class T>
void Cycle(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    BenchArranger a(frames);
    auto* in = a.Add<InputElement<T>>("in");
    auto* g1 = a.Add<SimpleGainElement<T>>("g1");
    auto* g2 = a.Add<SimpleGainElement<T>>("g2");
    auto* g3 = a.Add<SimpleGainElement<T>>("g3");
    auto* out = a.Add<OutputElement<T>>("out");
    g1->ConnectSource(in);
    g2->ConnectSource(g1);
    g3->ConnectSource(g2);
    out->ConnectSource(g3);
    if (!a._FinalSetup()) {
        state.SkipWithError("set-up failed");
        return;
    }
    g1->SetGainDb(T(-3));
    g2->SetGainDb(T(1.5));
    g3->SetGainDb(T(-0.5));
    const std::vector<T> input = Signal<T>(size_t(frames) * kChannels);
    std::vector<T> output(input.size());
    const void* ins[] = {input.data()};
    void* outs[] = {output.data()};
    for (auto _ : state) {
        a._StartCycle();
        a._SetCycleInputBuffers(ins);
        a._SetCycleOutputBuffers(outs);
        a._ProcessCycle();
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

template <class T>
void Bare(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    const std::vector<T> input = Signal<T>(size_t(frames) * kChannels);
    std::vector<T> output(input.size());
    const double gain = std::pow(10.0, -2.0 / 20.0);
    for (auto _ : state) {
        std::memcpy(output.data(), input.data(), input.size() * sizeof(T));
        dsp::ApplyGain<T>(output.data(), frames, kChannels, gain);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

BENCHMARK(Cycle<float>)->Name("cycle/float")->Arg(480)->Arg(1024);
BENCHMARK(Bare<float>)->Name("bare/float")->Arg(480)->Arg(1024);
BENCHMARK(Cycle<double>)->Name("cycle/double")->Arg(480)->Arg(1024);
BENCHMARK(Bare<double>)->Name("bare/double")->Arg(480)->Arg(1024);

}  // namespace
}  // namespace bench_audioprocessor_cycle
