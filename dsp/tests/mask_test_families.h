/*
 * Drives each selection and insertion entry through one uniform call, and computes the expected
 * result of the same copy independently. A test builds a Call, with sample types and formats as
 * run-time values, and hands it to the function pointer of a Family row. That pointer is a
 * Dispatch instance, which turns the run-time types into template arguments as the tier requires
 * and forwards to the library through a traits struct generated by macro. RefByMask needs neither
 * the traits nor the tiers: it takes the layouts from the same Family row and moves one sample at
 * a time.
 */
#pragma once

// The eight channel selection and insertion families as a table, so that one test can drive every
// family through every one of its levels, and a reference of the by-mask copy written straight
// from the index formulas of the two layouts.

#include <bit>
#include <cstdint>
#include <cstring>

#include "masks/interleaved_by_mask.h"
#include "masks/interleaved_to_planar_by_mask.h"
#include "masks/planar_by_mask.h"
#include "masks/planar_to_interleaved_by_mask.h"
#include "sample_reference.h"
#include "type_dispatch.h"

namespace mask_test {

using dsp_test::Type;

enum class Layout { Interleaved, Planar };
// How much of the format is fixed at compile time: neither side, the destination only, the source
// only, or both. A side that is not typed is described by a bit count and a float flag instead.
enum class Tier { Untyped, DestinationTyped, SourceTyped, Worker };
// Tests loop over this list, so a tier added to the enum is not exercised until it is added here
// too.
inline constexpr Tier kAllTiers[] = {Tier::Untyped, Tier::DestinationTyped, Tier::SourceTyped, Tier::Worker};

inline const char* TierName(Tier t) {
    switch (t) {
        case Tier::Untyped:
            return "untyped";
        case Tier::DestinationTyped:
            return "destination-typed";
        case Tier::SourceTyped:
            return "source-typed";
        case Tier::Worker:
            return "worker";
    }
    return "?";
}

// Run-time description of a sample format. Unlike Type it can also express combinations such as a
// 12-bit integer, which is how tests reach the rejection paths.
struct Pair {
    std::uint32_t bits;
    bool isFloat;
};
inline Pair PairOf(Type t) {
    return {dsp_test::Info(t).bits, dsp_test::Info(t).isFloat};
}

// One call: the typed levels take the sample type of their typed side from dstType / srcType and
// the PCM pair of their untyped side from dstPair / srcPair.
struct Call {
    Tier tier;
    // Untyped calls ignore both types and Worker calls ignore both pairs, so changing a pair has
    // no effect at the Worker tier.
    Type dstType, srcType;
    Pair dstPair, srcPair;
    void* dst;
    const void* src;
    std::uint64_t frames;
    std::uint32_t channels, mask;
};

// Builds a Call whose pairs match its types.
inline Call MakeCall(Tier tier, Type dstType, void* dst, Type srcType, const void* src, std::uint64_t frames,
                     std::uint32_t channels, std::uint32_t mask) {
    // Positional initialisation: the order must follow the fields of Call. Neighbours of the same
    // type, such as channels and mask, would swap without a compile error.
    return Call{tier, dstType, srcType, PairOf(dstType), PairOf(srcType), dst, src, frames, channels, mask};
}

// F is one of the traits structs below. The result is the library's own bool, except at the Worker
// tier, which has none to report.
template <class F>
bool Dispatch(const Call& c) {
    using dsp_test::WithSampleType;
    switch (c.tier) {
        case Tier::Untyped:
            return F::Untyped(c.dst, c.dstPair.bits, c.dstPair.isFloat, c.src, c.frames, c.channels, c.mask,
                              c.srcPair.bits, c.srcPair.isFloat);
        case Tier::DestinationTyped:
            // The callback receives a tag object whose nested type is the sample type, so the void
            // pointer can be cast to the pointer type the entry expects.
            return WithSampleType(c.dstType, [&](auto d) {
                using D = typename decltype(d)::type;
                return F::template ToTyped<D>(static_cast<D*>(c.dst), c.src, c.frames, c.channels, c.mask,
                                              c.srcPair.bits, c.srcPair.isFloat);
            });
        case Tier::SourceTyped:
            return WithSampleType(c.srcType, [&](auto s) {
                using S = typename decltype(s)::type;
                return F::template FromTyped<S>(c.dst, c.dstPair.bits, c.dstPair.isFloat,
                                                static_cast<const S*>(c.src), c.frames, c.channels, c.mask);
            });
        case Tier::Worker:
            // Nesting the two dispatches makes both types known at once, which instantiates Worker
            // for combinations of destination and source type.
            return WithSampleType(c.dstType, [&](auto d) {
                return WithSampleType(c.srcType, [&](auto s) {
                    using D = typename decltype(d)::type;
                    using S = typename decltype(s)::type;
                    F::template Worker<D, S>(static_cast<D*>(c.dst), static_cast<const S*>(c.src), c.frames,
                                             c.channels, c.mask);
                    // Worker returns void, so true means only that the call came back; it says
                    // nothing about whether samples moved.
                    return true;
                });
            });
    }
    return false;
}

// The two typed entries both take a single explicit template argument, so the overload is chosen
// by the position of the bits and float arguments: after the mask for a typed destination, right
// after the destination pointer for a typed source.
#define MASK_TEST_ENTRIES(Fn)                                                                                \
    static bool Untyped(void* d, std::uint32_t db, bool df, const void* s, std::uint64_t f, std::uint32_t c, \
                        std::uint32_t m, std::uint32_t sb, bool sf) {                                        \
        return dsp::Fn(d, db, df, s, f, c, m, sb, sf);                                                       \
    }                                                                                                        \
    template <class D>                                                                                       \
    static bool ToTyped(D* d, const void* s, std::uint64_t f, std::uint32_t c, std::uint32_t m,              \
                        std::uint32_t sb, bool sf) {                                                         \
        return dsp::Fn<D>(d, s, f, c, m, sb, sf);                                                            \
    }                                                                                                        \
    template <class S>                                                                                       \
    static bool FromTyped(void* d, std::uint32_t db, bool df, const S* s, std::uint64_t f, std::uint32_t c,  \
                          std::uint32_t m) {                                                                 \
        return dsp::Fn<S>(d, db, df, s, f, c, m);                                                            \
    }

// Here the worker is the overload with two explicit template arguments, destination type first,
// and it needs no format pair.
#define MASK_TEST_FAMILY(Traits, Fn)                                                              \
    struct Traits {                                                                               \
        MASK_TEST_ENTRIES(Fn)                                                                     \
        template <class D, class S>                                                               \
        static void Worker(D* d, const S* s, std::uint64_t f, std::uint32_t c, std::uint32_t m) { \
            dsp::Fn<D, S>(d, s, f, c, m);                                                         \
        }                                                                                         \
    };

// The planar-to-planar families have no typed workers: their worker level calls the
// destination-typed entry.
#define MASK_TEST_FAMILY_WITHOUT_WORKER(Traits, Fn)                                               \
    struct Traits {                                                                               \
        MASK_TEST_ENTRIES(Fn)                                                                     \
        template <class D, class S>                                                               \
        static void Worker(D* d, const S* s, std::uint64_t f, std::uint32_t c, std::uint32_t m) { \
            const Pair p = PairOf(dsp_test::kAllTypes[SampleIndex<S>()]);                         \
            dsp::Fn<D>(d, s, f, c, m, p.bits, p.isFloat);                                         \
        }                                                                                         \
    };

// Position of T in dsp_test::kAllTypes, used to get from a compile-time type back to its Type
// value. The numbers must follow the order of that array, or the planar-to-planar worker would
// announce the wrong source format.
template <class T>
constexpr int SampleIndex() {
    if constexpr (std::is_same_v<T, unsigned char>)
        return 0;
    if constexpr (std::is_same_v<T, short>)
        return 1;
    if constexpr (std::is_same_v<T, dsp::Sample24>)
        return 2;
    if constexpr (std::is_same_v<T, int>)
        return 3;
    if constexpr (std::is_same_v<T, float>)
        return 4;
    // Any type not matched above ends here, so a new sample type needs its own branch before this
    // line.
    return 5;
}

MASK_TEST_FAMILY(InterleavedSel, CopyConvertInterleavedChannelsSelByMask)
MASK_TEST_FAMILY(InterleavedIns, CopyConvertInterleavedChannelsInsByMask)
MASK_TEST_FAMILY_WITHOUT_WORKER(PlanarSel, CopyConvertPlanarChannelsSelByMask)
MASK_TEST_FAMILY_WITHOUT_WORKER(PlanarIns, CopyConvertPlanarChannelsInsByMask)
MASK_TEST_FAMILY(InterleavedToPlanarSel, CopyConvertInterleavedChannelsToPlanarSelByMask)
MASK_TEST_FAMILY(InterleavedToPlanarIns, CopyConvertInterleavedChannelsToPlanarInsByMask)
MASK_TEST_FAMILY(PlanarToInterleavedSel, CopyConvertPlanarChannelsToInterleavedSelByMask)
MASK_TEST_FAMILY(PlanarToInterleavedIns, CopyConvertPlanarChannelsToInterleavedInsByMask)

#undef MASK_TEST_FAMILY_WITHOUT_WORKER
#undef MASK_TEST_FAMILY
#undef MASK_TEST_ENTRIES

struct Family {
    // Also a lookup key: tests find a row by comparing this string.
    const char* name;
    bool select;    // false: insert
    Layout wide;    // the side of all channels: source of a select, destination of an insert
    Layout packed;  // the side of the picked channels
    // Set by hand and must agree with both layouts being Planar; tests use it to pick the expected
    // result for calls that move nothing.
    bool planarToPlanar;
    bool (*call)(const Call&);

