/*
 * Converts sample buffers and spreads them over per-channel destination buffers, for interleaved
 * or planar sources, with either offsets or a channel mask. Four workers templated on the
 * destination type D and source type S do the work, and the public functions only choose which
 * instance runs. Entries with an untyped side turn its bits and float flag into a type index and
 * go through DispatchPair, which reaches the worker through a constexpr lambda; fully typed
 * functions call the worker directly. Arguments are therefore checked in the workers, so each
 * route obeys the same rules. No state is kept between calls.
 */
#include "mix/scatter.h"

#include "convert/sample_kernels.h"
#include "mix/channel_kernels.h"

namespace dsp {
namespace {

using kernels::DestinationArray;
using kernels::SampleTraits;
using kernels::SampleTypeIndex;

// ---- the work of one pair -----------------------------------------------------------------------

template <class D, class S>
void ScatterInterleaved(DestinationArray planes, std::uint64_t dstOffset, const S* src,
                        std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels) {
    // These tests come before the pointer arithmetic below, so no offset is ever added to a null
    // source. Only the array itself is tested here, not the channel pointers in it.
    if (planes.IsNull() || src == nullptr || frames == 0 || channels == 0) {
        return;
    }
    // srcOffset counts frames, so it is multiplied by the channel count to reach a sample: offset
    // 10 in a stereo source starts at sample 20. dstOffset is not multiplied, because each
    // destination holds one channel only. The first channels argument is the step from frame to
    // frame, the second the number of channels to take; here they are equal. The nullptr stands
    // where the masked worker passes its channel list, so channel k goes to buffer k.
    kernels::DeinterleaveChannels<D, S>(src + srcOffset * channels, channels, frames, channels,
                                        kernels::DestinationRefs<D>{planes, nullptr, dstOffset});
}

// The masked form of the interleaved worker: it first turns the mask into a list of channel
// numbers, then has the kernel pick just those out of each frame. It takes no offsets, so reading
// and writing start at the first frame.
template <class D, class S>
void ScatterInterleavedSel(DestinationArray planes, const S* src, std::uint64_t frames,
                           std::uint32_t channels, std::uint32_t mask) {
    // More than 32 channels are turned away here because the mask has 32 bits and the list below
    // 32 places. Such a call writes nothing; it is not cut down to the first 32 channels.
    if (planes.IsNull() || src == nullptr || frames == 0 || channels == 0 || channels > 32) {
        return;
    }
    std::uint32_t selected[32];
    // Mask bits at or above the channel count are dropped first, otherwise the kernel would read
    // beyond the frame. With 4 channels and mask 0x12, bit 4 falls away and bit 1 stays, so n is 1
    // and selected[0] is 1.
    const std::uint32_t n = kernels::MaskBits(kernels::EffectiveMask(channels, mask), selected);
    // A mask that selects nothing within the channel count is a normal case that leaves the
    // destinations untouched.
    if (n == 0) {
        return;
    }
    // The step between frames stays the full channel count although only n channels are taken;
    // passing n there would drift off the frame grid from the second frame on. The list in
    // selected names the source channels, while the destinations are numbered 0 to n - 1. It lives
    // on this function's stack, so it is valid only for the duration of the call.
    kernels::DeinterleaveChannels<D, S>(src, channels, frames, n,
                                        kernels::DestinationRefs<D>{planes, selected, 0});
}

// The planar worker handles one channel at a time, since each plane is already a contiguous run
// and needs no deinterleaving.
template <class D, class S>
void ScatterPlanar(DestinationArray planes, std::uint64_t dstOffset, const S* src, std::uint64_t srcOffset,
                   std::uint64_t frames, std::uint32_t channels) {
    if (planes.IsNull() || src == nullptr || frames == 0 || channels == 0) {
        return;
    }
    for (std::uint32_t k = 0; k < channels; ++k) {
        // A null entry skips only its own channel. The source position is computed from k rather
        // than advanced, so the planes after it are still found in the right place.
        if (D* p = planes.At<D>(k); p != nullptr) {
            // Here srcOffset counts samples from the start of the buffer and is added once, unlike
            // in the interleaved worker, where it counts frames. The distance between planes is
            // frames itself: with srcOffset 10 and 100 frames, plane 1 starts at sample 110. A
            // caller converting only part of longer planes would thus get wrong starts for every
            // plane after the first. The product is formed in 64 bits because frames is 64 bits
            // wide.
            kernels::ConvertRun(p + dstOffset, src + srcOffset + k * frames, frames);
        }
    }
}

// The masked form of the planar worker, with the same limit of 32 channels and the same mask
// handling as the interleaved one.
template <class D, class S>
void ScatterPlanarSel(DestinationArray planes, const S* src, std::uint64_t frames, std::uint32_t channels,
                      std::uint32_t mask) {
    if (planes.IsNull() || src == nullptr || frames == 0 || channels == 0 || channels > 32) {
        return;
    }
    std::uint32_t selected[32];
    const std::uint32_t n = kernels::MaskBits(kernels::EffectiveMask(channels, mask), selected);
    // An empty selection needs no test of its own, as the loop then does not run.
    for (std::uint32_t j = 0; j < n; ++j) {
        // The two sides are numbered differently: j counts the selected channels and picks the
        // destination, selected[j] is the source plane. With mask 0x4 and 100 frames, buffer 0
        // receives the plane that starts at sample 200. A null entry uses up its j, so later
        // channels do not move down.
        if (D* p = planes.At<D>(j); p != nullptr) {
            kernels::ConvertRun(p, src + selected[j] * frames, frames);
        }
    }
}

// ---- dispatch -----------------------------------------------------------------------------------

constexpr auto kScatterInterleavedWorker = []<class D, class S>(auto... args) {
    // A function template cannot itself be a template argument, but a lambda without captures can,
    // and DispatchPair can then call it for whichever pair it finds. D and S do not appear in the
    // parameters, so they have to be named at the call. The worker's source parameter is a const
    // S*, to which a const void* does not convert, so the pointer must arrive here already typed.
    return ScatterInterleaved<D, S>(args...);
};

constexpr auto kScatterInterleavedSelWorker = []<class D, class S>(auto... args) {
    return ScatterInterleavedSel<D, S>(args...);
};

constexpr auto kScatterPlanarWorker = []<class D, class S>(auto... args) {
    return ScatterPlanar<D, S>(args...);
};

constexpr auto kScatterPlanarSelWorker = []<class D, class S>(auto... args) {
    return ScatterPlanarSel<D, S>(args...);
};

}  // namespace

// ---- ConvertScatterInterleavedChannels ----------------------------------------------------------

bool ConvertScatterInterleavedChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const void* src, std::uint32_t srcBits,
                                       bool srcFloat, std::uint64_t srcOffset, std::uint64_t frames,
                                       std::uint32_t channels) {
    // Both formats are known only at run time here, so both indices are looked up and either one
    // can make the call return false. The arguments after the destination array must keep the
    // worker's parameter order, since the lambda forwards them by position.
    return kernels::DispatchPair<kScatterInterleavedWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false,
        DestinationArray{dstPlanes}, dstOffset, src, srcOffset, frames, channels);
}

