// The level, tone and metering elements against the bare loops they must keep up with, stereo
// 1024-frame cycles, in one program so that the ratios come from one run:
// - biquad element (settled, and while a coefficient glide runs) against a plain
//   direct-form-II loop on the same coefficients;
// - five-brick equaliser against five chained plain loops;
// - gain element (settled) against dsp::ApplyGain;
// - meter element against the bare universal meter on the same block.
// Each element runs its own processing step only (its cycle state reset, its block asked for),
// reading a block the input element offers in place. Every loop, element or plain, reads a
// block half a page from the one it writes (bench_support::PlacedBlock), so that no run is
// slowed by 4 KB aliasing that another run escapes; the equaliser and its five plain loops
// instead read and write blocks placed as the arranger places work areas, one right after the
// other (the same place in the page: the worst case of 4 KB aliasing, which a chain of elements
// in the arranger meets).
//
// Names: <impl>/<sample type>.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audioprocessor/arranger.h"
#include "audioprocessor/biquad-element.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/gain-element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/meter-elements.h"
#include "filters/biquad.h"
#include "gain/apply_gain.h"
#include "meters/audio_uni_meter.h"

#include "../support/BenchArranger.h"
#include "../support/Noise.h"
#include "../support/PlacedBlock.h"

namespace bench_audioprocessor_filters {
namespace {

using namespace audioprocessor;
using dsp::BiquadFilterType;

constexpr uint32_t kFrames = 1024;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;

template <class T>
std::vector<T> Noise() {
    return bench_support::Noise<T>(size_t(kFrames) * kChannels, 1);
}

struct BenchArranger : bench_support::BenchArranger {
    BenchArranger() : bench_support::BenchArranger(kRate, kFrames) {}
};

// Input → element under test; each iteration is one cycle of the element alone.
template <class T, class E>
struct Rig {
    BenchArranger a;
    InputElement<T>* in = nullptr;
    E* e = nullptr;
    // Placed once the element's work memory is known.
    std::unique_ptr<bench_support::PlacedBlock<T>> input;

