// The leveller element, stereo 48 kHz, 1024-frame cycles, float and double, in one program so
// that the ratios come from one run:
// - Mode3LookAhead: S-Loudness with the 400 ms look-ahead, factory defaults, on noise whose level
//   sweeps from -40 to -4 dBFS and back every 4 s (the slow leveller, the fast leveller and the
//   ramp all move);
// - Libebur128MS: libebur128 measuring momentary and short-term loudness of the same frames, fed
//   per cycle and both values read per cycle, as a meter in a cycle reads them; Libebur128Feed
//   only feeds (its values computed every 100 ms at the most);
// - Mode1TruePeak: the true peak of every frame as the measured level;
// - SilentCycle and TimeoutCycle: silent cycles, the second reaching the return-to-0-dB timeout
//   in every cycle (a timeout change before each one restarts the count; the first changes a
//   timeout never reached in the same way).
// Each element runs its own processing step only (its cycle state reset, its block asked for),
// reading a block the input element offers in place.
//
// Names: <impl>/<sample type>.

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/leveller-element.h"

#include "../support/BenchArranger.h"
#include "../support/Noise.h"

namespace bench_audioprocessor_leveller {
namespace {

using namespace audioprocessor;

constexpr uint32_t kFrames = 1024;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;
constexpr size_t kInputFrames = 188 * 1024;  // about 4 s, a whole number of cycles

template <class T>
const std::vector<T>& SweptNoise() {
    static const std::vector<T> v = [] {
        std::vector<T> n = bench_support::Noise<T>(size_t(kChannels) * kInputFrames, 11);
        for (size_t i = 0; i < kInputFrames; ++i) {
            const double db = -22.0 - 18.0 * std::cos(2 * M_PI * double(i) / double(kInputFrames));
            const T g = T(std::pow(10.0, db / 20));
            n[2 * i] *= g;
            n[2 * i + 1] *= g;
        }
        return n;
    }();
    return v;
}

// An element fed from an input element cycle by cycle; `before` runs before each cycle.
template <class T>
struct LevellerRun {
    bench_support::BenchArranger a{kRate, kFrames};
    InputElement<T>* in = a.Add<InputElement<T>>("in", kChannels);
    LevellerElement<T>* e = a.Add<LevellerElement<T>>("lev", kChannels, T(1.5));
    const std::vector<T>& input;
    size_t offset = 0;

    explicit LevellerRun(const std::vector<T>& signal) : input(signal) { e->ConnectSource(in); }
    bool Setup() {
        if (!a._FinalSetup())
            return false;
        e->SetDefaultParameterValues();
        return true;
    }
    const T* Cycle() {
        a._StartCycle();
        const void* ins[] = {input.data() + kChannels * offset};
        a._SetCycleInputBuffers(ins);
        offset = offset + 2 * kFrames > input.size() / kChannels ? 0 : offset + kFrames;
        return e->GetAudioData().data;
    }
};

template <class T>
void Run(benchmark::State& state, LevellerRun<T>& run) {
    for (int k = 0; k < 200; ++k)
        run.Cycle();  // the meters fill, the gains move
    for (auto _ : state) {
        benchmark::DoNotOptimize(run.Cycle());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void Mode3LookAhead(benchmark::State& state) {
    LevellerRun<T> run(SweptNoise<T>());
    if (!run.Setup())
        return state.SkipWithError("set-up failed");
    Run(state, run);
}

template <class T>
void Mode1TruePeak(benchmark::State& state) {
    LevellerRun<T> run(SweptNoise<T>());
    if (!run.Setup())
        return state.SkipWithError("set-up failed");
    run.e->SetLevellerMode(int32_t(LevellerMode::TruePeakMeter));
    Run(state, run);
}

template <class T>
void SilenceCycles(benchmark::State& state, T first, T second) {
    static const std::vector<T> silence(size_t(kChannels) * kFrames * 2, T(0));
    LevellerRun<T> run(silence);
    if (!run.Setup())
        return state.SkipWithError("set-up failed");
    for (int k = 0; k < 50; ++k)
        run.Cycle();
    bool odd = false;
    const uint64_t before = run.e->ReturnsToUnity();
    for (auto _ : state) {
        // A changed timeout restarts the count of silent frames at the next cycle's start.
        run.e->SetLevellerRevert0dbTimeout((odd = !odd) ? first : second);
        benchmark::DoNotOptimize(run.Cycle());
        benchmark::ClobberMemory();
    }
    state.counters["returns_per_cycle"] =
        double(run.e->ReturnsToUnity() - before) / double(state.iterations() > 0 ? state.iterations() : 1);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// 10 ms and 10.5 ms: 480 and 504 frames, reached within every cycle.
template <class T>
void TimeoutCycle(benchmark::State& state) {
    SilenceCycles<T>(state, T(10), T(10.5));
}

// Never reached within the cycle.
template <class T>
void SilentCycle(benchmark::State& state) {
    SilenceCycles<T>(state, T(100000), T(99999));
}

template <class T>
void Libebur128(benchmark::State& state, bool read) {
    ebur128_state* meter = ebur128_init(kChannels, kRate, EBUR128_MODE_M | EBUR128_MODE_S);
    const std::vector<T>& input = SweptNoise<T>();
    size_t offset = 0;
    double sum = 0;
    auto cycle = [&] {
        const T* x = input.data() + kChannels * offset;
        if constexpr (std::is_same_v<T, float>)
            ebur128_add_frames_float(meter, x, kFrames);
        else
            ebur128_add_frames_double(meter, x, kFrames);
        if (read) {
            double m = 0, s = 0;
            ebur128_loudness_momentary(meter, &m);
            ebur128_loudness_shortterm(meter, &s);
            sum += m + s;
        }
        offset = offset + 2 * kFrames > kInputFrames ? 0 : offset + kFrames;
    };
    for (int k = 0; k < 200; ++k)
        cycle();
    for (auto _ : state) {
        cycle();
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    ebur128_destroy(&meter);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void Libebur128MS(benchmark::State& state) {
    Libebur128<T>(state, true);
}

template <class T>
void Libebur128Feed(benchmark::State& state) {
    Libebur128<T>(state, false);
}

BENCHMARK_TEMPLATE(Mode3LookAhead, float)->Name("Mode3LookAhead/float");
BENCHMARK_TEMPLATE(Libebur128MS, float)->Name("Libebur128MS/float");
BENCHMARK_TEMPLATE(Libebur128Feed, float)->Name("Libebur128Feed/float");
BENCHMARK_TEMPLATE(Mode1TruePeak, float)->Name("Mode1TruePeak/float");
BENCHMARK_TEMPLATE(SilentCycle, float)->Name("SilentCycle/float");
BENCHMARK_TEMPLATE(TimeoutCycle, float)->Name("TimeoutCycle/float");
BENCHMARK_TEMPLATE(Mode3LookAhead, double)->Name("Mode3LookAhead/double");
BENCHMARK_TEMPLATE(Libebur128MS, double)->Name("Libebur128MS/double");
BENCHMARK_TEMPLATE(Libebur128Feed, double)->Name("Libebur128Feed/double");
BENCHMARK_TEMPLATE(Mode1TruePeak, double)->Name("Mode1TruePeak/double");
BENCHMARK_TEMPLATE(SilentCycle, double)->Name("SilentCycle/double");
BENCHMARK_TEMPLATE(TimeoutCycle, double)->Name("TimeoutCycle/double");

}  // namespace
}  // namespace bench_audioprocessor_leveller
