// Samples per second of the sample conversion kernels for the common pairs, against memcpy of the
// same source bytes and libswresample doing the same conversion (same rate, so it only converts).
// libswresample has no packed 24-bit format: the Sample24 rows are measured against its 32-bit
// integer conversion, the nearest it offers.
//
// Names: <impl>/<conversion>/<frames>, impl one of ours, swr, memcpy; ours_avx2 and ours_sse2
// are ours held to the AVX2 or the SSE2 forms, as on processors without AVX-512 or without AVX2,
// and swr_sse2 is libswresample held to its SSE2 forms, the fair match for ours_sse2.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "convert/copy_convert_samples.h"
#include "convert/layout_convert.h"
#include "convert/simd_convert_x86.h"

namespace bench_dsp_sample_convert {
namespace {

// Times sample format and layout conversions against libswresample and a plain copy. Each row of
// kConversions is registered with six runners at three frame counts; a runner builds its buffers
// once, converts the same block in each iteration and reports frames times channels as items.
// OursCapped and Swr change settings that live outside the benchmark, the SIMD level cap and
// libavutil's processor flags, and put them back so that later benchmarks start from the usual
// state.
struct Format {
    const char* name;
    std::uint32_t bits;
    bool isFloat;
    std::size_t bytes;
    AVSampleFormat swr;  // packed form; the planar form is av_get_planar_sample_fmt of it
};

const Format kU8{"u8", 8, false, 1, AV_SAMPLE_FMT_U8};
const Format kS16{"s16", 16, false, 2, AV_SAMPLE_FMT_S16};
// The two sizes differ on purpose: bytes is the packed 3-byte sample of our kernels and of memcpy,
// while the swr format takes 4 bytes. Swr therefore asks the library for its sizes.
const Format kS24{"s24", 24, false, 3, AV_SAMPLE_FMT_S32};
const Format kS32{"s32", 32, false, 4, AV_SAMPLE_FMT_S32};
const Format kF32{"f32", 32, true, 4, AV_SAMPLE_FMT_FLT};
const Format kF64{"f64", 64, true, 8, AV_SAMPLE_FMT_DBL};

enum class Layout { Same, ToPlanar, ToInterleaved };

// The destination comes before the source, as in the kernels' arguments; Name turns them round, so
// {kS16, kF32, Layout::Same, 1} is f32_to_s16.
struct Conversion {
    Format to;
    Format from;
    Layout layout;
    int channels;
    std::string Name() const {
        std::string n = std::string(from.name) + "_to_" + to.name;
        // Only layout changes add the channel count, as in f32_to_f32_i2p_2ch. Rows with
        // Layout::Same that differ only in channels would share a name.
        if (layout == Layout::ToPlanar)
            n += "_i2p_" + std::to_string(channels) + "ch";
        if (layout == Layout::ToInterleaved)
            n += "_p2i_" + std::to_string(channels) + "ch";
        return n;
    }
};

// Buffers start on a cache line, as the media library's aligned audio memory does.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    CacheLineAllocator() = default;
    // Containers may rebind an allocator to another element type, which needs this conversion;
    // there is no state to copy.
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{64}));
    }
    // Memory from the aligned operator new must go back through the aligned delete with the same
    // alignment, so the 64 here and in allocate change together.
    void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{64}); }
    // Without state, memory from one instance can be freed by another.
    bool operator==(const CacheLineAllocator&) const { return true; }
};
using Buffer = std::vector<unsigned char, CacheLineAllocator<unsigned char>>;

// The fixed seed gives all runners of a row the same samples when the source format has the same
// size. The buffer has 64 spare bytes at its end, random for integers and zero for floats.
Buffer MakeSource(const Format& f, std::size_t samples) {
    Buffer v(samples * f.bytes + 64);
    std::mt19937 rng(1);
    if (!f.isFloat) {
        // Random bytes make valid integers of any width, so 8, 16, 24 and 32 bits need no cases of
        // their own and the whole range is covered.
        for (auto& b : v)
            b = static_cast<unsigned char>(rng());
        return v;
    }
    // Floats keep to the nominal range from -1 to 1.
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (std::size_t i = 0; i < samples; ++i) {
        if (f.bits == 32) {
            const float x = static_cast<float>(dist(rng));
            std::memcpy(v.data() + 4 * i, &x, 4);
        } else {
            const double x = dist(rng);
            std::memcpy(v.data() + 8 * i, &x, 8);
        }
    }
    return v;
}

