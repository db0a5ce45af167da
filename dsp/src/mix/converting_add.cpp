/*
 * Mixes interleaved PCM into a float or double buffer, either on every channel or on the channels
 * picked by a mask. Entries with an untyped side turn each side into a type index and let
 * kernels::DispatchPair pick the typed worker, while the fully typed overloads call AddRun or
 * AddByMask directly. AddByMask falls back on AddRun when the mask covers the whole frame, so both
 * operations share one inner loop there. Nothing is kept between calls; the destination buffer
 * holds the only result.
 */
#include "mix/converting_add.h"

#include "mix/channel_kernels.h"
#include "mix/mix_kernels.h"

#include <type_traits>

namespace dsp {
namespace {

using kernels::MixDestinationIndex;
using kernels::SampleTraits;
using kernels::SampleTypeIndex;

// n counts samples, not frames, so callers multiply by the channel count first. Both pointers are
// __restrict: the two ranges must not overlap, or the result is undefined.
template <class D, class S>
void AddRun(D* __restrict dst, const S* __restrict src, std::uint64_t n, double dstGain, double srcGain) {
    // The shortcut is compiled only for equal floating-point types, since other pairs need MixOne
    // to convert the source first. A 16-bit 16384 has to enter the sum as 0.5, not as 16384.
    if constexpr (std::is_same_v<D, S> && std::is_floating_point_v<D>) {
        // A plain sum (the mixer's case): the same type needs no widening, and the loop vectorises.
        if (dstGain == 1.0 && srcGain == 1.0) {
            for (std::uint64_t i = 0; i < n; ++i)
                dst[i] += src[i];
            return;
        }
    }
    // Each destination sample is both input and output. For example, destination 0.5 with gain 1.0
    // and a 16-bit source of 16384 (0.5) with gain 0.5 gives 0.5 + 0.25 = 0.75.
    for (std::uint64_t i = 0; i < n; ++i) {
        dst[i] = kernels::MixOne<D, S>(dst[i], src[i], dstGain, srcGain);
    }
}

// Adds a packed source, holding n samples per frame, into a destination with `channels` samples
// per frame. Channels outside the mask are left untouched, which means dstGain is not applied to
// them either.
template <class D, class S>
void AddByMask(D* __restrict dst, const S* __restrict src, std::uint64_t frames, std::uint32_t channels,
               std::uint32_t mask, double dstGain, double srcGain) {
    // This test has to come before the mask is expanded, because selected has room for 32 indices
    // and the mask has 32 bits.
    if (channels == 0 || channels > 32) {
        return;
    }
    std::uint32_t selected[32];
    // Lists the selected channel numbers in ascending order and returns how many there are. With 6
    // channels and mask 0x5, selected starts with 0, 2 and n is 2; with 2 channels and mask 0xFF,
    // the cut mask is 0x3 and n is 2.
    const std::uint32_t n = kernels::MaskBits(kernels::EffectiveMask(channels, mask), selected);
    if (n == 0) {
        return;
    }
    // With every channel selected, packed and full frames have the same layout, so the block can
    // be handled as one run without the index table.
    if (n == channels) {
        AddRun(dst, src, frames * channels, dstGain, srcGain);
        return;
    }
    // The two sides advance by different strides: with 6 channels and 2 selected, frame 3 starts
    // at destination sample 18 but at source sample 6.
    for (std::uint64_t f = 0; f < frames; ++f) {
        D* frame = dst + f * channels;
        const S* packed = src + f * n;
        for (std::uint32_t j = 0; j < n; ++j) {
            // Position j in the packed frame belongs to channel selected[j], so the order of that
            // list decides where each source sample lands.
            D& d = frame[selected[j]];
            d = kernels::MixOne<D, S>(d, packed[j], dstGain, srcGain);
        }
    }
}

// Passed to DispatchPair as a template argument and called with the pointers already cast to the
// chosen types. The product is formed in 64 bits because frames is 64 bits wide.
constexpr auto kAddWorker = []<class D, class S>(D* dst, const S* src, std::uint64_t frames,
                                                 std::uint32_t channels, double dstGain, double srcGain) {
    AddRun(dst, src, frames * channels, dstGain, srcGain);
};

// AddByMask deduces D and S again from the pointer arguments, so these must arrive typed, not as
// void pointers.
constexpr auto kAddByMaskWorker = []<class D, class S>(auto... args) { return AddByMask(args...); };

}  // namespace

// ---- ConvertAddInterleavedChannels ---------------------------------------------------------------

bool ConvertAddInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                   std::uint32_t srcBits, bool srcFloat, std::uint64_t frames,
                                   std::uint32_t channels, double dstGain, double srcGain) {
    // The literal false is the result for an unsupported pair. The worker returns nothing, so a
    // call with zero frames still counts as a success.
    return kernels::DispatchPair<kAddWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false, dst, src, frames,
        channels, dstGain, srcGain);
}

