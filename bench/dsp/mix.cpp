// Samples per second of the mixing, cross-fade, gather and scatter kernels, each against memcpy of
// the destination's bytes (what the kernel writes), as the reference line of one run.
//
// Names: <impl>/<operation>/<frames>, impl one of ours, memcpy.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mix/converting_add.h"
#include "mix/cross_fade.h"
#include "mix/gather.h"
#include "mix/scatter.h"

namespace bench_dsp_mix {
namespace {

// Times the mixing kernels over a table of formats and channel counts. While statics are
// initialised, each row of kOperations is registered twice under one shared name: once with Ours,
// which fills buffers with repeatable random samples and calls the kernel that the row's Op
// selects, and once with Memcpy, which copies as many bytes as the destination block holds. Both
// report frames times destination channels as items, so the two rates of a row compare directly.
enum class Op { Add, XFade, AddByMask, Gather, Scatter };

// bits and isFloat go to the kernels to describe a sample, while bytes only sizes the buffers; the
// two must agree.
struct Format {
    const char* name;
    std::uint32_t bits;
    bool isFloat;
    std::size_t bytes;
};
const Format kS16{"s16", 16, false, 2};
const Format kF32{"f32", 32, true, 4};
const Format kF64{"f64", 64, true, 8};

struct Operation {
    Op op;
    Format to;
    Format from;
    std::uint32_t channels;
    std::uint32_t mask;  // AddByMask only

