// The audio splitter's cost per slave: one master pull of a 1024-frame stereo float buffer with
// 0, 1 and 4 slaves (nobody drains the slaves, so every copy also pushes the oldest one out, as
// a slow consumer would), against memcpy of the same 8192 bytes. The counter ns_per_slave is the
// time of one pull divided by the slaves; the cost per slave is (pull with N - pull with 0) / N.
// AudioSplitterDrained is the steady state of a running graph: after each master pull every
// slave is pulled once and its buffer dropped, as a render does with the buffer it played.
// AudioSplitterDrainedLent is the same with the slaves lending their buffers, as they do to a
// render.
//
// Names: AudioSplitterMasterPull/<slaves>, AudioSplitterDrained/<slaves>,
// AudioSplitterDrainedLent/<slaves>, Memcpy8K.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-splitter.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "media-format.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kFrames = 1024;

class RepeatingSource final : public media::IMediaSource {
public:
    RepeatingSource() {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
        _buffer.audio = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
        std::memset(_buffer.audio->GetMemoryPtr(), 1, _buffer.audio->GetDataSize());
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

std::shared_ptr<media::IAudioSplitter> MakeBenchSplitter(int slaves) {
    std::set<std::wstring> outputs{L"Master"};
    for (int i = 0; i < slaves; ++i)
        outputs.insert(L"Slave" + std::to_wstring(i));
    media::EmptySplitterBufferFmt silence;
    silence.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 2);
    silence.SampleCount = kFrames;
    auto splitter = media::CreateAudioSplitter(L"Main", outputs, L"Master", silence);
    splitter->ConnectMediaSource(std::make_shared<RepeatingSource>());
    return splitter;
}

void ReportPerSlave(benchmark::State& state, int slaves) {
    if (slaves > 0)
        state.counters["ns_per_slave"] =
            benchmark::Counter(double(state.iterations()) * slaves, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AudioSplitterMasterPull(benchmark::State& state) {
    const int slaves = int(state.range(0));
    auto splitter = MakeBenchSplitter(slaves);
    auto master = splitter->GetAudioSplitterSource(L"Master");
    for (auto _ : state) {
        media::MediaBuffer b = master->GetMediaData();
        benchmark::DoNotOptimize(b.audio.get());
    }
    ReportPerSlave(state, slaves);
}

// `lend`: the slaves lend their buffers instead of handing out handles.
void DrainedPulls(benchmark::State& state, bool lend) {
    const int slaves = int(state.range(0));
    auto splitter = MakeBenchSplitter(slaves);
    auto master = splitter->GetAudioSplitterSource(L"Master");
    std::vector<std::shared_ptr<media::IMediaSource>> outputs;
    for (int i = 0; i < slaves; ++i)
        outputs.push_back(splitter->GetAudioSplitterSource(L"Slave" + std::to_wstring(i)));
    for (auto _ : state) {
        media::MediaBuffer b = master->GetMediaData();
        benchmark::DoNotOptimize(b.audio.get());
        for (const auto& output : outputs) {
            if (lend) {
                benchmark::DoNotOptimize(output->LendMediaData());
            } else {
                media::MediaBuffer copy = output->GetMediaData();
                benchmark::DoNotOptimize(copy.audio.get());
            }
        }
    }
    ReportPerSlave(state, slaves);
}

void BM_AudioSplitterDrained(benchmark::State& state) {
    DrainedPulls(state, false);
}

void BM_AudioSplitterDrainedLent(benchmark::State& state) {
    DrainedPulls(state, true);
}

void BM_Memcpy8K(benchmark::State& state) {
    std::vector<char> from(kFrames * 2 * sizeof(float), 1);
    std::vector<char> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_AudioSplitterMasterPull)->Name("AudioSplitterMasterPull")->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(BM_AudioSplitterDrained)->Name("AudioSplitterDrained")->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(BM_AudioSplitterDrainedLent)->Name("AudioSplitterDrainedLent")->Arg(0)->Arg(1)->Arg(4);
BENCHMARK(BM_Memcpy8K)->Name("Memcpy8K");
