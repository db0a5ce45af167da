// The WebSocket audio output's encoding and chunking against the bare Layer III encoder node on
// the same audio: 10 s of 48 kHz stereo float (two tones under noise) per iteration, MP3 at
// 48 kHz, 256 kbit/s.
//
// WebSocketPacker: the output's packer as the sender thread runs it, fed 100 ms of frames at a
// time (the device side's copy into the ring), then packed (the ring through the encoder node,
// frames cut at their boundaries, "tokn" + "mdat" built): 100 messages.
// EncoderNodeBare: the encoder node (the same processing chain, float to MP3) pulled dry from a
// source that hands out prepared buffers of 1152 frames.
// The ratio asked for is the WebSocketPacker time over the EncoderNodeBare time, same run.
//
//     taskset -c 3 bench_player_websocket_output --benchmark_repetitions=15
//         --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//
// Names: EncoderNodeBare, WebSocketPacker.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "../support/DiscardLog.h"
#include "../support/Noise.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audiodevs/common-audio-format-helpers.h"
#include "audiodevs/stream-audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "errors/ErrInfo.h"
#include "media-buffer.h"
#include "media-format.h"
#include "processing-chain-factories.h"
#include "render/WebSocketAudioRender.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr uint32_t kRate = 48000;
constexpr int64_t kSeconds = 10;
constexpr int64_t kFrames = kRate * kSeconds;
constexpr int64_t kBufferFrames = 1152;
constexpr int64_t kPeriodFrames = kRate / 10;  // 100 ms

const media::StreamAudioFormat kFormat{media::AudioCodecType::MP3, kRate, 2, 256};

const std::vector<float>& Signal() {
    static const std::vector<float> samples = [] {
        const std::vector<float> noise = bench_support::Noise<float>(size_t(kFrames) * 2, 108);
        std::vector<float> v(size_t(kFrames) * 2);
        for (int64_t i = 0; i < kFrames; ++i) {
            const double t = double(i) / kRate;
            v[size_t(2 * i)] = float(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.1 * noise[size_t(2 * i)]);
            v[size_t(2 * i + 1)] = float(0.25 * std::sin(2 * M_PI * 1250.0 * t) + 0.1 * noise[size_t(2 * i + 1)]);
        }
        return v;
    }();
    return samples;
}

// One iteration's audio as prepared buffers, handed out in turn; empty after the last until
// Rewind.
class PreparedSource final : public media::IMediaSource {
public:
    PreparedSource() {
        auto format = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, kRate, 2);
        for (int64_t at = 0; at < kFrames; at += kBufferFrames) {
            const int64_t frames = std::min(kBufferFrames, kFrames - at);
            media::MediaBuffer buffer;
            buffer.audio = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
            buffer.audio->PutAudioSamplesToBufferInterleaved(Signal().data() + size_t(at) * 2, 0, frames);
            buffer.streamId = _stream;
            _buffers.push_back(std::move(buffer));
        }
    }
    void Rewind() { _next = 0; }
    media::MediaBuffer GetMediaData() override {
        if (_next >= _buffers.size())
            return {};
        media::MediaBuffer out = _buffers[_next++];
        out.audio->SetAudioPositionCounter(media::SampleCounter(_position));
        _position += out.audio->GetNumPcmSamples();
        return out;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override {
        return media::SampleCounter(kBufferFrames);
    }
    const media::MediaStreamID& Stream() const { return _stream; }

private:
    const media::MediaStreamID _stream{L"bench"};
    std::vector<media::MediaBuffer> _buffers;
    size_t _next = 0;
    int64_t _position = 0;
};

void EncoderNodeBare(benchmark::State& state) {
    auto source = std::make_shared<PreparedSource>();
    auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, kRate, 2);
    auto chain = media::CreateAudioProcessingChain(pcm, media::GetAudioFormatPtrFromCommonStreamAudioFormat(kFormat),
                                                   source->Stream(), source);
    if (!chain) {
        state.SkipWithError("no encoder chain");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        source->Rewind();
        while (true) {
            media::MediaBuffer encoded = (*chain)->GetMediaData();
            if (!encoded.audio)
                break;
            bytes += encoded.audio->GetDataSize();
        }
    }
    state.counters["kbit_s"] = double(bytes) * 8 / 1000 / double(kSeconds * state.iterations());
}
BENCHMARK(EncoderNodeBare)->Unit(benchmark::kMillisecond);

void WebSocketPacker(benchmark::State& state) {
    ErrInfo error;
    auto packer = Core::WebSocketAudioPacker::Create("9F0C2E4A-bench", kFormat, 2.0, error);
    if (!packer) {
        error.Silent();
        state.SkipWithError("no packer");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        for (int64_t at = 0; at < kFrames; at += kPeriodFrames) {
            packer->Feed(Signal().data() + size_t(at) * 2, std::min(kPeriodFrames, kFrames - at));
            bytes += packer->Pack().size();
        }
    }
    state.counters["kbit_s"] = double(bytes) * 8 / 1000 / double(kSeconds * state.iterations());
    state.counters["dropped"] = double(packer->DroppedFrames());
}
BENCHMARK(WebSocketPacker)->Unit(benchmark::kMillisecond);

}  // namespace
