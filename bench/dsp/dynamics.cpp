// Dynamics blocks against the plain code they must keep up with, 48 kHz stereo in 1024-frame
// blocks, in one program so that the ratios come from one run:
// - DrpControlChain (one per channel) against the same chain written here with std::log10 and
//   std::pow in place of the two tables;
// - a stereo gain loop (float and double) reading its gains from a group's live values, alone,
//   with an idle group and with a group that is always gliding, advanced frame by frame or in
//   the block form.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dynamics/drp_control_chain.h"
#include "dynamics/peak_detector.h"
#include "filters/biquad.h"
#include "levels/level_helpers.h"
#include "smoothing/par_group_xp.h"

#include "../support/Noise.h"

namespace {

constexpr size_t kFrames = 1024;
constexpr size_t kInputFrames = 48000;  // one second, walked through block by block

using bench_support::Noise;

// Stereo noise whose level sweeps from 0 to -60 dB and back twice a second, so that the chain
// passes through every region of its curve and its gate.
std::vector<double> SideChain() {
    std::vector<double> v = Noise(2 * kInputFrames, 7);
    for (size_t i = 0; i < kInputFrames; ++i) {
        const double db = -30.0 - 30.0 * std::cos(4 * M_PI * double(i) / double(kInputFrames));
        const double g = std::pow(10.0, db / 20);
        v[2 * i] *= g;
        v[2 * i + 1] *= g;
    }
    return v;
}

dsp::DrpParameters BenchParameters() {
    dsp::DrpParameters p;
    p.Init(dsp::DrpParSet::Set1);
    p.filter = {dsp::BiquadFilterType::HPF, 100.0f / 48000, 0.0f, 0.7f, -40.0f};
    return p;
}

// The chain with the same steps, logarithm and power from the C library.
class StdMathChain {
public:
    explicit StdMathChain(const dsp::DrpParameters& p) {
        dsp::CalculateBiquadCoefficients<double>(_c, p.filter.type, p.filter.freq, dsp::DbToValue(p.filter.gainDb),
                                                 p.filter.qual, dsp::DbToValue(p.filter.shelfDb));
        _det.SetDynamic(p.time.attackMs, p.time.releaseMs, 48000);
        _hold = uint32_t(48000.0 * p.time.ngDelayMs / 1000.0);
        const dsp::DrpCurveParameters& c = p.curve;
        const double R = c.referenceLevel;
        _TL = R + c.thresholdLimitter;
        _TC = R + c.thresholdCompressor;
        _TE = R + c.thresholdExpander;
        _TG = R + c.thresholdGate;
        _SL = c.slopeLimitter;
        _SC = c.slopeCompressor;
        _SE = c.slopeExpander;
        _YL = R + _SL * c.thresholdLimitter;
        _YC = _YL + (c.thresholdCompressor - c.thresholdLimitter) * _SC;
        _YE = _YC + (c.thresholdExpander - c.thresholdCompressor);
    }

