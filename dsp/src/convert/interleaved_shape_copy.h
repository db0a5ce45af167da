#pragma once

// Copies into an interleaved destination whose frame count and channel count need not match the
// source's, converting the sample type on the way. Channel k of the source goes to channel k of
// the destination; source channels that the destination lacks are not read; destination channels
// that the source lacks receive the zero level of the destination type. The destination is written
// from its first frame. Each function returns the frames copied (0: nothing written, also for an
// unsupported PCM format pair).

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// ---- interleaved source, read from its first frame -------------------------------------------

std::uint64_t CopyConvertInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, std::uint32_t dstChannels, const void* src,
                                          std::uint32_t srcBits, bool srcFloat, std::uint64_t srcFrames,
                                          std::uint32_t srcChannels);
template <PcmSample D>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                          const void* src, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t srcFrames, std::uint32_t srcChannels);
template <PcmSample S>
std::uint64_t CopyConvertInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstFrames, std::uint32_t dstChannels, const S* src,
                                          std::uint64_t srcFrames, std::uint32_t srcChannels);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                          const S* src, std::uint64_t srcFrames, std::uint32_t srcChannels);

// ---- window of a planar source (offset, capacity = plane stride) -----------------------------

std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const void* src, std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                  std::uint32_t srcChannels);
template <PcmSample D>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const void* src, std::uint32_t srcBits, bool srcFloat,
                                                  std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                  std::uint32_t srcChannels);
template <PcmSample S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                  std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const S* src, std::uint64_t srcOffset,
                                                  std::uint64_t srcCapacity, std::uint32_t srcChannels);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarToInterleavedAudio(D* dst, std::uint64_t dstFrames, std::uint32_t dstChannels,
                                                  const S* src, std::uint64_t srcOffset,
                                                  std::uint64_t srcCapacity, std::uint32_t srcChannels);

}  // namespace dsp
