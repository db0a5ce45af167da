/*
 * Fits a source of any frame and channel count into an interleaved destination. For each source
 * layout, three entries with an untyped side dispatch on the type indices to one typed worker,
 * which returns 0 for empty input, takes the smaller frame count, converts the channels both sides
 * have and then fills the remaining destination channels with the zero level. The two steps write
 * different channels of the same frames, so together they cover each sample of the copied frames;
 * later frames of the destination stay untouched.
 */
#include "convert/interleaved_shape_copy.h"

#include <algorithm>

#include "convert/sample_kernels.h"
#include "convert/windowed_copy.h"

namespace dsp {
namespace {

using kernels::SampleTraits;
using kernels::SampleTypeIndex;

// Reaches the typed worker by argument count: it takes six arguments, the other overloads eight or
// ten.
constexpr auto kInterleavedShapeWorker = []<class D, class S>(auto... args) {
    return CopyConvertInterleavedAudio(args...);
};

// Needs its own worker object because the planar source brings one argument more, its offset;
// seven arguments select the typed worker.
constexpr auto kPlanarToInterleavedShapeWorker = []<class D, class S>(auto... args) {
    return CopyConvertPlanarToInterleavedAudio(args...);
};

}  // namespace

// ---- interleaved source ----------------------------------------------------------------------

std::uint64_t CopyConvertInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, std::uint32_t dstChannels, const void* src,
                                          std::uint32_t srcBits, bool srcFloat, std::uint64_t srcFrames,
                                          std::uint32_t srcChannels) {
    // The 64-bit zero is returned when either index names no supported type, so a caller cannot
    // tell that case from an empty copy.
    return kernels::DispatchPair<kInterleavedShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
        dstFrames, dstChannels, src, srcFrames, srcChannels);
}

// D supplies the destination index at compile time. Casting the pointer to void gives the dispatch
// the same pointer types as in the untyped entry.
template <PcmSample D>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                          const void* src, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t srcFrames, std::uint32_t srcChannels) {
    return kernels::DispatchPair<kInterleavedShapeWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstFrames, dstChannels, src, srcFrames, srcChannels);
}

// Here S supplies the source index, and only the destination format is looked up at run time.
template <PcmSample S>
std::uint64_t CopyConvertInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, std::uint32_t dstChannels, const S* src,
                                          std::uint64_t srcFrames, std::uint32_t srcChannels) {
    return kernels::DispatchPair<kInterleavedShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, std::uint64_t{0}, dst, dstFrames,
        dstChannels, static_cast<const void*>(src), srcFrames, srcChannels);
}

template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                          const S* src, std::uint64_t srcFrames, std::uint32_t srcChannels) {
    // Zero on either side means nothing to copy. Without the srcChannels test, a source of no
    // channels would go on to fill the whole window with the zero level and report its frames as
    // copied.
    if (srcChannels == 0 || dstChannels == 0 || srcFrames == 0 || dstFrames == 0) {
        return 0;
    }
    const std::uint64_t n = std::min(dstFrames, srcFrames);
    // Bounds the channels read and written per frame; the full channel counts are still passed on
    // as the distances between frames. With 6 source and 2 destination channels, 2 samples are
    // converted and the source moves on by 6.
    const std::uint32_t common = std::min(dstChannels, srcChannels);
    kernels::ConvertFrames(dst, dstChannels, src, srcChannels, n, common);
    // The destination has channels that the conversion did not reach. From 2 to 6 channels, the
    // fill starts at channel 2 and covers 4 channels, for the same n frames. The test also keeps
    // the unsigned difference from wrapping.
    if (dstChannels > srcChannels) {
        kernels::FillZeroChannels(dst, dstChannels, n, srcChannels, dstChannels - srcChannels);
    }
    return n;
}

// ---- planar source ---------------------------------------------------------------------------

std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const void* src, std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                  std::uint32_t srcChannels) {
    // Offset and capacity go through unchanged; they are checked in the typed worker, after the
    // types are known.
    return kernels::DispatchPair<kPlanarToInterleavedShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0}, dst,
        dstFrames, dstChannels, src, srcOffset, srcCapacity, srcChannels);
}

