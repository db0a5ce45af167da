// Real-time factor of the FM multiplex encoder (48 kHz stereo in, work rate 228 kHz, RDS on,
// libsoxr recipe 4) against the bare libsoxr stages it runs, called directly on the same amounts
// of signal in one program, so that the ratios come from one run.
//
// Names: Encoder/<out rate>, BareStages/<out rate>; a second of programme per iteration (a
// tone pair looped). Counter x_realtime: seconds of programme per second of one core.
//   - out rate 192000: the encoder's chain is the pre-emphasis, libsoxr variable-rate 48 kHz
//     stereo, libsoxr 48 -> 192 kHz stereo with the band of the 15 kHz cut filter, and one pass of modulation, clipper, pilot and RDS
//     at the output rate. BareStages runs the same two libsoxr stages alone (each channel as an
//     array of its own, as the encoder does). BareStagesTwoOutputChannels runs the chain the
//     encoder keeps for output rates where pilot and RDS repeat only after many samples: the
//     variable-rate stage, 48 -> 228 kHz stereo and 228 -> 192 kHz on two channels (the clipped
//     audio part, and pilot and RDS beside it): what modulating at the output rate saves.
//   - out rate 228000 (the work rate): no variable-rate stage; BareStages is the 48 -> 228 kHz
//     stage alone.
// VariableRateOnMpx: libsoxr's variable-rate stage 228 -> 192 kHz on one channel alone.
// EncoderWithSequencer/<out rate> and EncoderRdsSilent/<out rate>: the encoder with the
// player's default settings (work rate 228 kHz) fed by the RDS sequencer (groups 0A and 2A of a
// full data set, 5 alternative frequencies) and by a source that has no group (the carrier
// silent); their ratio is the sequencer's cost.
// EncoderSse2/<out rate>: Encoder with its loops held to the SSE2 forms, as on processors
// without AVX2 (the libsoxr stages are left as they are).
// EncoderOverBareStages/<out rate>/<SSE2 forms>: the encoder and the bare stages a second each in
// turns, the counter "ratio" the median of each pair's ratio of CPU times (with quartiles q1 and
// q3): on a busy machine far steadier than the ratio of two benchmarks' medians.
// Each benchmark runs one second of programme through its stages before the loop, so that a
// measured second is a steady one: without it, an iteration count of one (as under callgrind)
// would also hold filling the stages' delays and the encoder's buffers. A measured second
// passes through MpxBenchMeasuredSecond, the function to name in callgrind's --toggle-collect
// for either side.

#include <benchmark/benchmark.h>

#include <soxr.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "convert/simd_convert_x86.h"
#include "mpx/mpx_encoder.h"
#include "rds/rds_sequencer.h"

