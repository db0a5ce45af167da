#include "masks/interleaved_to_planar_by_mask.h"

#include "masks/by_mask_kernels.h"

namespace dsp {
namespace {

// An interleaved source and a planar destination: the select reads the wide interleaved side and
// fills packed planes, the insert reads packed interleaved frames and fills picked planes.
template <class D, class S>
void SelectToPlanes(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    masks::MoveByMask<masks::Layout::Interleaved, masks::Layout::Planar, true>(dst, src, frames, channels,
                                                                               mask);
}

template <class D, class S>
void InsertToPlanes(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    masks::MoveByMask<masks::Layout::Planar, masks::Layout::Interleaved, false>(dst, src, frames, channels,
                                                                                mask);
}

template <class D, class S>
struct SelectThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        SelectToPlanes(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

template <class D, class S>
struct InsertThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        InsertToPlanes(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

}  // namespace

// ---- select -----------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsToPlanarSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::UntypedEntry<SelectThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                            srcFloat);
}

template <PcmSample D>
bool CopyConvertInterleavedChannelsToPlanarSelByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::DestinationTypedEntry<SelectThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertInterleavedChannelsToPlanarSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return masks::SourceTypedEntry<SelectThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsToPlanarSelByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    SelectToPlanes(dst, src, frames, channels, mask);
}

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsToPlanarInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::UntypedEntry<InsertThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                            srcFloat);
}

template <PcmSample D>
bool CopyConvertInterleavedChannelsToPlanarInsByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::DestinationTypedEntry<InsertThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertInterleavedChannelsToPlanarInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return masks::SourceTypedEntry<InsertThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsToPlanarInsByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    InsertToPlanes(dst, src, frames, channels, mask);
}

// ---- instantiations ---------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                            \
    template bool CopyConvertInterleavedChannelsToPlanarSelByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertInterleavedChannelsToPlanarSelByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t); \
    template bool CopyConvertInterleavedChannelsToPlanarInsByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertInterleavedChannelsToPlanarInsByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                   \
    template void CopyConvertInterleavedChannelsToPlanarSelByMask<D, S>(D*, const S*, std::uint64_t,   \
                                                                        std::uint32_t, std::uint32_t); \
    template void CopyConvertInterleavedChannelsToPlanarInsByMask<D, S>(D*, const S*, std::uint64_t,   \
                                                                        std::uint32_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
