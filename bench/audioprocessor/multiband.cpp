// The crossover and dynamics elements against the same work written out, stereo, 1024-frame
// cycles of 48 kHz:
// - xover6: the six-band element (splits, gains, a loudness meter per band fed every frame)
//   against plain6: the same band tree as plain direct-form-II loops and one libebur128
//   short-term meter per band fed once per cycle;
// - drproc1: the element against chain: the bare dynamics chain's ProcessSample on the mean of
//   the frame, its gain applied to both channels;
// - lr2 and xover4: the two- and four-band elements, for their figures.
//
// Names: <impl>/<sample type>; items are stereo frames.

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "audioprocessor/arranger.h"
#include "audioprocessor/crossover-elements.h"
#include "audioprocessor/drproc1-element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/linkwitz-riley-element.h"
#include "dynamics/drp_control_chain.h"
#include "filters/linkwitz_riley.h"

#include "../support/BenchArranger.h"

namespace bench_audioprocessor_multiband {
namespace {

using namespace audioprocessor;

constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 1024;
constexpr uint32_t kRate = 48000;

// Fixes the rate and cycle length, and its Add hides the base's: it supplies the channel count, so
// an element type can be added by name alone. That works only for elements whose constructor
// accepts a channel count of 2 at that place.
struct BenchArranger : bench_support::BenchArranger {
    BenchArranger() : bench_support::BenchArranger(kRate, kFrames) {}
    template <class E>
    E* Add(std::string_view name) {
        return bench_support::BenchArranger::Add<E>(name, kChannels);
    }
};

// Builds interleaved stereo from a fixed seed, so every benchmark here of one sample type reads
// identical samples. The noise enters left and right with opposite signs, so it cancels, apart
// from rounding, in the frame mean that BareChain uses.
template <class T>
std::vector<T> Signal(size_t frames) {
    std::vector<T> v(frames * kChannels);
    uint64_t s = 12345;
    for (size_t i = 0; i < frames; ++i) {
        // The generator relies on unsigned arithmetic wrapping modulo 2^64. The shift by 11 then
        // keeps the upper 53 bits, which a double holds exactly, and noise lands in [-0.5, 0.5).
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = double(s >> 11) / double(1ull << 53) - 0.5;
        v[2 * i] = T(0.4 * std::sin(0.03 * double(i)) + 0.2 * noise);
        v[2 * i + 1] = T(0.3 * std::sin(0.11 * double(i)) - 0.2 * noise);
    }
    return v;
}

// Cycles through 64 different input blocks so that the meters see a changing signal.
constexpr size_t kBlocks = 64;

template <class E, class T>
void Element(benchmark::State& state) {
    BenchArranger a;
    auto* in = a.Add<InputElement<T>>("in");
    auto* e = a.Add<E>("el");
    e->ConnectSource(in);
    // Sources are connected before this call, and parameters are set only once it has succeeded.
    if (!a._FinalSetup()) {
        state.SkipWithError("set-up failed");
        return;
    }
    e->SetDefaultParameterValues();
    const std::vector<T> input = Signal<T>(kFrames * kBlocks);
    AElementBase& base = *e;
    // The element is asked for its multi-output interface first. Only when that is null is the
    // single-output one fetched, so exactly one branch of the loop below applies to a given E.
    IElementSources<T>* many = base.operator IElementSources<T>*();
    IElementSource<T>* one = many == nullptr ? base.operator IElementSource<T>*() : nullptr;
    size_t block = 0;
    for (auto _ : state) {
        // The order matters: open the cycle, hand over the input block, then ask for output. The
        // buffer is passed by pointer into input, which therefore has to outlive the loop.
        a._StartCycle();
        const void* ins[] = {input.data() + block * kFrames * kChannels};
        a._SetCycleInputBuffers(ins);
        if (many != nullptr) {
            // Every output is requested, so that a crossover is charged for all its bands and not
            // just the first.
            for (uint32_t b = 0; b < many->GetNumSources(); ++b)
                benchmark::DoNotOptimize(many->GetSource(b)->GetAudioData().data);
        } else {
            benchmark::DoNotOptimize(one->GetAudioData().data);
        }
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// One side of a split as three direct-form-II biquads.
struct PlainSplitSide {
    double b0[3], b1[3], b2[3], a1[3], a2[3];
    // Delays are kept per channel, so one object can serve both channels without mixing their
    // histories. They start at zero, whereas the coefficients above have no value until Set has
    // run.
    double w1[2][3] = {}, w2[2][3] = {};

    void Set(const dsp::_LinkwitzRileyCoeffs<double, 3u>& c, bool low) {
        for (int s = 0; s < 3; ++s) {
            const auto& q = low ? c.sections[s].low : c.sections[s].high;
            b0[s] = q.b0;
            b1[s] = q.b1;
            b2[s] = q.b2;
            a1[s] = q.a1;
            a2[s] = q.a2;
        }
    }
    // Filters one sample through the three sections in series, each output being the next one's
    // input. Samples of a channel must arrive in time order, one call each, because every call
    // advances the delays. The feedback terms are subtracted, so a1 and a2 belong to a denominator
    // 1 + a1 z^-1 + a2 z^-2.
    double Run(int ch, double x) {
        for (int s = 0; s < 3; ++s) {
            const double w = x - a1[s] * w1[ch][s] - a2[s] * w2[ch][s];
            x = b0[s] * w + b1[s] * w1[ch][s] + b2[s] * w2[ch][s];
            // The older delay takes the previous value before w1 is overwritten; swapped, both
            // would hold w.
            w2[ch][s] = w1[ch][s];
            w1[ch][s] = w;
        }
        return x;
    }
};

template <class T>
void PlainSix(benchmark::State& state) {
    // Split frequencies in ascending order, but not in tree order: index 1 is the root, index 3
    // splits its upper side, and 0, 2 and 4 make the final pairs.
    const double freqs[5] = {80, 275, 1000, 3000, 8000};
    PlainSplitSide low[5], high[5];
    for (int k = 0; k < 5; ++k) {
        dsp::_LinkwitzRileyCoeffs<double, 3u> c;
        c.SetCoefficients(freqs[k], kRate);
        low[k].Set(c, true);
        high[k].Set(c, false);
    }
    ebur128_state* meters[6];
    for (auto& m : meters)
        m = ebur128_init(kChannels, kRate, EBUR128_MODE_S);
    const std::vector<T> input = Signal<T>(kFrames * kBlocks);
    std::vector<T> bands[6];
    for (auto& b : bands)
        b.resize(kFrames * kChannels);
    const T gain[6] = {T(1), T(0.9), T(1.1), T(1), T(0.8), T(1.2)};
    size_t block = 0;
    double sum = 0;
    for (auto _ : state) {
        const T* x = input.data() + block * kFrames * kChannels;
        for (uint32_t f = 0; f < kFrames; ++f)
            for (int c = 0; c < 2; ++c) {
                const size_t i = 2 * f + c;
                const double v = double(x[i]);
                // Each Run changes filter state, so a side shared by several bands is run once and
                // its result kept. A 500 Hz component passes high[1] (above 275), low[3] (below
                // 3000) and low[2] (below 1000), and so ends up mainly in band 2. Bands 0 and 1
                // pass two splits, the others three.
                const double l = low[1].Run(c, v), h = high[1].Run(c, v);
                const double m = low[3].Run(c, h), u = high[3].Run(c, h);
                // Filtering is in double for both sample types; the result is narrowed to T before
                // the gain is applied.
                bands[0][i] = T(low[0].Run(c, l)) * gain[0];
                bands[1][i] = T(high[0].Run(c, l)) * gain[1];
                bands[2][i] = T(low[2].Run(c, m)) * gain[2];
                bands[3][i] = T(high[2].Run(c, m)) * gain[3];
                bands[4][i] = T(low[4].Run(c, u)) * gain[4];
                bands[5][i] = T(high[4].Run(c, u)) * gain[5];
            }
        // libebur128 counts frames, not samples, so kFrames covers all 2048 interleaved values of
        // a band. Each meter is also read every cycle, which makes the cost of reading its window
        // part of the measured time.
        for (int b = 0; b < 6; ++b) {
            if constexpr (std::is_same_v<T, float>)
                ebur128_add_frames_float(meters[b], bands[b].data(), kFrames);
            else
                ebur128_add_frames_double(meters[b], bands[b].data(), kFrames);
            double s = 0;
            ebur128_loudness_shortterm(meters[b], &s);
            sum += s;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    for (auto& m : meters)
        ebur128_destroy(&m);
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

template <class T>
void BareChain(benchmark::State& state) {
    dsp::DrpControlChain chain(kRate, dsp::DrpParSet::Set0);
    dsp::DrpParameters p;
    p.Init(dsp::DrpParSet::Set0);
    p.filter.type = dsp::BiquadFilterType::HPF;
    // The frequency is given as a fraction of the sample rate: 90 / 48000 = 0.001875.
    p.filter.freq = 90.0f / float(kRate);
    p.filter.qual = 0.71f;
    p.filter.shelfDb = -20.0f;
    p.time = {10.0f, 100.0f, 300.0f};
    p.curve.referenceLevel = 0;
    p.curve.thresholdLimitter = -6;
    p.curve.thresholdCompressor = -50;
    p.curve.thresholdExpander = -80;
    p.curve.thresholdGate = -81;
    p.curve.slopeLimitter = 0.1f;
    p.curve.slopeCompressor = 0.6f;
    p.curve.slopeExpander = 2.0f;
    p.bypass = false;
    // Called after the last field of p is written and before the first sample is processed.
    chain.Setup(p);
    const std::vector<T> input = Signal<T>(kFrames * kBlocks);
    std::vector<T> output(kFrames * kChannels);
    size_t block = 0;
    for (auto _ : state) {
        const T* x = input.data() + block * kFrames * kChannels;
        for (uint32_t f = 0; f < kFrames; ++f) {
            // One gain is computed per frame from the mean of both channels and applied to each,
            // which keeps their ratio: samples 0.5 and 0.1 give the chain 0.3. The chain carries
            // state between calls, so frames go through in order.
            const T g = T(chain.ProcessSample(double(x[2 * f] + x[2 * f + 1]) * 0.5));
            output[2 * f] = x[2 * f] * g;
            output[2 * f + 1] = x[2 * f + 1] * g;
        }
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// The sample type appears twice and must agree, since Element feeds E from an InputElement<T>.
BENCHMARK(Element<Xover6LRElement<float>, float>)->Name("xover6/float");
BENCHMARK(PlainSix<float>)->Name("plain6/float");
BENCHMARK(Element<Xover6LRElement<double>, double>)->Name("xover6/double");
BENCHMARK(PlainSix<double>)->Name("plain6/double");
BENCHMARK(Element<DRProc1Element<float>, float>)->Name("drproc1/float");
BENCHMARK(BareChain<float>)->Name("chain/float");
BENCHMARK(Element<DRProc1Element<double>, double>)->Name("drproc1/double");
BENCHMARK(BareChain<double>)->Name("chain/double");
BENCHMARK(Element<LinkwitzRileyElement<float>, float>)->Name("lr2/float");
BENCHMARK(Element<LinkwitzRileyElement<double>, double>)->Name("lr2/double");
BENCHMARK(Element<Xover4LRElement<float>, float>)->Name("xover4/float");
BENCHMARK(Element<Xover4LRElement<double>, double>)->Name("xover4/double");

}  // namespace
}  // namespace bench_audioprocessor_multiband
