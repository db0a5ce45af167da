// The stereo base element against the same work written out, stereo, 1024-frame cycles of
// 48 kHz:
// - sb: the element with three filters on (HPF 150 Hz, RES 3 kHz +6 dB, LPS 8 kHz) and every
//   control value off its neutral setting, its meters fed every frame;
// - plain: the same six direct-form-II sections and mixing formulas as a plain loop, with two
//   libebur128 mono states (momentary and short-term) fed once per cycle and read once at the
//   end;
// - bypassed: the element with its bypass landed.
//
// Names: <impl>/<sample type>; items are stereo frames.

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/stereo-base-element.h"
#include "levels/level_helpers.h"

#include "../support/BenchArranger.h"

namespace bench_audioprocessor_stereo_base {
namespace {

using namespace audioprocessor;
using dsp::BiquadFilterType;

constexpr uint32_t kFrames = 1024;
constexpr uint32_t kRate = 48000;
// Cycles through 64 different input blocks so that the meters see a changing signal.
constexpr size_t kBlocks = 64;

template <class T>
std::vector<T> Signal(size_t frames) {
    std::vector<T> v(frames * 2);
    uint64_t s = 12345;
    for (size_t i = 0; i < frames; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = double(s >> 11) / double(1ull << 53) - 0.5;
        v[2 * i] = T(0.4 * std::sin(0.03 * double(i)) + 0.2 * noise);
        v[2 * i + 1] = T(0.3 * std::sin(0.11 * double(i)) - 0.1 * noise);
    }
    return v;
}

struct Setting {
    BiquadFilterType type;
    double freq, ampDb, qual, shelfDb;
};
constexpr Setting kFilters[3] = {
    {BiquadFilterType::HPF, 150, 0, 0.71, -20},
    {BiquadFilterType::RES, 3000, 6, 2, -20},
    {BiquadFilterType::LPS, 8000, 0, 0.71, -12},
};
constexpr double kDry = 0.35, kEffect = 0.6, kSkew = 0.2, kBalance = 0.1, kGainDb = 2;

template <class T>
StereoBaseElement<T>* Configured(bench_support::BenchArranger& a, bool bypass) {
    auto* in = a.Add<InputElement<T>>("in", 2u);
    auto* e = a.Add<StereoBaseElement<T>>("sb", T(1.5));
    e->ConnectSource(in);
    if (!a._FinalSetup())
        return nullptr;
    e->SetDefaultParameterValues();
    for (uint32_t k = 0; k < 3; ++k) {
        const Setting& f = kFilters[k];
        e->SetBiquad(k, int32_t(f.type), T(f.freq), T(f.ampDb), T(f.qual), T(f.shelfDb));
    }
    e->SetDryWetRatio(T(kDry));
    e->SetEffectLevel(T(kEffect));
    e->SetEffectSkew(T(kSkew));
    e->SetBalance(T(kBalance));
    e->SetOutputGainDb(T(kGainDb));
    e->SetBypass(bypass);
    return e;
}

template <class T>
void Element(benchmark::State& state, bool bypass) {
    bench_support::BenchArranger a(kRate, kFrames);
    StereoBaseElement<T>* e = Configured<T>(a, bypass);
    if (e == nullptr) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::vector<T> input = Signal<T>(kFrames * kBlocks);
    IElementSource<T>* out = *static_cast<AElementBase*>(e);
    size_t block = 0;
    auto cycle = [&] {
        a._StartCycle();
        const void* ins[] = {input.data() + block * kFrames * 2};
        a._SetCycleInputBuffers(ins);
        benchmark::DoNotOptimize(out->GetAudioData().data);
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    };
    // Every glide landed: the cycles measured are the steady ones.
    for (int i = 0; i < 8; ++i)
        cycle();
    for (auto _ : state)
        cycle();
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void Active(benchmark::State& state) {
    Element<T>(state, false);
}

template <class T>
void Bypassed(benchmark::State& state) {
    Element<T>(state, true);
}

// The plain loop's state; one cycle is a call of its own, so that instruction counts can be
// taken per cycle (callgrind --toggle-collect).
template <class T>
struct PlainStereoBase {
    T b0[3], b1[3], b2[3], a1[3], a2[3];
    T w1[2][3] = {}, w2[2][3] = {};
    const T g = dsp::DbToValue(T(kGainDb)), r = T(kDry), e = T(kEffect), s = T(kSkew), beta = T(kBalance);
    ebur128_state* meters[2];
    std::vector<T> output = std::vector<T>(kFrames * 2), channels = std::vector<T>(kFrames * 2);

    PlainStereoBase() {
        for (uint32_t k = 0; k < 3; ++k) {
            const Setting& f = kFilters[k];
            dsp::_BiquadCoeffs<T> c;
            dsp::CalculateBiquadCoefficients(c, f.type, T(f.freq) / T(kRate), dsp::DbToValue(T(f.ampDb)), T(f.qual),
                                             dsp::DbToValue(T(f.shelfDb)));
            b0[k] = c.b0, b1[k] = c.b1, b2[k] = c.b2, a1[k] = c.a1, a2[k] = c.a2;
        }
        for (auto& m : meters)
            m = ebur128_init(1, kRate, EBUR128_MODE_M | EBUR128_MODE_S);
    }
    // Read once: libebur128 sums its whole window on every read, which would dwarf the rest.
    ~PlainStereoBase() {
        for (auto& m : meters) {
            double momentary = 0, shortTerm = 0;
            ebur128_loudness_momentary(m, &momentary);
            ebur128_loudness_shortterm(m, &shortTerm);
            benchmark::DoNotOptimize(momentary + shortTerm);
            ebur128_destroy(&m);
        }
    }

    __attribute__((noinline)) void Cycle(const T* x) {
        for (uint32_t f = 0; f < kFrames; ++f) {
            const T l = x[2 * f], rr = x[2 * f + 1];
            T uv[2] = {l, rr};
            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < 3; ++k) {
                    const T w = uv[ch] - a1[k] * w1[ch][k] - a2[k] * w2[ch][k];
                    uv[ch] = b0[k] * w + b1[k] * w1[ch][k] + b2[k] * w2[ch][k];
                    w2[ch][k] = w1[ch][k];
                    w1[ch][k] = w;
                }
            const T side = uv[0] - uv[1];
            const T effect = (T(1) - r) * g * e;
            const T pl = (g * r * l + (T(1) - s) * effect * side) * (T(1) - beta);
            const T pr = (g * r * rr - (T(1) + s) * effect * side) * (T(1) + beta);
            output[2 * f] = channels[f] = pl;
            output[2 * f + 1] = channels[kFrames + f] = pr;
        }
        for (int c = 0; c < 2; ++c) {
            if constexpr (std::is_same_v<T, float>)
                ebur128_add_frames_float(meters[c], channels.data() + c * kFrames, kFrames);
            else
                ebur128_add_frames_double(meters[c], channels.data() + c * kFrames, kFrames);
        }
    }
};

template <class T>
void Plain(benchmark::State& state) {
    PlainStereoBase<T> plain;
    const std::vector<T> input = Signal<T>(kFrames * kBlocks);
    size_t block = 0;
    for (auto _ : state) {
        plain.Cycle(input.data() + block * kFrames * 2);
        benchmark::DoNotOptimize(plain.output.data());
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK(Active<float>)->Name("sb/float");
BENCHMARK(Plain<float>)->Name("plain/float");
BENCHMARK(Bypassed<float>)->Name("bypassed/float");
BENCHMARK(Active<double>)->Name("sb/double");
BENCHMARK(Plain<double>)->Name("plain/double");
BENCHMARK(Bypassed<double>)->Name("bypassed/double");

}  // namespace
}  // namespace bench_audioprocessor_stereo_base
