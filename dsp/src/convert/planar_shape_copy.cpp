/*
 * Copies PCM audio into a window of destination planes, converting sample types and reconciling
 * differing channel counts. Overloads that lack one or both static sample types turn the run-time
 * format into a type index and go through a dispatch table, whose entry restores the pointer types
 * and lands in the overload typed on both sides. That overload does the real work: it rejects
 * empty windows, clamps the frame count, converts the shared channels and fills surplus planes
 * with the zero level. The functions keep no state between calls.
 */
#include "convert/planar_shape_copy.h"

#include <algorithm>

#include "convert/sample_kernels.h"
#include "convert/windowed_copy.h"
#include "convert/zero_fill.h"

namespace dsp {
namespace {

using kernels::SampleTraits;
using kernels::SampleTypeIndex;

constexpr auto kInterleavedToPlanarShapeWorker = []<class D, class S>(auto... args) {
    // Table entries pass seven arguments with the pointers already cast to D* and const S*. No
    // other overload takes seven, so this call resolves to the fully typed one and cannot dispatch
    // again.
    return CopyConvertInterleavedToPlanarAudio(args...);
};

constexpr auto kPlanarShapeWorker = []<class D, class S>(auto... args) {
    // Nine arguments arrive here, which only the overload typed on both sides accepts.
    return CopyConvertPlanarAudio(args...);
};

}  // namespace

// ---- interleaved source ----------------------------------------------------------------------

std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const void* src,
                                                  std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels) {
    // An unsupported format gives index -1, and the call then answers the 64-bit zero without
    // touching either buffer. The arguments after that zero must keep the order of the fully typed
    // overload, since the worker forwards them by position.
    return kernels::DispatchPair<kInterleavedToPlanarShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
        dstOffset, dstCapacity, dstChannels, src, srcFrames, srcChannels);
}

template <PcmSample D>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const void* src,
                                                  std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels) {
    // The destination index is a compile-time constant, so only the source format can be refused.
    // The pointer is cast to void* because the table rejects typed sample pointers at compile
    // time. Float from 16-bit integer, for example, picks entry 4 * 6 + 1 = 25.
    return kernels::DispatchPair<kInterleavedToPlanarShapeWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstOffset, dstCapacity, dstChannels, src, srcFrames, srcChannels);
}

template <PcmSample S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const S* src,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels) {
    // The cast keeps const, which is how the table entry tells the source pointer from the
    // destination pointer.
    return kernels::DispatchPair<kInterleavedToPlanarShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, std::uint64_t{0}, dst, dstOffset,
        dstCapacity, dstChannels, static_cast<const void*>(src), srcFrames, srcChannels);
}

// Source and destination must not overlap, because the kernels take both as __restrict.
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const S* src,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels) {
    // The offset test must precede the subtraction below: with dstOffset above dstCapacity the
    // unsigned difference would wrap to a huge frame count.
    if (srcChannels == 0 || dstChannels == 0 || srcFrames == 0 || dstCapacity == 0 ||
        dstOffset >= dstCapacity) {
        return 0;
    }
    // With 1000 source frames, capacity 1024 and offset 100, n is 924.
    const std::uint64_t n = std::min(srcFrames, dstCapacity - dstOffset);
    if (srcChannels <= dstChannels) {
        CopyConvertInterleavedToPlanarWithOffset(dst, dstOffset, dstCapacity, src, n, srcChannels);
        if (srcChannels < dstChannels) {
            // The pointer moves to the first plane without a source channel, and the offset
            // travels separately. Mono into stereo with capacity 1024 starts at dst + 1024.
            // Without this step those planes would keep their old samples.
            ZeroPlanarSamplesWithOffset(dst + srcChannels * dstCapacity, dstOffset, n, dstCapacity,
                                        dstChannels - srcChannels);
        }
        return n;
    }
    // Here the source has surplus channels. srcChannels stays the frame stride while dstChannels
    // limits what is read, so six channels into two takes samples 0 and 1 of every six. Adding
    // dstOffset once shifts every plane, as the plane stride is still dstCapacity.
    kernels::Deinterleave(dst + dstOffset, dstCapacity, src, srcChannels, n, dstChannels);
    return n;
}

// ---- planar source ---------------------------------------------------------------------------

std::uint64_t CopyConvertPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                     std::uint64_t dstCapacity, std::uint32_t dstChannels, const void* src,
                                     std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                     std::uint64_t srcCapacity, std::uint32_t srcChannels,
                                     std::uint64_t frames) {
    return kernels::DispatchPair<kPlanarShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
        dstOffset, dstCapacity, dstChannels, src, srcOffset, srcCapacity, srcChannels, frames);
}

