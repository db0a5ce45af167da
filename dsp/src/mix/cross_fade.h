#pragma once

// Linear cross-fade, frame by frame, from an interleaved float or double destination to an
// interleaved source of any sample type, in place. Frame j of a call (from 0) uses the weight
//     w = weight - weightStep * j          (recomputed from the start weight every frame)
// and, while w > 0, every sample of the frame becomes
//     destination * w + value(source) * (1 - w)
// in double, two separately rounded products, one rounding at the store; value() as in the
// weighted add (mix/converting_add.h). The first frame whose w is 0 or less starts the copy phase:
// from there to the end of the block the destination takes the source converted by the sample
// conversion rule, and w becomes 0. The result is the weight for the frame after the block (0
// once the copy phase began), so that a caller carries one fade over several calls by passing it
// back in. Neither the weight nor the sign of the step is limited.
//
// Levels as for the weighted add. A destination pair other than float or double, or a source
// pair other than the six, throws a default-constructed std::exception before anything is
// written. No frames or no channels: the start weight is returned and nothing is written.

#include "convert/sample_types.h"
#include "mix/float_sample.h"

#include <cstdint>

namespace dsp {

double XFadeInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                std::uint32_t srcBits, bool srcFloat, std::uint64_t frames,
                                std::uint32_t channels, double weight, double weightStep);
template <FloatSample D>
double XFadeInterleavedChannels(D* dst, const void* src, std::uint32_t srcBits, bool srcFloat,
                                std::uint64_t frames, std::uint32_t channels, double weight,
                                double weightStep);
template <PcmSample S>
double XFadeInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                std::uint64_t frames, std::uint32_t channels, double weight,
                                double weightStep);
template <FloatSample D, PcmSample S>
double XFadeInterleavedChannels(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                                double weight, double weightStep);

}  // namespace dsp