template <FloatSample D>
bool ConvertAddInterleavedChannels(D* dst, const void* src, std::uint32_t srcBits, bool srcFloat,
                                   std::uint64_t frames, std::uint32_t channels, double dstGain,
                                   double srcGain) {
    // The destination index is a compile-time constant here, so only the source format can be
    // refused.
    return kernels::DispatchPair<kAddWorker, kernels::kFirstMixDestination>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst), src,
        frames, channels, dstGain, srcGain);
}

template <PcmSample S>
bool ConvertAddInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                   std::uint64_t frames, std::uint32_t channels, double dstGain,
                                   double srcGain) {
    // The mirror case: the source type is fixed and only the destination format can be refused.
    return kernels::DispatchPair<kAddWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst,
        static_cast<const void*>(src), frames, channels, dstGain, srcGain);
}

template <FloatSample D, PcmSample S>
void ConvertAddInterleavedChannels(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                                   double dstGain, double srcGain) {
    // Both types are known, so there is no dispatch and no failure to report, hence the void
    // return.
    AddRun(dst, src, frames * channels, dstGain, srcGain);
}

// ---- ConvertAddInterleavedChannelsByMask ---------------------------------------------------------

bool ConvertAddInterleavedChannelsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                         std::uint32_t srcBits, bool srcFloat, std::uint64_t frames,
                                         std::uint32_t channels, std::uint32_t mask, double dstGain,
                                         double srcGain) {
    // Same dispatch as the plain add, with the mask passed through to the worker after the channel
    // count. A true result only says that the formats were accepted; an empty mask or more than 32
    // channels also gives true.
    return kernels::DispatchPair<kAddByMaskWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false, dst, src, frames,
        channels, mask, dstGain, srcGain);
}

template <FloatSample D>
bool ConvertAddInterleavedChannelsByMask(D* dst, const void* src, std::uint32_t srcBits, bool srcFloat,
                                         std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                         double dstGain, double srcGain) {
    return kernels::DispatchPair<kAddByMaskWorker, kernels::kFirstMixDestination>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false, static_cast<void*>(dst), src,
        frames, channels, mask, dstGain, srcGain);
}

template <PcmSample S>
bool ConvertAddInterleavedChannelsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                         std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                         double dstGain, double srcGain) {
    return kernels::DispatchPair<kAddByMaskWorker, kernels::kFirstMixDestination>(
        MixDestinationIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, dst,
        static_cast<const void*>(src), frames, channels, mask, dstGain, srcGain);
}

template <FloatSample D, PcmSample S>
void ConvertAddInterleavedChannelsByMask(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                                         std::uint32_t mask, double dstGain, double srcGain) {
    // Channel count and mask are checked inside AddByMask, so this direct route treats degenerate
    // values just as the dispatched ones do.
    AddByMask(dst, src, frames, channels, mask, dstGain, srcGain);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_DESTINATION(D)                                                                  \
    template bool ConvertAddInterleavedChannels<D>(D*, const void*, std::uint32_t, bool, std::uint64_t, \
                                                   std::uint32_t, double, double);                      \
    template bool ConvertAddInterleavedChannelsByMask<D>(                                               \
        D*, const void*, std::uint32_t, bool, std::uint64_t, std::uint32_t, std::uint32_t, double, double);
// The template bodies live in this source file, so other translation units can link only to the
// combinations instantiated from here on. A new sample type needs its instantiations as well.
DSP_INSTANTIATE_DESTINATION(float)
DSP_INSTANTIATE_DESTINATION(double)
#undef DSP_INSTANTIATE_DESTINATION

#define DSP_INSTANTIATE_SOURCE(S)                                                                       \
    template bool ConvertAddInterleavedChannels<S>(void*, std::uint32_t, bool, const S*, std::uint64_t, \
                                                   std::uint32_t, double, double);                      \
    template bool ConvertAddInterleavedChannelsByMask<S>(                                               \
        void*, std::uint32_t, bool, const S*, std::uint64_t, std::uint32_t, std::uint32_t, double, double);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_SOURCE)
#undef DSP_INSTANTIATE_SOURCE

#define DSP_INSTANTIATE_WORKER(D, S)                                                                      \
    template void ConvertAddInterleavedChannels<D, S>(D*, const S*, std::uint64_t, std::uint32_t, double, \
                                                      double);                                            \
    template void ConvertAddInterleavedChannelsByMask<D, S>(D*, const S*, std::uint64_t, std::uint32_t,   \
                                                            std::uint32_t, double, double);
DSP_FOR_EACH_MIX_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
