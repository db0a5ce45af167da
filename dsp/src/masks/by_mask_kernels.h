#pragma once

// Internal header of the dsp library: what the channel selection and insertion families share.
//
// Every family moves the channels that a 32-bit mask picks between a wide side, which holds all
// `channels` channels, and a packed side, which holds only the picked ones in ascending channel
// order. The mask is cut to the low `channels` bits (the whole mask at 32 channels); channel
// counts of 0 or above 32, no frames and an empty mask move nothing. One channel with bit 0 set
// is a straight run of `frames` samples, since both layouts coincide then.
//
// A mask that picks every channel is the plain layout conversion of the whole buffer. Between two
// planar sides, each run of adjacent picked planes is one contiguous run. Any other mask moves the
// picked channels frame by frame, in blocks of frames that keep the interleaved
// side in the first-level cache. Floating samples bound for an integer type are first gathered
// into a block on the stack in the packed layout and converted from there as one contiguous run,
// which the vector kernels serve; other pairs convert sample by sample on the way.
//
// Include it only from dsp sources (see convert/sample_kernels.h).

#include "convert/sample_kernels.h"

#include <bit>
#include <cstdint>
#include <type_traits>

namespace dsp::masks {

using kernels::EffectiveMask;

// Wide channels wide .. wide + length - 1 are packed channels packed .. packed + length - 1.
struct ChannelRun {
    std::uint32_t wide;
    std::uint32_t packed;
    std::uint32_t length;
};

// The picked channels of one call: picks[j] is the wide channel of packed channel j, and the same
// channels as runs of adjacent ones (32 bits hold at most 16 runs).
struct MaskPlan {
    std::uint32_t packedChannels = 0;
    std::uint32_t runCount = 0;
    std::uint32_t picks[32];
    ChannelRun runs[16];
};

enum class MaskPath {
    Nothing,     // nothing is read or written
    OneChannel,  // one channel, bit 0 set: frames samples straight through
    Picks,       // the channels of the plan
};

inline void PlanPicks(std::uint32_t effective, MaskPlan& plan) noexcept {
    plan.packedChannels = 0;
    plan.runCount = 0;
    for (std::uint32_t rest = effective; rest != 0;) {
        const auto start = static_cast<std::uint32_t>(std::countr_zero(rest));
        const auto length = static_cast<std::uint32_t>(std::countr_one(rest >> start));
        plan.runs[plan.runCount++] = ChannelRun{start, plan.packedChannels, length};
        for (std::uint32_t k = 0; k < length; ++k) {
            plan.picks[plan.packedChannels++] = start + k;
        }
        const std::uint32_t end = start + length;
        rest = end >= 32 ? 0 : rest >> end << end;
    }
}

// A call that moves nothing: a null buffer, no frames, 0 or more than 32 channels, or no picked
// channel below the channel count.
inline bool MovesNothing(const void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                         std::uint32_t mask) noexcept {
    return dst == nullptr || src == nullptr || frames == 0 || channels == 0 || channels > 32 ||
           EffectiveMask(channels, mask) == 0;
}

// The checks every call makes before a sample moves.
inline MaskPath PlanByMask(const void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                           std::uint32_t mask, MaskPlan& plan) noexcept {
    if (MovesNothing(dst, src, frames, channels, mask)) {
        return MaskPath::Nothing;
    }
    if (channels == 1) {
        return MaskPath::OneChannel;
    }
    PlanPicks(EffectiveMask(channels, mask), plan);
    return MaskPath::Picks;
}

// ---------------------------------------------------------------------------------------------
// Moving picked channels

enum class Layout { Interleaved, Planar };

// Channel j of a block of frames lies at offset[j] + f * step from the block's first sample: an
// interleaved side of K channels has offset = channel and step K, a planar side offset = plane x
// plane stride and step 1.
struct ChannelPlaces {
    std::uint64_t offset[32];
    std::uint64_t step;
};

// Channels 0 to n - 1 of m frames. Four channels at a time: more streams from planes whose
// distance is a power of two would fall into the same cache set.
template <class D, class S>
inline void MoveChannels(D* __restrict dst, const ChannelPlaces& to, const S* __restrict src,
                         const ChannelPlaces& from, std::uint64_t m, std::uint32_t n) {
    const std::uint64_t ds = to.step, ss = from.step;
    std::uint32_t g = 0;
    for (; g + 4 <= n; g += 4) {
        D* __restrict d0 = dst + to.offset[g];
        D* __restrict d1 = dst + to.offset[g + 1];
        D* __restrict d2 = dst + to.offset[g + 2];
        D* __restrict d3 = dst + to.offset[g + 3];
        const S* __restrict s0 = src + from.offset[g];
        const S* __restrict s1 = src + from.offset[g + 1];
        const S* __restrict s2 = src + from.offset[g + 2];
        const S* __restrict s3 = src + from.offset[g + 3];
        for (std::uint64_t f = 0; f < m; ++f) {
            d0[f * ds] = kernels::ConvertOne<D, S>(s0[f * ss]);
            d1[f * ds] = kernels::ConvertOne<D, S>(s1[f * ss]);
            d2[f * ds] = kernels::ConvertOne<D, S>(s2[f * ss]);
            d3[f * ds] = kernels::ConvertOne<D, S>(s3[f * ss]);
        }
    }
    if (n - g == 1) {
        kernels::ConvertStrided(dst + to.offset[g], ds, src + from.offset[g], ss, m);
        return;
    }
    for (std::uint64_t f = 0; f < m; ++f) {
        for (std::uint32_t j = g; j < n; ++j) {
            dst[to.offset[j] + f * ds] = kernels::ConvertOne<D, S>(src[from.offset[j] + f * ss]);
        }
    }
}

// Floating to integer conversions have vector kernels for contiguous runs only.
template <class D, class S>
inline constexpr bool kConvertInBlock =
    !std::is_same_v<D, S> && kernels::SampleTraits<S>::kIsFloat && !kernels::SampleTraits<D>::kIsFloat;

// The whole buffer, every channel picked.
template <Layout kDst, Layout kSrc, class D, class S>
inline void ConvertWhole(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels) {
    if constexpr (kDst == kSrc) {
        kernels::ConvertRun(dst, src, frames * channels);
    } else if constexpr (kDst == Layout::Planar) {
        kernels::Deinterleave(dst, frames, src, channels, frames, channels);
    } else {
        kernels::Interleave(dst, channels, src, frames, frames, channels);
    }
}

// Places of the picked channels on a side of the given layout: on the wide side channel j is
// picks[j] of `channels`, on the packed side it is j of n.
inline void PlacesOf(Layout layout, bool wide, const MaskPlan& plan, std::uint32_t channels,
                     std::uint64_t planeStride, ChannelPlaces& places) {
    const std::uint32_t n = plan.packedChannels;
    for (std::uint32_t j = 0; j < n; ++j) {
        const std::uint64_t channel = wide ? plan.picks[j] : j;
        places.offset[j] = layout == Layout::Interleaved ? channel : channel * planeStride;
    }
    places.step = layout == Layout::Interleaved ? (wide ? channels : n) : 1;
}

// First sample of the block that starts at frame `base` on a side of the given layout and step.
constexpr std::uint64_t BlockStart(Layout layout, std::uint64_t step, std::uint64_t base) {
    return layout == Layout::Interleaved ? base * step : base;
}

// The picked channels between a wide side of `channels` channels and a packed side. A select reads
// the wide side and writes the packed one, an insert the reverse; the other channels of the wide
// side are neither read nor written.
template <Layout kWide, Layout kPacked, bool kSelect, class D, class S>
void MoveByMask(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    constexpr Layout kDst = kSelect ? kPacked : kWide;
    constexpr Layout kSrc = kSelect ? kWide : kPacked;
    MaskPlan plan;
    switch (PlanByMask(dst, src, frames, channels, mask, plan)) {
        case MaskPath::Nothing:
            return;
        case MaskPath::OneChannel:
            kernels::ConvertRun(dst, src, frames);
            return;
        case MaskPath::Picks:
            break;
    }
    const std::uint32_t n = plan.packedChannels;
    if (n == channels) {
        ConvertWhole<kDst, kSrc>(dst, src, frames, channels);
        return;
    }
    if constexpr (kWide == Layout::Planar && kPacked == Layout::Planar) {
        // Adjacent picked planes are adjacent on both sides, so a run of them converts as one block.
        for (std::uint32_t r = 0; r < plan.runCount; ++r) {
            const ChannelRun& run = plan.runs[r];
            const std::uint64_t to = (kSelect ? run.packed : run.wide) * frames;
            const std::uint64_t from = (kSelect ? run.wide : run.packed) * frames;
            kernels::ConvertRun(dst + to, src + from, run.length * frames);
        }
        return;
    }
    ChannelPlaces to, from;
    PlacesOf(kDst, !kSelect, plan, channels, frames, to);
    PlacesOf(kSrc, kSelect, plan, channels, frames, from);

    constexpr std::size_t kBlockBytes = kernels::kLayoutTempBytes;
    if constexpr (kConvertInBlock<D, S>) {
        // The packed side's block in the packed layout, in the sample type of the wide side; planes
        // of the block are `block` samples apart.
        using W = std::conditional_t<kSelect, S, D>;
        alignas(32) unsigned char temp[kBlockBytes];
        W* const tmp = reinterpret_cast<W*>(temp);
        const std::uint64_t block = kBlockBytes / sizeof(W) / n;
        ChannelPlaces inBlock;
        PlacesOf(kPacked, false, plan, channels, block, inBlock);
        for (std::uint64_t base = 0; base < frames; base += block) {
            const std::uint64_t m = frames - base < block ? frames - base : block;
            if constexpr (kSelect) {
                MoveChannels(tmp, inBlock, src + BlockStart(kSrc, from.step, base), from, m, n);
                if constexpr (kPacked == Layout::Interleaved) {
                    kernels::ConvertRun(dst + base * n, tmp, m * n);
                } else {
                    for (std::uint32_t j = 0; j < n; ++j) {
                        kernels::ConvertRun(dst + j * frames + base, tmp + j * block, m);
                    }
                }
            } else {
                if constexpr (kPacked == Layout::Interleaved) {
                    kernels::ConvertRun(tmp, src + base * n, m * n);
                } else {
                    for (std::uint32_t j = 0; j < n; ++j) {
                        kernels::ConvertRun(tmp + j * block, src + j * frames + base, m);
                    }
                }
                MoveChannels(dst + BlockStart(kDst, to.step, base), to, tmp, inBlock, m, n);
            }
        }
    } else {
        constexpr std::size_t kSize = sizeof(D) > sizeof(S) ? sizeof(D) : sizeof(S);
        const std::uint64_t block = kBlockBytes / kSize / n;
        for (std::uint64_t base = 0; base < frames; base += block) {
            const std::uint64_t m = frames - base < block ? frames - base : block;
            MoveChannels(dst + BlockStart(kDst, to.step, base), to, src + BlockStart(kSrc, from.step, base),
                         from, m, n);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The entry levels of every family, one template for the four layout pairs and both directions.

template <Layout kWide, Layout kPacked, bool kSelect>
inline constexpr auto kMoveByMaskWorker =
    []<class D, class S>(auto... args) { return MoveByMask<kWide, kPacked, kSelect>(args...); };

// The untyped entry names both sides by their PCM format pairs, the typed ones name one side by its
// type and the other by its pair, and the typed worker names both types. An entry returns false,
// with nothing done, when a pair names no supported type, and true otherwise. Between two planar
// blocks the typed entries look at the sizes first: a call that moves nothing returns true whatever
// the other side's pair.
template <Layout kWide, Layout kPacked, bool kSelect>
struct ByMaskEntries {
    static constexpr bool kSizesFirst = kWide == Layout::Planar && kPacked == Layout::Planar;

    static bool Untyped(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                        std::uint32_t srcBits, bool srcFloat) {
        return Dispatch(kernels::SampleTypeIndex(dstBits, dstFloat),
                        kernels::SampleTypeIndex(srcBits, srcFloat), dst, src, frames, channels, mask);
    }

    template <class D>
    static bool DestinationTyped(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                 std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
        if (kSizesFirst && MovesNothing(dst, src, frames, channels, mask)) {
            return true;
        }
        return Dispatch(kernels::SampleTraits<D>::kIndex, kernels::SampleTypeIndex(srcBits, srcFloat), dst,
                        src, frames, channels, mask);
    }

    template <class S>
    static bool SourceTyped(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                            std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
        if (kSizesFirst && MovesNothing(dst, src, frames, channels, mask)) {
            return true;
        }
        return Dispatch(kernels::SampleTypeIndex(dstBits, dstFloat), kernels::SampleTraits<S>::kIndex, dst,
                        src, frames, channels, mask);
    }

    template <class D, class S>
    static void Typed(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                      std::uint32_t mask) {
        MoveByMask<kWide, kPacked, kSelect>(dst, src, frames, channels, mask);
    }

private:
    static bool Dispatch(int dstIndex, int srcIndex, void* dst, const void* src, std::uint64_t frames,
                         std::uint32_t channels, std::uint32_t mask) {
        return kernels::DispatchPair<kMoveByMaskWorker<kWide, kPacked, kSelect>>(
            dstIndex, srcIndex, false, dst, src, frames, channels, mask);
    }
};

}  // namespace dsp::masks
