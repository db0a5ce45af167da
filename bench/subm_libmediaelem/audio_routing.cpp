// Routing an 8-channel physical block with four stereo devices at 480 frames: MixBuffer against
// a plain loop doing the same sums, and I2S 8x32 encoding against libswresample's float -> s32
// conversion of the same samples, in one program.

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "audiodevs/audio-system-config.h"
#include "audiodevs/routers/audio-router.h"
#include "audiodevs/routers/audio-routing-driver.h"

namespace {

constexpr unsigned kRoutingChannels = 8;
constexpr unsigned kRoutingFrames = 480;

// The fixed seed gives every run the same samples, within [-1, 1).
std::vector<float> RoutingInput(size_t samples) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::vector<float> v(samples);
    for (float& x : v)
        x = level(random);
    return v;
}

// Sends a stereo source to one pair of neighbouring channels at unity gain: pair 2 takes source
// channel 0 to 4 and 1 to 5.
std::vector<media::AudioRoutingPair> StereoMap(uint32_t pair) {
    return {{0, pair * 2, 1.0f}, {1, pair * 2 + 1, 1.0f}};
}

void RoutingMixBuffer(benchmark::State& state) {
    const std::vector<float> src = RoutingInput(kRoutingFrames * 2);
    std::vector<float> dst(kRoutingFrames * kRoutingChannels);
    // The maps are built before the loop, so their allocations are not timed. Together they cover
    // channels 0 to 7 without overlap.
    const std::vector<media::AudioRoutingPair> maps[4] = {StereoMap(0), StereoMap(1), StereoMap(2), StereoMap(3)};
    for (auto _ : state) {
        for (const auto& map : maps)
            media::MixBuffer(dst.data(), kRoutingChannels, src.data(), 2, kRoutingFrames, map);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // An item is one frame, not one sample, in all the routing benchmarks, which keeps their rates
    // comparable.
    state.SetItemsProcessed(state.iterations() * kRoutingFrames);
}

// The same sums as a hand-written loop with the map known in advance.
void RoutingPlainLoop(benchmark::State& state) {
    const std::vector<float> src = RoutingInput(kRoutingFrames * 2);
    // Zeroed once and not between passes, so the sums go on accumulating for the whole run.
    std::vector<float> dst(kRoutingFrames * kRoutingChannels);
    for (auto _ : state) {
        for (unsigned pair = 0; pair < 4; ++pair) {
            // Points at the pair's first channel in frame 0; stepping by the channel count then
            // stays on that channel. For pair 3, frame 1 lands on elements 14 and 15.
            float* d = dst.data() + pair * 2;
            for (unsigned f = 0; f < kRoutingFrames; ++f) {
                d[f * kRoutingChannels] += src[f * 2];
                d[f * kRoutingChannels + 1] += src[f * 2 + 1];
            }
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kRoutingFrames);
}

void RoutingI2sEncode(benchmark::State& state) {
    const std::vector<float> mix = RoutingInput(kRoutingFrames * kRoutingChannels);
    std::vector<uint32_t> words(mix.size());
    for (auto _ : state) {
        // The length here counts samples over all channels, 480 * 8 = 3840, whereas DecodeI2s8x32
        // below is given frames.
        media::EncodeI2s8x32(mix.data(), words.data(), mix.size(), kRoutingChannels);
        benchmark::DoNotOptimize(words.data());
    }
    state.SetItemsProcessed(state.iterations() * kRoutingFrames);
}

void RoutingI2sDecode(benchmark::State& state) {
    const std::vector<float> mix = RoutingInput(kRoutingFrames * kRoutingChannels);
    std::vector<uint32_t> words(mix.size());
    // Encoded once outside the loop, so the decoder reads words in the encoder's own layout and
    // only decoding is timed.
    media::EncodeI2s8x32(mix.data(), words.data(), mix.size(), kRoutingChannels);
    std::vector<float> back(mix.size());
    for (auto _ : state) {
        // Viewing uint32_t storage as int32_t is allowed by the aliasing rules, since the types
        // differ only in signedness.
        media::DecodeI2s8x32(reinterpret_cast<const int32_t*>(words.data()), back.data(), kRoutingFrames,
                             kRoutingChannels);
        benchmark::DoNotOptimize(back.data());
    }
    state.SetItemsProcessed(state.iterations() * kRoutingFrames);
}

void RoutingSwrFloatToS32(benchmark::State& state) {
    AVChannelLayout layout;
    av_channel_layout_default(&layout, int(kRoutingChannels));
    SwrContext* swr = nullptr;
    // Input and output share the layout and the 48000 rate, so swr neither remixes nor resamples
    // and only the sample format changes.
    swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S32, 48000, &layout, AV_SAMPLE_FMT_FLT, 48000, 0, nullptr);
    // A failed allocation leaves swr null, so that is tested before swr_init.
    if (swr == nullptr || swr_init(swr) < 0) {
        state.SkipWithError("swr_init failed");
        return;
    }
    const std::vector<float> mix = RoutingInput(kRoutingFrames * kRoutingChannels);
    std::vector<int32_t> words(mix.size());
    for (auto _ : state) {
        // Both formats are interleaved, so there is one plane, and the address of a single pointer
        // serves as the plane array swr_convert expects.
        const auto* src = reinterpret_cast<const uint8_t*>(mix.data());
        auto* dst = reinterpret_cast<uint8_t*>(words.data());
        // Both counts are frames per channel, not samples. With equal rates, 480 frames in give
        // 480 out.
        benchmark::DoNotOptimize(swr_convert(swr, &dst, int(kRoutingFrames), &src, int(kRoutingFrames)));
    }
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
    state.SetItemsProcessed(state.iterations() * kRoutingFrames);
}

BENCHMARK(RoutingMixBuffer);
BENCHMARK(RoutingPlainLoop);
BENCHMARK(RoutingI2sEncode);
BENCHMARK(RoutingI2sDecode);
BENCHMARK(RoutingSwrFloatToS32);

}  // namespace
