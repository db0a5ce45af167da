// One programme cycle of the player's render graph against the same work done by bare loops.
// The graph: a live source on the timeline mixer, the audio processor node in pass-through, the
// output gain, the level meter, the splitter "Main" and two outputs with their device gains,
// each output's block copied into a device period as a "Null" device's render does. The bare
// kernels: the same sum, copy, gains, peak and copies as plain loops over the same 480 stereo
// float frames. The ratio asked for is ns_per_cycle of RenderCycleGraph over that of
// RenderCycleBare, both from the same run.
// Instruction counts of one cycle: each cycle is kept out of line, so valgrind --tool=callgrind
// --collect-atstart=no --toggle-collect='*RenderCycleOnce*' counts cycles only; the Ir of each
// RenderCycleOnce over its calls is the figure per cycle.
//
// Names: RenderCycleBare, RenderCycleGraph.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/DiscardLog.h"
#include "LevelMeter.h"
#include "_karbis/audio-processor-karbis.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-splitter.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "gain-adjuster.h"
#include "media-buffer.h"
#include "media-format.h"
#include "timeline-mixer.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kFrames = 480;
constexpr size_t kSamples = size_t(kFrames) * 2;

class RepeatingSource final : public media::IMediaSource {
public:
    RepeatingSource() {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
        _buffer.audio = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
        std::vector<float> samples(kSamples);
        for (size_t i = 0; i < kSamples; ++i)
            samples[i] = 0.5f * float(std::sin(double(i) * 0.06));
        _buffer.audio->PutAudioSamplesToBufferInterleaved(samples.data(), 0, kFrames);
    }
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

// One cycle, kept out of line so that an instruction count can be limited to it.
template <class F>
[[gnu::noinline]] void RenderCycleOnce(F& cycle) {
    cycle();
}

void BM_RenderCycleBare(benchmark::State& state) {
    std::vector<float> source(kSamples), mix(kSamples), processed(kSamples), copy(kSamples), device1(kSamples),
        device2(kSamples);
    for (size_t i = 0; i < kSamples; ++i)
        source[i] = 0.5f * float(std::sin(double(i) * 0.06));
    const float outputGain = 0.9f, gain1 = 0.8f, gain2 = 0.7f;
    auto cycle = [&] {
        std::fill(mix.begin(), mix.end(), 0.0f);  // the mixer's sum
        for (size_t i = 0; i < kSamples; ++i)
            mix[i] += source[i];
        std::memcpy(processed.data(), mix.data(), kSamples * sizeof(float));  // pass-through processor
        for (float& v : processed)
            v *= outputGain;
        float peakL = 0.0f, peakR = 0.0f;  // the meter
        for (size_t i = 0; i < kSamples; i += 2) {
            peakL = std::max(peakL, std::fabs(processed[i]));
            peakR = std::max(peakR, std::fabs(processed[i + 1]));
        }
        benchmark::DoNotOptimize(peakL);
        benchmark::DoNotOptimize(peakR);
        std::memcpy(copy.data(), processed.data(), kSamples * sizeof(float));  // the splitter's slave copy
        for (float& v : processed)
            v *= gain1;
        for (float& v : copy)
            v *= gain2;
        std::memcpy(device1.data(), processed.data(), kSamples * sizeof(float));  // the renders' fills
        std::memcpy(device2.data(), copy.data(), kSamples * sizeof(float));
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        RenderCycleOnce(cycle);
    state.counters["ns_per_cycle"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RenderCycleGraph(benchmark::State& state) {
    const media::MediaStreamID stream(L"Main");
    media::TimelineMixerInfo info;
    info.AudioStreamId = stream;
    info.AudioFormatPtr = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
    info.AudioBufferSampleSize = media::SampleCounter(kFrames);
    auto mixer = media::CreateTimelineMixer(info);
    mixer->AddMediaSource(std::make_shared<RepeatingSource>(), media::MediaStreamMode::Live);
    auto processor = media::CreateAudioProcessorKarbis(nullptr);
    processor->SetupProcessingCycle(48000, uint32_t(kFrames));
    processor->SetupCrossFade(500, 300);
    processor->SelectStreamToProcess(stream, media::MediaType::Audio);
    processor->SuggestAudioFormat(media::AudioCodecType::PCM32Float, stream);
    processor->ConnectMediaSource(mixer);
    auto outputGain = media::CreateGainAdjuster();
    outputGain->ConnectMediaSource(processor);
    outputGain->SetGain(0.9, 0.0);
    auto meter = std::make_shared<Core::LevelMeter>();
    meter->ConnectMediaSource(outputGain);
    media::EmptySplitterBufferFmt silence;
    silence.Format = *info.AudioFormatPtr;
    silence.SampleCount = uint32_t(kFrames);
    auto splitter = media::CreateAudioSplitter(L"Main", {L"Dev1", L"Dev2"}, L"Dev1", silence);
    splitter->ConnectMediaSource(meter);
    auto gain1 = media::CreateGainAdjuster();
    gain1->ConnectMediaSource(splitter->GetAudioSplitterSource(L"Dev1"));
    gain1->SetGain(0.8, 0.0);
    auto gain2 = media::CreateGainAdjuster();
    gain2->ConnectMediaSource(splitter->GetAudioSplitterSource(L"Dev2"));
    gain2->SetGain(0.7, 0.0);
    std::vector<float> device1(kSamples), device2(kSamples);
    auto cycle = [&] {
        media::MediaBuffer a = gain1->GetMediaData();
        media::MediaBuffer b = gain2->GetMediaData();
        if (a.audio)
            a.audio->GetAudioSamplesFromBufferInterleaved(device1.data(), 0, kFrames);
        if (b.audio)
            b.audio->GetAudioSamplesFromBufferInterleaved(device2.data(), 0, kFrames);
        benchmark::ClobberMemory();
    };
    for (auto _ : state)
        RenderCycleOnce(cycle);
    benchmark::DoNotOptimize(meter->GetStereoLevels());
    state.counters["ns_per_cycle"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_RenderCycleBare)->Name("RenderCycleBare");
BENCHMARK(BM_RenderCycleGraph)->Name("RenderCycleGraph");