template <PcmSample D>
bool ConvertScatterInterleavedChannels(D* const* dstPlanes, std::uint64_t dstOffset, const void* src,
                                       std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels) {
    // The destination index is a constant of D, which leaves the source format as the only one
    // that can be refused. A D* const* does not convert to void* const*, hence TypedDestinations
    // in place of a plain DestinationArray.
    return kernels::DispatchPair<kScatterInterleavedWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false,
        kernels::TypedDestinations(dstPlanes), dstOffset, src, srcOffset, frames, channels);
}

template <PcmSample S>
bool ConvertScatterInterleavedChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const S* src, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels) {
    // The source goes in as const void*, as in the untyped entry, and its type travels as the
    // index of S.
    return kernels::DispatchPair<kScatterInterleavedWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, DestinationArray{dstPlanes},
        dstOffset, static_cast<const void*>(src), srcOffset, frames, channels);
}

template <PcmSample D, PcmSample S>
void ConvertScatterInterleavedChannels(D* const* dstPlanes, std::uint64_t dstOffset, const S* src,
                                       std::uint64_t srcOffset, std::uint64_t frames,
                                       std::uint32_t channels) {
    // With both types fixed there is nothing to look up and no format to refuse, which is why this
    // level returns void.
    ScatterInterleaved<D, S>(kernels::TypedDestinations(dstPlanes), dstOffset, src, srcOffset, frames,
                             channels);
}

