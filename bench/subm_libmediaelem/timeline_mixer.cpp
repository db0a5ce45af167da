// Frames per second of the timeline mixer summing 1, 4 and 16 stereo float sources into 1024-frame
// buffers, against the bare converting add of the dsp library doing the same sums on the same
// source memory (zero fill of the output, then one add per source) as the reference line.
// What the mixer adds on top is its own work per pull: the new output buffer, the lock, the walk
// over the timeline and one pull per source.
//
// Names: <impl>/<sources>, impl TimelineMixer or BareConvertingAdd.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "media-format.h"
#include "mix/converting_add.h"
#include "timeline-mixer.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kFrames = 1024;
constexpr uint32_t kChannels = 2;

std::shared_ptr<const media::AudioFormat> StereoFloat() {
    return std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, kChannels);
}

// A live source that hands out the same buffer of noise on every pull, so that the figures are
// the mixer's.
class FixedSource final : public media::IMediaSource {
public:
    explicit FixedSource(unsigned seed) {
        _buffer.audio = media::AudioBuffer::Allocate(StereoFloat(), media::SampleCounter(kFrames));
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        float* s = reinterpret_cast<float*>(_buffer.audio->GetMemoryPtr());
        for (int64_t i = 0; i < kFrames * kChannels; ++i)
            s[i] = noise(random);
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
    const float* Samples() const { return reinterpret_cast<const float*>(_buffer.audio->GetMemoryPtr()); }

private:
    media::MediaBuffer _buffer;
};

std::vector<std::shared_ptr<FixedSource>> MakeSources(int count) {
    std::vector<std::shared_ptr<FixedSource>> sources;
    for (int i = 0; i < count; ++i)
        sources.push_back(std::make_shared<FixedSource>(unsigned(i + 1)));
    return sources;
}

void BM_TimelineMixer(benchmark::State& state) {
    media::TimelineMixerInfo info;
    info.AudioStreamId = media::MediaStreamID(std::wstring(L"programme"));
    info.AudioFormatPtr = StereoFloat();
    info.AudioBufferSampleSize = kFrames;
    const std::shared_ptr<media::ITimelineMixer> mixer = media::CreateTimelineMixer(info);
    for (const auto& source : MakeSources(int(state.range(0))))
        mixer->AddMediaSource(source, media::MediaStreamMode::Live);
    for (auto _ : state) {
        media::MediaBuffer out = mixer->GetMediaData();
        benchmark::DoNotOptimize(out.audio.get());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_BareConvertingAdd(benchmark::State& state) {
    const auto sources = MakeSources(int(state.range(0)));
    std::vector<float> out(kFrames * kChannels);
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size() * sizeof(float));
        for (const auto& source : sources) {
            dsp::ConvertAddInterleavedChannels(out.data(), 32, true, source->Samples(), 32, true, kFrames, kChannels,
                                               1.0, 1.0);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

BENCHMARK(BM_TimelineMixer)->Name("TimelineMixer")->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_BareConvertingAdd)->Name("BareConvertingAdd")->Arg(1)->Arg(4)->Arg(16);
