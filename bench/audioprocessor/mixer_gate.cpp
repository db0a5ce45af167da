// The mixer and the noise gate against the same work written out, stereo 48 kHz, 1024-frame
// cycles, float and double, in one program so that the ratios come from one run:
// - mixer: the element with four inputs at 0 dB and indication "S-Loudness" (a meter on every
//   input and on the output) against plain_mixer: the plain sum of the four inputs and five
//   libebur128 states (the reference only: it is linked into this program, never into the
//   library) measuring M and S on the four inputs and the sum, read every 100 ms (and, as
//   plain_mixer_ebur128_unread, never read: the filtering alone);
// - gate: the element (settled, factory defaults) against plain_gate: the same noise-gate
//   control on the greater sample of each pair, a one-pole ramp toward the gate's target and
//   the gain on both samples.
// The inputs are noise whose level sweeps from -10 to -90 dBFS and back twice a second, so that
// the gate opens, holds and closes; they are walked through cycle by cycle. Each element runs its
// own processing step only (its cycle state reset, its block asked for), reading blocks the input
// elements offer in place.
//
// Names: <impl>/<sample type>; items are stereo frames.

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/mixer-nx1-element.h"
#include "audioprocessor/noise-gate-element.h"
#include "dynamics/noise_gate_control.h"
#include "dynamics/time_constants.h"

#include "../support/BenchArranger.h"
#include "../support/Noise.h"

