#pragma once

// Clearing samples in place. A cleared sample holds the zero level of its type: byte 128 for
// unsigned char (silence, not full-scale negative), all bytes 0 for the other types (+0.0 for
// float and double).

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// Masked clear of whole channels (frames x channels samples; a planar block has a plane stride of
// frames). Channels 32 and above have no mask bit and are never cleared. False, with nothing
// written, for an unsupported PCM format pair.
bool ZeroInterleavedSamples(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                            std::uint32_t channels, std::uint32_t mask);
bool ZeroPlanarSamples(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                       std::uint32_t channels, std::uint32_t mask);

template <PcmSample T>
void ZeroInterleavedSamples(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);
template <PcmSample T>
void ZeroPlanarSamples(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);

// Windowed clear of frames offset to offset + count - 1 of every channel, clipped to the capacity
// (frames per channel; the plane stride of a planar block). An unsupported PCM format pair is
// ignored.
void ZeroInterleavedSamplesWithOffset(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t offset,
                                      std::uint64_t count, std::uint64_t capacity, std::uint32_t channels);
void ZeroPlanarSamplesWithOffset(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t offset,
                                 std::uint64_t count, std::uint64_t capacity, std::uint32_t channels);

template <PcmSample T>
void ZeroInterleavedSamplesWithOffset(T* samples, std::uint64_t offset, std::uint64_t count,
                                      std::uint64_t capacity, std::uint32_t channels);
template <PcmSample T>
void ZeroPlanarSamplesWithOffset(T* samples, std::uint64_t offset, std::uint64_t count,
                                 std::uint64_t capacity, std::uint32_t channels);

}  // namespace dsp
