// The level meter's pull (GetMediaData on a prepared float buffer, 2 and 8 channels, 64, 1024
// and 4096 frames, with and without a level callback) against two anchors on the same buffer:
// memcpy of its bytes and libebur128 measuring its sample peak. Goals at 1024 stereo frames: at
// most 3x memcpy and 0.05x libebur128; at 64 frames at most 0.1x libebur128. The counter
// "allocs" is the operator new calls per pull after the first buffer (goal 0).
//
// Names: LevelMeterPull/<channels>/<frames>/<callback>, Memcpy/<channels>/<frames>,
// Ebur128SamplePeak/<channels>/<frames>.

#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../support/DiscardLog.h"
#include "AllocationCounter.h"
#include "LevelMeter.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "video-codec-type.h"

namespace {

// Initialised at namespace scope, so the environment and its discarding log are set up before the
// benchmarks run and no log output is written during the timing.
const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

// Noise at about -10 dBFS, the same every run.
std::vector<float> Noise(size_t samples) {
    std::mt19937 random(11);
    // The bounds set the peak, not the average: 20·log10(0.3) is about -10.5 dBFS, while the RMS
    // of uniform noise in this range is near -15 dBFS.
    std::uniform_real_distribution<float> value(-0.3f, 0.3f);
    std::vector<float> out(samples);
    for (float& s : out)
        s = value(random);
    return out;
}

// Source that answers each pull with the one buffer filled in its constructor, so the timed loop
// pays for the meter and not for producing audio. It never returns an empty buffer, so the stream
// has no end and the loop may run for as many iterations as the library picks.
class SameBufferSource final : public media::IMediaSource {
public:
    SameBufferSource(uint32_t channels, int64_t frames) {
        _buffer.audio = media::AudioBuffer::Allocate(
            media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, channels), media::SampleCounter(frames));
        // The noise is sized in samples, not frames, to match the allocation: 1024 frames of 2
        // channels give 2048 floats, or 8192 bytes.
        const std::vector<float> noise = Noise(size_t(frames) * channels);
        std::memcpy(_buffer.audio->GetMemoryPtr(), noise.data(), noise.size() * sizeof(float));
    }
    media::MediaBuffer GetMediaData() override { return _buffer; }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID) override {
        return frames;
    }

private:
    media::MediaBuffer _buffer;
};

void BM_LevelMeterPull(benchmark::State& state) {
    const auto channels = uint32_t(state.range(0));
    const int64_t frames = state.range(1);
    // Declared before the meter because the callback holds a reference to it and must not outlive
    // it.
    float sink = 0.0f;
    auto meter = state.range(2) != 0
                     ? std::make_shared<Core::LevelMeter>([&](Core::StereoLevels l) { sink += l.Left; }, uint64_t(480))
                     : std::make_shared<Core::LevelMeter>();
    meter->ConnectMediaSource(std::make_shared<SameBufferSource>(channels, frames));
    // One pull before the counter is created and the timing starts, so that whatever the first
    // buffer costs is left out of both results.
    meter->GetMediaData();
    karbis_test::AllocationCounter count;
    for (auto _ : state) {
        media::MediaBuffer out = meter->GetMediaData();
        benchmark::DoNotOptimize(out.audio.get());
    }
    // An average over the run: one allocation in each pull reads as 1, a single one in 1000 pulls
    // as 0.001.
    state.counters["allocs"] = benchmark::Counter(double(count.Allocations()) / double(state.iterations()));
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(int64_t(state.iterations()) * frames * channels * int64_t(sizeof(float)));
}
// The lists are in the order of range(0), range(1) and range(2): channels, frames, callback off or
// on, which makes 12 runs.
BENCHMARK(BM_LevelMeterPull)->ArgsProduct({{2, 8}, {64, 1024, 4096}, {0, 1}});

void BM_Memcpy(benchmark::State& state) {
    const size_t samples = size_t(state.range(0) * state.range(1));
    const std::vector<float> in = Noise(samples);
    std::vector<float> out(samples);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), samples * sizeof(float));
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the copied bytes are read, so the memcpy can't be dropped as a
        // dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples * sizeof(float)));
}
BENCHMARK(BM_Memcpy)->ArgsProduct({{2, 8}, {64, 1024, 4096}});

void BM_Ebur128SamplePeak(benchmark::State& state) {
    const auto channels = unsigned(state.range(0));
    const size_t frames = size_t(state.range(1));
    const std::vector<float> in = Noise(frames * channels);
    // Created once outside the loop, so set-up isn't timed. The peak it keeps covers all frames
    // added since then, and as the input repeats, it stays the same after the first iteration.
    ebur128_state* meter = ebur128_init(channels, 48000, EBUR128_MODE_SAMPLE_PEAK);
    double peak = 0.0;
    for (auto _ : state) {
        // Takes the count of frames per channel, not of samples. This call scans the audio; the
        // query after it only reads channel 0's stored result.
        ebur128_add_frames_float(meter, in.data(), frames);
        ebur128_sample_peak(meter, 0, &peak);
        benchmark::DoNotOptimize(peak);
    }
    ebur128_destroy(&meter);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frames * channels * sizeof(float)));
}
BENCHMARK(BM_Ebur128SamplePeak)->ArgsProduct({{2, 8}, {64, 1024, 4096}});

}  // namespace
