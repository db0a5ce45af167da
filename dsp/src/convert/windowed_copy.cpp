/*
 * Copies a run of frames between sample buffers, converting the sample type on the way, where at
 * least one side is a window inside a planar block. Each of the three directions has four forms:
 * both sample types given at run time as bits plus a float flag, one side or the other typed, or
 * both typed. The first three turn their types into indices and go through kernels::DispatchPair
 * and a worker lambda into the fully typed form, which checks, clips and copies. Offsets,
 * capacities and lengths are in frames, not bytes, and no state is kept between calls.
 */
#include "convert/windowed_copy.h"

#include <algorithm>

#include "convert/layout_convert.h"
#include "convert/sample_kernels.h"

namespace dsp {
namespace {

using kernels::SampleTraits;
using kernels::SampleTypeIndex;

// The call names no template arguments, so overload resolution picks the target. Six arguments
// match the form with both sides typed, as the run-time form takes ten and the half-typed ones
// eight; dst and src must therefore arrive as typed pointers. Changing a parameter list can change
// which overload is reached here.
constexpr auto kWindowPlanarToInterleavedWorker = []<class D, class S>(auto... args) {
    return CopyConvertPlanarToInterleavedWithOffset(args...);
};

constexpr auto kWindowInterleavedToPlanarWorker = []<class D, class S>(auto... args) {
    return CopyConvertInterleavedToPlanarWithOffset(args...);
};

// With an offset and a capacity on both sides plus a frame count, the fully typed form takes eight
// arguments here, against ten and twelve for the dispatching forms.
constexpr auto kWindowPlanarWorker = []<class D, class S>(auto... args) {
    return CopyConvertPlanarWithOffset(args...);
};

}  // namespace

// ---- planar window -> interleaved ------------------------------------------------------------

std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const void* src,
                                                       std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels) {
    // The std::uint64_t{0} is the result for an unsupported format, which therefore looks to the
    // caller like an empty copy. The arguments after it follow the order of the fully typed
    // parameter list.
    return kernels::DispatchPair<kWindowPlanarToInterleavedWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
        dstFrames, src, srcOffset, srcCapacity, channels);
}

template <PcmSample T>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(T* dst, std::uint64_t dstFrames, const void* src,
                                                       std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels) {
    // T settles the destination type at compile time, so only the source format can be
    // unsupported. The cast gives the dispatcher the same pointer types as the run-time form does;
    // the index carries T instead.
    return kernels::DispatchPair<kWindowPlanarToInterleavedWorker>(
        SampleTraits<T>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstFrames, src, srcOffset, srcCapacity, channels);
}

template <PcmSample T>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const T* src,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels) {
    return kernels::DispatchPair<kWindowPlanarToInterleavedWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<T>::kIndex, std::uint64_t{0}, dst, dstFrames,
        static_cast<const void*>(src), srcOffset, srcCapacity, channels);
}

// Does the copy for every form of this direction. Frame f of channel k is read from src[k *
// srcCapacity + f] and goes to dst[(f - srcOffset) * channels + k].
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(D* dst, std::uint64_t dstFrames, const S* src,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels) {
    // The offset test has to come before the subtraction below: the values are unsigned, and an
    // offset past the capacity would wrap to a huge frame count.
    if (channels == 0 || srcCapacity == 0 || dstFrames == 0 || srcOffset >= srcCapacity) {
        return 0;
    }
    // With dstFrames 128, srcCapacity 480 and srcOffset 400, 80 frames are left in the plane, so n
    // is 80.
    const std::uint64_t n = std::min(dstFrames, srcCapacity - srcOffset);
    // The whole-block copy takes one frame count and no separate stride, so it fits only when n is
    // also the plane stride.
    if (srcOffset == 0 && n == srcCapacity) {
        CopyConvertPlanarToInterleaved(dst, src, n, channels);
    } else if (channels == 1) {
        // One channel has the same layout planar or interleaved, so the window is a single run.
        kernels::ConvertRun(dst, src + srcOffset, n);
    } else {
        // The stride stays srcCapacity although only n frames are read. With capacity 480 and
        // offset 400, channel 0 starts at sample 400 and channel 1 at sample 880.
        kernels::Interleave(dst, channels, src + srcOffset, srcCapacity, n, channels);
    }
    return n;
}

