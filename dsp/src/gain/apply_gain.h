#pragma once

// Gains and gain ramps applied in place to frames x channels samples of one sample type. A gain is
// a linear factor; integer results saturate and truncate toward zero, floating results do not
// saturate. A gain whose magnitude is below the zero-gain threshold of the sample type (just below
// one least significant unit for the integer types) writes the zero level of the type instead of
// multiplying. The fades and the masked families read the block as interleaved; a fade changes its
// gain once per frame, and its end gain is the one that the frame after the block would get, so
// consecutive blocks join without a repeated or a skipped step.
//
// The untyped entries return false, with nothing written, for an unsupported PCM format pair.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// One constant gain for every sample.
bool ApplyGain(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames, std::uint32_t channels,
               double gain);
template <PcmSample T>
void ApplyGain(T* samples, std::uint64_t frames, std::uint32_t channels, double gain);

// The same result as copying frames x channels samples from src to dst and then applying
// ApplyGain to dst, in one pass over the samples. src and dst must not overlap.
template <PcmSample T>
void CopyWithGain(T* dst, const T* src, std::uint64_t frames, std::uint32_t channels, double gain);

// One constant gain for the channels that the mask selects (channels 32 and above have no bit).
bool ApplyGainInterleavedByMask(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                                std::uint32_t channels, std::uint32_t mask, double gain);
template <PcmSample T>
void ApplyGainInterleavedByMask(T* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                double gain);

// Linear ramp: frame f gets start + f x (end - start) / frames, carried by repeated addition.
bool ApplyLinGainFade(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                      std::uint32_t channels, double startGain, double endGain);
template <PcmSample T>
void ApplyLinGainFade(T* samples, std::uint64_t frames, std::uint32_t channels, double startGain,
                      double endGain);

bool ApplyLinGainFadeInterleavedByMask(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                                       std::uint32_t channels, std::uint32_t mask, double startGain,
                                       double endGain);
template <PcmSample T>
void ApplyLinGainFadeInterleavedByMask(T* samples, std::uint64_t frames, std::uint32_t channels,
                                       std::uint32_t mask, double startGain, double endGain);

// Geometric ramp: frame f gets start x ratio^f, ratio = exp(ln(end / start) / frames), carried by
// repeated multiplication. Defined between two positive gains only: a start or end gain at or
// below the threshold leaves the block unchanged.
bool ApplyLogGainFade(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                      std::uint32_t channels, double startGain, double endGain);
template <PcmSample T>
void ApplyLogGainFade(T* samples, std::uint64_t frames, std::uint32_t channels, double startGain,
                      double endGain);

bool ApplyLogGainFadeInterleavedByMask(void* samples, std::uint32_t bits, bool isFloat, std::uint64_t frames,
                                       std::uint32_t channels, std::uint32_t mask, double startGain,
                                       double endGain);
template <PcmSample T>
void ApplyLogGainFadeInterleavedByMask(T* samples, std::uint64_t frames, std::uint32_t channels,
                                       std::uint32_t mask, double startGain, double endGain);

}  // namespace dsp
