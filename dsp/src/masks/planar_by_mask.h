#pragma once

// Channel selection and insertion by mask between two planar buffers (one block, planes of
// `frames` samples back to back), converting every moved sample by the sample conversion rule.
//
//   CopyConvertPlanarChannelsSelByMask   the planes that `mask` picks out of a source of
//                                        `channels` planes go, in ascending plane order, to a
//                                        destination that holds only them
//   CopyConvertPlanarChannelsInsByMask   the reverse: the planes of a packed source fill the
//                                        picked planes of a destination of `channels` planes; the
//                                        other planes keep their samples
//
// Bit k of the mask picks plane k; only the low `channels` bits count (all 32 at 32 channels).
// The packed side holds popcount of those bits planes (dsp::MaskToNumChannels). A full mask
// (dsp::isChannelMaskFull) converts the whole block as one run through dsp::CopyConvertSamples.
//
// Each family has three levels under one name: the untyped entry (both sides as memory plus a
// PCM format pair, the source's pair last), the destination-typed entry and the source-typed
// entry. The typed entries first look at the sizes: no frames, 0 or more than 32 channels, a
// null buffer or a mask without a bit below the channel count return true with nothing written,
// whatever the other side's pair; a full mask returns what dsp::CopyConvertSamples returns; any
// other call returns false, with nothing written, for an unsupported pair on the other side. The
// untyped entry returns false, with nothing written, when either pair is unsupported, and the
// destination-typed entry's result otherwise. The caller sizes both blocks, which must not
// overlap.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// ---- select -----------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                        std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertPlanarChannelsSelByMask(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                        std::uint32_t mask, std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertPlanarChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                        std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertPlanarChannelsInsByMask(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                        std::uint32_t mask, std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertPlanarChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                        std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);

}  // namespace dsp
