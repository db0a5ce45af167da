// Frames per second of the libsoxr converter through dsp::IAudioResampler (Put of a 1024-frame
// block, then all output read in place and dropped from its store) against libsoxr called
// directly with the same recipe into a preallocated buffer, 44.1 to 48 kHz stereo in 32-bit float.
//
// Names: <impl>, impl AudioResampler or DirectSoxr; counters report input frames per second.

#include <benchmark/benchmark.h>

#include <soxr.h>

#include <cmath>
#include <vector>

#include "resample/audio_resampler.h"

namespace {

constexpr size_t kDspResampleFrames = 1024;

std::vector<float> DspResampleInput() {
    std::vector<float> samples(kDspResampleFrames * 2);
    for (size_t i = 0; i < kDspResampleFrames; ++i)
        samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(0.142 * double(i)));
    return samples;
}

void AudioResampler(benchmark::State& state) {
    const std::vector<float> input = DspResampleInput();
    auto resampler = dsp::CreateAudioResamplerSoX();
    resampler->SetPcmInFormat(44100, 2, 32, true);
    resampler->SetPcmOutFormat(48000, 2, 32, true);
    resampler->Start(0, false, 2.0);
    for (auto _ : state) {
        resampler->Put(input.data(), kDspResampleFrames);
        const unsigned long held = resampler->GetAvailableOutputSamples();
        benchmark::DoNotOptimize(resampler->GetPtrToOutSamples(held));
        resampler->DropSamples(held);
    }
    state.counters["in_frames/s"] =
        benchmark::Counter(double(state.iterations() * kDspResampleFrames), benchmark::Counter::kIsRate);
}

void DirectSoxr(benchmark::State& state) {
    const std::vector<float> input = DspResampleInput();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(44100, 48000, 2, nullptr, &io, &quality, &runtime);
    std::vector<float> output(2 * 2 * kDspResampleFrames);
    for (auto _ : state) {
        size_t used = 0, done = 0;
        soxr_process(soxr, input.data(), kDspResampleFrames, &used, output.data(), output.size() / 2, &done);
        benchmark::DoNotOptimize(output.data());
    }
    soxr_delete(soxr);
    state.counters["in_frames/s"] =
        benchmark::Counter(double(state.iterations() * kDspResampleFrames), benchmark::Counter::kIsRate);
}

BENCHMARK(AudioResampler);
BENCHMARK(DirectSoxr);

}  // namespace
