#pragma once

// Weighted add of an interleaved source of any sample type into an interleaved float or double
// destination, in place: every destination sample becomes
//     destination * dstGain + value(source) * srcGain
// computed in double, two separately rounded products (no fused multiply-add), rounded once when
// stored. value() is the source sample normalised as the sample conversion rule scales it
// (integers times 2^-(bits-1), exact in double even for a float destination; a double source into
// a float destination is first rounded to float). Results are not clamped.
//
//   ConvertAddInterleavedChannels        every sample of frames x channels
//   ConvertAddInterleavedChannelsByMask  only the channels that the mask selects (cut to the low
//                                        `channels` bits, the whole mask at 32; 1 to 32 channels);
//                                        the source holds the selected channels only, packed in
//                                        ascending order, frame after frame; a full mask is the
//                                        plain add
//
// Levels: the untyped entry (both sides as memory plus a PCM format pair), the destination-typed
// entry (float or double), the source-typed entry (six types) and the typed worker of one pair.
// The entries return false, with nothing written, when the destination pair is not float or
// double or the source pair is not one of the six; degenerate counts (no frames, no channels, more
// than 32 channels or an empty cut mask for the masked add) write nothing and return true.
// Neither pointer is tested: the caller passes buffers of the sizes above.

#include "convert/sample_types.h"
#include "mix/float_sample.h"

#include <cstdint>

namespace dsp {

// ---- every channel ----------------------------------------------------------------------------

bool ConvertAddInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                   std::uint32_t srcBits, bool srcFloat, std::uint64_t frames,
                                   std::uint32_t channels, double dstGain, double srcGain);
template <FloatSample D>
bool ConvertAddInterleavedChannels(D* dst, const void* src, std::uint32_t srcBits, bool srcFloat,
                                   std::uint64_t frames, std::uint32_t channels, double dstGain,
                                   double srcGain);
template <PcmSample S>
bool ConvertAddInterleavedChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                   std::uint64_t frames, std::uint32_t channels, double dstGain,
                                   double srcGain);
template <FloatSample D, PcmSample S>
void ConvertAddInterleavedChannels(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                                   double dstGain, double srcGain);

// ---- the channels of a mask ---------------------------------------------------------------------

bool ConvertAddInterleavedChannelsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                                         std::uint32_t srcBits, bool srcFloat, std::uint64_t frames,
                                         std::uint32_t channels, std::uint32_t mask, double dstGain,
                                         double srcGain);
template <FloatSample D>
bool ConvertAddInterleavedChannelsByMask(D* dst, const void* src, std::uint32_t srcBits, bool srcFloat,
                                         std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                         double dstGain, double srcGain);
template <PcmSample S>
bool ConvertAddInterleavedChannelsByMask(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src,
                                         std::uint64_t frames, std::uint32_t channels, std::uint32_t mask,
                                         double dstGain, double srcGain);
template <FloatSample D, PcmSample S>
void ConvertAddInterleavedChannelsByMask(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels,
                                         std::uint32_t mask, double dstGain, double srcGain);

}  // namespace dsp
