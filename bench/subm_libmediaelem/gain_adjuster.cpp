// The gain adjuster's own cost: a pull with a ramp pending against the bare ramp
// (AudioBuffer::ApplyGainFade) on the same 1024-frame stereo float buffer. The goal is a pull at
// most 1.2 times the bare ramp. The ramp is so slow that the samples keep their magnitude over
// millions of iterations (no denormals).
//
// Names: GainAdjusterPullWithRamp, ApplyGainFade1024Stereo.

#include <benchmark/benchmark.h>

#include <memory>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "gain-adjuster.h"
#include "media-buffer.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kFrames = 1024;

media::AudioBufferPtr HalfLevelBuffer() {
    auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
    auto buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
    auto* samples = reinterpret_cast<float*>(buffer->GetMemoryPtr());
    for (int64_t i = 0; i < kFrames * 2; ++i)
        samples[i] = 0.5f;
    return buffer;
}

class SameBufferSource final : public media::IMediaSource {
public:
    SameBufferSource() { _buffer.audio = HalfLevelBuffer(); }
    media::MediaBuffer GetMediaData() override { return _buffer; }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return kFrames;
    }

private:
    media::MediaBuffer _buffer;
};

void BM_GainAdjusterPullWithRamp(benchmark::State& state) {
    auto adjuster = media::CreateGainAdjuster();
    adjuster->ConnectMediaSource(std::make_shared<SameBufferSource>());
    adjuster->SetGain(0.5, 1e9);
    for (auto _ : state) {
        media::MediaBuffer out = adjuster->GetMediaData();
        benchmark::DoNotOptimize(out.audio.get());
    }
}
BENCHMARK(BM_GainAdjusterPullWithRamp);

void BM_ApplyGainFade1024Stereo(benchmark::State& state) {
    media::AudioBufferPtr buffer = HalfLevelBuffer();
    const double start = 1.0 - 1e-9;
    const double end = start - 1e-9;
    for (auto _ : state) {
        buffer->ApplyGainFade(start, end, 0, 0);
        benchmark::DoNotOptimize(buffer->GetMemoryPtr());
    }
}
BENCHMARK(BM_ApplyGainFade1024Stereo);

}  // namespace