namespace bench_audioprocessor_mixer_gate {
namespace {

using namespace audioprocessor;

constexpr uint32_t kFrames = 1024;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kInputs = 4;
constexpr size_t kInputFrames = 48 * 1024;  // about a second, a whole number of cycles

template <class T>
std::vector<T> SweptNoise(uint64_t seed) {
    std::vector<T> v = bench_support::Noise<T>(size_t(kChannels) * kInputFrames, seed);
    for (size_t i = 0; i < kInputFrames; ++i) {
        const double db = -50.0 - 40.0 * std::cos(4 * M_PI * double(i) / double(kInputFrames));
        const T g = T(std::pow(10.0, db / 20));
        v[2 * i] *= g;
        v[2 * i + 1] *= g;
    }
    return v;
}

size_t NextOffset(size_t offset) {
    return offset + 2 * kFrames > kInputFrames ? 0 : offset + kFrames;
}

template <class T>
void MixerElement(benchmark::State& state) {
    bench_support::BenchArranger a(kRate, kFrames);
    std::vector<InputElement<T>*> ins;
    for (uint32_t i = 0; i < kInputs; ++i)
        ins.push_back(a.Add<InputElement<T>>("in" + std::to_string(i), kChannels));
    auto* e = a.Add<MixerNx1Element<T>>("mix", kInputs, kChannels, T(1.5));
    for (uint32_t i = 0; i < kInputs; ++i)
        e->ConnectSource(i, ins[i]);
    if (!a._FinalSetup())
        return state.SkipWithError("set-up failed");
    e->SetDefaultParameterValues();
    e->SetParameterValue(2 * kInputs, int32_t(1));  // "S-Loudness"
    std::vector<std::vector<T>> inputs;
    for (uint32_t i = 0; i < kInputs; ++i)
        inputs.push_back(SweptNoise<T>(20 + i));
    size_t offset = 0;
    const void* blocks[kInputs];
    auto cycle = [&] {
        a._StartCycle();
        for (uint32_t i = 0; i < kInputs; ++i)
            blocks[i] = inputs[i].data() + kChannels * offset;
        a._SetCycleInputBuffers(blocks);
        offset = NextOffset(offset);
        return e->GetAudioData().data;
    };
    for (int k = 0; k < 4; ++k)
        cycle();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cycle());
        benchmark::ClobberMemory();
    }
    T v = 0;
    e->GetParameterValue(3 * kInputs + 1, v);
    state.counters["out_lufs"] = double(v);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// One cycle of the plain mixer; not inlined, so that an instruction count per call can be read.
template <class T, bool kReads>
[[gnu::noinline]] void PlainMixCycle(const std::vector<std::vector<T>>& inputs, size_t at, std::vector<T>& sum,
                                     const std::vector<ebur128_state*>& meters, uint32_t& sinceRead, double& shown) {
    const T* x0 = inputs[0].data() + at;
    const T* x1 = inputs[1].data() + at;
    const T* x2 = inputs[2].data() + at;
    const T* x3 = inputs[3].data() + at;
    for (size_t s = 0; s < sum.size(); ++s)
        sum[s] = x0[s] + x1[s] + x2[s] + x3[s];
    auto add = [](ebur128_state* m, const T* x) {
        if constexpr (std::is_same_v<T, float>)
            ebur128_add_frames_float(m, x, kFrames);
        else
            ebur128_add_frames_double(m, x, kFrames);
    };
    for (uint32_t i = 0; i < kInputs; ++i)
        add(meters[i], inputs[i].data() + at);
    add(meters[kInputs], sum.data());
    // The values change every 100 ms; a read sums the samples of its whole window (3 s for S),
    // so it is made once per 100 ms, as often as there is a new value.
    sinceRead += kFrames;
    if (kReads && sinceRead >= kRate / 10) {
        sinceRead -= kRate / 10;
        for (ebur128_state* m : meters) {
            double mv = 0, sv = 0;
            ebur128_loudness_momentary(m, &mv);
            ebur128_loudness_shortterm(m, &sv);
            if (m == meters[kInputs])
                shown = std::max(shown, sv);  // as the element's "Out Loudness" holds it
        }
    }
}

template <class T, bool kReads>
void PlainMixer(benchmark::State& state) {
    std::vector<ebur128_state*> meters;
    for (uint32_t i = 0; i <= kInputs; ++i)
        meters.push_back(ebur128_init(kChannels, kRate, EBUR128_MODE_M | EBUR128_MODE_S));
    std::vector<std::vector<T>> inputs;
    for (uint32_t i = 0; i < kInputs; ++i)
        inputs.push_back(SweptNoise<T>(20 + i));
    std::vector<T> sum(size_t(kChannels) * kFrames);
    size_t offset = 0;
    uint32_t sinceRead = 0;
    double shown = -HUGE_VAL;
    for (auto _ : state) {
        PlainMixCycle<T, kReads>(inputs, kChannels * offset, sum, meters, sinceRead, shown);
        offset = NextOffset(offset);
        benchmark::DoNotOptimize(sum.data());
        benchmark::DoNotOptimize(shown);
        benchmark::ClobberMemory();
    }
    state.counters["out_lufs"] = shown;
    for (ebur128_state* m : meters)
        ebur128_destroy(&m);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void GateElement(benchmark::State& state) {
    bench_support::BenchArranger a(kRate, kFrames);
    auto* in = a.Add<InputElement<T>>("in", kChannels);
    auto* e = a.Add<NoiseGateElement<T>>("gate", kChannels, T(1.5));
    e->ConnectSource(in);
    if (!a._FinalSetup())
        return state.SkipWithError("set-up failed");
    e->SetDefaultParameterValues();
    const std::vector<T> input = SweptNoise<T>(11);
    size_t offset = 0;
    auto cycle = [&] {
        a._StartCycle();
        const void* ins[] = {input.data() + kChannels * offset};
        a._SetCycleInputBuffers(ins);
        offset = NextOffset(offset);
        return e->GetAudioData().data;
    };
    for (int k = 0; k < 4; ++k)
        cycle();
    for (auto _ : state) {
        benchmark::DoNotOptimize(cycle());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// The gate's work per frame with nothing around it: the control's decision on the greater
// sample, a one-pole ramp toward 1 or 0, the gain on both samples.
template <class T>
class PlainGate {
public:
    PlainGate() : _k(T(dsp::SampleStepFactorByTimeConst(1.5, kRate))) {
        (void)_control.Setup({kRate, -70.0, 200.0, 0.016927, 28.912});
    }

    // Not inlined, so that an instruction count per call can be read.
    [[gnu::noinline]] void Process(const T* in, T* out) {
        T g = _g;
        for (uint32_t i = 0; i < kFrames; ++i, in += 2, out += 2) {
            out[0] = g * in[0];
            out[1] = g * in[1];
            const T target = _control.ProcessSample(double(std::max(in[0], in[1]))) ? T(1) : T(0);
            g = target == T(1) ? T(1) : g + (target - g) * _k;
        }
        _g = g;
    }

private:
    dsp::NoiseGateControl _control;
    const T _k;
    T _g = 0;
};

template <class T>
void PlainGateLoop(benchmark::State& state) {
    PlainGate<T> gate;
    const std::vector<T> input = SweptNoise<T>(11);
    std::vector<T> output(size_t(kChannels) * kFrames);
    size_t offset = 0;
    for (auto _ : state) {
        gate.Process(input.data() + kChannels * offset, output.data());
        offset = NextOffset(offset);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK(MixerElement<float>)->Name("mixer_element/float");
BENCHMARK(PlainMixer<float, true>)->Name("plain_mixer_ebur128/float");
BENCHMARK(PlainMixer<float, false>)->Name("plain_mixer_ebur128_unread/float");
BENCHMARK(MixerElement<double>)->Name("mixer_element/double");
BENCHMARK(PlainMixer<double, true>)->Name("plain_mixer_ebur128/double");
BENCHMARK(PlainMixer<double, false>)->Name("plain_mixer_ebur128_unread/double");
BENCHMARK(GateElement<float>)->Name("gate_element/float");
BENCHMARK(PlainGateLoop<float>)->Name("plain_gate/float");
BENCHMARK(GateElement<double>)->Name("gate_element/double");
BENCHMARK(PlainGateLoop<double>)->Name("plain_gate/double");

}  // namespace
}  // namespace bench_audioprocessor_mixer_gate
