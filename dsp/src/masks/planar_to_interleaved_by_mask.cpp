/*
 * Weaves planes into interleaved frames by mask and converts the samples on the way; the source is
 * planar and the destination interleaved in both families. The select reads from a source with all
 * the planes and writes narrow frames, while the insert reads a source with only the picked planes
 * and writes into full-width frames. The first layout given to ByMaskEntries belongs to the side
 * that spans all channels, so it is Planar for the select and Interleaved for the insert;
 * exchanging the two would misread both buffers. The public functions add no checks of their own
 * and pass on whatever the alias returns.
 */
#include "masks/planar_to_interleaved_by_mask.h"

#include "masks/by_mask_kernels.h"

namespace dsp {
namespace {

// A planar source and an interleaved destination: the select reads picked planes into packed
// interleaved frames, the insert reads packed planes into the picked channels of wide frames.
using PlanarToInterleavedSelect =
    masks::ByMaskEntries<masks::Layout::Planar, masks::Layout::Interleaved, true>;
using PlanarToInterleavedInsert =
    masks::ByMaskEntries<masks::Layout::Interleaved, masks::Layout::Planar, false>;

}  // namespace

// ---- select -------------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsToInterleavedSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    // For 3 frames, 4 planes and mask 0x0A, plane 1 (source samples 3 to 5) goes to destination
    // samples 0, 2 and 4, and plane 3 (samples 9 to 11) to 1, 3 and 5. The output frame is 2
    // samples wide, one for each picked plane.
    return PlanarToInterleavedSelect::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                              srcFloat);
}

// The planes are found from frames, so the source must be laid out with exactly that many samples
// per plane; passing a smaller count to convert only the start would shift every plane after the
// first.
template <PcmSample D>
bool CopyConvertPlanarChannelsToInterleavedSelByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return PlanarToInterleavedSelect::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

// The destination format pair sits right after dst and the source needs none, so the sizes and the
// mask close the argument list.
template <PcmSample S>
bool CopyConvertPlanarChannelsToInterleavedSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return PlanarToInterleavedSelect::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// An empty mask or a null buffer ends here without any sign to the caller, so code that must know
// has to test its arguments first.
template <PcmSample D, PcmSample S>
void CopyConvertPlanarChannelsToInterleavedSelByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    PlanarToInterleavedSelect::Typed(dst, src, frames, channels, mask);
}

// ---- insert -------------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsToInterleavedInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    // For 3 frames, 4 channels and mask 0x0A, packed source samples 0 to 2 go to destination
    // samples 1, 5 and 9, and 3 to 5 go to 3, 7 and 11. Channels 0 and 2 of each frame keep what
    // they held, so they need valid samples beforehand if whole frames are read later.
    return PlanarToInterleavedInsert::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                              srcFloat);
}

template <PcmSample D>
bool CopyConvertPlanarChannelsToInterleavedInsByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat) {
    return PlanarToInterleavedInsert::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

// The source holds only the picked planes, so it needs frames times the number of set bits below
// channels, not frames * channels samples of S.
template <PcmSample S>
bool CopyConvertPlanarChannelsToInterleavedInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    return PlanarToInterleavedInsert::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// The parameters channels and mask share a type and stand side by side, so exchanging them
// compiles and picks the wrong channels.
template <PcmSample D, PcmSample S>
void CopyConvertPlanarChannelsToInterleavedInsByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask) {
    PlanarToInterleavedInsert::Typed(dst, src, frames, channels, mask);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                            \
    template bool CopyConvertPlanarChannelsToInterleavedSelByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertPlanarChannelsToInterleavedSelByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t); \
    template bool CopyConvertPlanarChannelsToInterleavedInsByMask<T>(                       \
        T*, const void*, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, bool); \
    template bool CopyConvertPlanarChannelsToInterleavedInsByMask<T>(                       \
        void*, std::uint32_t, bool, const T*, std::uint64_t, std::uint32_t, std::uint32_t);
// Each sample type yields four functions, a destination-typed and a source-typed one for both
// select and insert; the workers need the list of type pairs that follows.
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