    double ProcessSample(double x) {
        const double w0 = x - _c.a1 * _w1 - _c.a2 * _w2;
        const double y = _c.b0 * w0 + _c.b1 * _w1 + _c.b2 * _w2;
        _w2 = _w1;
        _w1 = w0;
        const double env = _det.ProcessSampleAbs(y);
        const double L = env >= 1e-6 ? 20.0 * std::log10(env) : -120.0;
        double target;
        if (L < _TG && _countdown == 0) {
            target = 0.0;
        } else {
            if (L < _TG)
                --_countdown;
            else
                _countdown = _hold;
            double O;
            if (L >= _TL)
                O = _YL + (L - _TL) * _SL;
            else if (L >= _TC)
                O = _YC + (L - _TC) * _SC;
            else if (L >= _TE)
                O = _YE + (L - _TE);
            else
                O = _YE + (L - _TE) * _SE;
            const double G = O - L;
            target = G <= -100.0 ? 0.0 : std::pow(10.0, G / 20.0);
        }
        if (target == _gain)
            return _gain;
        if (target < 1e-6)
            _gain = 0.0;
        else if (target > _gain)
            _gain = _gain < 1e-6 ? 1e-6 : std::min(_gain * 1.4125, target);
        else
            _gain = std::max(_gain * (_countdown != 0 ? 0.89125 : 0.988553), target);
        return _gain;
    }

private:
    dsp::_BiquadCoeffs<double> _c;
    double _w1 = 0, _w2 = 0;
    dsp::PeakDetector _det;
    double _TL, _TC, _TE, _TG, _SL, _SC, _SE, _YL, _YC, _YE;
    uint32_t _hold = 0, _countdown = 0;
    double _gain = 0;
};

template <class Chain, class... Args>
void RunChains(benchmark::State& state, Chain& left, Chain& right) {
    const std::vector<double> input = SideChain();
    std::vector<double> gains(2 * kFrames);
    size_t offset = 0;
    for (auto _ : state) {
        const double* in = input.data() + 2 * offset;
        for (size_t i = 0; i < kFrames; ++i) {
            gains[2 * i] = left.ProcessSample(in[2 * i]);
            gains[2 * i + 1] = right.ProcessSample(in[2 * i + 1]);
        }
        benchmark::DoNotOptimize(gains.data());
        benchmark::ClobberMemory();
        offset = offset + 2 * kFrames > kInputFrames ? 0 : offset + kFrames;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
}

void BM_DrpControlChain(benchmark::State& state) {
    dsp::DrpControlChain left(48000, dsp::DrpParSet::Set1), right(48000, dsp::DrpParSet::Set1);
    left.Setup(BenchParameters());
    right.Setup(BenchParameters());
    RunChains(state, left, right);
}

void BM_StdMathChain(benchmark::State& state) {
    StdMathChain left(BenchParameters()), right(BenchParameters());
    RunChains(state, left, right);
}

BENCHMARK(BM_DrpControlChain);
BENCHMARK(BM_StdMathChain);

// ---- gain loops
//
// The loop of a gain element over an interleaved block: the channel count comes from the stream
// (here 2 at run time), each frame multiplied by the live gains. With a group, either advanced
// after every frame (per_frame), or in the block form (block): one AdvanceBlock per block, the
// same loop over the live gains when it reports no change, and over its per-frame rows
// otherwise. The rows lie like the interleaved samples, so a gliding block can also be one flat
// multiply of samples by rows (block_flat). The rows can also be written into the output
// block itself and multiplied there by the samples (block_in_output): the loop then touches no
// more memory than the plain one. With doubles, samples, output and rows of a 1024-frame stereo
// block are 48 KB, past a 32 KB first-level data cache, which samples and output alone just fill:
// block_flat then misses it about five times as often as block_in_output. The loop with the count
// fixed at compile time is vectorised whole; it is measured too (plain_fixed_stereo) to show
// what the run-time count costs.

enum class GroupUse { None, Idle, Gliding };
enum class Advance { PerFrame, Block, BlockFlat, BlockInOutput };

constexpr size_t kGainRun = kFrames;  // frames per AdvanceBlock

// The gain loop over n frames: with the same gains for every frame, or a row of gains per frame.
// Input, output and gains never overlap (as in an element, whose blocks and gains are its own).
template <bool kRowPerFrame, class T>
inline void GainFrames(const T* __restrict in, T* __restrict o, const T* __restrict g, size_t channels, size_t n) {
    for (size_t i = 0; i < n; ++i, in += channels, o += channels) {
        for (size_t c = 0; c < channels; ++c)
            o[c] = in[c] * g[c];
        if (kRowPerFrame)
            g += channels;
    }
}

// Input, output and rows of one gain loop in one allocation at fixed distances: 2 KB and 1 KB
// off a multiple of 4 KB. Left to the allocator, input and output of some loops lay 16 bytes off
// one, and each load then waited on a store to the address 4 KB away (the plain float loop ran
// at 60 % of the speed of the same loop with the group).
template <class T>
class GainBuffers {
public:
    GainBuffers(size_t samples, size_t rowSamples)
        : _storage(samples + kOutShift + samples + kRowsShift + rowSamples + kLine),
          _in(Aligned(_storage.data())),
          _out(_in + samples + kOutShift),
          _rows(_out + samples + kRowsShift) {
        const std::vector<double> d = Noise(samples, 9);
        std::copy(d.begin(), d.end(), _in);
    }
    const T* In() const { return _in; }
    T* Out() { return _out; }
    T* Rows() { return _rows; }

private:
    static constexpr size_t kLine = 64 / sizeof(T);
    static constexpr size_t kOutShift = 2048 / sizeof(T);
    static constexpr size_t kRowsShift = 1024 / sizeof(T);
    static T* Aligned(T* p) { return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63)); }
    std::vector<T> _storage;
    T* _in;
    T* _out;
    T* _rows;
};

