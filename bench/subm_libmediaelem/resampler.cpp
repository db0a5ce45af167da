// Frames per second of the resampler node converting 44.1 kHz stereo 64-bit float to 48 kHz in
// 1024-frame output blocks, against libsoxr called directly with the same recipe (high quality,
// one thread, 64-bit float in and out) on the same input, taking the output in the same blocks.
// What the node adds: the pull of its source, the output buffer and its copy of each block.
//
// Names: <impl>, impl ResamplerNode or DirectSoxr; counters report input frames per second.

#include <benchmark/benchmark.h>

#include <soxr.h>

#include <cmath>
#include <memory>
#include <vector>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-stream-resampler.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "media-format.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kInputFrames = 1000;
constexpr int64_t kBlockFrames = 1024;

std::vector<double> BenchSine() {
    std::vector<double> samples(size_t(kInputFrames) * 2);
    for (int64_t i = 0; i < kInputFrames; ++i)
        samples[size_t(2 * i)] = samples[size_t(2 * i + 1)] = 0.5 * std::sin(0.142 * double(i));
    return samples;
}

// Hands out the same input buffer, moving its position on.
class BenchRepeatSource : public media::IMediaSource {
public:
    BenchRepeatSource() {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM64Float, 44100, 2);
        _buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(kInputFrames));
        const std::vector<double> samples = BenchSine();
        _buffer->PutAudioSamplesToBufferInterleaved(samples.data(), 0, kInputFrames);
    }
    media::MediaBuffer GetMediaData() override {
        media::MediaBuffer out;
        _buffer->SetAudioPositionCounter(_position);
        _position += kInputFrames;
        out.audio = _buffer;
        out.streamId = id;
        return out;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override { return {}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return 0;
    }
    media::MediaStreamID id{std::wstring(L"bench")};

private:
    media::AudioBufferPtr _buffer;
    int64_t _position = 0;
};

void ResamplerNode(benchmark::State& state) {
    auto source = std::make_shared<BenchRepeatSource>();
    auto node = media::CreateAudioStreamResampler();
    node->SuggestAudioFormat(media::AudioCodecType::PCM64Float, source->id);
    node->SetupResampling(2, 44100, 48000);
    node->ConnectMediaSource(source);
    int64_t frames = 0;
    for (auto _ : state) {
        media::MediaBuffer out = node->GetMediaData();
        benchmark::DoNotOptimize(out.audio.get());
        frames += kBlockFrames;
    }
    state.counters["in_frames/s"] =
        benchmark::Counter(double(frames) * 44100.0 / 48000.0, benchmark::Counter::kIsRate);
}

void DirectSoxr(benchmark::State& state) {
    const std::vector<double> input = BenchSine();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(44100, 48000, 2, nullptr, &io, &quality, &runtime);
    // Output store: whatever is produced, taken out in whole blocks (as the node does).
    std::vector<double> store(size_t(4 * kBlockFrames) * 2);
    size_t held = 0;
    int64_t frames = 0;
    std::vector<double> block(size_t(kBlockFrames) * 2);
    for (auto _ : state) {
        while (held < size_t(kBlockFrames)) {
            size_t used = 0, done = 0;
            soxr_process(soxr, input.data(), size_t(kInputFrames), &used, store.data() + held * 2,
                         store.size() / 2 - held, &done);
            held += done;
        }
        std::copy(store.begin(), store.begin() + kBlockFrames * 2, block.begin());
        std::copy(store.begin() + kBlockFrames * 2, store.begin() + long(held) * 2, store.begin());
        held -= size_t(kBlockFrames);
        benchmark::DoNotOptimize(block.data());
        frames += kBlockFrames;
    }
    soxr_delete(soxr);
    state.counters["in_frames/s"] =
        benchmark::Counter(double(frames) * 44100.0 / 48000.0, benchmark::Counter::kIsRate);
}

BENCHMARK(ResamplerNode);
BENCHMARK(DirectSoxr);

}  // namespace
