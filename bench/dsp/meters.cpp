// Meters against libebur128 in the same program, on the same ten minutes of 48 kHz stereo float
// (a 10 s buffer of level-stepped noise fed 60 times), so that the ratios come from one run:
// - M, S, I and LRA fed in 480-frame blocks, against libebur128 in the same modes;
// - true peak, against libebur128's true-peak mode;
// - the loudness meter fed frame by frame with Loudness_S read after every frame, against the
//   block-fed cost above;
// - the RMS meter in 480-frame blocks against a plain per-channel sum-of-squares loop over the
//   same blocks.
// Every benchmark reports "x_realtime": ten minutes divided by the time one pass took.

#include <benchmark/benchmark.h>

#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "meters/loudness_meter.h"
#include "meters/rms_meter.h"
#include "meters/true_peak_meter.h"

namespace {

constexpr unsigned kRate = 48000, kChannels = 2, kBlock = 480;
constexpr unsigned kBufferSeconds = 10, kPasses = 60;  // 600 s in all
constexpr double kSeconds = double(kBufferSeconds) * kPasses;

const std::vector<float>& Audio() {
    static const std::vector<float> audio = [] {
        std::vector<float> v(std::size_t{kRate} * kBufferSeconds * kChannels);
        std::uint64_t s = 1;
        for (std::size_t i = 0; i < v.size(); ++i) {
            s = s * 6364136223846793005ull + 1442695040888963407ull;
            const double white = double(s >> 11) / double(1ull << 52) - 1.0;
            const double db = -10.0 - 5.0 * double((i / (kRate * kChannels)) % 4);  // 1 s steps
            v[i] = float(white * std::pow(10.0, db / 20.0));
        }
        return v;
    }();
    return audio;
}

// Calls feed(pointer, frames) over the ten minutes in blocks of `block` frames.
template <class Feed>
void TenMinutes(unsigned block, Feed&& feed) {
    const std::vector<float>& a = Audio();
    const std::size_t frames = a.size() / kChannels;
    for (unsigned pass = 0; pass < kPasses; ++pass) {
        for (std::size_t f = 0; f < frames; f += block) {
            feed(a.data() + f * kChannels, unsigned(std::min<std::size_t>(block, frames - f)));
        }
    }
}

void Report(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoudnessMSIL_Blocks(benchmark::State& state) {
    Audio();
    for (auto _ : state) {
        BS1770::AudioLoudnessMeter m(0, 3);
        m.Setup(kRate, kChannels, 10, 10, 3, 0, nullptr);
        m.Continue();
        TenMinutes(kBlock, [&](const float* p, unsigned n) { m.Process(p, n); });
        benchmark::DoNotOptimize(m.Loudness_M() + m.Loudness_S() + m.Loudness_I_rel() + m.LoudnessRange());
    }
    Report(state);
}

void BM_Libebur128MSIL_Blocks(benchmark::State& state) {
    Audio();
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(kChannels, kRate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I |
                                                              EBUR128_MODE_LRA);
        TenMinutes(kBlock, [&](const float* p, unsigned n) { ebur128_add_frames_float(st, p, n); });
        double m = 0, s = 0, i = 0, lra = 0;
        ebur128_loudness_momentary(st, &m);
        ebur128_loudness_shortterm(st, &s);
        ebur128_loudness_global(st, &i);
        ebur128_loudness_range(st, &lra);
        benchmark::DoNotOptimize(m + s + i + lra);
        ebur128_destroy(&st);
    }
    Report(state);
}

void BM_LoudnessFrameByFrameReadingS(benchmark::State& state) {
    Audio();
    for (auto _ : state) {
        BS1770::AudioLoudnessMeter m(0, 3);
        m.Setup(kRate, kChannels, 10, 10, 3, 0, nullptr);
        m.Continue();
        double sum = 0;
        TenMinutes(1, [&](const float* p, unsigned n) {
            m.Process(p, n);
            sum += m.Loudness_S();
        });
        benchmark::DoNotOptimize(sum + m.Loudness_I_rel() + m.LoudnessRange());
    }
    Report(state);
}

void BM_TruePeak_Blocks(benchmark::State& state) {
    Audio();
    for (auto _ : state) {
        BS1770::AudioLevelTruePeakMeter tp;
        tp.Reset(kChannels, kRate);
        TenMinutes(kBlock, [&](const float* p, unsigned n) { tp.Process(p, n); });
        benchmark::DoNotOptimize(tp.TruePeakValue());
    }
    Report(state);
}

void BM_Libebur128TruePeak_Blocks(benchmark::State& state) {
    Audio();
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(kChannels, kRate, EBUR128_MODE_TRUE_PEAK);
        TenMinutes(kBlock, [&](const float* p, unsigned n) { ebur128_add_frames_float(st, p, n); });
        double peak = 0;
        ebur128_true_peak(st, 0, &peak);
        benchmark::DoNotOptimize(peak);
        ebur128_destroy(&st);
    }
    Report(state);
}

void BM_RmsMeter_Blocks(benchmark::State& state) {
    Audio();
    for (auto _ : state) {
        dsp::RMSmeter rms(300);
        TenMinutes(kBlock, [&](const float* p, unsigned n) { rms.PushData(p, n, kChannels, 32, true, kRate); });
        benchmark::DoNotOptimize(rms.GetRealRMS(0) + rms.GetRealRMS(1));
    }
    Report(state);
}

// The loop the RMS meter is measured against: per-channel sums of squares of the same blocks.
void BM_PlainSumOfSquares_Blocks(benchmark::State& state) {
    Audio();
    for (auto _ : state) {
        double sums[kChannels] = {};
        TenMinutes(kBlock, [&](const float* p, unsigned n) {
            for (unsigned i = 0; i < n; ++i) {
                for (unsigned c = 0; c < kChannels; ++c) {
                    const double x = p[i * kChannels + c];
                    sums[c] += x * x;
                }
            }
            benchmark::DoNotOptimize(sums);
        });
    }
    Report(state);
}

}  // namespace

BENCHMARK(BM_LoudnessMSIL_Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libebur128MSIL_Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoudnessFrameByFrameReadingS)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TruePeak_Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libebur128TruePeak_Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RmsMeter_Blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSumOfSquares_Blocks)->Unit(benchmark::kMillisecond);
