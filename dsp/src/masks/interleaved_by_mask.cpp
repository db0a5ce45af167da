#include "masks/interleaved_by_mask.h"

#include "masks/by_mask_kernels.h"

namespace dsp {
namespace {

// Both sides interleaved: the picked channels are read and written at a stride of a frame.
template <class D, class S>
void SelectInterleaved(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                       std::uint32_t mask) {
    masks::MoveByMask<masks::Layout::Interleaved, masks::Layout::Interleaved, true>(dst, src, frames,
                                                                                    channels, mask);
}

template <class D, class S>
void InsertInterleaved(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                       std::uint32_t mask) {
    masks::MoveByMask<masks::Layout::Interleaved, masks::Layout::Interleaved, false>(dst, src, frames,
                                                                                     channels, mask);
}

template <class D, class S>
struct SelectThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        SelectInterleaved(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

template <class D, class S>
struct InsertThunk {
    static void Call(void* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t mask) {
        InsertInterleaved(static_cast<D*>(dst), static_cast<const S*>(src), frames, channels, mask);
    }
};

}  // namespace

// ---- select -----------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                             std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    return masks::UntypedEntry<SelectThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                            srcFloat);
}

template <PcmSample D>
bool CopyConvertInterleavedChannelsSelByMask(D* dst, const void* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    return masks::DestinationTypedEntry<SelectThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertInterleavedChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                             std::uint64_t frames, std::uint32_t channels,
                                             std::uint32_t mask) {
    return masks::SourceTypedEntry<SelectThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsSelByMask(D* dst, const S* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask) {
    SelectInterleaved(dst, src, frames, channels, mask);
}

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                             std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    return masks::UntypedEntry<InsertThunk>(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                            srcFloat);
}

template <PcmSample D>
bool CopyConvertInterleavedChannelsInsByMask(D* dst, const void* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    return masks::DestinationTypedEntry<InsertThunk>(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertInterleavedChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                             std::uint64_t frames, std::uint32_t channels,
                                             std::uint32_t mask) {
    return masks::SourceTypedEntry<InsertThunk>(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsInsByMask(D* dst, const S* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask) {
    InsertInterleaved(dst, src, frames, channels, mask);
}

// ---- instantiations ---------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                            \
    template bool CopyConvertInterleavedChannelsSelByMask<T>(T*, const void*, std::uint64_t, std::uint32_t, \
                                                             std::uint32_t, std::uint32_t, bool);           \
    template bool CopyConvertInterleavedChannelsSelByMask<T>(void*, std::uint32_t, bool, const T*,          \
                                                             std::uint64_t, std::uint32_t, std::uint32_t);  \
    template bool CopyConvertInterleavedChannelsInsByMask<T>(T*, const void*, std::uint64_t, std::uint32_t, \
                                                             std::uint32_t, std::uint32_t, bool);           \
    template bool CopyConvertInterleavedChannelsInsByMask<T>(void*, std::uint32_t, bool, const T*,          \
                                                             std::uint64_t, std::uint32_t, std::uint32_t);
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

#define DSP_INSTANTIATE_WORKER(D, S)                                                                        \
    template void CopyConvertInterleavedChannelsSelByMask<D, S>(D*, const S*, std::uint64_t, std::uint32_t, \
                                                                std::uint32_t);                             \
    template void CopyConvertInterleavedChannelsInsByMask<D, S>(D*, const S*, std::uint64_t, std::uint32_t, \
                                                                std::uint32_t);
DSP_FOR_EACH_SAMPLE_PAIR(DSP_INSTANTIATE_WORKER)
#undef DSP_INSTANTIATE_WORKER

}  // namespace dsp