// ---- interleaved -> planar window ------------------------------------------------------------

std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                       const void* src, std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcFrames, std::uint32_t channels) {
    // The offset and capacity belong to the destination here. Both are std::uint64_t, so swapping
    // them would still compile.
    return kernels::DispatchPair<kWindowInterleavedToPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
        dstOffset, dstCapacity, src, srcFrames, channels);
}

template <PcmSample T>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(T* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstCapacity, const void* src,
                                                       std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcFrames, std::uint32_t channels) {
    return kernels::DispatchPair<kWindowInterleavedToPlanarWorker>(
        SampleTraits<T>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstOffset, dstCapacity, src, srcFrames, channels);
}

template <PcmSample T>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                       const T* src, std::uint64_t srcFrames,
                                                       std::uint32_t channels) {
    return kernels::DispatchPair<kWindowInterleavedToPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<T>::kIndex, std::uint64_t{0}, dst, dstOffset,
        dstCapacity, static_cast<const void*>(src), srcFrames, channels);
}

// Clips against the room in the destination plane. Source frames beyond n are not read, so a
// caller that gets back less than srcFrames still has the rest to place.
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstCapacity, const S* src,
                                                       std::uint64_t srcFrames, std::uint32_t channels) {
    // Past this test at least one frame is offered and at least one fits, so n below can neither
    // be zero nor come from a wrapped subtraction.
    if (channels == 0 || srcFrames == 0 || dstCapacity == 0 || dstOffset >= dstCapacity) {
        return 0;
    }
    const std::uint64_t n = std::min(srcFrames, dstCapacity - dstOffset);
    // Mono is tested first, so this run also serves a copy that fills the whole plane.
    if (channels == 1) {
        kernels::ConvertRun(dst + dstOffset, src, n);
    } else if (dstOffset == 0 && n == dstCapacity) {
        // Planes written by this call lie n frames apart, which suits the destination only because
        // n equals dstCapacity. With n = 100 in planes of 480, channel 1 would land at sample 100
        // instead of 480.
        CopyConvertInterleavedToPlanar(dst, src, n, channels);
    } else {
        // dst + dstOffset is the first window frame of plane 0, and dstCapacity leads from there
        // to the same frame of the next plane.
        kernels::Deinterleave(dst + dstOffset, dstCapacity, src, channels, n, channels);
    }
    return n;
}

// ---- planar window -> planar window ----------------------------------------------------------

std::uint64_t CopyConvertPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstCapacity, const void* src,
                                          std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                          std::uint64_t srcCapacity, std::uint32_t channels,
                                          std::uint64_t frames) {
    // channels goes before frames, as in the fully typed form; the two are integers of different
    // width and would convert silently if swapped.
    return kernels::DispatchPair<kWindowPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
        dstOffset, dstCapacity, src, srcOffset, srcCapacity, channels, frames);
}

template <PcmSample T>
std::uint64_t CopyConvertPlanarWithOffset(T* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                          const void* src, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                          std::uint32_t channels, std::uint64_t frames) {
    return kernels::DispatchPair<kWindowPlanarWorker>(
        SampleTraits<T>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstOffset, dstCapacity, src, srcOffset, srcCapacity, channels, frames);
}

template <PcmSample T>
std::uint64_t CopyConvertPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstCapacity, const T* src,
                                          std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                          std::uint32_t channels, std::uint64_t frames) {
    return kernels::DispatchPair<kWindowPlanarWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<T>::kIndex, std::uint64_t{0}, dst, dstOffset,
        dstCapacity, static_cast<const void*>(src), srcOffset, srcCapacity, channels, frames);
}

