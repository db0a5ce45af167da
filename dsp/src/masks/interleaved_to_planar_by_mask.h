#pragma once

// Channel selection and insertion by mask from an interleaved buffer into a planar one (one
// block, planes of `frames` samples back to back), converting every moved sample by the sample
// conversion rule.
//
//   CopyConvertInterleavedChannelsToPlanarSelByMask   the channels that `mask` picks out of an
//                                                     interleaved source of `channels` channels
//                                                     go, in ascending channel order, to the
//                                                     planes of a destination that holds only them
//   CopyConvertInterleavedChannelsToPlanarInsByMask   the channels of a packed interleaved source
//                                                     fill the picked planes of a destination of
//                                                     `channels` planes; the other planes keep
//                                                     their samples
//
// Bit k of the mask picks channel k; only the low `channels` bits count (all 32 at 32 channels).
// The packed side holds popcount of those bits channels (dsp::MaskToNumChannels). With one channel
// and bit 0 set, the frames samples pass straight through.
//
// Each family has four levels under one name: the untyped entry (both sides as memory plus a PCM
// format pair, the source's pair last), the destination-typed entry, the source-typed entry, and
// the typed worker of one (destination, source) pair. The entries return false, with nothing
// written, when a PCM format pair is not one of the six; the pair is tested before anything else.
// No frames, 0 or more than 32 channels, an empty mask and a null buffer are no failure: nothing is
// written. The caller sizes both blocks, which must not overlap.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// ---- select -----------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsToPlanarSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertInterleavedChannelsToPlanarSelByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertInterleavedChannelsToPlanarSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);
template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsToPlanarSelByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsToPlanarInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertInterleavedChannelsToPlanarInsByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertInterleavedChannelsToPlanarInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);
template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsToPlanarInsByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);

}  // namespace dsp