void Ours(benchmark::State& state, Conversion c) {
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    const std::size_t samples = frames * c.channels;
    const auto src = MakeSource(c.from, samples);
    Buffer dst(samples * c.to.bytes + 64);
    for (auto _ : state) {
        bool ok = false;
        switch (c.layout) {
            case Layout::Same:
                ok = dsp::CopyConvertSamples(dst.data(), c.to.bits, c.to.isFloat, src.data(), c.from.bits,
                                             c.from.isFloat, frames, c.channels);
                break;
            case Layout::ToPlanar:
                // Frames and channels come before the source format here, unlike in
                // CopyConvertSamples. The planar side is a single pointer, so its channels lie one
                // after another in one block.
                ok = dsp::CopyConvertInterleavedToPlanar(dst.data(), c.to.bits, c.to.isFloat, src.data(),
                                                         frames, c.channels, c.from.bits, c.from.isFloat);
                break;
            case Layout::ToInterleaved:
                ok = dsp::CopyConvertPlanarToInterleaved(dst.data(), c.to.bits, c.to.isFloat, src.data(),
                                                         frames, c.channels, c.from.bits, c.from.isFloat);
                break;
        }
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}

// Ours with the AVX2 or the SSE2 forms at most, as on processors without AVX-512 or AVX2.
template <dsp::kernels::simd::SimdLevel kLevel>
void OursCapped(benchmark::State& state, Conversion c) {
    // The cap must be in place before Ours makes its first kernel call.
    dsp::kernels::simd::SetSimdLevelCap(kLevel);
    Ours(state, c);
    // Without this, benchmarks run afterwards could stay held to kLevel.
    dsp::kernels::simd::SetSimdLevelCap(dsp::kernels::simd::SimdLevel::Avx512);
}

void Swr(benchmark::State& state, Conversion c, bool sse2Only) {
    const auto frames = static_cast<int>(state.range(0));
    const std::size_t samples = static_cast<std::size_t>(frames) * c.channels;
    AVSampleFormat inFmt = c.from.swr, outFmt = c.to.swr;
    // The table holds packed formats, so the planar side is derived here: the input for
    // ToInterleaved, the output for ToPlanar, neither for Same.
    if (c.layout == Layout::ToInterleaved)
        inFmt = av_get_planar_sample_fmt(inFmt);
    if (c.layout == Layout::ToPlanar)
        outFmt = av_get_planar_sample_fmt(outFmt);
    // Taken from the library's format rather than Format::bytes, which gives 4 instead of 3 for
    // s24.
    const std::size_t inBytes = static_cast<std::size_t>(av_get_bytes_per_sample(inFmt));
    const std::size_t outBytes = static_cast<std::size_t>(av_get_bytes_per_sample(outFmt));

    AVChannelLayout layout;
    av_channel_layout_default(&layout, c.channels);
    SwrContext* swr = nullptr;
    // The conversion forms are chosen in swr_init from the processor flags.
    if (sse2Only) {
        // Replaces the detected flags, so it has to come before swr_init.
        av_force_cpu_flags(AV_CPU_FLAG_MMX | AV_CPU_FLAG_MMXEXT | AV_CPU_FLAG_SSE | AV_CPU_FLAG_SSE2 |
                           AV_CPU_FLAG_CMOV);
    }
    // The same layout and the same 48000 rate on both sides leave only the format conversion to
    // do. swr_init runs only if the context was set up.
    const bool ready = swr_alloc_set_opts2(&swr, &layout, outFmt, 48000, &layout, inFmt, 48000, 0, nullptr) >= 0 &&
                       swr_init(swr) >= 0;
    // -1 returns to detected flags. It stands before the check of ready, so the failure path
    // restores them too.
    av_force_cpu_flags(-1);
    if (!ready) {
        state.SkipWithError("swr_init failed");
        swr_free(&swr);
        av_channel_layout_uninit(&layout);
        return;
    }
    // MakeSource sizes the block by bytes: 4096 mono s24 samples need 16384 bytes here, not 12288.
    Format inFormat = c.from;
    inFormat.bytes = inBytes;  // Sample24 rows feed 32-bit samples
    const auto src = MakeSource(inFormat, samples);
    Buffer dst(samples * outBytes + 64);
    std::vector<const std::uint8_t*> in(c.channels);
    std::vector<std::uint8_t*> out(c.channels);
    for (int k = 0; k < c.channels; ++k) {
        const bool inPlanar = c.layout == Layout::ToInterleaved;
        const bool outPlanar = c.layout == Layout::ToPlanar;
        // Planes lie one after another: with 8 channels of f32 and 4096 frames, channel 3 starts
        // at byte 3 * 4096 * 4 = 49152. For a packed side each entry points to the start, and the
        // library uses the first.
        in[k] = src.data() + (inPlanar ? k * frames * inBytes : 0);
        out[k] = dst.data() + (outPlanar ? k * frames * outBytes : 0);
    }
    for (auto _ : state) {
        // Output room equal to the input count is enough because the rates are equal.
        const int n = swr_convert(swr, out.data(), frames, in.data(), frames);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
    swr_free(&swr);
    av_channel_layout_uninit(&layout);
}

void Memcpy(benchmark::State& state, Conversion c) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    // Sized by the source format, so f32 to s16 copies 4 bytes per sample and s24 to f32 copies 3.
    const std::size_t bytes = frames * c.channels * c.from.bytes;
    Buffer src(bytes + 64, 1), dst(bytes + 64);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames * c.channels));
}