// The two sides have independent offsets and strides, so a window may move to another position in
// planes of another length.
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarWithOffset(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                          const S* src, std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                          std::uint32_t channels, std::uint64_t frames) {
    // Both offsets are tested because each has its own unsigned subtraction below.
    if (channels == 0 || srcCapacity == 0 || dstCapacity == 0 || dstOffset >= dstCapacity ||
        srcOffset >= srcCapacity) {
        return 0;
    }
    // With frames 256, 480 - 300 = 180 frames of room in the destination and 1024 - 900 = 124 left
    // in the source, n is 124.
    const std::uint64_t n = std::min({frames, dstCapacity - dstOffset, srcCapacity - srcOffset});
    // Only a request for zero frames gets here, since the test above leaves at least one frame on
    // each side.
    if (n == 0) {
        return 0;
    }
    // When n equals both capacities, the planes follow each other without gaps in both buffers,
    // and all channels convert as one run. Equal capacities alone would not do: a shorter n leaves
    // frames between the windows.
    if (dstOffset == 0 && srcOffset == 0 && n == dstCapacity && n == srcCapacity) {
        kernels::ConvertRun(dst, src, n * channels);
        return n;
    }
    for (std::uint32_t k = 0; k < channels; ++k) {
        // Each side steps by its own capacity. For the numbers above, channel 1 is written from
        // sample 480 + 300 = 780 and read from 1024 + 900 = 1924.
        kernels::ConvertRun(dst + k * dstCapacity + dstOffset, src + k * srcCapacity + srcOffset, n);
    }
    return n;
}

// ---- instantiations --------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template std::uint64_t CopyConvertPlanarToInterleavedWithOffset<T>(                                      \
        T*, std::uint64_t, const void*, std::uint32_t, bool, std::uint64_t, std::uint64_t, std::uint32_t);   \
    template std::uint64_t CopyConvertPlanarToInterleavedWithOffset<T>(                                      \
        void*, std::uint32_t, bool, std::uint64_t, const T*, std::uint64_t, std::uint64_t, std::uint32_t);   \
    template std::uint64_t CopyConvertInterleavedToPlanarWithOffset<T>(                                      \
        T*, std::uint64_t, std::uint64_t, const void*, std::uint32_t, bool, std::uint64_t, std::uint32_t);   \
    template std::uint64_t CopyConvertInterleavedToPlanarWithOffset<T>(                                      \
        void*, std::uint32_t, bool, std::uint64_t, std::uint64_t, const T*, std::uint64_t, std::uint32_t);   \
    template std::uint64_t CopyConvertPlanarWithOffset<T>(T*, std::uint64_t, std::uint64_t, const void*,     \
                                                          std::uint32_t, bool, std::uint64_t, std::uint64_t, \
                                                          std::uint32_t, std::uint64_t);                     \
    template std::uint64_t CopyConvertPlanarWithOffset<T>(void*, std::uint32_t, bool, std::uint64_t,         \
                                                          std::uint64_t, const T*, std::uint64_t,            \
                                                          std::uint64_t, std::uint32_t, std::uint64_t);
// The header only declares the templates, so callers in other source files link against the
// instantiations made here. This list covers the half-typed forms, one set per sample type; the
// fully typed ones need every pair and follow below. A changed signature must be changed in these
// lists too.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                      \
    template std::uint64_t CopyConvertPlanarToInterleavedWithOffset<D, S>(                                \
        D*, std::uint64_t, const S*, std::uint64_t, std::uint64_t, std::uint32_t);                        \
    template std::uint64_t CopyConvertInterleavedToPlanarWithOffset<D, S>(                                \
        D*, std::uint64_t, std::uint64_t, const S*, std::uint64_t, std::uint32_t);                        \
    template std::uint64_t CopyConvertPlanarWithOffset<D, S>(D*, std::uint64_t, std::uint64_t, const S*,  \
                                                             std::uint64_t, std::uint64_t, std::uint32_t, \
                                                             std::uint64_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