    template <class... A>
    explicit Rig(A... args) {
        in = a.Add<InputElement<T>>("in", kChannels);
        e = a.Add<E>("e", kChannels, args...);
        e->ConnectSource(in);
    }
    // `backToBack`: the input where the work area of an element ahead of this one would lie.
    bool Setup(bool backToBack = false) {
        if (!a._FinalSetup())
            return false;
        const void* out = nullptr;
        if constexpr (std::is_same_v<T, float>)
            out = a.GetMemory32();
        else
            out = a.GetMemory64();
        const size_t samples = size_t(kFrames) * kChannels;
        input = backToBack ? std::make_unique<bench_support::PlacedBlock<T>>(samples, out,
                                                                             -ptrdiff_t(samples * sizeof(T)))
                           : std::make_unique<bench_support::PlacedBlock<T>>(samples, out);
        input->Assign(Noise<T>());
        return true;
    }
    const T* Cycle() {
        a._StartCycle();
        const void* ins[] = {input->data()};
        a._SetCycleInputBuffers(ins);
        return e->GetAudioData().data;
    }
};

template <class T>
void Settings(BiquadPareqElement<T>& eq) {
    eq.SetDefaultParameterValues();
    eq.SetBiquad(0, BiquadFilterType::HPF, T(60), T(0), T(0.71), T(-20));
    eq.SetBiquad(1, BiquadFilterType::HPS, T(200), T(0), T(0.71), T(-8));
    eq.SetBiquad(2, BiquadFilterType::REJ, T(1000), T(0), T(2), T(-20));
    eq.SetBiquad(3, BiquadFilterType::REJ, T(3000), T(0), T(4), T(-20));
    eq.SetBiquad(4, BiquadFilterType::LPS, T(8000), T(0), T(0.71), T(-6));
}

template <class T>
void BiquadElementSettled(benchmark::State& state) {
    Rig<T, BiquadElement<T>> rig(T(1.5));
    if (!rig.Setup())
        return state.SkipWithError("set-up failed");
    rig.e->SetBiquad(BiquadFilterType::LPF, T(1000), T(0), T(0.71), T(-6));
    for (int k = 0; k < 4; ++k)
        rig.Cycle();  // the glide lands
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.Cycle());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void BiquadElementGliding(benchmark::State& state) {
    Rig<T, BiquadElement<T>> rig(T(1.5));
    if (!rig.Setup())
        return state.SkipWithError("set-up failed");
    bool high = false;
    for (auto _ : state) {
        high = !high;
        rig.e->SetBiquadFreq(high ? T(2000) : T(1000));  // every cycle glides
        benchmark::DoNotOptimize(rig.Cycle());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// The plain loop, from the input block into an output block as the elements work.
template <class T>
void PlainSection(const dsp::_BiquadCoeffs<T>& c, T (&w)[4], const T* in, T* out) {
    const T a1 = c.a1, a2 = c.a2, b0 = c.b0, b1 = c.b1, b2 = c.b2;
    T lw1 = w[0], lw2 = w[1], rw1 = w[2], rw2 = w[3];
    for (size_t i = 0; i < kFrames; ++i, in += 2, out += 2) {
        const T lw = in[0] - a1 * lw1 - a2 * lw2;
        out[0] = b0 * lw + b1 * lw1 + b2 * lw2;
        lw2 = lw1;
        lw1 = lw;
        const T rw = in[1] - a1 * rw1 - a2 * rw2;
        out[1] = b0 * rw + b1 * rw1 + b2 * rw2;
        rw2 = rw1;
        rw1 = rw;
    }
    w[0] = lw1, w[1] = lw2, w[2] = rw1, w[3] = rw2;
}

template <class T>
void PlainBiquad(benchmark::State& state) {
    dsp::_BiquadCoeffs<T> c;
    dsp::CalculateBiquadCoefficients<T>(c, BiquadFilterType::LPF, T(1000.0 / kRate), T(1), T(0.71), T(0.5));
    bench_support::PlacedBlock<T> input(size_t(kFrames) * kChannels, nullptr);
    input.Assign(Noise<T>());
    bench_support::PlacedBlock<T> output(input.size(), input.data());
    T w[4] = {};
    for (auto _ : state) {
        PlainSection(c, w, input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void PareqElement(benchmark::State& state) {
    Rig<T, BiquadPareqElement<T>> rig(5u, T(1.5));
    if (!rig.Setup(true))
        return state.SkipWithError("set-up failed");
    Settings(*rig.e);
    for (int k = 0; k < 4; ++k)
        rig.Cycle();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.Cycle());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void PlainFiveSections(benchmark::State& state) {
    // The equaliser's own designs, read from a settled element.
    BenchArranger a;
    auto* eq = a.Add<BiquadPareqElement<T>>("eq", kChannels, 5u, T(1.5));
    Settings(*eq);
    dsp::_BiquadCoeffs<T> c[5];
    for (uint32_t k = 0; k < 5; ++k) {
        BiquadParameters<T> p = {BiquadFilterType(uint32_t(0)), T(0), T(0), T(0), T(0)};
        int32_t type = 0;
        eq->GetParameterValue(3 + 5 * k, type);
        p.type = BiquadFilterType(uint32_t(type));
        eq->GetParameterValue(4 + 5 * k, p.freq);
        eq->GetParameterValue(5 + 5 * k, p.ampDb);
        eq->GetParameterValue(6 + 5 * k, p.qual);
        eq->GetParameterValue(7 + 5 * k, p.shelfDb);
        BiquadBrick<T>::Calculate(c[k], p, kRate);
    }
    bench_support::PlacedBlock<T> input(size_t(kFrames) * kChannels, nullptr);
    input.Assign(Noise<T>());
    bench_support::PlacedBlock<T> output(input.size(), input.data(), ptrdiff_t(input.size() * sizeof(T)));
    T w[5][4] = {};
    for (auto _ : state) {
        PlainSection(c[0], w[0], input.data(), output.data());
        for (int k = 1; k < 5; ++k)
            PlainSection(c[k], w[k], output.data(), output.data());
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void GainElementSettled(benchmark::State& state) {
    Rig<T, GainElement<T>> rig(T(-40), T(20), T(1.5));
    if (!rig.Setup())
        return state.SkipWithError("set-up failed");
    rig.e->SetGainDb(T(-6));
    rig.e->SetBalance(T(0.2));
    for (int k = 0; k < 4; ++k)
        rig.Cycle();
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.Cycle());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void ApplyGain(benchmark::State& state) {
    std::vector<T> block = Noise<T>();
    bool down = false;
    for (auto _ : state) {
        down = !down;
        dsp::ApplyGain<T>(block.data(), kFrames, kChannels, down ? 0.5 : 2.0);  // exact both ways
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

dsp::AudioUniMeterConfig FullMeter() {
    dsp::AudioUniMeterConfig c{};
    return c.Init();
}

template <class T>
void MeterElement(benchmark::State& state) {
    BenchArranger a;
    auto* in = a.Add<InputElement<T>>("in", kChannels);
    auto* m = a.Add<UniMeterElement<T>>("meter", FullMeter());
    m->ConnectSource(in);
    if (!a._FinalSetup())
        return state.SkipWithError("set-up failed");
    const std::vector<T> input = Noise<T>();
    MeterResultData result;
    result.Clear();
    for (auto _ : state) {
        a._StartCycle();
        const void* ins[] = {input.data()};
        a._SetCycleInputBuffers(ins);
        void* records[] = {&result};
        a._SetCycleMeasureBuffers(records);
        a._ProcessCycle();
        benchmark::DoNotOptimize(&result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void BareMeter(benchmark::State& state) {
    const dsp::AudioUniMeterConfig config = FullMeter();
    std::unique_ptr<dsp::IAudioUniMeter> meter = dsp::CreateAudioUniMeter(&config);
    meter->Start();
    const std::vector<T> input = Noise<T>();
    MeterResultData result;
    result.Clear();
    for (auto _ : state) {
        meter->ProcessAudioData(input.data(), kFrames, kRate, kChannels, sizeof(T) * 8, true, nullptr, 0.0);
        meter->GetLoudnessValuesMS(result.loudness);
        result.correlation = meter->GetCorrelation();
        for (uint32_t c = 0; c < kChannels; ++c) {
            result.plainPeak[c] = meter->GetPlainPeak(c);
            result.truePeak[c] = meter->GetTruePeak(c);
            result.rms[c] = meter->GetRmsValue(c);
        }
        benchmark::DoNotOptimize(&result);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK(BiquadElementSettled<float>)->Name("biquad_element/float");
BENCHMARK(BiquadElementGliding<float>)->Name("biquad_element_gliding/float");
BENCHMARK(PlainBiquad<float>)->Name("plain_biquad/float");
BENCHMARK(BiquadElementSettled<double>)->Name("biquad_element/double");
BENCHMARK(BiquadElementGliding<double>)->Name("biquad_element_gliding/double");
BENCHMARK(PlainBiquad<double>)->Name("plain_biquad/double");
BENCHMARK(PareqElement<float>)->Name("pareq_element/float");
BENCHMARK(PlainFiveSections<float>)->Name("plain_five_biquads/float");
BENCHMARK(PareqElement<double>)->Name("pareq_element/double");
BENCHMARK(PlainFiveSections<double>)->Name("plain_five_biquads/double");
BENCHMARK(GainElementSettled<float>)->Name("gain_element/float");
BENCHMARK(ApplyGain<float>)->Name("apply_gain/float");
BENCHMARK(GainElementSettled<double>)->Name("gain_element/double");
BENCHMARK(ApplyGain<double>)->Name("apply_gain/double");
BENCHMARK(MeterElement<float>)->Name("meter_element/float");
BENCHMARK(BareMeter<float>)->Name("bare_meter/float");
BENCHMARK(MeterElement<double>)->Name("meter_element/double");
BENCHMARK(BareMeter<double>)->Name("bare_meter/double");

}  // namespace
}  // namespace bench_audioprocessor_filters