template <PcmSample D>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                     std::uint32_t dstChannels, const void* src, std::uint32_t srcBits,
                                     bool srcFloat, std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                     std::uint32_t srcChannels, std::uint64_t frames) {
    return kernels::DispatchPair<kPlanarShapeWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstOffset, dstCapacity, dstChannels, src, srcOffset, srcCapacity,
        srcChannels, frames);
}

template <PcmSample S>
std::uint64_t CopyConvertPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                     std::uint64_t dstCapacity, std::uint32_t dstChannels, const S* src,
                                     std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                     std::uint32_t srcChannels, std::uint64_t frames) {
    return kernels::DispatchPair<kPlanarShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, std::uint64_t{0}, dst, dstOffset,
        dstCapacity, dstChannels, static_cast<const void*>(src), srcOffset, srcCapacity, srcChannels, frames);
}

template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                     std::uint32_t dstChannels, const S* src, std::uint64_t srcOffset,
                                     std::uint64_t srcCapacity, std::uint32_t srcChannels,
                                     std::uint64_t frames) {
    // Both windows are checked before any subtraction. A zero frames argument is not caught here.
    if (srcChannels == 0 || dstChannels == 0 || srcCapacity == 0 || dstCapacity == 0 ||
        dstOffset >= dstCapacity || srcOffset >= srcCapacity) {
        return 0;
    }
    // No plane needs zeroing in this case. The frame count is passed on unclamped, and the
    // callee's result is returned as it is.
    if (srcChannels >= dstChannels) {
        return CopyConvertPlanarWithOffset(dst, dstOffset, dstCapacity, src, srcOffset, srcCapacity,
                                           dstChannels, frames);
    }
    // For 480 frames, 224 left in the destination and 412 left in the source, n is 224.
    const std::uint64_t n = std::min({frames, dstCapacity - dstOffset, srcCapacity - srcOffset});
    // Both remainders are at least 1 by now, so this happens only when frames is 0.
    if (n == 0) {
        return 0;
    }
    // Each side steps by its own capacity and adds its own offset, so the two layouts may differ.
    // Equal sample types reduce each run to one memcpy, so the runs must not overlap.
    for (std::uint32_t k = 0; k < srcChannels; ++k) {
        kernels::ConvertRun(dst + k * dstCapacity + dstOffset, src + k * srcCapacity + srcOffset, n);
    }
    // The same n and offset as above keep all destination planes filled to the same frame. For
    // unsigned char the fill byte is 0x80, not 0.
    for (std::uint32_t k = srcChannels; k < dstChannels; ++k) {
        kernels::FillZero(dst + k * dstCapacity + dstOffset, n);
    }
    return n;
}

// ---- instantiations --------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template std::uint64_t CopyConvertInterleavedToPlanarAudio<T>(T*, std::uint64_t, std::uint64_t,          \
                                                                  std::uint32_t, const void*, std::uint32_t, \
                                                                  bool, std::uint64_t, std::uint32_t);       \
    template std::uint64_t CopyConvertInterleavedToPlanarAudio<T>(void*, std::uint32_t, bool, std::uint64_t, \
                                                                  std::uint64_t, std::uint32_t, const T*,    \
                                                                  std::uint64_t, std::uint32_t);             \
    template std::uint64_t CopyConvertPlanarAudio<T>(T*, std::uint64_t, std::uint64_t, std::uint32_t,        \
                                                     const void*, std::uint32_t, bool, std::uint64_t,        \
                                                     std::uint64_t, std::uint32_t, std::uint64_t);           \
    template std::uint64_t CopyConvertPlanarAudio<T>(void*, std::uint32_t, bool, std::uint64_t,              \
                                                     std::uint64_t, std::uint32_t, const T*, std::uint64_t,  \
                                                     std::uint64_t, std::uint32_t, std::uint64_t);
// The header only declares the templates, so other source files link against the instantiations
// made here. Each type serves once as destination and once as source; the fully typed overloads
// follow for all 36 pairs.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                     \
    template std::uint64_t CopyConvertInterleavedToPlanarAudio<D, S>(                                    \
        D*, std::uint64_t, std::uint64_t, std::uint32_t, const S*, std::uint64_t, std::uint32_t);        \
    template std::uint64_t CopyConvertPlanarAudio<D, S>(D*, std::uint64_t, std::uint64_t, std::uint32_t, \
                                                        const S*, std::uint64_t, std::uint64_t,          \
                                                        std::uint32_t, std::uint64_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
