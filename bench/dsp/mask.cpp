// Channel selection and insertion by mask: 8 channels, mask 0x55 (channels 0, 2, 4 and 6), for the
// four layout pairs of the wide and the packed side, against memcpy of the packed side's bytes.
// Items are the samples moved (frames x 4).
//
// Names: <family>/<source type>_to_<destination type>/<frames>, family one of
//   sel_i2i ins_i2i   both sides interleaved
//   sel_p2p ins_p2p   both sides planar
//   sel_i2p ins_i2p   interleaved source, planar destination
//   sel_p2i ins_p2i   planar source, interleaved destination

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "masks/interleaved_by_mask.h"
#include "masks/interleaved_to_planar_by_mask.h"
#include "masks/planar_by_mask.h"
#include "masks/planar_to_interleaved_by_mask.h"

namespace bench_dsp_mask {
namespace {

// kPicked is the number of bits set in kMask: 0x55 is 01010101, four bits. It sizes the packed
// buffers and the item counts, so it must change together with the mask.
constexpr std::uint32_t kChannels = 8;
constexpr std::uint32_t kMask = 0x55;
constexpr std::uint32_t kPicked = 4;

// bits and isFloat go to the library to describe the samples, while bytes sizes the buffers here.
// bytes must therefore stay bits / 8.
struct Format {
    const char* name;
    std::uint32_t bits;
    bool isFloat;
    std::size_t bytes;
};
const Format kS16{"s16", 16, false, 2};
const Format kF32{"f32", 32, true, 4};

using Entry = bool (*)(void*, std::uint32_t, bool, const void*, std::uint64_t, std::uint32_t, std::uint32_t,
                       std::uint32_t, bool);

// The entry points share one signature, so one benchmark body serves them all. select tells which
// side is wide: the source when true, the destination when false.
struct Family {
    const char* name;
    Entry entry;
    bool select;
};

const Family kFamilies[] = {
    {"sel_i2i", &dsp::CopyConvertInterleavedChannelsSelByMask, true},
    {"ins_i2i", &dsp::CopyConvertInterleavedChannelsInsByMask, false},
    {"sel_p2p", &dsp::CopyConvertPlanarChannelsSelByMask, true},
    {"ins_p2p", &dsp::CopyConvertPlanarChannelsInsByMask, false},
    {"sel_i2p", &dsp::CopyConvertInterleavedChannelsToPlanarSelByMask, true},
    {"ins_i2p", &dsp::CopyConvertInterleavedChannelsToPlanarInsByMask, false},
    {"sel_p2i", &dsp::CopyConvertPlanarChannelsToInterleavedSelByMask, true},
    {"ins_p2i", &dsp::CopyConvertPlanarChannelsToInterleavedInsByMask, false},
};

// The destination format comes first, as in the entry points' arguments, although the benchmark
// names put the source first.
struct Case {
    Family family;
    Format to;
    Format from;
};

// Random bytes are valid 16-bit samples in every pattern. As floats they could be NaN, infinite or
// huge, so floats are drawn as numbers from -1 to 1 instead. The fixed seed gives every run the
// same data.
std::vector<unsigned char> MakeSource(const Format& f, std::size_t samples) {
    std::vector<unsigned char> v(samples * f.bytes + 64);
    std::mt19937 rng(1);
    if (!f.isFloat) {
        for (auto& b : v)
            b = static_cast<unsigned char>(rng());
        return v;
    }
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t i = 0; i < samples; ++i) {
        const float x = dist(rng);
        std::memcpy(v.data() + 4 * i, &x, 4);
    }
    return v;
}

void ByMask(benchmark::State& state, Case c) {
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    // Selecting 256 frames from s16 to f32 reads 2048 samples (4096 bytes) and writes 1024 samples
    // (also 4096 bytes). Each buffer has 64 spare bytes beyond that.
    const std::size_t wide = frames * kChannels, packed = frames * kPicked;
    const auto src = MakeSource(c.from, c.family.select ? wide : packed);
    std::vector<unsigned char> dst((c.family.select ? packed : wide) * c.to.bytes + 64);
    for (auto _ : state) {
        const bool ok = c.family.entry(dst.data(), c.to.bits, c.to.isFloat, src.data(), frames, kChannels,
                                       kMask, c.from.bits, c.from.isFloat);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * packed));
}

// Copies just the packed side, without gaps or conversion: 4096 frames of s16 are 32768 bytes.
// Items are counted as in ByMask, so the rates compare directly.
void Memcpy(benchmark::State& state, Format f) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const std::size_t bytes = frames * kPicked * f.bytes;
    std::vector<unsigned char> src(bytes + 64, 1), dst(bytes + 64);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames * kPicked));
}

// Initialising this constant runs the registrations before main. The formats and kFamilies must
// stay defined above it, since objects in one source file are initialised in order.
const int kRegistered = [] {
    for (const Format& f : {kF32, kS16}) {
        benchmark::RegisterBenchmark((std::string("memcpy/") + f.name + "_to_" + f.name).c_str(), Memcpy, f)
            ->Arg(256)
            ->Arg(4096);
    }
    // Each pair is destination, then source, so {kS16, kF32} is registered as f32_to_s16. Eight
    // families, four pairs and two frame counts make 64 runs besides the memcpy ones.
    const std::pair<Format, Format> pairs[] = {{kF32, kF32}, {kS16, kS16}, {kS16, kF32}, {kF32, kS16}};
    for (const Family& family : kFamilies) {
        for (const auto& [to, from] : pairs) {
            const std::string name = std::string(family.name) + "/" + from.name + "_to_" + to.name;
            benchmark::RegisterBenchmark(name.c_str(), ByMask, Case{family, to, from})->Arg(256)->Arg(4096);
        }
    }
    return 0;
}();

}  // namespace
}  // namespace bench_dsp_mask
