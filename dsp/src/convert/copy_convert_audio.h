#pragma once

// Copy between two buffers that are each described by sample type, frame offset, frame capacity,
// channel count and channel placement (planar: plane stride = capacity; interleaved: the window
// begins at sample offset x channels). Copies min(frames, room after each offset) frames from the
// source window to the destination window, channel k to channel k; destination channels that the
// source lacks receive the zero level of their type in the window; nothing outside the window is
// written. Returns the frames copied: 0 for an unsupported PCM format pair or placement, a zero
// channel count or capacity, or an offset not below its capacity.

#include "convert/sample_types.h"

#include <cstdint>

namespace dsp {

std::uint64_t CopyConvertAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                               std::uint64_t dstCapacity, std::uint32_t dstChannels,
                               AudioChannelPlacement dstPlacement, const void* src, std::uint32_t srcBits,
                               bool srcFloat, std::uint64_t srcOffset, std::uint64_t srcCapacity,
                               std::uint32_t srcChannels, AudioChannelPlacement srcPlacement,
                               std::uint64_t frames);
template <PcmSample D>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                               std::uint32_t dstChannels, AudioChannelPlacement dstPlacement, const void* src,
                               std::uint32_t srcBits, bool srcFloat, std::uint64_t srcOffset,
                               std::uint64_t srcCapacity, std::uint32_t srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t frames);
template <PcmSample S>
std::uint64_t CopyConvertAudio(void* dst, std::uint32_t dstBits, bool dstFloat, std::uint64_t dstOffset,
                               std::uint64_t dstCapacity, std::uint32_t dstChannels,
                               AudioChannelPlacement dstPlacement, const S* src, std::uint64_t srcOffset,
                               std::uint64_t srcCapacity, std::uint32_t srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t frames);
template <PcmSample D, PcmSample S>
std::uint64_t CopyConvertAudio(D* dst, std::uint64_t dstOffset, std::uint64_t dstCapacity,
                               std::uint32_t dstChannels, AudioChannelPlacement dstPlacement, const S* src,
                               std::uint64_t srcOffset, std::uint64_t srcCapacity, std::uint32_t srcChannels,
                               AudioChannelPlacement srcPlacement, std::uint64_t frames);

}  // namespace dsp
