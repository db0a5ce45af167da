// The audio-processor node on a full preset (input → five-brick equaliser → biquad → DRProc1 →
// gain → output, a six-band crossover into six meters, one more meter), stereo 48 kHz:
//   arranger/<frames>  the bare arranger cycle of that preset on float buffers (no node)
//   steady/<frames>    one node pull with the preset installed
//   fading/<frames>    one node pull in the middle of a cross-fade (both instances run)
// Counters: mean, p99 and maximum of one cycle in µs, and the share of one core the cycle takes
// at real time (mean / cycle duration).
// Instruction counts of one cycle: valgrind --tool=callgrind --collect-atstart=no
// --toggle-collect='*OneCycle*' with --benchmark_min_time=0.000001 (one iteration).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "_karbis/audio-processor-karbis.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/meter-elements.h"
#include "json/json_value.h"
#include "media-buffer.h"
#include "media-stream.h"
#include "video-codec-type.h"

namespace bench_karbis_node {
namespace {

constexpr uint32_t kRate = 48000;

std::wstring Member(const std::wstring& name, const std::wstring& type, int id, const std::wstring& input,
                    const std::wstring& more = L"") {
    std::wstring text = L"\"" + name + L"\":{\"element_type\":\"" + type + L"\",\"id\":" + std::to_wstring(id) +
                        L",\"bitness\":32,\"numch\":2";
    if (!input.empty())
        text += L",\"input\":" + input;
    return text + more + L"}";
}

JSON::Value Preset() {
    std::wstring t = L"{" + Member(L"in", L"InputElement", 0, L"") + L"," +
                     Member(L"eq", L"BiquadPareqElement", 1, L"\"in\"", L",\"numfilters\":5") + L"," +
                     Member(L"bq", L"BiquadElement", 2, L"\"eq\"") + L"," + Member(L"drp", L"DRProc1Element", 3, L"\"bq\"") +
                     L"," + Member(L"gain", L"GainElement", 4, L"\"drp\"") + L"," +
                     Member(L"out", L"OutputElement", 5, L"\"gain\"") + L"," +
                     Member(L"x6", L"Crossover6LRElement", 6, L"\"gain\"", L",\"numoutputs\":6") + L"," +
                     Member(L"meter", L"UniMeterElement", 7, L"\"gain\"");
    for (int band = 0; band < 6; ++band)
        t += L"," + Member(L"m" + std::to_wstring(band), L"UniMeterElement", 8 + band,
                           L"[\"x6\"," + std::to_wstring(band) + L"]");
    t += L"}";
    JSON::Value v;
    JSON::Value::Parse(std::wstring_view(t), v);
    return v;
}

std::vector<float> Signal(size_t frames) {
    std::vector<float> v(2 * frames);
    for (size_t i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] = float(0.5 * std::sin(0.0654 * double(i)) + 0.2 * std::sin(0.0031 * double(i)));
    return v;
}

// Hands out the same cycle of programme on every pull.
class LoopSource : public media::IMediaSource {
public:
    explicit LoopSource(int64_t frames) : _id(std::wstring(L"bench")) {
        auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, kRate, 2);
        _buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
        const std::vector<float> s = Signal(size_t(frames));
        _buffer->PutAudioSamplesToBufferInterleaved(s.data(), 0, frames);
    }
    media::MediaBuffer GetMediaData() override {
        media::MediaBuffer b;
        b.audio = _buffer;
        b.streamId = _id;
        return b;
    }
    media::AudioCodecType SuggestAudioFormat(media::AudioCodecType, media::MediaStreamID) override {
        return media::AudioCodecType::PCM32Float;
    }
    media::VideoCodecType SuggestVideoFormat(media::VideoCodecType, media::MediaStreamID) override {
        return media::VideoCodecType::Undefined;
    }
    media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter, media::MediaStreamID) override { return 0; }

private:
    media::MediaStreamID _id;
    media::AudioBufferPtr _buffer;
};

// One cycle, kept out of line so that an instruction count can be limited to it
// (valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*OneCycle*').
template <class F>
[[gnu::noinline]] void OneCycle(F& cycle) {
    cycle();
}

// Times each iteration of `cycle` and reports the figures.
template <class F>
void Measure(benchmark::State& state, int64_t frames, F&& cycle) {
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        OneCycle(cycle);
        const auto t1 = std::chrono::steady_clock::now();
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (us.empty())
        return;
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0.0;
    for (double v : us)
        sum += v;
    const double mean = sum / double(us.size());
    state.counters["mean_us"] = mean;
    state.counters["p99_us"] = sorted[std::min(sorted.size() - 1, size_t(double(sorted.size()) * 0.99))];
    state.counters["max_us"] = sorted.back();
    state.counters["core_pct"] = 100.0 * mean / (1e6 * double(frames) / kRate);
}

void Arranger(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    audioprocessor::DorvFlexy flexy("Karbis", kRate, frames, Preset(), "/tmp", false);
    if (!flexy.created) {
        state.SkipWithError("preset did not build");
        return;
    }
    const std::vector<float> in = Signal(frames);
    std::vector<float> out(2 * frames);
    const void* inputs[] = {in.data()};
    void* outputs[] = {out.data()};
    std::vector<audioprocessor::MeterResultData> results(flexy.GetNumberOfMeasures());
    std::vector<void*> measures;
    for (auto& r : results)
        measures.push_back(&r.Clear());
    Measure(state, frames, [&] {
        flexy._StartCycle();
        flexy._SetCycleInputBuffers(inputs);
        flexy._SetCycleOutputBuffers(outputs);
        flexy._SetCycleMeasureBuffers(measures.data());
        flexy._ProcessCycle();
        benchmark::DoNotOptimize(out.data());
    });
}

void Node(benchmark::State& state, bool fading) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    auto node = media::CreateAudioProcessorKarbis(media::GetAudioProcessorKarbisPresets(L"/tmp/karbis-bench-presets"));
    node->SetupProcessingCycle(kRate, frames);
    node->ConnectMediaSource(std::make_shared<LoopSource>(frames));
    node->SetupCrossFade(0, 0);
    if (!node->SwitchPreset(Preset(), false)) {
        state.SkipWithError("preset did not build");
        return;
    }
    for (int i = 0; i < 4; ++i)
        node->GetMediaData();
    // Fading: a second instance with no settling and a fade of about a day, so every measured
    // pull runs both instances and cross-fades them.
    node->SetupCrossFade(0, 86400000u);
    if (fading && !node->SwitchPreset(Preset(), false)) {
        state.SkipWithError("preset did not build");
        return;
    }
    for (int i = 0; i < 4; ++i)
        node->GetMediaData();
    Measure(state, frames, [&] {
        media::MediaBuffer b = node->GetMediaData();
        benchmark::DoNotOptimize(b.audio.get());
    });
}

void Steady(benchmark::State& state) {
    Node(state, false);
}
void Fading(benchmark::State& state) {
    Node(state, true);
}

BENCHMARK(Arranger)->Name("arranger")->Arg(480)->Arg(1024);
BENCHMARK(Steady)->Name("steady")->Arg(480)->Arg(1024);
BENCHMARK(Fading)->Name("fading")->Arg(480)->Arg(1024);

}  // namespace
}  // namespace bench_karbis_node
