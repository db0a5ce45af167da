/*
 * Reorders a whole block between the interleaved and the planar layout while converting its
 * samples. The two directions are built alike: three entries with an untyped side go through
 * DispatchLayout to the direction's typed worker, which skips empty blocks, treats a single
 * channel as a plain run and otherwise calls Deinterleave or Interleave. The planes are packed, so
 * the frame count serves as the plane distance as well.
 */
#include "convert/layout_convert.h"

#include "convert/sample_kernels.h"

namespace dsp {
namespace {

// The typed worker is the overload with four parameters; the half-typed ones take six and the
// untyped one eight, so the argument count alone settles the call.
constexpr auto kToPlanarWorker = []<class D, class S>(auto... args) {
    return CopyConvertInterleavedToPlanar(args...);
};

constexpr auto kToInterleavedWorker = []<class D, class S>(auto... args) {
    return CopyConvertPlanarToInterleaved(args...);
};

// Taking the worker as a template argument lets one function serve both directions. It passes
// false as the result for an unsupported type pair; the typed workers themselves return nothing,
// so they have no failure to report.
template <auto kWorker>
bool DispatchLayout(int dstIndex, void* dst, int srcIndex, const void* src, std::uint64_t frames,
                    std::uint32_t channels) {
    return kernels::DispatchPair<kWorker>(dstIndex, srcIndex, false, dst, src, frames, channels);
}

}  // namespace

// In the entries with an untyped source, its bit depth and float flag come last, after frames and
// channels, unlike in the untyped CopyConvertSamples. Swapped integer arguments would still
// compile.
bool CopyConvertInterleavedToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, std::uint32_t channels, std::uint32_t srcBits,
                                    bool srcFloat) {
    return DispatchLayout<kToPlanarWorker>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                           kernels::SampleTypeIndex(srcBits, srcFloat), src, frames,
                                           channels);
}

bool CopyConvertPlanarToInterleaved(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, std::uint32_t channels, std::uint32_t srcBits,
                                    bool srcFloat) {
    return DispatchLayout<kToInterleavedWorker>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                                kernels::SampleTypeIndex(srcBits, srcFloat), src, frames,
                                                channels);
}

// T fixes the destination index, leaving the source format as the only one that can be refused.
template <PcmSample T>
bool CopyConvertInterleavedToPlanar(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                    std::uint32_t srcBits, bool srcFloat) {
    return DispatchLayout<kToPlanarWorker>(kernels::SampleTraits<T>::kIndex, dst,
                                           kernels::SampleTypeIndex(srcBits, srcFloat), src, frames,
                                           channels);
}

template <PcmSample T>
bool CopyConvertPlanarToInterleaved(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                    std::uint32_t srcBits, bool srcFloat) {
    return DispatchLayout<kToInterleavedWorker>(kernels::SampleTraits<T>::kIndex, dst,
                                                kernels::SampleTypeIndex(srcBits, srcFloat), src, frames,
                                                channels);
}

// The source type comes from T, so the format arguments here describe the destination and directly
// follow its pointer.
template <PcmSample T>
bool CopyConvertInterleavedToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src,
                                    std::uint64_t frames, std::uint32_t channels) {
    return DispatchLayout<kToPlanarWorker>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                           kernels::SampleTraits<T>::kIndex, src, frames, channels);
}

template <PcmSample T>
bool CopyConvertPlanarToInterleaved(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src,
                                    std::uint64_t frames, std::uint32_t channels) {
    return DispatchLayout<kToInterleavedWorker>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                                kernels::SampleTraits<T>::kIndex, src, frames, channels);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedToPlanar(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels) {
    // An empty block is no error: the worker just returns, and the dispatching entries keep false
    // for unsupported formats.
    if (frames == 0 || channels == 0) {
        return;
    }
    // With one channel both layouts have the same sample order, so a straight conversion of frames
    // samples gives the same result without any reordering.
    if (channels == 1) {
        kernels::ConvertRun(dst, src, frames);
        return;
    }
    // The first frames is the distance between destination planes and the first channels the
    // distance between source frames; the last two are the counts. For 480 frames of 2 channels,
    // source sample 5 (frame 2, channel 1) lands at 1 x 480 + 2 = 482.
    kernels::Deinterleave(dst, frames, src, channels, frames, channels);
}

template <PcmSample D, PcmSample S>
void CopyConvertPlanarToInterleaved(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels) {
    if (frames == 0 || channels == 0) {
        return;
    }
    if (channels == 1) {
        kernels::ConvertRun(dst, src, frames);
        return;
    }
    // The inverse mapping, with the distances swapped: in the same 480 x 2 block, source sample
    // 482 goes back to sample 2 x 2 + 1 = 5.
    kernels::Interleave(dst, channels, src, frames, frames, channels);
}

// Both directions are instantiated together, so a new sample type has to work in each of them. The
// argument lists tell the destination-typed from the source-typed entry.
#define DSP_INSTANTIATE_TYPED(T)                                                                         \
    template bool CopyConvertInterleavedToPlanar<T>(T*, const void*, std::uint64_t, std::uint32_t,       \
                                                    std::uint32_t, bool);                                \
    template bool CopyConvertPlanarToInterleaved<T>(T*, const void*, std::uint64_t, std::uint32_t,       \
                                                    std::uint32_t, bool);                                \
    template bool CopyConvertInterleavedToPlanar<T>(void*, std::uint32_t, bool, const T*, std::uint64_t, \
                                                    std::uint32_t);                                      \
    template bool CopyConvertPlanarToInterleaved<T>(void*, std::uint32_t, bool, const T*, std::uint64_t, \
                                                    std::uint32_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                \
    template void CopyConvertInterleavedToPlanar<D, S>(D*, const S*, std::uint64_t, std::uint32_t); \
    template void CopyConvertPlanarToInterleaved<D, S>(D*, const S*, std::uint64_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
