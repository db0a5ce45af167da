#include "convert/layout_convert.h"

#include "convert/sample_kernels.h"

namespace dsp {
namespace {

template <class D, class S>
struct ToPlanarThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels) {
        CopyConvertInterleavedToPlanar(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels);
    }
};

template <class D, class S>
struct ToInterleavedThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels) {
        CopyConvertPlanarToInterleaved(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels);
    }
};

template <template <class, class> class Thunk>
bool Dispatch(int dstIndex, void* dst, int srcIndex, const void* src, std::uint64_t frames,
              std::uint32_t channels) {
    if (dstIndex < 0 || srcIndex < 0) {
        return false;
    }
    kernels::PairTable<Thunk>()[kernels::PairIndex(dstIndex, srcIndex)](dst, src, frames, channels);
    return true;
}

}  // namespace

bool CopyConvertInterleavedToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, std::uint32_t channels, std::uint32_t srcBits,
                                    bool srcFloat) {
    return Dispatch<ToPlanarThunk>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                   kernels::SampleTypeIndex(srcBits, srcFloat), src, frames, channels);
}

bool CopyConvertPlanarToInterleaved(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, std::uint32_t channels, std::uint32_t srcBits,
                                    bool srcFloat) {
    return Dispatch<ToInterleavedThunk>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                        kernels::SampleTypeIndex(srcBits, srcFloat), src, frames, channels);
}

template <PcmSample T>
bool CopyConvertInterleavedToPlanar(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                    std::uint32_t srcBits, bool srcFloat) {
    return Dispatch<ToPlanarThunk>(kernels::SampleTraits<T>::kIndex, dst,
                                   kernels::SampleTypeIndex(srcBits, srcFloat), src, frames, channels);
}

template <PcmSample T>
bool CopyConvertPlanarToInterleaved(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                    std::uint32_t srcBits, bool srcFloat) {
    return Dispatch<ToInterleavedThunk>(kernels::SampleTraits<T>::kIndex, dst,
                                        kernels::SampleTypeIndex(srcBits, srcFloat), src, frames, channels);
}

template <PcmSample T>
bool CopyConvertInterleavedToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src,
                                    std::uint64_t frames, std::uint32_t channels) {
    return Dispatch<ToPlanarThunk>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                   kernels::SampleTraits<T>::kIndex, src, frames, channels);
}

template <PcmSample T>
bool CopyConvertPlanarToInterleaved(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src,
                                    std::uint64_t frames, std::uint32_t channels) {
    return Dispatch<ToInterleavedThunk>(kernels::SampleTypeIndex(dstBits, dstFloat), dst,
                                        kernels::SampleTraits<T>::kIndex, src, frames, channels);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedToPlanar(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels) {
    if (frames == 0 || channels == 0) {
        return;
    }
    if (channels == 1) {
        kernels::ConvertRun(dst, src, frames);
        return;
    }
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
    kernels::Interleave(dst, channels, src, frames, frames, channels);
}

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
