#pragma once

// Channel selection and insertion by mask between two interleaved buffers, converting every moved
// sample by the sample conversion rule.
//
//   CopyConvertInterleavedChannelsSelByMask   the channels that `mask` picks out of an interleaved
//                                             source of `channels` channels go, in ascending
//                                             channel order, to an interleaved destination that
//                                             holds only them
//   CopyConvertInterleavedChannelsInsByMask   the reverse: a packed interleaved source fills the
//                                             picked channels of an interleaved destination of
//                                             `channels` channels; the other channels keep their
//                                             samples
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

bool CopyConvertInterleavedChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                             std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertInterleavedChannelsSelByMask(D* dst, const void* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertInterleavedChannelsSelByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                             std::uint64_t frames, std::uint32_t channels,
                                             std::uint32_t mask);
template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsSelByMask(D* dst, const S* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask);

// ---- insert -----------------------------------------------------------------------------------

bool CopyConvertInterleavedChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                             std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat);
template <PcmSample D>
bool CopyConvertInterleavedChannelsInsByMask(D* dst, const void* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask,
                                             std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool CopyConvertInterleavedChannelsInsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                             std::uint64_t frames, std::uint32_t channels,
                                             std::uint32_t mask);
template <PcmSample D, PcmSample S>
void CopyConvertInterleavedChannelsInsByMask(D* dst, const S* src, std::uint64_t frames,
                                             std::uint32_t channels, std::uint32_t mask);

}  // namespace dsp
