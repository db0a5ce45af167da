#include "masks/planar_to_interleaved_by_mask.h"

#include "masks/by_mask_kernels.h"

namespace dsp {
namespace {

// A planar source and an interleaved destination: the select reads picked planes into packed
// interleaved frames, the insert reads packed planes into the picked channels of wide frames.
template <class D, class S>
void SelectToFrames(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    masks::MoveByMask<masks::Layout::Planar, masks::Layout::Interleaved, true>(dst, src, frames, channels,
                                                                               mask);
}

template <class D, class S>
void InsertToFrames(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    masks::MoveByMask<masks::Layout::Interleaved, masks::Layout::Planar, false>(dst, src, frames, channels,
                                                                                mask);
}

template <class D, class S>
struct SelectThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        SelectToFrames(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

template <class D, class S>
struct InsertThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        InsertToFrames(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

}  // namespace

// ---- select -----------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsToInterleavedSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::UntypedEntry<SelectThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                            srcFloat);
}

template <PcmSample D>
bool CopyConvertPlanarChannelsToInterleavedSelByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::DestinationTypedEntry<SelectThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertPlanarChannelsToInterleavedSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return masks::SourceTypedEntry<SelectThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertPlanarChannelsToInterleavedSelByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    SelectToFrames(dst, src, frames, channels, mask);
}

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsToInterleavedInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::UntypedEntry<InsertThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                            srcFloat);
}

template <PcmSample D>
bool CopyConvertPlanarChannelsToInterleavedInsByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return masks::DestinationTypedEntry<InsertThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertPlanarChannelsToInterleavedInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return masks::SourceTypedEntry<InsertThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertPlanarChannelsToInterleavedInsByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    InsertToFrames(dst, src, frames, channels, mask);
}

// ---- instantiations ---------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                            \
    template bool CopyConvertPlanarChannelsToInterleavedSelByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertPlanarChannelsToInterleavedSelByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t); \
    template bool CopyConvertPlanarChannelsToInterleavedInsByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertPlanarChannelsToInterleavedInsByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                   \
    template void CopyConvertPlanarChannelsToInterleavedSelByMask<D, S>(D*, const S*, std::uint64_t,   \
                                                                        std::uint32_t, std::uint32_t); \
    template void CopyConvertPlanarChannelsToInterleavedInsByMask<D, S>(D*, const S*, std::uint64_t,   \
                                                                        std::uint32_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
