#pragma once

// Channel selection and insertion by mask between a planar buffer (one block, planes of `frames`
// samples back to back) as the side of all channels and an interleaved buffer as the side of the
// picked ones, converting every moved sample by the sample conversion rule.
//
//   CopyConvertPlanarChannelsToInterleavedSelByMask   the planes that `mask` picks out of a planar
//                                                     source of `channels` planes go, in ascending
//                                                     plane order, to the channels of an
//                                                     interleaved destination that holds only them
//   CopyConvertPlanarChannelsToInterleavedInsByMask   the planes of a packed planar source fill the
//                                                     picked channels of an interleaved destination
//                                                     of `channels` channels; the other channels
//                                                     keep their samples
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

bool CopyConvertPlanarChannelsToInterleavedSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertPlanarChannelsToInterleavedSelByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertPlanarChannelsToInterleavedSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);
template <PcmSample D, PcmSample S>
void CopyConvertPlanarChannelsToInterleavedSelByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertPlanarChannelsToInterleavedInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertPlanarChannelsToInterleavedInsByMask(D* dst, const void* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask,
                                                     std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertPlanarChannelsToInterleavedInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                     const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);
template <PcmSample D, PcmSample S>
void CopyConvertPlanarChannelsToInterleavedInsByMask(D* dst, const S* src, std::uint64_t frames,
                                                     std::uint32_t channels, std::uint32_t mask);

}  // namespace dsp
