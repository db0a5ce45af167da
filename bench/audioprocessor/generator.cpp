// The generator element against the plain loops it replaces, stereo 1024-frame cycles, in one
// program so that the ratios come from one run:
// - its table sine against a loop that calls std::sin for every frame;
// - its pink noise against a loop of the same random generator and pink filter.
// Each element cycle is the generator alone (its cycle state reset, its block asked for), with
// level and frequency settled.
//
// Names: <impl>/<sample type>.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audioprocessor/generator-element.h"
#include "filters/pink_filter.h"
#include "random/Random.h"

#include "../support/BenchArranger.h"

namespace bench_audioprocessor_generator {
namespace {

using namespace audioprocessor;

constexpr uint32_t kFrames = 1024;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;

template <class T>
void GeneratorCycles(benchmark::State& state, GeneratorMode mode) {
    bench_support::BenchArranger a(kRate, kFrames);
    auto* g = a.Add<GeneratorElement<T>>("gen", kChannels, T(1.5));
    if (!a._FinalSetup() || !g->SetGeneratorMode(mode) || !g->SetFrequency(T(997))) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Past the glide to 997 Hz.
    for (int i = 0; i < 8; ++i) {
        a._StartCycle();
        g->GetAudioData();
    }
    for (auto _ : state) {
        a._StartCycle();
        benchmark::DoNotOptimize(g->GetAudioData().data);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void GeneratorSine(benchmark::State& state) {
    GeneratorCycles<T>(state, GeneratorMode::SineWave);
}

template <class T>
void GeneratorPink(benchmark::State& state) {
    GeneratorCycles<T>(state, GeneratorMode::PinkNoise);
}

template <class T>
void PlainSin(benchmark::State& state) {
    std::vector<T> out(size_t(kFrames) * kChannels);
    const double step = 2.0 * std::numbers::pi * 997.0 / kRate;
    double phase = 0.0;
    const T gain = T(1);
    for (auto _ : state) {
        for (uint32_t f = 0; f < kFrames; ++f) {
            const T v = T(std::sin(phase)) * gain;
            out[2 * f] = v;
            out[2 * f + 1] = v;
            phase += step;
            if (phase >= 2.0 * std::numbers::pi)
                phase -= 2.0 * std::numbers::pi;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void PlainPink(benchmark::State& state) {
    std::vector<T> out(size_t(kFrames) * kChannels);
    Random::Generator64 random(true);
    dsp::PinkFilter pink(1.0);
    constexpr double kToUnit = 1.0 / 9223372036854775808.0;
    for (auto _ : state) {
        for (uint32_t f = 0; f < kFrames; ++f) {
            const T v = T(pink.NextSample(double(int64_t(random.Generate())) * kToUnit));
            out[2 * f] = v;
            out[2 * f + 1] = v;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK_TEMPLATE(GeneratorSine, float);
BENCHMARK_TEMPLATE(PlainSin, float);
BENCHMARK_TEMPLATE(GeneratorSine, double);
BENCHMARK_TEMPLATE(PlainSin, double);
BENCHMARK_TEMPLATE(GeneratorPink, float);
BENCHMARK_TEMPLATE(PlainPink, float);
BENCHMARK_TEMPLATE(GeneratorPink, double);
BENCHMARK_TEMPLATE(PlainPink, double);

}  // namespace
}  // namespace bench_audioprocessor_generator