// The gain loop with the group advanced after every frame: the gains are its live values.
template <class T>
inline void GainFramesAdvancing(const T* __restrict in, T* __restrict o, const T* g, size_t channels, size_t n,
                                dsp::ParGroupXP<T>& group) {
    for (size_t i = 0; i < n; ++i, in += channels, o += channels) {
        for (size_t c = 0; c < channels; ++c)
            o[c] = in[c] * g[c];
        group.AdvanceOneSample();
    }
}

// Samples times one gain each; the output may be the gains.
template <class T>
inline void GainSamples(const T* __restrict in, const T* g, T* o, size_t n) {
    for (size_t k = 0; k < n; ++k)
        o[k] = in[k] * g[k];
}

template <class T, GroupUse use, Advance advance>
void BM_GainLoop(benchmark::State& state) {
    const size_t channels = size_t(state.range(0));
    GainBuffers<T> buffers(channels * kFrames, channels * kGainRun);
    std::vector<T> gains(channels, T(0.5));
    dsp::ParGroupXP<T> group(uint32_t(channels), gains.data(), dsp::ExpPullFactor<T>(1.5, 48000),
                             dsp::ParGroupInit::FromLive);
    std::vector<T> requests[2] = {std::vector<T>(channels, T(0.25)), std::vector<T>(channels, T(0.8))};
    int which = 0;
    for (auto _ : state) {
        if (use == GroupUse::Gliding) {
            // 982 (float) or 2429 (double) steps: a request every 1024 frames keeps the group
            // gliding all the time.
            group.RequestValues(requests[which].data());
            which ^= 1;
        }
        const T* in = buffers.In();
        T* o = buffers.Out();
        if (advance == Advance::PerFrame) {
            GainFramesAdvancing(in, o, gains.data(), channels, kFrames, group);
        } else {
            for (size_t done = 0; done < kFrames; done += kGainRun) {
                const size_t n = std::min(kGainRun, kFrames - done);
                const size_t at = done * channels;
                // The plain loop is this one without the group.
                T* r = advance == Advance::BlockInOutput ? o + at : buffers.Rows();
                if (use == GroupUse::None || !group.AdvanceBlock(uint32_t(n), r)) {
                    GainFrames<false>(in + at, o + at, gains.data(), channels, n);
                } else if (advance == Advance::BlockInOutput) {
                    GainSamples(in + at, o + at, o + at, n * channels);
                } else if (advance == Advance::BlockFlat) {
                    GainSamples(in + at, r, o + at, n * channels);
                } else {
                    GainFrames<true>(in + at, o + at, r, channels, n);
                }
            }
        }
        benchmark::DoNotOptimize(buffers.Out());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
}

template <class T>
void BM_GainLoopFixedStereo(benchmark::State& state) {
    GainBuffers<T> buffers(2 * kFrames, 0);
    const T* noise = buffers.In();
    T* out = buffers.Out();
    const T gains[2] = {T(0.5), T(0.5)};
    for (auto _ : state) {
        for (size_t i = 0; i < kFrames; ++i) {
            out[2 * i] = noise[2 * i] * gains[0];
            out[2 * i + 1] = noise[2 * i + 1] * gains[1];
        }
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kFrames));
}

#define KARBIS_GAIN_LOOP(T, use, advance, name) \
    BENCHMARK(BM_GainLoop<T, GroupUse::use, Advance::advance>)->Name("BM_GainLoop<" #T ">/" name)->Arg(2)
#define KARBIS_GAIN_LOOPS(T)                                                         \
    KARBIS_GAIN_LOOP(T, None, Block, "plain");                                       \
    KARBIS_GAIN_LOOP(T, Idle, PerFrame, "idle_group_per_frame");                     \
    KARBIS_GAIN_LOOP(T, Idle, Block, "idle_group_block");                            \
    KARBIS_GAIN_LOOP(T, Gliding, PerFrame, "gliding_group_per_frame");               \
    KARBIS_GAIN_LOOP(T, Gliding, Block, "gliding_group_block");                      \
    KARBIS_GAIN_LOOP(T, Gliding, BlockFlat, "gliding_group_block_flat");             \
    KARBIS_GAIN_LOOP(T, Gliding, BlockInOutput, "gliding_group_block_in_output");    \
    BENCHMARK(BM_GainLoopFixedStereo<T>)->Name("BM_GainLoop<" #T ">/plain_fixed_stereo")

KARBIS_GAIN_LOOPS(float);
KARBIS_GAIN_LOOPS(double);

}  // namespace