// ---- ConvertScatterInterleavedChannelsSel -------------------------------------------------------

bool ConvertScatterInterleavedChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                          const void* src, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    return kernels::DispatchPair<kScatterInterleavedSelWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false,
        DestinationArray{dstPlanes}, src, frames, channels, mask);
}

// The source format comes after frames and channels here, whereas the untyped entry has it
// directly after src. These integer and bool parameters convert into one another silently, so a
// call with the wrong order can still compile.
template <PcmSample D>
bool ConvertScatterInterleavedChannelsSel(D* const* dstPlanes, const void* src, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                          std::uint32_t mask) {
    return kernels::DispatchPair<kScatterInterleavedSelWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false,
        kernels::TypedDestinations(dstPlanes), src, frames, channels, mask);
}

template <PcmSample S>
bool ConvertScatterInterleavedChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                          const S* src, std::uint64_t frames, std::uint32_t channels,
                                          std::uint32_t mask) {
    return kernels::DispatchPair<kScatterInterleavedSelWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, DestinationArray{dstPlanes},
        static_cast<const void*>(src), frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void ConvertScatterInterleavedChannelsSel(D* const* dstPlanes, const S* src, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t mask) {
    ScatterInterleavedSel<D, S>(kernels::TypedDestinations(dstPlanes), src, frames, channels, mask);
}

// ---- ConvertScatterPlanarChannels ---------------------------------------------------------------

bool ConvertScatterPlanarChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                  std::uint64_t dstOffset, const void* src, std::uint32_t srcBits,
                                  bool srcFloat, std::uint64_t srcOffset, std::uint64_t frames,
                                  std::uint32_t channels) {
    // The argument list matches the interleaved entry, but srcOffset reaches the planar worker and
    // so counts samples, not frames.
    return kernels::DispatchPair<kScatterPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false,
        DestinationArray{dstPlanes}, dstOffset, src, srcOffset, frames, channels);
}

template <PcmSample D>
bool ConvertScatterPlanarChannels(D* const* dstPlanes, std::uint64_t dstOffset, const void* src,
                                  std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                  std::uint64_t frames, std::uint32_t channels) {
    return kernels::DispatchPair<kScatterPlanarWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false,
        kernels::TypedDestinations(dstPlanes), dstOffset, src, srcOffset, frames, channels);
}

template <PcmSample S>
bool ConvertScatterPlanarChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                  std::uint64_t dstOffset, const S* src, std::uint64_t srcOffset,
                                  std::uint64_t frames, std::uint32_t channels) {
    return kernels::DispatchPair<kScatterPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, DestinationArray{dstPlanes},
        dstOffset, static_cast<const void*>(src), srcOffset, frames, channels);
}

template <PcmSample D, PcmSample S>
void ConvertScatterPlanarChannels(D* const* dstPlanes, std::uint64_t dstOffset, const S* src,
                                  std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels) {
    ScatterPlanar<D, S>(kernels::TypedDestinations(dstPlanes), dstOffset, src, srcOffset, frames, channels);
}

// ---- ConvertScatterPlanarChannelsSel ------------------------------------------------------------

