#pragma once

// Copies into a window of a planar destination (offset, capacity = plane stride) whose channel
// count need not match the source's, converting the sample type on the way. Channel k of the
// source goes to plane k; source channels that the destination lacks are not read; the window of
// destination planes that the source lacks receives the zero level of the destination type.
// Nothing outside the window is written. Each function returns the frames copied (0: nothing
// written, also for an unsupported PCM format pair).

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// ---- interleaved source, read from its first frame -------------------------------------------

std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const void* src,
                                                  std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels);
template <PcmSample D>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const void* src,
                                                  std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels);
template <PcmSample S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const S* src,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertInterleavedToPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                  std::uint32_t dstChannels, const S* src,
                                                  std::uint64_t srcFrames, std::uint32_t srcChannels);

// ---- window of a planar source ---------------------------------------------------------------

std::uint64_t CopyConvertPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                     std::uint64_t dstCapacity, std::uint32_t dstChannels, const void* src,
                                     std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                     std::uint64_t srcCapacity, std::uint32_t srcChannels,
                                     std::uint64_t frames);
template <PcmSample D>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                     std::uint32_t dstChannels, const void* src, std::uint32_t srcBits,
                                     bool srcFloat, std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                     std::uint32_t srcChannels, std::uint64_t frames);
template <PcmSample S>
std::uint64_t CopyConvertPlanarAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                     std::uint64_t dstCapacity, std::uint32_t dstChannels, const S* src,
                                     std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                     std::uint32_t srcChannels, std::uint64_t frames);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                     std::uint32_t dstChannels, const S* src, std::uint64_t srcOffset,
                                     std::uint64_t srcCapacity, std::uint32_t srcChannels,
                                     std::uint64_t frames);

}  // namespace dsp
