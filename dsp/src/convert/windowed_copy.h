#pragma once

// Copies of a window of frames between the two layouts, converting the sample type on the way.
//
// A planar side is given by its capacity (frames per plane, which is also the plane stride) and an
// offset (the first frame of the window, the same in every plane); the window ends at the end of
// the plane. An interleaved side has no offset: it is read or written from its first frame, and
// its frame count says how many frames it holds or can take. Every function returns the frames
// copied, the request clipped to the room of each side; 0 means nothing was written (also for an
// unsupported PCM format pair). Nothing outside the destination window is written.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// ---- planar window -> interleaved, written from its first frame -----------------------------

std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const void* src,
                                                       std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels);
template <PcmSample T>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(T* dst, std::uint64_t dstFrames, const void* src,
                                                       std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels);
template <PcmSample T>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstFrames, const T* src,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarToInterleavedWithOffset(D* dst, std::uint64_t dstFrames, const S* src,
                                                       std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                                       std::uint32_t channels);

// ---- interleaved, read from its first frame -> planar window --------------------------------

std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                       const void* src, std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcFrames, std::uint32_t channels);
template <PcmSample T>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(T* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstCapacity, const void* src,
                                                       std::uint32_t srcBits, bool srcFloat,
                                                       std::uint64_t srcFrames, std::uint32_t channels);
template <PcmSample T>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                                       std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                                       const T* src, std::uint64_t srcFrames,
                                                       std::uint32_t channels);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertInterleavedToPlanarWithOffset(D* dst, std::uint64_t dstOffset,
                                                       std::uint64_t dstCapacity, const S* src,
                                                       std::uint64_t srcFrames, std::uint32_t channels);

// ---- planar window -> planar window ----------------------------------------------------------

std::uint64_t CopyConvertPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstCapacity, const void* src,
                                          std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                          std::uint64_t srcCapacity, std::uint32_t channels,
                                          std::uint64_t frames);
template <PcmSample T>
std::uint64_t CopyConvertPlanarWithOffset(T* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                          const void* src, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                          std::uint32_t channels, std::uint64_t frames);
template <PcmSample T>
std::uint64_t CopyConvertPlanarWithOffset(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          std::uint64_t dstOffset, std::uint64_t dstCapacity, const T* src,
                                          std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                          std::uint32_t channels, std::uint64_t frames);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertPlanarWithOffset(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                                          const S* src, std::uint64_t srcOffset, std::uint64_t srcCapacity,
                                          std::uint32_t channels, std::uint64_t frames);

}  // namespace dsp
