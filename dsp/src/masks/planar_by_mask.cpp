/*
 * Copies picked planes between two planar blocks with sample conversion, either packing them
 * together or putting packed planes back in their places. The public functions forward to two
 * ByMaskEntries aliases that differ only in the select or insert flag. There is no overload with
 * both sample types fixed, so a caller that knows both still passes one side as a bit count and a
 * float flag, and has a result to check.
 */
#include "masks/planar_by_mask.h"

#include "masks/by_mask_kernels.h"

namespace dsp {
namespace {

// Both sides planar: runs of adjacent picked planes convert as one block each.
using PlanarChannelsSelect = masks::ByMaskEntries<masks::Layout::Planar, masks::Layout::Planar, true>;
using PlanarChannelsInsert = masks::ByMaskEntries<masks::Layout::Planar, masks::Layout::Planar, false>;

}  // namespace

// ---- select -------------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                        std::uint32_t srcBits, bool srcFloat) {
    // With 100 frames, 4 planes and mask 0x0D there are two runs: plane 0 goes to destination
    // samples 0 to 99, and planes 2 and 3, source samples 200 to 399, go as one block to 100 to
    // 299.
    return PlanarChannelsSelect::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                         srcFloat);
}

// A true result does not show that the source format is supported, since a call with nothing to
// move succeeds before that format matters.
template <PcmSample D>
bool CopyConvertPlanarChannelsSelByMask(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                        std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
    return PlanarChannelsSelect::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertPlanarChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    return PlanarChannelsSelect::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// ---- insert -------------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                        std::uint32_t srcBits, bool srcFloat) {
    // The same mask 0x0D with 100 frames now sends source samples 0 to 99 to plane 0 and 100 to
    // 299 to planes 2 and 3; plane 1, samples 100 to 199, is not touched.
    return PlanarChannelsInsert::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                         srcFloat);
}

template <PcmSample D>
bool CopyConvertPlanarChannelsInsByMask(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                        std::uint32_t mask, std::uint32_t srcBits, bool srcFloat) {
    return PlanarChannelsInsert::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

// Only the destination format can be refused here, as S fixes the source.
template <PcmSample S>
bool CopyConvertPlanarChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    return PlanarChannelsInsert::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                             \
    template bool CopyConvertPlanarChannelsSelByMask<T>(T*, const void*, std::uint64_t, std::uint32_t,       \
                                                        std::uint32_t, std::uint32_t, bool);                 \
    template bool CopyConvertPlanarChannelsSelByMask<T>(void*, std::uint32_t, bool, const T*, std::uint64_t, \
                                                        std::uint32_t, std::uint32_t);                       \
    template bool CopyConvertPlanarChannelsInsByMask<T>(T*, const void*, std::uint64_t, std::uint32_t,       \
                                                        std::uint32_t, std::uint32_t, bool);                 \
    template bool CopyConvertPlanarChannelsInsByMask<T>(void*, std::uint32_t, bool, const T*, std::uint64_t, \
                                                        std::uint32_t, std::uint32_t);
// One list over single types is enough, because each template here has one type parameter and
// takes the other side's format at run time.
DSP_FOR_EACH_SAMPLE_TYPE(DSP_INSTANTIATE_TYPED)
#undef DSP_INSTANTIATE_TYPED

}  // namespace dsp
