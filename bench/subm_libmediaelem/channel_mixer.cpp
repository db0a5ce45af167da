// Frames per second of the channel mixer node, 5.1 to stereo and stereo to mono on 1024-frame
// 32-bit float buffers, against libswresample's rematrix with the same coefficients (set with
// swr_set_matrix, same rate in and out so that it only remixes) on the same input memory.
// What the node adds: the pull of its source and the new output buffer of each pull.
//
// Names: <impl>/<in channels>/<out channels>, impl ChannelMixerNode or SwrRematrix.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <memory>
#include <vector>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-stream-channel-mixer.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-buffer.h"
#include "media-format.h"
#include "video-codec-type.h"

namespace {

// The initializer runs before main, so the environment is in place before any benchmark creates a
// node.
const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kMixFrames = 1024;

// Interleaved samples of a 0.4 amplitude sine that runs over the sample index, not the frame
// index, so neighbouring channels of a frame differ by 0.01 rad. Both benchmarks call this, so
// they mix identical values for a given channel count.
std::vector<float> MixInput(int channels) {
    std::vector<float> samples(size_t(kMixFrames) * size_t(channels));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.4 * std::sin(0.01 * double(i)));
    return samples;
}

// Hands out the one buffer filled in the constructor on every pull, which keeps the source's share
// of the timed pull small. Whatever a consumer wrote into that buffer would still be there on the
// next pull.
class MixRepeatSource : public media::IMediaSource {
public:
    explicit MixRepeatSource(int channels) {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000,
                                                                 uint32_t(channels));
        _buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(kMixFrames));
        const std::vector<float> samples = MixInput(channels);
        _buffer->PutAudioSamplesToBufferInterleaved(samples.data(), 0, kMixFrames);
    }
    media::MediaBuffer GetMediaData() override {
        media::MediaBuffer out;
        out.audio = _buffer;
        out.streamId = id;
        return out;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override { return {}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return 0;
    }
    // Public because the benchmark passes it to the mixer's SuggestAudioFormat; each buffer handed
    // out carries the same id.
    media::MediaStreamID id{std::wstring(L"bench")};

private:
    media::AudioBufferPtr _buffer;
};

void ChannelMixerNode(benchmark::State& state) {
    const int in = int(state.range(0)), out = int(state.range(1));
    auto source = std::make_shared<MixRepeatSource>(in);
    auto mixer = media::CreateAudioStreamChannelMixer(media::ChannelMixerType::Default);
    // Format, channel counts and source are all set before the loop, so only pulls are timed.
    mixer->SuggestAudioFormat(media::AudioCodecType::PCM32Float, source->id);
    mixer->SetupChannelMixing(uint32_t(in), uint32_t(out), 48000);
    mixer->ConnectMediaSource(source);
    for (auto _ : state) {
        // The result goes out of scope in each iteration, so letting go of the output buffer is
        // timed as well.
        media::MediaBuffer mixed = mixer->GetMediaData();
        benchmark::DoNotOptimize(mixed.audio.get());
    }
    // Items are frames, not samples: a 6-channel frame counts as one, as does a stereo frame.
    state.SetItemsProcessed(state.iterations() * kMixFrames);
}

void SwrRematrix(benchmark::State& state) {
    const int in = int(state.range(0)), out = int(state.range(1));
    AVChannelLayout inLayout, outLayout;
    // For six channels the default is 5.1 in the order front left, front right, centre, LFE, back
    // left, back right; the matrix columns below follow it.
    av_channel_layout_default(&inLayout, in);
    av_channel_layout_default(&outLayout, out);
    SwrContext* swr = nullptr;
    swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, 48000, &inLayout, AV_SAMPLE_FMT_FLT, 48000, 0, nullptr);
    // Row per output channel, stride = input channels: the mixer's own coefficients.
    std::vector<double> matrix(size_t(in * out), 0.0);
    // Mono is the plain average: with two inputs each coefficient is 0.5.
    if (out == 1) {
        for (int k = 0; k < in; ++k)
            matrix[size_t(k)] = 1.0 / in;
    } else {  // 6 to 2
        // m is about 0.236. Each output takes its own front channel at 1 plus centre and both back
        // channels at m, and the LFE column is 0. A row sums to about 1.707, so input at 0.4 stays
        // below 0.69. The rows are fixed at 2 by 6, so this branch holds for 6 to 2 only.
        const double m = 0.707 / 3.0;
        const double rows[2][6] = {{1, 0, m, 0, m, m}, {0, 1, m, 0, m, m}};
        for (int o = 0; o < 2; ++o)
            for (int k = 0; k < 6; ++k)
                matrix[size_t(o * in + k)] = rows[o][k];
    }
    // The matrix has to be set before swr_init, which prepares the mix from it. The stride counts
    // elements, not bytes.
    swr_set_matrix(swr, matrix.data(), in);
    if (swr_init(swr) < 0) {
        state.SkipWithError("swr_init failed");
        return;
    }
    const std::vector<float> input = MixInput(in);
    // Allocated once and overwritten by each conversion, whereas the node returns a new buffer per
    // pull.
    std::vector<float> output(size_t(kMixFrames) * size_t(out));
    for (auto _ : state) {
        // Packed samples use a single plane, so the address of one pointer serves as the plane
        // array swr_convert expects.
        const uint8_t* src = reinterpret_cast<const uint8_t*>(input.data());
        uint8_t* dst = reinterpret_cast<uint8_t*>(output.data());
        benchmark::DoNotOptimize(swr_convert(swr, &dst, int(kMixFrames), &src, int(kMixFrames)));
    }
    swr_free(&swr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    state.SetItemsProcessed(state.iterations() * kMixFrames);
}

// Args are input channels, then output channels, read as range(0) and range(1). Both benchmarks
// need the same pairs for their lines to compare.
BENCHMARK(ChannelMixerNode)->Args({6, 2})->Args({2, 1});
BENCHMARK(SwrRematrix)->Args({6, 2})->Args({2, 1});

}  // namespace