template <PcmSample D>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const void* src, std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                  std::uint32_t srcChannels) {
    return kernels::DispatchPair<kPlanarToInterleavedShapeWorker>(
        SampleTraits<D>::kIndex, SampleTypeIndex(srcBits, srcFloat), std::uint64_t{0},
        static_cast<void*>(dst), dstFrames, dstChannels, src, srcOffset, srcCapacity, srcChannels);
}

// The source pointer must be the start of the first plane, not of the window, since the worker
// adds srcOffset itself.
template <PcmSample S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const S* src, std::uint64_t srcOffset,
                                                  std::uint64_t srcCapacity, std::uint32_t srcChannels) {
    return kernels::DispatchPair<kPlanarToInterleavedShapeWorker>(
        SampleTypeIndex(dstBits, dstFloat), SampleTraits<S>::kIndex, std::uint64_t{0}, dst, dstFrames,
        dstChannels, static_cast<const void*>(src), srcOffset, srcCapacity, srcChannels);
}

template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const S* src, std::uint64_t srcOffset,
                                                  std::uint64_t srcCapacity, std::uint32_t srcChannels) {
    // The offset test protects the subtraction srcCapacity - srcOffset below, which would wrap for
    // an offset past the end. An offset equal to the capacity leaves no frames and also gives 0.
    if (srcChannels == 0 || dstChannels == 0 || srcCapacity == 0 || dstFrames == 0 ||
        srcOffset >= srcCapacity) {
        return 0;
    }
    // With enough source planes no channel needs filling, so the windowed copy does the whole job.
    // It is given dstChannels as the channel count, which leaves surplus source planes out: 6
    // planes into 2 channels use the first 2.
    if (srcChannels >= dstChannels) {
        return CopyConvertPlanarToInterleavedWithOffset(dst, dstFrames, src, srcOffset, srcCapacity,
                                                        dstChannels);
    }
    // The frames left in each plane after the offset limit the copy: capacity 1000 and offset 200
    // leave 800, so a destination of 1024 frames gets 800.
    const std::uint64_t n = std::min(dstFrames, srcCapacity - srcOffset);
    // The offset is added once and the planes stay srcCapacity apart: with capacity 1000 and
    // offset 200, channel 0 starts at sample 200 and channel 1 at 1200. The frame count n must not
    // be used as that distance.
    kernels::Interleave(dst, dstChannels, src + srcOffset, srcCapacity, n, srcChannels);
    // Reached only with fewer source than destination channels, so the difference is at least 1.
    kernels::FillZeroChannels(dst, dstChannels, n, srcChannels, dstChannels - srcChannels);
    return n;
}

// ---- instantiations --------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template std::uint64_t CopyConvertInterleavedAudio<T>(                                                   \
        T*, std::uint64_t, std::uint32_t, const void*, std::uint32_t, bool, std::uint64_t, std::uint32_t);   \
    template std::uint64_t CopyConvertInterleavedAudio<T>(                                                   \
        void*, std::uint32_t, bool, std::uint64_t, std::uint32_t, const T*, std::uint64_t, std::uint32_t);   \
    template std::uint64_t CopyConvertPlanarToInterleavedAudio<T>(                                           \
        T*, std::uint64_t, std::uint32_t, const void*, std::uint32_t, bool, std::uint64_t, std::uint64_t,    \
        std::uint32_t);                                                                                      \
    template std::uint64_t CopyConvertPlanarToInterleavedAudio<T>(void*, std::uint32_t, bool, std::uint64_t, \
                                                                  std::uint32_t, const T*, std::uint64_t,    \
                                                                  std::uint64_t, std::uint32_t);
// Emits the two half-typed entries of both source layouts for each sample type; callers in other
// translation units link to these, since the template bodies are not in the header.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                     \
    template std::uint64_t CopyConvertInterleavedAudio<D, S>(D*, std::uint64_t, std::uint32_t, const S*, \
                                                             std::uint64_t, std::uint32_t);              \
    template std::uint64_t CopyConvertPlanarToInterleavedAudio<D, S>(                                    \
        D*, std::uint64_t, std::uint32_t, const S*, std::uint64_t, std::uint64_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
