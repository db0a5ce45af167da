#pragma once

// Block conversion between the six sample types, sample by sample. Serves either layout as long
// as both sides have the same layout and shape: it converts frames x channels consecutive samples
// in order. The destination must hold that many samples of its type and must not overlap the
// source.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// Untyped entry: false, with nothing written, when either PCM format pair is unsupported.
bool CopyConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                        std::uint32_t srcBits, bool srcFloat, std::uint64_t frames, std::uint32_t channels);

// Destination-typed: false, with nothing written, for an unsupported source pair.
template <PcmSample T>
bool CopyConvertSamples(T* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                        std::uint32_t srcBits, bool srcFloat);

// Source-typed: false, with nothing written, for an unsupported destination pair.
template <PcmSample T>
bool CopyConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const T* src, std::uint64_t frames,
                        std::uint32_t channels);

// Typed worker: converts count samples (not frames).
template <PcmSample D, PcmSample S>
void CopyConvertSamples(D* dst, const S* src, std::uint64_t count);

}  // namespace dsp