// Columns are destination, source, layout and channels.
const Conversion kConversions[] = {
    {kS16, kF32, Layout::Same, 1},          {kS24, kF32, Layout::Same, 1},
    {kS32, kF32, Layout::Same, 1},          {kS16, kF64, Layout::Same, 1},
    {kS24, kF64, Layout::Same, 1},          {kS32, kF64, Layout::Same, 1},
    {kF32, kS16, Layout::Same, 1},          {kF32, kS24, Layout::Same, 1},
    {kF32, kS32, Layout::Same, 1},          {kF64, kF32, Layout::Same, 1},
    {kF32, kF64, Layout::Same, 1},          {kF32, kF32, Layout::Same, 1},
    {kS16, kS16, Layout::Same, 1},          {kS16, kU8, Layout::Same, 1},
    {kU8, kS16, Layout::Same, 1},           {kF32, kF32, Layout::ToPlanar, 2},
    {kF32, kF32, Layout::ToInterleaved, 2}, {kF32, kF32, Layout::ToPlanar, 8},
    {kF32, kF32, Layout::ToInterleaved, 8}, {kS16, kS16, Layout::ToPlanar, 2},
    {kS16, kS16, Layout::ToInterleaved, 2}, {kS16, kS16, Layout::ToPlanar, 8},
    {kS16, kS16, Layout::ToInterleaved, 8}, {kF32, kS16, Layout::ToPlanar, 2},
    {kS16, kF32, Layout::ToInterleaved, 2},
};

// Runs before main and reads kConversions, so it must stay below the table.
const int kRegistered = [] {
    for (const auto& c : kConversions) {
        const std::string name = c.Name();
        using dsp::kernels::simd::SimdLevel;
        // The cap is a template argument, so each capped runner is a function of its own and needs
        // only the row as argument. The 25 rows give 150 registrations.
        for (auto* b : {benchmark::RegisterBenchmark(("ours/" + name).c_str(), Ours, c),
                        benchmark::RegisterBenchmark(("ours_avx2/" + name).c_str(), OursCapped<SimdLevel::Avx2>, c),
                        benchmark::RegisterBenchmark(("ours_sse2/" + name).c_str(), OursCapped<SimdLevel::Sse2>, c),
                        benchmark::RegisterBenchmark(("swr/" + name).c_str(), Swr, c, false),
                        benchmark::RegisterBenchmark(("swr_sse2/" + name).c_str(), Swr, c, true),
                        benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), Memcpy, c)}) {
            // The frame count becomes the last part of the name. For stereo f32 the three blocks
            // are 2 KiB, 32 KiB and 8 MiB, so the largest also measures memory beyond the inner
            // caches.
            b->Arg(256)->Arg(4096)->Arg(1 << 20);
        }
    }
    return 0;
}();

}  // namespace
}  // namespace bench_dsp_sample_convert