    std::string Name() const {
        // Indexed by the value of Op, so the strings must keep the order of the enumerators.
        static const char* const kOps[] = {"add", "xfade", "add_by_mask", "gather", "scatter"};
        // The source comes first in the name although the struct lists the destination first:
        // {Op::Add, kF32, kS16, 2, 0} becomes add_s16_to_f32_2ch.
        std::string n = std::string(kOps[static_cast<int>(op)]) + "_" + from.name + "_to_" + to.name + "_" +
                        std::to_string(channels) + "ch";
        if (op == Op::AddByMask)
            n += "_mask0x" + ToHex(mask);
        return n;
    }
    // Samples the source holds per frame: the selected channels only for the masked add.
    std::uint32_t SourceChannels() const {
        // With mask 0x55 four bits are set, so the source holds 4 samples per frame while the
        // destination still has 8 channels.
        return op == Op::AddByMask ? static_cast<std::uint32_t>(std::popcount(mask)) : channels;
    }

private:
    static std::string ToHex(std::uint32_t v) {
        // A 32-bit value needs at most 8 hex digits and the terminator, so 16 bytes hold it.
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return buf;
    }
};

// The seed fixes the content, so each run works on the same samples. The 64 bytes past the last
// sample stay zero.
std::vector<unsigned char> MakeSamples(const Format& f, std::size_t samples, unsigned seed) {
    std::vector<unsigned char> v(samples * f.bytes + 64);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (std::size_t i = 0; i < samples; ++i) {
        if (!f.isFloat) {
            // The cast keeps the low 16 bits, which covers the full range of short. This branch
            // writes two bytes per sample whatever f.bits says, so it fits 16-bit integers only.
            const auto s = static_cast<short>(rng());
            std::memcpy(v.data() + 2 * i, &s, 2);
        } else if (f.bits == 32) {
            const auto x = static_cast<float>(dist(rng));
            std::memcpy(v.data() + 4 * i, &x, 4);
        } else {
            const double x = dist(rng);
            std::memcpy(v.data() + 8 * i, &x, 8);
        }
    }
    return v;
}

void Ours(benchmark::State& state, Operation o) {
    const auto frames = static_cast<std::uint64_t>(state.range(0));
    // Counts destination samples, also for the masked add, whose source is smaller.
    const std::size_t samples = frames * o.channels;
    // One block for the interleaved side, one per channel for the channel-buffer side.
    auto src = MakeSamples(o.from, frames * o.SourceChannels(), 1);
    auto dst = MakeSamples(o.to, samples, 2);
    std::vector<std::vector<unsigned char>> channelBuffers(o.channels);
    std::vector<const void*> srcPlanes(o.channels);
    std::vector<void*> dstPlanes(o.channels);
    for (std::uint32_t k = 0; k < o.channels; ++k) {
        // Gather reads these blocks, so they hold the source format; Scatter writes them, so they
        // need room for the destination format.
        channelBuffers[k] = MakeSamples(o.op == Op::Gather ? o.from : o.to, frames, 3 + k);
        // Both pointer arrays name the same blocks: Gather reads through srcPlanes, Scatter writes
        // through dstPlanes. The blocks must not be resized after this.
        srcPlanes[k] = channelBuffers[k].data();
        dstPlanes[k] = channelBuffers[k].data();
    }
    for (auto _ : state) {
        bool ok = true;
        switch (o.op) {
            case Op::Add:
                ok = dsp::ConvertAddInterleavedChannels(dst.data(), o.to.bits, o.to.isFloat, src.data(),
                                                        o.from.bits, o.from.isFloat, frames, o.channels, 0.5,
                                                        0.5);
                break;
            // The weight starts again at 1.0 in each iteration, since the returned one is not
            // carried over. Even 4096 steps of 1e-9 add up to only about 0.000004.
            case Op::XFade: {
                // A step small enough that the whole block stays in the fade phase.
                const double w =
                    dsp::XFadeInterleavedChannels(dst.data(), o.to.bits, o.to.isFloat, src.data(),
                                                  o.from.bits, o.from.isFloat, frames, o.channels, 1.0, 1e-9);
                // This kernel returns a weight, not a success flag, so it is kept alive separately
                // and ok stays true.
                benchmark::DoNotOptimize(w);
                break;
            }
            case Op::AddByMask:
                ok = dsp::ConvertAddInterleavedChannelsByMask(dst.data(), o.to.bits, o.to.isFloat, src.data(),
                                                              o.from.bits, o.from.isFloat, frames, o.channels,
                                                              o.mask, 0.5, 0.5);
                break;
            case Op::Gather:
                ok = dsp::ConvertGatherChannelsToInterleave(dst.data(), o.to.bits, o.to.isFloat, 0,
                                                            srcPlanes.data(), o.from.bits, o.from.isFloat, 0,
                                                            frames, o.channels);
                break;
            case Op::Scatter:
                ok = dsp::ConvertScatterInterleavedChannels(dstPlanes.data(), o.to.bits, o.to.isFloat, 0,
                                                            src.data(), o.from.bits, o.from.isFloat, 0,
                                                            frames, o.channels);
                break;
        }
        benchmark::DoNotOptimize(ok);
        // Makes the compiler treat the written buffers as read, so the stores cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}

void Memcpy(benchmark::State& state, Operation o) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    // Sized by the destination format: 4096 stereo frames of s16 to f32 copy 4096 * 2 * 4 = 32768
    // bytes.
    const std::size_t bytes = frames * o.channels * o.to.bytes;
    std::vector<unsigned char> src(bytes + 64, 1), dst(bytes + 64);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames * o.channels));
}

// Columns are operation, destination, source, channels and mask, with the mask 0 where the
// operation has none.
const Operation kOperations[] = {
    {Op::Add, kF32, kS16, 2, 0},      {Op::Add, kF32, kF32, 2, 0},     {Op::Add, kF64, kF64, 2, 0},
    {Op::XFade, kF32, kF32, 2, 0},    {Op::XFade, kF32, kS16, 2, 0},   {Op::AddByMask, kF32, kF32, 8, 0x55},
    {Op::Gather, kF32, kF32, 2, 0},   {Op::Gather, kF32, kF32, 8, 0},  {Op::Gather, kF32, kF32, 32, 0},
    {Op::Gather, kF32, kS16, 2, 0},   {Op::Scatter, kF32, kF32, 2, 0}, {Op::Scatter, kF32, kF32, 8, 0},
    {Op::Scatter, kF32, kF32, 32, 0}, {Op::Scatter, kS16, kF32, 2, 0},
};

// The initialiser runs before main, which is what puts the rows in the benchmark list. It must
// stay below kOperations, as statics of one file are initialised in order of definition.
const int kRegistered = [] {
    for (const auto& o : kOperations) {
        const std::string name = o.Name();
        for (auto* b : {benchmark::RegisterBenchmark(("ours/" + name).c_str(), Ours, o),
                        benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), Memcpy, o)}) {
            b->Arg(256)->Arg(4096);
        }
    }
    return 0;
}();

}  // namespace
}  // namespace bench_dsp_mix
