/*
 * Moves picked channels between two interleaved buffers and converts their samples: one family
 * packs them together, the other spreads packed ones back out. Each public function hands its
 * arguments on unchanged to one of two ByMaskEntries aliases, which differ only in the flag that
 * chooses select or insert. The overloads of a family differ in how many of the two sample types
 * are fixed at compile time. The templates are defined here and not in the header, so callers link
 * against the instantiations at the end.
 */
#include "masks/interleaved_by_mask.h"

#include "masks/by_mask_kernels.h"

namespace dsp {
namespace {

// Both sides interleaved: the picked channels are read and written at a stride of a frame.
using InterleavedChannelsSelect =
    masks::ByMaskEntries<masks::Layout::Interleaved, masks::Layout::Interleaved, true>;
using InterleavedChannelsInsert =
    masks::ByMaskEntries<masks::Layout::Interleaved, masks::Layout::Interleaved, false>;

}  // namespace

// ---- select -------------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                             std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    // With 4 channels and mask 0x0A, source samples 1 and 3 become destination samples 0 and 1,
    // and samples 5 and 7 of the next frame become 2 and 3. The source must hold frames * 4
    // samples, the destination frames * 2.
    return InterleavedChannelsSelect::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                              srcFloat);
}

// D is deduced from dst, so only the source format is left to run-time arguments, and only that
// pair can make the call return false.
template <PcmSample D>
bool CopyConvertInterleavedChannelsSelByMask(D* dst, const void* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    return InterleavedChannelsSelect::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

// Takes seven arguments like the overload above; the second one tells them apart, a bit count here
// and a source pointer there.
template <PcmSample S>
bool CopyConvertInterleavedChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                             std::uint64_t frames, std::uint32_t channels,
                                             std::uint32_t mask) {
    return InterleavedChannelsSelect::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

// No format pair reaches this level, so there is nothing to refuse and no result; the caller
// cannot tell a call that wrote nothing from one that converted.
template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsSelByMask(D* dst, const S* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask) {
    InterleavedChannelsSelect::Typed(dst, src, frames, channels, mask);
}

// ---- insert -------------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                             std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    // Here channels is the width of the destination frame. With 4 channels and mask 0x0A, source
    // samples 0 and 1 land at 1 and 3, then 2 and 3 at 5 and 7, while 0, 2, 4 and 6 keep their old
    // values.
    return InterleavedChannelsInsert::Untyped(dst, dstBits, dstFloat, src, frames, channels, mask, srcBits,
                                              srcFloat);
}

// The parameters channels, mask and srcBits are neighbours of one type, so a call that swaps them
// still compiles.
template <PcmSample D>
bool CopyConvertInterleavedChannelsInsByMask(D* dst, const void* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat) {
    return InterleavedChannelsInsert::DestinationTyped(dst, src, frames, channels, mask, srcBits, srcFloat);
}

template <PcmSample S>
bool CopyConvertInterleavedChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                             std::uint64_t frames, std::uint32_t channels,
                                             std::uint32_t mask) {
    return InterleavedChannelsInsert::SourceTyped(dst, dstBits, dstFloat, src, frames, channels, mask);
}

template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsInsByMask(D* dst, const S* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask) {
    InterleavedChannelsInsert::Typed(dst, src, frames, channels, mask);
}

// ---- instantiations -----------------------------------------------------------------------------

#define DSP_INSTANTIATE_TYPED(T)                                                                            \
    template bool CopyConvertInterleavedChannelsSelByMask<T>(T*, const void*, std::uint64_t, std::uint32_t, \
                                                             std::uint32_t, std::uint32_t, bool);           \
    template bool CopyConvertInterleavedChannelsSelByMask<T>(void*, std::uint32_t, bool, const T*,          \
                                                             std::uint64_t, std::uint32_t, std::uint32_t);  \
    template bool CopyConvertInterleavedChannelsInsByMask<T>(T*, const void*, std::uint64_t, std::uint32_t, \
                                                             std::uint32_t, std::uint32_t, bool);           \
    template bool CopyConvertInterleavedChannelsInsByMask<T>(void*, std::uint32_t, bool, const T*,          \
                                                             std::uint64_t, std::uint32_t, std::uint32_t);
// The D and S templates both take one type argument, so the parameter list of each instantiation
// decides which of them it names.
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
