#pragma once

// Folding several channels of any sample type into one float or double channel. The destination
// (frames samples) is overwritten; its old content is never read.
//
//   MixConvertSamples            interleaved source; each destination sample is the average of
//                                its frame's channels: the raw values (integers unscaled, u - 128
//                                for unsigned char; floating samples converted by value) summed
//                                in channel order in the destination's precision, times a factor
//                                2^-(bits-1) / channels (1 / channels for floating sources)
//                                computed once in that precision. One channel is the plain
//                                conversion.
//   ConvertMixScatteredChannels  channel buffers (one pointer per channel); each destination
//                                sample is the plain sum of the converted channels, with no
//                                division and no clamping: channel 0 first, then channels
//                                channels - 1 down to 1, each added in the destination's
//                                precision.
//
// Levels: the untyped entry, the destination-typed entry (float or double), the source-typed
// entry (six types) and the typed worker of one pair. The entries return false, with nothing
// written, when the destination pair is not float or double or the source pair is not one of the
// six; no channels (or, for the channel buffers, no frames) write nothing and return true. No
// pointer is tested, not even the channel pointers: the caller passes valid buffers.

#include "convert/sample_types.h"
#include "mix/float_sample.h"

#include <cstdint>

namespace dsp {

// ---- average of an interleaved buffer's channels ------------------------------------------------

bool MixConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const void* src,
                       std::uint32_t srcBits, bool srcFloat, std::uint64_t frames, std::uint32_t channels);
template <FloatSample D>
bool MixConvertSamples(D* dst, const void* src, std::uint64_t frames, std::uint32_t channels,
                       std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool MixConvertSamples(void* dst, std::uint32_t dstBits, bool dstFloat, const S* src, std::uint64_t frames,
                       std::uint32_t channels);
template <FloatSample D, PcmSample S>
void MixConvertSamples(D* dst, const S* src, std::uint64_t frames, std::uint32_t channels);

// ---- sum of channel buffers ---------------------------------------------------------------------

bool ConvertMixScatteredChannels(void* dst, std::uint32_t dstBits, bool dstFloat,
                                 const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                 std::uint64_t frames, std::uint32_t channels);
template <FloatSample D>
bool ConvertMixScatteredChannels(D* dst, const void* const* srcPlanes, std::uint64_t frames,
                                 std::uint32_t channels, std::uint32_t srcBits, bool srcFloat);
template <PcmSample S>
bool ConvertMixScatteredChannels(void* dst, std::uint32_t dstBits, bool dstFloat, const S* const* srcPlanes,
                                 std::uint64_t frames, std::uint32_t channels);
template <FloatSample D, PcmSample S>
void ConvertMixScatteredChannels(D* dst, const S* const* srcPlanes, std::uint64_t frames,
                                 std::uint32_t channels);

}  // namespace dsp
