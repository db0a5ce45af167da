// Bytes per second of the audio device render's fill: 16-bit stereo device blocks of 1024
// frames filled from 1024-frame 32-bit float buffers, against the bare sample conversion of the
// same frames into the same memory. What the render adds: the pull of its source, the frame
// bookkeeping and the clock callback. The source keeps its buffer and lends it (RenderFill), or
// hands out a shared handle per pull, as a node that keeps nothing does (RenderFillFromHandles).
// RenderFillFromSplitterSlave plays a splitter's slave, as the player's outputs do: before each
// batch of four fills the master copies four buffers into the slave's queue (not timed), and the
// fills take them through the slave's lending; the fills are timed by hand, per batch. Its
// reference, BareConversionOfSplitterCopies, converts the same copies, taken from the slave by
// handle before the batch, into the same memory, timed the same way.
// The output chain's end as the player builds it, a gain adjuster in front of the render (with
// a ramp pending, so slow that the samples keep their magnitude), against the bare ramp and
// conversion of the same frames.
//
// Names: <impl>, impl RenderFill, RenderFillFromHandles, RenderFillFromSplitterSlave,
// BareConversion, BareConversionOfSplitterCopies, RenderFillThroughGain or BareGainAndConversion.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audio-splitter.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/i-audio-system.h"
#include "convert/copy_convert_samples.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "gain-adjuster.h"
#include "media-buffer.h"
#include "media-format.h"
#include "playdevs/audio-device-render.h"
#include "video-codec-type.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kRenderFrames = 1024;

class RenderRepeatSource : public media::IMediaSource {
public:
    explicit RenderRepeatSource(bool lends = false) : _lends(lends) {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, 48000, 2);
        buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(kRenderFrames));
        auto* samples = reinterpret_cast<float*>(buffer->GetMemoryPtr());
        for (int64_t i = 0; i < kRenderFrames * 2; ++i)
            samples[i] = float(0.4 * std::sin(0.01 * double(i)));
        _held.audio = buffer;
    }
    media::MediaBuffer GetMediaData() override {
        media::MediaBuffer b;
        b.audio = buffer;
        return b;
    }
    const media::MediaBuffer* LendMediaData() override { return _lends ? &_held : nullptr; }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override { return {}; }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override { return {}; }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override { return 0; }

    media::AudioBufferPtr buffer;

private:
    const bool _lends;
    media::MediaBuffer _held;
};

// A device that only keeps the render's fill, for the benchmark to call.
class RenderBenchDevice final : public media::IAudioPlaybackDevice {
public:
    ErrInfo Init(const media::AudioDeviceInitSettings&) override { return ErrInfo(); }
    void Deinit() override {}
    ErrInfo Start() override { return ErrInfo(); }
    void Stop() override {}
    bool Started() const override { return false; }
    media::AudioDeviceState GetState() const override { return media::AudioDeviceState::Created; }
    uint32_t GetActualPeriodSizeSamples() const override { return 0; }
    uint32_t GetSampleFrequency() const override { return 0; }
    void SetPlaybackBufferCallback(const media::AudioDeviceBufferCallback&) override {}
    void SetPlaybackDataCallback(const media::AudioPlaybackDataCallback& callback) override { fill = callback; }
    void SetPlaybackCompleteCallback(const media::AudioPlaybackCompleteCallback&) override {}
    void SetPlaybackStateCallback(const media::AudioDeviceStateCallback&) override {}
    uint64_t GetPlaybackPosition() const override { return 0; }

    media::AudioPlaybackDataCallback fill;
};

class RenderBenchSystem final : public media::IAudioSystem {
public:
    bool Init(const InitInfo&) override { return true; }
    void EnumerateCaptureAudioDevices(std::vector<media::AudioDeviceRef>&, media::AudioDriverList, bool) override {}
    void EnumeratePlaybackAudioDevices(std::vector<media::AudioDeviceRef>&, media::AudioDriverList, bool) override {}
    media::AudioDeviceRef GetDefaultDeviceRef(media::AudioDeviceType type) override { return {L"bench", type}; }
    media::AudioDeviceRef GetNullDeviceRef(media::AudioDeviceType type) override {
        return {L"null", type, media::AudioDriverType::NullDevice};
    }
    media::IAudioCaptureDevice* CreateAudioCaptureDevice(media::AudioDriverType) override { return nullptr; }
    media::IAudioPlaybackDevice* CreateAudioPlaybackDevice(media::AudioDriverType) override {
        device = new RenderBenchDevice();
        return device;
    }
    media::AudioDeviceRef GetDeviceRefByName(const std::wstring& name, media::AudioDeviceType type,
                                             media::AudioDriverList, bool) override {
        return {name, type, media::AudioDriverType::Platform};
    }
    int32_t GetFirstSupportedFormatIdx(const std::vector<media::AudioFormat>&, const media::AudioDeviceRef&) override {
        return 0;
    }
    media::AudioDeviceInitSettings* CreateAudioDeviceInitStruc(media::AudioDriverType) override {
        return new media::AudioDeviceInitSettings();
    }

    RenderBenchDevice* device = nullptr;
};

