// Filter bricks against the plain loops they must keep up with, in one program so that the
// ratios come from one run:
// - a biquad over stereo 1024-frame blocks (two sections over one coefficient set) against a
//   plain direct-form-II loop over the same block;
// - TableExp / TableLn against std::exp / std::log on the same arguments, one call an argument
//   and the tables' block forms;
// - dsp::Dtmf on 48 kHz stereo against a plain eight-frequency Goertzel loop over the same
//   samples (mono mix, eight recursions per frame, the eight powers every 5 ms block);
// - the multiplex encoder's programme filter as the encoder runs it at 48 kHz (50 us
//   pre-emphasis, no cut filter: sum and difference of 960 interleaved frames a call; argument 1:
//   held to the SSE2 forms) against a plain loop of the same sums and recursion.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "convert/simd_convert_x86.h"
#include "dtmf/dtmf.h"
#include "filters/biquad.h"
#include "math/table_exp.h"
#include "math/table_ln.h"
#include "mpx/programme_filter.h"

#include "../support/Noise.h"

namespace {

// Both biquad benchmarks count these frames as their items, so their rates are stereo frames per
// second, not samples. StereoBlock also feeds the programme filter benchmarks, which read 960
// frames of it, so this must not fall below kProgrammeFrames.
constexpr size_t kFrames = 1024;

using bench_support::Noise;

// Two values per frame, drawn as doubles and converted to T by the range constructor. The two
// sides of a comparison take their input from this one call.
template <class T>
std::vector<T> StereoBlock() {
    const std::vector<double> n = Noise(2 * kFrames, 1);
    return std::vector<T>(n.begin(), n.end());
}

// The block is filtered in place, so each iteration works on the output of the one before. The
// plain loop below does the same, which keeps the two comparable.
template <class T>
void BM_BiquadStereoBlock(benchmark::State& state) {
    dsp::_BiquadCoeffs<T> coeffs;
    dsp::CalculateBiquadCoefficients<T>(coeffs, dsp::BiquadFilterType::LPF, T(1000.0 / 48000.0), T(1), T(0.71), T(0.5));
    // The reference type as template argument makes both sections use the one coefficient set.
    // coeffs is declared first and so outlives them.
    dsp::_BiquadFilterBase<T, dsp::_BiquadCoeffs<T>&> left(coeffs), right(coeffs);
    std::vector<T> block = StereoBlock<T>();
    for (auto _ : state) {
        dsp::_BiquadFilterBase<T, dsp::_BiquadCoeffs<T>&>::ProcessInterleavedPair(left, right, block.data(), kFrames, 2);
        // Handing over the pointer and then clobbering memory makes the compiler treat the samples
        // as read by someone, so it cannot drop the filtering as dead work.
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
}

// The same filter written out: one loop over the frames, both channels' states in locals.
template <class T>
void BM_PlainDirectFormTwo(benchmark::State& state) {
    dsp::_BiquadCoeffs<T> c;
    dsp::CalculateBiquadCoefficients<T>(c, dsp::BiquadFilterType::LPF, T(1000.0 / 48000.0), T(1), T(0.71), T(0.5));
    // The coefficients are copied to locals because the address of c has gone to a function and p
    // points to the same type T. Otherwise the compiler might have to assume that a store through
    // p changes them, and reload them for each sample.
    const T a1 = c.a1, a2 = c.a2, b0 = c.b0, b1 = c.b1, b2 = c.b2;
    // The states live outside the timed loop, so the filter runs on from block to block instead of
    // starting from silence each time.
    T lw1 = 0, lw2 = 0, rw1 = 0, rw2 = 0;
    std::vector<T> block = StereoBlock<T>();
    for (auto _ : state) {
        T* p = block.data();
        for (size_t i = 0; i < kFrames; ++i, p += 2) {
            const T lw = p[0] - a1 * lw1 - a2 * lw2;
            p[0] = b0 * lw + b1 * lw1 + b2 * lw2;
            // The older state must take lw1 before lw1 is overwritten. In the other order both
            // would hold the newest value and the two-frame delay would be lost.
            lw2 = lw1;
            lw1 = lw;
            const T rw = p[1] - a1 * rw1 - a2 * rw2;
            p[1] = b0 * rw + b1 * rw1 + b2 * rw2;
            rw2 = rw1;
            rw1 = rw;
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
}

BENCHMARK(BM_BiquadStereoBlock<float>);
BENCHMARK(BM_PlainDirectFormTwo<float>);
BENCHMARK(BM_BiquadStereoBlock<double>);
BENCHMARK(BM_PlainDirectFormTwo<double>);

std::vector<double> ExpArguments() {
    std::vector<double> v = Noise(4096, 2);
    for (double& x : v)
        x *= 8.0;  // [-8, 8): the dynamics chain's range
    return v;
}

// With noise x of -1, 0 and 1 the exponent is -1, 0.5 and 2, giving 0.1, about 3.16 and 100. The
// upper end is the value TableLn is constructed with below.
std::vector<double> LnArguments() {
    std::vector<double> v = Noise(4096, 3);
    for (double& x : v)
        x = std::pow(10.0, 1.5 * x + 0.5);  // 0.1 ... 100, log-spread
    return v;
}

void BM_TableExp(benchmark::State& state) {
    // The table is built before the timed loop, so the result shows the cost of lookups without
    // the cost of filling it.
    const dsp::math::TableExp table(8.0, true, 12);
    const std::vector<double> args = ExpArguments();
    std::vector<double> out(args.size());
    for (auto _ : state) {
        for (size_t i = 0; i < args.size(); ++i)
            out[i] = table(args[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(args.size()));
}

void BM_StdExp(benchmark::State& state) {
    const std::vector<double> args = ExpArguments();
    std::vector<double> out(args.size());
    for (auto _ : state) {
        for (size_t i = 0; i < args.size(); ++i)
            out[i] = std::exp(args[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(args.size()));
}

void BM_TableLn(benchmark::State& state) {
    const dsp::math::TableLn table(100.0, 12);
    const std::vector<double> args = LnArguments();
    std::vector<double> out(args.size());
    for (auto _ : state) {
        for (size_t i = 0; i < args.size(); ++i)
            out[i] = table(args[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(args.size()));
}

// The block form on the same arguments: four at a time where the processor has AVX2.
void BM_TableLnBlock(benchmark::State& state) {
    const dsp::math::TableLn table(100.0, 12);
    const std::vector<double> args = LnArguments();
    std::vector<double> out(args.size());
    for (auto _ : state) {
        // One call covers the whole array, but the items are still counted per argument, so the
        // rate compares directly with the one-call-an-argument loop.
        table(args.data(), out.data(), args.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(args.size()));
}

void BM_StdLog(benchmark::State& state) {
    const std::vector<double> args = LnArguments();
    std::vector<double> out(args.size());
    for (auto _ : state) {
        for (size_t i = 0; i < args.size(); ++i)
            out[i] = std::log(args[i]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(args.size()));
}

BENCHMARK(BM_TableExp);
BENCHMARK(BM_StdExp);
BENCHMARK(BM_TableLn);
BENCHMARK(BM_TableLnBlock);
BENCHMARK(BM_StdLog);

// 20 ms at 48 kHz. StereoBlock supplies 1024 frames, so the last 64 go unread.
constexpr size_t kProgrammeFrames = 960;

template <class T>
void BM_ProgrammeFilter(benchmark::State& state) {
    using dsp::kernels::simd::SimdLevel;
    // The cap is set through a free function and is not part of the filter, so it is set in both
    // cases, before the filter is constructed.
    dsp::kernels::simd::SetSimdLevelCap(state.range(0) != 0 ? SimdLevel::Sse2 : SimdLevel::Avx512);
    mpx::ProgrammeFilter<T> filter(48000, 50e-6, false);
    const std::vector<T> stereo = StereoBlock<T>();
    std::vector<T> sum(kProgrammeFrames), difference(kProgrammeFrames);
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter.ProcessStereo(stereo.data(), sum.data(), difference.data(), kProgrammeFrames));
        benchmark::ClobberMemory();
    }
    // Put back so that benchmarks run later in the same program are not held to SSE2.
    dsp::kernels::simd::SetSimdLevelCap(SimdLevel::Avx512);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kProgrammeFrames));
}

// A first-order section per signal: each output is made from the present input, the previous input
// and the previous output. sx and sy hold the last two for the sum, dx and dy for the difference,
// and all four carry over between calls.
template <class T>
void BM_PlainProgrammeFilter(benchmark::State& state) {
    const auto c = mpx::PreEmphasisSection(50e-6, 48000);
    const T b0 = T(c.b0), b1 = T(c.b1), a1 = T(c.a1);
    T sx = 0, sy = 0, dx = 0, dy = 0;
    const std::vector<T> stereo = StereoBlock<T>();
    std::vector<T> sum(kProgrammeFrames), difference(kProgrammeFrames);
    for (auto _ : state) {
        size_t bad = 0;
        for (size_t i = 0; i < kProgrammeFrames; ++i) {
            T l = stereo[2 * i], r = stereo[2 * i + 1];
            bad += !std::isfinite(l) + !std::isfinite(r);
            // A non-finite sample is counted and replaced by zero before it reaches the recursion.
            // A single NaN in sy or dy would otherwise feed back into every later output.
            l = std::isfinite(l) ? l : T(0);
            r = std::isfinite(r) ? r : T(0);
            // Halving keeps the results within the range of the inputs: l = r = 1 gives s = 1 and
            // d = 0, while l = 1 and r = -1 give s = 0 and d = 1.
            const T s = (l + r) * T(0.5), d = (l - r) * T(0.5);
            // On the right, sy is still the previous output and sx the previous input, so sx may
            // be updated only after this line.
            sy = b0 * s + b1 * sx - a1 * sy;
            sx = s;
            dy = b0 * d + b1 * dx - a1 * dy;
            dx = d;
            sum[i] = sy;
            difference[i] = dy;
        }
        benchmark::DoNotOptimize(bad);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kProgrammeFrames));
}

BENCHMARK(BM_ProgrammeFilter<float>)->Arg(0)->Arg(1);
BENCHMARK(BM_ProgrammeFilter<double>)->Arg(0)->Arg(1);
BENCHMARK(BM_PlainProgrammeFilter<float>);
BENCHMARK(BM_PlainProgrammeFilter<double>);

constexpr uint32_t kDtmfRate = 48000;
constexpr size_t kDtmfFrames = 4800;  // 100 ms a call

// 100 ms of key "5" at -9 dB a tone, with a little noise, in both channels.
std::vector<float> DtmfInput() {
    const std::vector<double> n = Noise(kDtmfFrames, 4);
    std::vector<float> v(2 * kDtmfFrames);
    for (size_t i = 0; i < kDtmfFrames; ++i) {
        const double t = double(i) / kDtmfRate;
        // 0.35 is about -9.1 dB, and the peak stays below 0.71. The buffer is fed again on each
        // iteration: 770 Hz fits 77 whole cycles into it but 1336 Hz fits 133.6, so the second
        // tone jumps in phase at each repeat.
        const double x = 0.35 * std::sin(2 * M_PI * 770 * t) + 0.35 * std::sin(2 * M_PI * 1336 * t) + 0.01 * n[i];
        v[2 * i] = v[2 * i + 1] = float(x);
    }
    return v;
}

void BM_Dtmf(benchmark::State& state) {
    dsp::Dtmf dtmf(dsp::DtmfConfig{}, kDtmfRate);
    const std::vector<float> input = DtmfInput();
    std::string text;
    // Reserved once, and clear() keeps the capacity, so up to kMaxTextKeys characters can be
    // appended in the timed loop without an allocation.
    text.reserve(dsp::Dtmf::kMaxTextKeys);
    for (auto _ : state) {
        text.clear();
        // The length is in bytes: 9600 floats make 38400.
        benchmark::DoNotOptimize(dtmf.GetChars(input.data(), input.size() * sizeof(float), text));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kDtmfFrames));
}

void BM_PlainGoertzel(benchmark::State& state) {
    const double freqs[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};
    double coeff[8];
    // The Goertzel recursion needs only 2cos(w) for each frequency, so the cosines are worked out
    // once, outside the timing.
    for (int f = 0; f < 8; ++f)
        coeff[f] = 2 * std::cos(2 * M_PI * freqs[f] / kDtmfRate);
    const std::vector<float> input = DtmfInput();
    // 240 frames. The 4800 frames of a call make exactly 20 blocks, so each iteration begins with
    // filled at zero and cleared states.
    const size_t block = kDtmfRate / 200;
    double s1[8] = {}, s2[8] = {}, power[8] = {};
    size_t filled = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < kDtmfFrames; ++i) {
            const double x = (double(input[2 * i]) + double(input[2 * i + 1])) * 0.5;
            for (int f = 0; f < 8; ++f) {
                const double s0 = x + coeff[f] * s1[f] - s2[f];
                s2[f] = s1[f];
                s1[f] = s0;
            }
            if (++filled == block) {
                filled = 0;
                for (int f = 0; f < 8; ++f) {
                    // The power comes from the last two states alone, without a complex output. It
                    // must be taken before they are cleared, and the clearing makes the next block
                    // independent of this one.
                    power[f] = s1[f] * s1[f] + s2[f] * s2[f] - coeff[f] * s1[f] * s2[f];
                    s1[f] = s2[f] = 0;
                }
            }
        }
        benchmark::DoNotOptimize(power);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kDtmfFrames));
}

BENCHMARK(BM_Dtmf);
BENCHMARK(BM_PlainGoertzel);

}  // namespace