    // For InterleavedToPlanarIns, wide is Planar and packed is Interleaved, so the destination is
    // planar and the source interleaved, as the name reads.
    Layout DstLayout() const { return select ? packed : wide; }
    Layout SrcLayout() const { return select ? wide : packed; }
};

// Names run from source to destination, while the layout columns run wide then packed. For inserts
// that cross layouts the columns are therefore in the reverse order of the name.
inline const Family kFamilies[] = {
    {"InterleavedSel", true, Layout::Interleaved, Layout::Interleaved, false, &Dispatch<InterleavedSel>},
    {"InterleavedIns", false, Layout::Interleaved, Layout::Interleaved, false, &Dispatch<InterleavedIns>},
    {"PlanarSel", true, Layout::Planar, Layout::Planar, true, &Dispatch<PlanarSel>},
    {"PlanarIns", false, Layout::Planar, Layout::Planar, true, &Dispatch<PlanarIns>},
    {"InterleavedToPlanarSel", true, Layout::Interleaved, Layout::Planar, false,
     &Dispatch<InterleavedToPlanarSel>},
    {"InterleavedToPlanarIns", false, Layout::Planar, Layout::Interleaved, false,
     &Dispatch<InterleavedToPlanarIns>},
    {"PlanarToInterleavedSel", true, Layout::Planar, Layout::Interleaved, false,
     &Dispatch<PlanarToInterleavedSel>},
    {"PlanarToInterleavedIns", false, Layout::Interleaved, Layout::Planar, false,
     &Dispatch<PlanarToInterleavedIns>},
};

// ---- reference ----------------------------------------------------------------------------------

// The mask cut to the channel count; 0 when the count is outside 1 to 32.
inline std::uint32_t RefEffectiveMask(std::uint32_t channels, std::uint32_t mask) {
    if (channels == 0 || channels > 32) {
        return 0;
    }
    // Shifting a 32-bit one by 32 is undefined, hence the separate case. With 4 channels, 0x1A is
    // cut by 0xF to 0b1010, leaving channels 1 and 3.
    return channels == 32 ? mask : mask & ((1u << channels) - 1u);
}

// Element of (channel k, frame f) in a buffer of `count` channels and `frames` frames.
inline std::uint64_t RefIndex(Layout layout, std::uint32_t k, std::uint64_t f, std::uint64_t frames,
                              std::uint32_t count) {
    // Channel 1, frame 1 of 4 channels and 2 frames is element 1 * 4 + 1 = 5 interleaved and 1 * 2
    // + 1 = 3 planar. The 64-bit frame operand keeps both products in 64 bits.
    return layout == Layout::Interleaved ? f * count + k : k * frames + f;
}

// Wide channel c (its bit set, the j-th set bit) moves between the wide and the packed side.
inline void RefByMask(const Family& family, Type dstType, unsigned char* dst, Type srcType,
                      const unsigned char* src, std::uint64_t frames, std::uint32_t channels,
                      std::uint32_t mask) {
    const std::uint32_t effective = RefEffectiveMask(channels, mask);
    // Counted after the cut, because this is the stride of an interleaved packed side; bits beyond
    // the channel count would spread the frames too far apart.
    const auto packedCount = static_cast<std::uint32_t>(std::popcount(effective));
    const std::size_t db = dsp_test::Info(dstType).bytes, sb = dsp_test::Info(srcType).bytes;
    for (std::uint64_t f = 0; f < frames; ++f) {
        // Packed channels are numbered afresh in each frame, in ascending order of the set bits.
        std::uint32_t j = 0;
        // The bound of 32 keeps the shift below defined for larger channel counts, where the
        // effective mask is 0 anyway.
        for (std::uint32_t c = 0; c < channels && c < 32; ++c) {
            if ((effective >> c & 1u) == 0) {
                continue;
            }
            // With 4 channels, mask 0b1010 and 2 frames, channel 3 in frame 1 has j = 1. A planar
            // wide side gives w = 3 * 2 + 1 = 7, and an interleaved packed side gives p = 1 * 2 +
            // 1 = 3.
            const std::uint64_t w = RefIndex(family.wide, c, f, frames, channels);
            const std::uint64_t p = RefIndex(family.packed, j, f, frames, packedCount);
            if (family.select) {
                dsp_test::RefConvert(dstType, dst + p * db, srcType, src + w * sb);
            } else {
                // Only picked channels are written, so the other channels of the destination keep
                // what the caller put there.
                dsp_test::RefConvert(dstType, dst + w * db, srcType, src + p * sb);
            }
            ++j;
        }
    }
}

}  // namespace mask_test