namespace {

constexpr unsigned kMpxBenchInRate = 48000;
constexpr unsigned kMpxBenchWorkRate = 228000;
constexpr size_t kMpxBenchChunk = 960;  // 50 per second of programme

const std::vector<float>& MpxBenchProgramme() {
    static const std::vector<float> samples = [] {
        std::vector<float> s(2 * kMpxBenchInRate);
        for (size_t i = 0; i < kMpxBenchInRate; ++i) {
            const double t = double(i) / kMpxBenchInRate;
            s[2 * i] = float(0.5 * std::sin(2 * std::numbers::pi * 440 * t) + 0.3 * std::sin(2 * std::numbers::pi * 5000 * t));
            s[2 * i + 1] = float(0.5 * std::sin(2 * std::numbers::pi * 660 * t) + 0.3 * std::sin(2 * std::numbers::pi * 9000 * t));
        }
        return s;
    }();
    return samples;
}

class LoopedProgramme final : public mpx::IMpxEncoderAudioSource<float> {
public:
    std::pair<const float*, unsigned long> GetAudioData() override {
        const auto& s = MpxBenchProgramme();
        const float* p = s.data() + 2 * _pos;
        _pos = (_pos + kMpxBenchChunk) % kMpxBenchInRate;
        return {p, (unsigned long)kMpxBenchChunk};
    }

private:
    size_t _pos = 0;
};

class RepeatedGroups final : public mpx::IMpxEncoderRdsSource {
public:
    bool GetNextGroup(std::array<uint16_t, 4>& words, bool& cPrime) override {
        words = {0x1234, uint16_t(0x0400 | (_n++ & 3)), 0xE0CD, 0x4B41};
        cPrime = false;
        return true;
    }

private:
    unsigned _n = 0;
};


class NoGroups final : public mpx::IMpxEncoderRdsSource {
public:
    bool GetNextGroup(std::array<uint16_t, 4>&, bool&) override { return false; }
};

// One measured second of programme; not inlined, so that callgrind can count it alone.
template <class Second>
[[gnu::noinline]] void MpxBenchMeasuredSecond(Second&& second) {
    second();
}

// The encoder of the benchmarks at `outRate`. A second of output is pulled as the player's node
// pulls it, in blocks of 1024 samples into a buffer that its pool hands out again, so that the
// output goes where the cache holds it, as the bare stages' outputs do.
constexpr size_t kMpxBenchBlock = 1024;

struct MpxBenchEncoder {
    MpxBenchEncoder(unsigned outRate, std::shared_ptr<mpx::IMpxEncoderRdsSource> rds)
        : samples(outRate), out(kMpxBenchBlock) {
        mpx::CreateMpxEncoderParams<float> p;
        p.InSampleFreq = kMpxBenchInRate;
        p.Multiple_19K = kMpxBenchWorkRate / 19000;
        p.OutSampleFreq = outRate;
        p.PreEmphType = mpx::kPreEmphasis50us;
        p.CutFilterType = mpx::kCutFilter15kHz;
        p.Quality = 4;
        p.AudioSource = std::make_shared<LoopedProgramme>();
        p.RdsSource = std::move(rds);
        encoder = mpx::CreateMpxEncoder<float>(p);
        Second();
    }
    void Second() {
        for (size_t done = 0; done < samples; done += kMpxBenchBlock) {
            const auto n = (unsigned long)std::min(kMpxBenchBlock, samples - done);
            benchmark::DoNotOptimize(encoder->GetMpxOutputDataBuffer(out.data(), n));
            benchmark::ClobberMemory();
        }
    }
    size_t samples;
    std::vector<float> out;
    std::shared_ptr<mpx::IMpxEncoder<float>> encoder;
};

void RunEncoderWith(benchmark::State& state, std::shared_ptr<mpx::IMpxEncoderRdsSource> rds) {
    MpxBenchEncoder run(unsigned(state.range(0)), std::move(rds));
    for (auto _ : state) {
        MpxBenchMeasuredSecond([&] { run.Second(); });
        benchmark::ClobberMemory();
    }
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void EncoderWithSequencer(benchmark::State& state) {
    rds::TransmitData data;
    data.Pi = 0xC201;
    data.Ps = L"KARBIS";
    data.Rt = L"Now playing: the morning show with the news at the full hour";
    data.Pty = 10;
    data.Tp = true;
    data.Af = {1017, 995, 876, 1079, 950};
    RunEncoderWith(state, std::make_shared<rds::RdsSequencer>(rds::MakeSnapshot(rds::EncoderSettings(), data)));
}

void EncoderRdsSilent(benchmark::State& state) {
    RunEncoderWith(state, std::make_shared<NoGroups>());
}

void Encoder(benchmark::State& state) {
    RunEncoderWith(state, std::make_shared<RepeatedGroups>());
}

void EncoderSse2(benchmark::State& state) {
    using dsp::kernels::simd::SimdLevel;
    dsp::kernels::simd::SetSimdLevelCap(SimdLevel::Sse2);
    Encoder(state);
    dsp::kernels::simd::SetSimdLevelCap(SimdLevel::Avx512);
}

// Each channel as an array of its own, as the encoder runs its stages. `cut`: the band of the
// encoder's 15 kHz cut filter, which the stage from the input rate runs (flat to 15 kHz, down
// from 17.5 kHz).
soxr_t MpxBenchSoxr(double in, double out, unsigned channels, unsigned long flags, bool cut = false) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t quality = soxr_quality_spec(4, flags);
    if (cut) {
        quality.passband_end = 15000.0 / (in / 2);
        quality.stopband_begin = 17500.0 / (in / 2);
    }
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t s = flags & SOXR_VR ? soxr_create(in / out * 1.05, 1.0, channels, nullptr, &io, &quality, &runtime)
                               : soxr_create(in, out, channels, nullptr, &io, &quality, &runtime);
    if (flags & SOXR_VR)
        soxr_set_io_ratio(s, in / out, 0);
    return s;
}

// Runs `frames` frames of the channel arrays `in` through `stage` into `out` (capacity in
// frames); returns the frames given.
size_t MpxBenchRun(soxr_t stage, const float* const* in, size_t frames, float** out, size_t capacity) {
    size_t used = 0, done = 0;
    soxr_process(stage, in, frames, &used, out, capacity, &done);
    return done;
}

// Two channel arrays of `frames` each.
struct MpxBenchPair {
    explicit MpxBenchPair(size_t frames) : first(frames), second(frames) {}
    std::vector<float> first, second;
    const float* const* In(size_t pos) {
        _in[0] = first.data() + pos;
        _in[1] = second.data() + pos;
        return _in;
    }
    float** Out() {
        _out[0] = first.data();
        _out[1] = second.data();
        return _out;
    }
    size_t Size() const { return first.size(); }

private:
    const float* _in[2] = {};
    float* _out[2] = {};
};

// The bare stages of the encoder's chain at `outRate`: the programme straight to it, or with
// `outputStage` to the work rate and from there to `outRate` on two channels (separate channel
// arrays).
class MpxBenchBareStages {
public:
    MpxBenchBareStages(unsigned outRate, bool outputStage)
        : _input(kMpxBenchInRate), _varied(2 * kMpxBenchChunk), _work(8 * kMpxBenchChunk), _out(8 * kMpxBenchChunk) {
        const bool varied = outRate != kMpxBenchWorkRate;
        _vary = varied ? MpxBenchSoxr(kMpxBenchInRate, kMpxBenchInRate, 2, SOXR_VR) : nullptr;
        _up = MpxBenchSoxr(kMpxBenchInRate, outputStage ? kMpxBenchWorkRate : outRate, 2, 0, true);
        _last = varied && outputStage ? MpxBenchSoxr(kMpxBenchWorkRate, outRate, 2, 0) : nullptr;
        // The programme as two channel arrays, as the encoder's filters leave it.
        const auto& programme = MpxBenchProgramme();
        for (size_t i = 0; i < kMpxBenchInRate; ++i) {
            _input.first[i] = programme[2 * i];
            _input.second[i] = programme[2 * i + 1];
        }
        Second();
    }
    ~MpxBenchBareStages() {
        if (_vary)
            soxr_delete(_vary);
        soxr_delete(_up);
        if (_last)
            soxr_delete(_last);
    }
    MpxBenchBareStages(const MpxBenchBareStages&) = delete;
    MpxBenchBareStages& operator=(const MpxBenchBareStages&) = delete;