bool ConvertScatterPlanarChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                     const void* src, std::uint32_t srcBits, bool srcFloat,
                                     std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    return kernels::DispatchPair<kScatterPlanarSelWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), false,
        DestinationArray{dstPlanes}, src, frames, channels, mask);
}

// As in the masked interleaved entry for a typed destination, the source format follows the
// channel count.
template <PcmSample D>
bool ConvertScatterPlanarChannelsSel(D* const* dstPlanes, const void* src, std::uint64_t frames,
                                     std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                     std::uint32_t mask) {
    return kernels::DispatchPair<kScatterPlanarSelWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), false,
        kernels::TypedDestinations(dstPlanes), src, frames, channels, mask);
}

template <PcmSample S>
bool ConvertScatterPlanarChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                     const S* src, std::uint64_t frames, std::uint32_t channels,
                                     std::uint32_t mask) {
    return kernels::DispatchPair<kScatterPlanarSelWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, false, DestinationArray{dstPlanes},
        static_cast<const void*>(src), frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void ConvertScatterPlanarChannelsSel(D* const* dstPlanes, const S* src, std::uint64_t frames,
                                     std::uint32_t channels, std::uint32_t mask) {
    ScatterPlanarSel<D, S>(kernels::TypedDestinations(dstPlanes), src, frames, channels, mask);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template bool ConvertScatterInterleavedChannels<T>(T* const*, std::uint64_t, const void*, std::uint32_t, \
                                                       bool, std::uint64_t, std::uint64_t, std::uint32_t);   \
    template bool ConvertScatterInterleavedChannels<T>(void* const*, std::uint32_t, bool, std::uint64_t,     \
                                                       const T*, std::uint64_t, std::uint64_t,               \
                                                       std::uint32_t);                                       \
    template bool ConvertScatterInterleavedChannelsSel<T>(                                                   \
        T* const*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, bool, std::uint32_t);           \
    template bool ConvertScatterInterleavedChannelsSel<T>(void* const*, std::uint32_t, bool, const T*,       \
                                                          std::uint64_t, std::uint32_t, std::uint32_t);      \
    template bool ConvertScatterPlanarChannels<T>(T* const*, std::uint64_t, const void*, std::uint32_t,      \
                                                  bool, std::uint64_t, std::uint64_t, std::uint32_t);        \
    template bool ConvertScatterPlanarChannels<T>(void* const*, std::uint32_t, bool, std::uint64_t,          \
                                                  const T*, std::uint64_t, std::uint64_t, std::uint32_t);    \
    template bool ConvertScatterPlanarChannelsSel<T>(T* const*, const void*, std::uint64_t, std::uint32_t,   \
                                                     std::uint32_t, bool, std::uint32_t);                    \
    template bool ConvertScatterPlanarChannelsSel<T>(void* const*, std::uint32_t, bool, const T*,            \
                                                     std::uint64_t, std::uint32_t, std::uint32_t);
// The header only declares these templates, so other source files can link only against the
// instances made here. Each expansion covers both half-typed entries of the four families, with T
// once as destination and once as source; the pair macro below does the same for the fully typed
// functions. A new public template needs a line in one of the two macros, and both must stay after
// the definitions.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                         \
    template void ConvertScatterInterleavedChannels<D, S>(D* const*, std::uint64_t, const S*, std::uint64_t, \
                                                          std::uint64_t, std::uint32_t);                     \
    template void ConvertScatterInterleavedChannelsSel<D, S>(D* const*, const S*, std::uint64_t,             \
                                                             std::uint32_t, std::uint32_t);                  \
    template void ConvertScatterPlanarChannels<D, S>(D* const*, std::uint64_t, const S*, std::uint64_t,      \
                                                     std::uint64_t, std::uint32_t);                          \
    template void ConvertScatterPlanarChannelsSel<D, S>(D* const*, const S*, std::uint64_t, std::uint32_t,   \
                                                        std::uint32_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
