/*
 * Splits interleaved frames into planes by mask and converts the samples on the way; in both
 * families the source is interleaved and the destination planar. What changes is the side that
 * spans all channels: the source for the select, the destination for the insert. ByMaskEntries
 * takes the layout of that wide side first and the packed side's second, so the two aliases name
 * their layouts in opposite order although the data flows the same way. The public functions only
 * forward to these aliases, with zero, one or both sample types fixed at compile time.
 */
#include "masks/interleaved_to_planar_by_mask.h"

#include "masks/by_mask_kernels.h"

namespace dsp {
namespace {

// An interleaved source and a planar destination: the select reads the wide interleaved side and
// fills packed planes, the insert reads packed interleaved frames and fills picked planes.
using InterleavedToPlanarSelect =
    masks::ByMaskEntries<masks::Layout::Interleaved, masks::Layout::Planar, true>;
using InterleavedToPlanarInsert =
    masks::ByMaskEntries<masks::Layout::Planar, masks::Layout::Interleaved, false>;

}  // namespace

// ---- select -------------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsToPlanarSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    // For 3 frames of 4 channels and mask 0x0A, source samples 1, 5 and 9 fill destination samples
    // 0 to 2, and samples 3, 7 and 11 fill 3 to 5. A plane's number is its channel's rank among
    // the picked ones, so channel 3 ends up in plane 1.
    return InterleavedToPlanarSelect::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                              srcFloat);
}

// Output plane p starts at dst + p * frames, counted in samples of D, so frames sets the distance
// between planes as well as their length.
template <PcmSample D>
bool CopyConvertInterleavedChannelsToPlanarSelByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return InterleavedToPlanarSelect::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

// The type S says nothing about the destination: the caller must size that block for the format
// passed in dstBits and dstFloat.
template <PcmSample S>
bool CopyConvertInterleavedChannelsToPlanarSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return InterleavedToPlanarSelect::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// Both types are deduced from the pointers, which leaves no format to test at run time and so no
// result to return.
template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsToPlanarSelByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    InterleavedToPlanarSelect::Typed(dst, src, frames, channels, mask);
}

// ---- insert -------------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsToPlanarInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    // The packed source frame is as wide as the number of picked channels. For 3 frames, 4
    // channels and mask 0x0A it is 2 samples wide: samples 0, 2 and 4 go to plane 1 (samples 3 to
    // 5) and 1, 3 and 5 to plane 3 (samples 9 to 11).
    return InterleavedToPlanarInsert::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                              srcFloat);
}

// Since planes with a clear bit are left alone, several calls with disjoint masks can fill one
// destination from different sources, provided frames and channels stay the same so that the
// planes keep their places.
template <PcmSample D>
bool CopyConvertInterleavedChannelsToPlanarInsByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return InterleavedToPlanarInsert::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertInterleavedChannelsToPlanarInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return InterleavedToPlanarInsert::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsToPlanarInsByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    InterleavedToPlanarInsert::Typed(dst, src, frames, channels, mask);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                            \
    template bool CopyConvertInterleavedChannelsToPlanarSelByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertInterleavedChannelsToPlanarSelByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t); \
    template bool CopyConvertInterleavedChannelsToPlanarInsByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertInterleavedChannelsToPlanarInsByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t);
// This has to follow the definitions above, because an explicit instantiation needs the template
// body in view; a sample type missing from the list would leave callers with an unresolved symbol
// at link time.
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
