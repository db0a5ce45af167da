#pragma once

// Gathering channel buffers (an array holding one pointer per channel, each to that channel's
// samples back to back) into one interleaved or planar buffer, converting every sample from the
// buffers' type to the destination's by the sample conversion rule.
//
//   ConvertGatherChannelsToInterleave   buffer k -> channel k of destination frames
//                                       dstOffset .. dstOffset + frames - 1, read from its sample
//                                       srcOffset on
//   ConvertGatherChannelsToPlanar       buffer k -> plane k, planes `frames` samples long and back
//                                       to back from destination sample dstOffset; read from
//                                       sample srcOffset on
//   ConvertGatherChannelsToInterleaveIns / ConvertGatherChannelsToPlanarIns
//                                       a mask (cut to the low `channels` bits; 1 to 32 channels)
//                                       picks the destination channels; buffer j fills the j-th
//                                       selected channel, the others keep their samples; no
//                                       offsets
//
// A null destination or array writes nothing; a null entry is skipped and leaves its channel as
// it was, yet still takes its place in the channel order. Each family has four levels: the
// untyped entry (both sides as memory plus a PCM format pair), the destination-typed and the
// source-typed entries, and the typed worker of one pair. The entries return false, with nothing
// written, when a PCM format pair is not one of the six; degenerate counts are no failure. Sizes
// and overlap are the caller's to get right.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

// ---- into an interleaved buffer, with offsets -------------------------------------------------

bool ConvertGatherChannelsToInterleave(void* dst, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const void* const* srcPlanes,
                                       std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels);
template <PcmSample D>
bool ConvertGatherChannelsToInterleave(D* dst, std::uint64_t dstOffset, const void* const* srcPlanes,
                                       std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                       std::uint64_t frames, std::uint32_t channels);
template <PcmSample S>
bool ConvertGatherChannelsToInterleave(void* dst, std::uint32_t dstBits, bool dstFloat,
                                       std::uint64_t dstOffset, const S* const* srcPlanes,
                                       std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels);
template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToInterleave(D* dst, std::uint64_t dstOffset, const S* const* srcPlanes,
                                       std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels);

// ---- into an interleaved buffer, by mask --------------------------------------------------------

bool ConvertGatherChannelsToInterleaveIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                          std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);
template <PcmSample D>
bool ConvertGatherChannelsToInterleaveIns(D* dst, const void* const* srcPlanes, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                          std::uint32_t mask);
template <PcmSample S>
bool ConvertGatherChannelsToInterleaveIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                          const S* const* srcPlanes, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t mask);
template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToInterleaveIns(D* dst, const S* const* srcPlanes, std::uint64_t frames,
                                          std::uint32_t channels, std::uint32_t mask);

// ---- into a planar buffer, with offsets ---------------------------------------------------------

bool ConvertGatherChannelsToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                   const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                   std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels);
template <PcmSample D>
bool ConvertGatherChannelsToPlanar(D* dst, std::uint64_t dstOffset, const void* const* srcPlanes,
                                   std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                                   std::uint64_t frames, std::uint32_t channels);
template <PcmSample S>
bool ConvertGatherChannelsToPlanar(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                                   const S* const* srcPlanes, std::uint64_t srcOffset, std::uint64_t frames,
                                   std::uint32_t channels);
template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToPlanar(D* dst, std::uint64_t dstOffset, const S* const* srcPlanes,
                                   std::uint64_t srcOffset, std::uint64_t frames, std::uint32_t channels);

// ---- into a planar buffer, by mask --------------------------------------------------------------

bool ConvertGatherChannelsToPlanarIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                      const void* const* srcPlanes, std::uint32_t srcBits, bool srcFloat,
                                      std::uint64_t frames, std::uint32_t channels, std::uint32_t mask);
template <PcmSample D>
bool ConvertGatherChannelsToPlanarIns(D* dst, const void* const* srcPlanes, std::uint64_t frames,
                                      std::uint32_t channels, std::uint32_t srcBits, bool srcFloat,
                                      std::uint32_t mask);
template <PcmSample S>
bool ConvertGatherChannelsToPlanarIns(void* dst, std::uint32_t dstBits, bool dstFloat,
                                      const S* const* srcPlanes, std::uint64_t frames, std::uint32_t channels,
                                      std::uint32_t mask);
template <PcmSample D, PcmSample S>
void ConvertGatherChannelsToPlanarIns(D* dst, const S* const* srcPlanes, std::uint64_t frames,
                                      std::uint32_t channels, std::uint32_t mask);

}  // namespace dsp
