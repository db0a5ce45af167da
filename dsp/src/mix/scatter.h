#pragma once

// Scattering one interleaved or planar buffer into channel buffers (an array holding one pointer
// per channel, each receiving that channel's samples back to back), converting every sample from
// the source's type to the destination's by the sample conversion rule. The reverse of the
// gathers in mix/gather.h.
//
//   ConvertScatterInterleavedChannels   channel k of source frames srcOffset .. srcOffset +
//                                       frames - 1 -> buffer k from its sample dstOffset on
//   ConvertScatterPlanarChannels        plane k (planes `frames` samples long and back to back
//                                       from source sample srcOffset) -> buffer k from its
//                                       sample dstOffset on
//   ConvertScatterInterleavedChannelsSel / ConvertScatterPlanarChannelsSel
//                                       a mask (cut to the low `channels` bits; 1 to 32 channels)
//                                       picks source channels; the j-th selected channel goes to
//                                       buffer j from its first sample; no offsets
//
// A null array or source writes nothing; a null entry is skipped (its channel is not read) yet
// still takes its place in the channel order. Each family has four levels: the untyped entry
// (both sides as memory plus a PCM format pair), the destination-typed and the source-typed
// entries, and the typed worker of one pair. The entries return false, with nothing written,
// when a PCM format pair is not one of the six; degenerate counts are no failure. Sizes and
// overlap are the caller's to get right.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// ---- from an interleaved buffer, with offsets ---------------------------------------------------

bool ConvertScatterInterleavedChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const void* src, std::uint32_t srcBits,
                                       bool srcFloat, std::uint64_t srcOffset, std::uint64_t frames,
                                       std::uint32_t channels);
template <PcmSample D>
bool ConvertScatterInterleavedChannels(D* const* dstPlanes, std::uint64_t dstOffset, const void* src,
                                       std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels);
template <PcmSample S>
bool ConvertScatterInterleavedChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const S* src, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels);
template <PcmSample D, PcmSample S>
void ConvertScatterInterleavedChannels(D* const* dstPlanes, std::uint64_t dstOffset, const S* src,
                                       std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels);

// ---- from an interleaved buffer, by mask ----------------------------------------------------------

bool ConvertScatterInterleavedChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                          const void* src, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);
template <PcmSample D>
bool ConvertScatterInterleavedChannelsSel(D* const* dstPlanes, const void* src, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                          std::uint32_t mask);
template <PcmSample S>
bool ConvertScatterInterleavedChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                          const S* src, std::uint64_t frames, std::uint32_t channels,
                                          std::uint32_t mask);
template <PcmSample D, PcmSample S>
void ConvertScatterInterleavedChannelsSel(D* const* dstPlanes, const S* src, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t mask);

// ---- from a planar buffer, with offsets -----------------------------------------------------------

bool ConvertScatterPlanarChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                  std::uint64_t dstOffset, const void* src, std::uint32_t srcBits,
                                  bool srcFloat, std::uint64_t srcOffset, std::uint64_t frames,
                                  std::uint32_t channels);
template <PcmSample D>
bool ConvertScatterPlanarChannels(D* const* dstPlanes, std::uint64_t dstOffset, const void* src,
                                  std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                  std::uint64_t frames, std::uint32_t channels);
template <PcmSample S>
bool ConvertScatterPlanarChannels(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                  std::uint64_t dstOffset, const S* src, std::uint64_t srcOffset,
                                  std::uint64_t frames, std::uint32_t channels);
template <PcmSample D, PcmSample S>
void ConvertScatterPlanarChannels(D* const* dstPlanes, std::uint64_t dstOffset, const S* src,
                                  std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels);

// ---- from a planar buffer, by mask ----------------------------------------------------------------

bool ConvertScatterPlanarChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                     const void* src, std::uint32_t srcBits, bool srcFloat,
                                     std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);
template <PcmSample D>
bool ConvertScatterPlanarChannelsSel(D* const* dstPlanes, const void* src, std::uint64_t frames,
                                     std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                     std::uint32_t mask);
template <PcmSample S>
bool ConvertScatterPlanarChannelsSel(void* const* dstPlanes, std::uint32_t dstBits, bool dstFloat,
                                     const S* src, std::uint64_t frames, std::uint32_t channels,
                                     std::uint32_t mask);
template <PcmSample D, PcmSample S>
void ConvertScatterPlanarChannelsSel(D* const* dstPlanes, const S* src, std::uint64_t frames,
                                     std::uint32_t channels, std::uint32_t mask);

}  // namespace dsp