// A render on the bench device for 16-bit stereo device blocks of 1024 frames, reporting its
// clock to `clock`; null (and the benchmark skipped) when not made.
std::shared_ptr<media::IAudioDeviceRender> MakeBenchRender(benchmark::State& state, RenderBenchSystem& system,
                                                           std::shared_ptr<media::IMediaSource> source,
                                                           double& clock) {
    auto render = media::CreateAudioDeviceRender(L"bench", false, system);
    media::AudioDeviceRenderInfo info;
    info.InputFormat = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM16Fixed, 48000, 2);
    info.BlockSizeSmpl = uint32_t(kRenderFrames);
    if (!render || !render->Init(info).IsOk()) {
        state.SkipWithError("render not made");
        return {};
    }
    render->ConnectMediaSource(std::move(source));
    render->SetClockCallback([&clock](double seconds) { clock = seconds; });
    return render;
}

void FillFrom(benchmark::State& state, std::shared_ptr<media::IMediaSource> source) {
    RenderBenchSystem system;
    double clock = 0.0;
    auto render = MakeBenchRender(state, system, std::move(source), clock);
    if (!render)
        return;
    std::vector<uint8_t> block(size_t(kRenderFrames) * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(system.device->fill(block.data(), block.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}

void RenderFill(benchmark::State& state) {
    FillFrom(state, std::make_shared<RenderRepeatSource>(true));
}
BENCHMARK(RenderFill);

void RenderFillFromHandles(benchmark::State& state) {
    FillFrom(state, std::make_shared<RenderRepeatSource>(false));
}
BENCHMARK(RenderFillFromHandles);

constexpr int kRenderSlaveBatch = 4;

std::shared_ptr<media::IAudioSplitter> MakeBenchSplitter() {
    media::EmptySplitterBufferFmt silence;
    silence.Format = media::AudioFormat(media::AudioCodecType::PCM32Float, 48000, 2);
    silence.SampleCount = uint32_t(kRenderFrames);
    auto splitter = media::CreateAudioSplitter(L"Main", {L"Master", L"Slave"}, L"Master", silence);
    splitter->ConnectMediaSource(std::make_shared<RenderRepeatSource>());
    return splitter;
}

void RenderFillFromSplitterSlave(benchmark::State& state) {
    auto splitter = MakeBenchSplitter();
    auto master = splitter->GetAudioSplitterSource(L"Master");
    RenderBenchSystem system;
    double clock = 0.0;
    auto render = MakeBenchRender(state, system, splitter->GetAudioSplitterSource(L"Slave"), clock);
    if (!render)
        return;
    std::vector<uint8_t> block(size_t(kRenderFrames) * 4);
    for (auto _ : state) {
        for (int i = 0; i < kRenderSlaveBatch; ++i)
            benchmark::DoNotOptimize(master->GetMediaData().audio.get());
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kRenderSlaveBatch; ++i) {
            benchmark::DoNotOptimize(system.device->fill(block.data(), block.size()));
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRenderSlaveBatch * int64_t(block.size()));
}
BENCHMARK(RenderFillFromSplitterSlave)->UseManualTime();

void BareConversionOfSplitterCopies(benchmark::State& state) {
    auto splitter = MakeBenchSplitter();
    auto master = splitter->GetAudioSplitterSource(L"Master");
    auto slave = splitter->GetAudioSplitterSource(L"Slave");
    std::vector<uint8_t> block(size_t(kRenderFrames) * 4);
    media::MediaBuffer copies[kRenderSlaveBatch];
    for (auto _ : state) {
        for (int i = 0; i < kRenderSlaveBatch; ++i)
            benchmark::DoNotOptimize(master->GetMediaData().audio.get());
        for (media::MediaBuffer& copy : copies)
            copy = slave->GetMediaData();
        const auto begin = std::chrono::steady_clock::now();
        for (const media::MediaBuffer& copy : copies) {
            benchmark::DoNotOptimize(dsp::CopyConvertSamples(block.data(), 16, false, copy.audio->GetMemoryPtr(), 32,
                                                             true, uint64_t(kRenderFrames), 2));
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        for (media::MediaBuffer& copy : copies)
            copy = media::MediaBuffer();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kRenderSlaveBatch * int64_t(block.size()));
}
BENCHMARK(BareConversionOfSplitterCopies)->UseManualTime();

void BareConversion(benchmark::State& state) {
    RenderRepeatSource source;
    std::vector<uint8_t> block(size_t(kRenderFrames) * 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dsp::CopyConvertSamples(block.data(), 16, false, source.buffer->GetMemoryPtr(), 32,
                                                         true, uint64_t(kRenderFrames), 2));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BareConversion);

// Ramp ends so close to 1 that millions of passes leave the samples' magnitude.
constexpr double kRenderRampStart = 1.0 - 1e-9;
constexpr double kRenderRampEnd = kRenderRampStart - 1e-9;

void RenderFillThroughGain(benchmark::State& state) {
    auto gain = media::CreateGainAdjuster();
    gain->ConnectMediaSource(std::make_shared<RenderRepeatSource>());
    gain->SetGain(0.5, 1e9);
    FillFrom(state, gain);
}
BENCHMARK(RenderFillThroughGain);

void BareGainAndConversion(benchmark::State& state) {
    RenderRepeatSource source;
    std::vector<uint8_t> block(size_t(kRenderFrames) * 4);
    for (auto _ : state) {
        source.buffer->ApplyGainFade(kRenderRampStart, kRenderRampEnd, 0, 0);
        benchmark::DoNotOptimize(dsp::CopyConvertSamples(block.data(), 16, false, source.buffer->GetMemoryPtr(), 32,
                                                         true, uint64_t(kRenderFrames), 2));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BareGainAndConversion);

}  // namespace
