#pragma once

// Whole-block conversion between the interleaved and the planar layout, converting the sample type
// on the way. Both sides hold frames x channels samples; each plane of the planar side is exactly
// frames samples long and follows the previous one without a gap. The two sides must not overlap.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// Untyped entries: false, with nothing written, when either PCM format pair is unsupported.
bool CopyConvertInterleavedToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, std::uint32_t channels, std::uint32_t srcBits,
                                    bool srcFloat);
bool CopyConvertPlanarToInterleaved(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                    std::uint64_t frames, std::uint32_t channels, std::uint32_t srcBits,
                                    bool srcFloat);

// Destination-typed: false, with nothing written, for an unsupported source pair.
template <PcmSample T>
bool CopyConvertInterleavedToPlanar(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                    std::uint32_t srcBits, bool srcFloat);
template <PcmSample T>
bool CopyConvertPlanarToInterleaved(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                                    std::uint32_t srcBits, bool srcFloat);

// Source-typed: false, with nothing written, for an unsupported destination pair.
template <PcmSample T>
bool CopyConvertInterleavedToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src,
                                    std::uint64_t frames, std::uint32_t channels);
template <PcmSample T>
bool CopyConvertPlanarToInterleaved(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src,
                                    std::uint64_t frames, std::uint32_t channels);

// Typed workers.
template <PcmSample D, PcmSample S>
void CopyConvertInterleavedToPlanar(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels);
template <PcmSample D, PcmSample S>
void CopyConvertPlanarToInterleaved(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels);

}  // namespace dsp
