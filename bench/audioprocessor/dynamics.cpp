// The dynamics elements against the bare loop that does the same per frame, stereo 48 kHz,
// 1024-frame cycles, float and double, in one program so that the ratios come from one run:
// - the limiter element (settled, factory defaults) against a plain loop with the same steps:
//   input gain, one biquad on the channels' mean, the peak detector, the level by std::log10,
//   the gain computer by std::exp above the threshold, a hard clip to the ceiling, and the
//   wet/dry mix.
// The input is noise whose level sweeps from +6 to -30 dBFS and back twice a second, so that the
// limiter, its clipper and its idle stretches all take their share; it is walked through cycle
// by cycle. Each element runs its own processing step only (its cycle state reset, its block
// asked for), reading a block the input element offers in place.
//
// Names: <impl>/<sample type>.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/limitter-element.h"
#include "dynamics/peak_detector.h"
#include "filters/biquad.h"
#include "levels/level_helpers.h"

#include "../support/BenchArranger.h"
#include "../support/Noise.h"

namespace bench_audioprocessor_dynamics {
namespace {

using namespace audioprocessor;

constexpr uint32_t kFrames = 1024;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kRate = 48000;
constexpr size_t kInputFrames = 48 * 1024;  // about a second, a whole number of cycles

template <class T>
std::vector<T> SweptNoise() {
    std::vector<T> v = bench_support::Noise<T>(size_t(kChannels) * kInputFrames, 11);
    for (size_t i = 0; i < kInputFrames; ++i) {
        const double db = -12.0 - 18.0 * std::cos(4 * M_PI * double(i) / double(kInputFrames));
        const T g = T(std::pow(10.0, db / 20));  // peaks from -30 to +6 dBFS
        v[2 * i] *= g;
        v[2 * i + 1] *= g;
    }
    return v;
}

template <class T>
void LimitterElementSettled(benchmark::State& state) {
    bench_support::BenchArranger a(kRate, kFrames);
    auto* in = a.Add<InputElement<T>>("in", kChannels);
    auto* e = a.Add<LimitterElement<T>>("lim", kChannels, T(1.5));
    e->ConnectSource(in);
    if (!a._FinalSetup())
        return state.SkipWithError("set-up failed");
    e->SetDefaultParameterValues();
    const std::vector<T> input = SweptNoise<T>();
    size_t offset = 0;
    auto cycle = [&] {
        a._StartCycle();
        const void* ins[] = {input.data() + kChannels * offset};
        a._SetCycleInputBuffers(ins);
        offset = offset + 2 * kFrames > kInputFrames ? 0 : offset + kFrames;
        return e->GetAudioData().data;
    };
    for (int k = 0; k < 4; ++k)
        cycle();  // the ramps land
    for (auto _ : state) {
        benchmark::DoNotOptimize(cycle());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

// The same work per frame, written out with the C library's logarithm and exponential, the
// element's factory defaults as constants.
template <class T>
class PlainLimiter {
public:
    PlainLimiter() {
        dsp::CalculateBiquadCoefficients<T>(_c, dsp::BiquadFilterType::HPF, T(90.0 / kRate), T(1), T(0.71), T(0.1));
        _detector.SetDynamic(1.5, 10.0, kRate);
    }

    void Process(const T* in, T* out) {
        const T a1 = _c.a1, a2 = _c.a2, b0 = _c.b0, b1 = _c.b1, b2 = _c.b2;
        for (uint32_t i = 0; i < kFrames; ++i, in += 2, out += 2) {
            const T l = in[0] * _inGain, r = in[1] * _inGain;
            const T chain = (l + r) * T(0.5);
            const T w = chain - a1 * _w1 - a2 * _w2;
            const T y = b0 * w + b1 * _w1 + b2 * _w2;
            _w2 = _w1;
            _w1 = w;
            const double env = _detector.ProcessSampleAbs(double(y));
            const double level = env < 1e-6 ? -120.0 : 20.0 * std::log10(env);
            T g = T(1);
            if (level > _threshold) {
                const double reduction = (_threshold - level) * _slopeComplement;
                g = reduction < -120.0 ? T(0) : T(std::exp(reduction / 8.685889638065037));
            }
            const T sl = std::clamp(l * g, -_ceiling, _ceiling);
            const T sr = std::clamp(r * g, -_ceiling, _ceiling);
            out[0] = sl * _outGain + in[0] * _directGain;
            out[1] = sr * _outGain + in[1] * _directGain;
        }
    }

private:
    dsp::_BiquadCoeffs<T> _c;
    T _w1 = 0, _w2 = 0;
    dsp::PeakDetector _detector;
    const T _inGain = T(1), _outGain = T(1), _directGain = T(0);
    const double _threshold = -6.0, _slopeComplement = 0.8;
    const T _ceiling = dsp::DbToValue(T(-0.1));
};

template <class T>
void PlainLimiterLoop(benchmark::State& state) {
    PlainLimiter<T> limiter;
    const std::vector<T> input = SweptNoise<T>();
    std::vector<T> output(size_t(kChannels) * kFrames);
    size_t offset = 0;
    for (auto _ : state) {
        limiter.Process(input.data() + kChannels * offset, output.data());
        offset = offset + 2 * kFrames > kInputFrames ? 0 : offset + kFrames;
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK(LimitterElementSettled<float>)->Name("limitter_element/float");
BENCHMARK(PlainLimiterLoop<float>)->Name("plain_limiter/float");
BENCHMARK(LimitterElementSettled<double>)->Name("limitter_element/double");
BENCHMARK(PlainLimiterLoop<double>)->Name("plain_limiter/double");

}  // namespace
}  // namespace bench_audioprocessor_dynamics
