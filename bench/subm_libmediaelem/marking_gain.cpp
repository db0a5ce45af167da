// The marking's gains on one 1024-frame stereo float buffer (common gain, a fade-out running
// through the buffer and a gain envelope of 1,000 or 100,000 points with one point inside the
// buffer) against one plain AudioBuffer::ApplyGain pass over the same buffer. The envelope's
// points lie 0.25 s apart in both sizes and the buffer sits in the middle of the envelope, so
// the two sizes differ only in the depth of the search for the buffer's first point.
//
// The buffer is multiplied again on every iteration; flush-to-zero and denormals-are-zero keep
// the cost of a multiplication independent of how small the samples have become.
//
// Names: PlainApplyGain, MarkingGains/<points>.

#include <benchmark/benchmark.h>
#include <xmmintrin.h>
#include <pmmintrin.h>

#include <memory>
#include <random>

#include "../support/DiscardLog.h"
#include "audio-buffer.h"
#include "audio-format.h"
#include "env/Environment.h"
#include "env/EnvironmentCommon.h"
#include "media-elem-marking-impl.h"
#include "rubber-gain-list.h"

namespace {

const bool g_environment = Environment::InitWithEnvironment(
    std::make_unique<EnvironmentCommon>(L"/tmp", std::make_shared<bench_support::DiscardLog>()));

constexpr int64_t kFrames = 1024;
constexpr uint32_t kRate = 44100;
constexpr double kPointSpacing = 0.25;

void FlushDenormals() {
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

media::AudioBufferPtr NoiseBuffer(int64_t position) {
    auto format = std::make_shared<const media::AudioFormat>(media::AudioCodecType::PCM32Float, kRate, 2);
    media::AudioBufferPtr buffer = media::AudioBuffer::Allocate(format, media::SampleCounter(kFrames));
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    float* s = reinterpret_cast<float*>(buffer->GetMemoryPtr());
    for (int64_t i = 0; i < kFrames * 2; ++i)
        s[i] = noise(random);
    buffer->SetAudioPositionCounter(position);
    return buffer;
}

void PlainApplyGain(benchmark::State& state) {
    FlushDenormals();
    media::AudioBufferPtr buffer = NoiseBuffer(0);
    for (auto _ : state) {
        buffer->ApplyGain(0.9, 0, 0);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(PlainApplyGain);

void MarkingGains(benchmark::State& state) {
    FlushDenormals();
    const int64_t points = state.range(0);
    const double envelopeLength = double(points) * kPointSpacing;
    // One point falls inside the buffer: it starts 10 ms before a point in the middle.
    const double start = kPointSpacing * double(points / 2) - 0.01;
    const int64_t position = int64_t(start * kRate);

    auto marking = std::make_shared<media::MediaElemMarking>();
    marking->SetFreq(kRate);
    marking->SetSourceDuration(envelopeLength + 10.0);
    marking->SetCommonGain(0.9);
    marking->SetFadesLeastGainDB(-30.0);
    // A fade-out that covers the whole buffer.
    marking->SetRollOut(envelopeLength + 10.0 - start - 1.0);
    marking->SetFadeOut(2.0);
    auto list = std::make_shared<media::RubberGainList>();
    for (int64_t i = 0; i < points; ++i)
        list->AddPoint(double(i) * kPointSpacing, i % 3 ? 0.8 : 1.1, media::FadeType::Linear);
    marking->SetRubberGainList(list);

    media::AudioBufferPtr buffer = NoiseBuffer(position);
    for (auto _ : state) {
        marking->ApplyFadesRubberGain(*buffer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(MarkingGains)->Arg(1000)->Arg(100000);

}  // namespace