    void Second() {
        for (size_t pos = 0; pos < kMpxBenchInRate; pos += kMpxBenchChunk) {
            const float* const* in = _input.In(pos);
            size_t frames = kMpxBenchChunk;
            if (_vary) {
                frames = MpxBenchRun(_vary, in, frames, _varied.Out(), _varied.Size());
                in = _varied.In(0);
            }
            const size_t n = MpxBenchRun(_up, in, frames, _work.Out(), _work.Size());
            if (_last)
                benchmark::DoNotOptimize(MpxBenchRun(_last, _work.In(0), n, _out.Out(), _out.Size()));
            benchmark::ClobberMemory();
        }
    }

private:
    soxr_t _vary = nullptr, _up = nullptr, _last = nullptr;
    MpxBenchPair _input, _varied, _work, _out;
};

void RunBareStages(benchmark::State& state, bool outputStage) {
    MpxBenchBareStages run(unsigned(state.range(0)), outputStage);
    for (auto _ : state)
        MpxBenchMeasuredSecond([&] { run.Second(); });
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The encoder's time against the bare stages', each iteration a second of programme through
// each, one right after the other (in turns first), timed by the thread's CPU clock: the
// ratio of each pair, whose two halves share what else the machine was doing. Counters: the
// median ("ratio") and the quartiles of the pairs' ratios. Second argument 1: the encoder held
// to its SSE2 forms.
double MpxBenchThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void EncoderOverBareStages(benchmark::State& state) {
    using dsp::kernels::simd::SimdLevel;
    const auto outRate = unsigned(state.range(0));
    const bool sse2 = state.range(1) != 0;
    MpxBenchEncoder encoder(outRate, std::make_shared<RepeatedGroups>());
    MpxBenchBareStages bare(outRate, false);
    std::vector<double> ratios;
    ratios.reserve(4096);
    auto timed = [](auto&& second) {
        const double t0 = MpxBenchThreadSeconds();
        second();
        return MpxBenchThreadSeconds() - t0;
    };
    auto encoderSecond = [&] {
        if (sse2)
            dsp::kernels::simd::SetSimdLevelCap(SimdLevel::Sse2);
        const double t = timed([&] { encoder.Second(); });
        dsp::kernels::simd::SetSimdLevelCap(SimdLevel::Avx512);
        return t;
    };
    bool encoderFirst = true;
    for (auto _ : state) {
        double e, b;
        if (encoderFirst) {
            e = encoderSecond();
            b = timed([&] { bare.Second(); });
        } else {
            b = timed([&] { bare.Second(); });
            e = encoderSecond();
        }
        encoderFirst = !encoderFirst;
        if (ratios.size() < ratios.capacity())
            ratios.push_back(e / b);
    }
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    const auto at = [&](double q) { return ratios[size_t(q * double(ratios.size() - 1) + 0.5)]; };
    state.counters["ratio"] = at(0.5);
    state.counters["q1"] = at(0.25);
    state.counters["q3"] = at(0.75);
}

void BareStages(benchmark::State& state) {
    RunBareStages(state, false);
}

void BareStagesTwoOutputChannels(benchmark::State& state) {
    RunBareStages(state, true);
}

void VariableRateOnMpx(benchmark::State& state) {
    soxr_t stage = MpxBenchSoxr(kMpxBenchWorkRate, 192000, 1, SOXR_VR);
    MpxBenchPair in(kMpxBenchWorkRate), out(kMpxBenchWorkRate);
    for (size_t i = 0; i < in.Size(); ++i)
        in.first[i] = float(0.5 * std::sin(0.3 * double(i)));
    auto second = [&] {
        for (size_t pos = 0; pos < in.Size(); pos += 4 * kMpxBenchChunk) {
            const size_t frames = std::min(4 * kMpxBenchChunk, in.Size() - pos);
            benchmark::DoNotOptimize(MpxBenchRun(stage, in.In(pos), frames, out.Out(), out.Size()));
        }
        benchmark::ClobberMemory();
    };
    second();
    for (auto _ : state)
        MpxBenchMeasuredSecond(second);
    soxr_delete(stage);
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(Encoder)->Arg(192000)->Arg(228000)->Unit(benchmark::kMillisecond);
BENCHMARK(EncoderSse2)->Arg(192000)->Arg(228000)->Unit(benchmark::kMillisecond);
BENCHMARK(BareStages)->Arg(192000)->Arg(228000)->Unit(benchmark::kMillisecond);
BENCHMARK(BareStagesTwoOutputChannels)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK(VariableRateOnMpx)->Unit(benchmark::kMillisecond);
BENCHMARK(EncoderWithSequencer)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK(EncoderRdsSilent)->Arg(192000)->Unit(benchmark::kMillisecond);
BENCHMARK(EncoderOverBareStages)
    ->Args({192000, 0})
    ->Args({192000, 1})
    ->Args({228000, 0})
    ->Args({228000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
