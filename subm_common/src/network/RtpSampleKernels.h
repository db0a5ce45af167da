#pragma once

// Internal to the RTP packet code: vector forms of its sample conversions for processors with
// AVX2 (checked at run time; elsewhere every function converts nothing). Each converts a prefix of
// the run and returns its length in samples; the caller converts the rest with its scalar rules,
// whose results these reproduce bit for bit (NaN, infinities and values beyond full scale
// included). `frame` is the first byte of the run's first frame; `channels` is 1 (the samples
// are contiguous) or 2 (a stereo packet, `channel` 0 or 1); other layouts convert nothing.

#include <cstdint>

namespace Network::rtp_kernels {

// Float to 16-bit little-endian: NaN to 0, clip to [-1, 1], truncate the exact product with 32767.
uint32_t Write16(const float* src, uint8_t* frame, uint32_t channels, uint32_t channel, uint32_t n);
// Float to 24-bit big-endian, one channel's rule: as Write16 with 8388607, and -1.0 (or below)
// takes the most negative code.
uint32_t Write24(const float* src, uint8_t* frame, uint32_t channels, uint32_t channel, uint32_t n);
// Float to contiguous 24-bit big-endian, the interleaved writer's rule: the clipped sample times
// 8388607 in single precision, truncated.
uint32_t Write24Interleaved(const float* src, uint8_t* p, uint32_t n);

// 16-bit little-endian to float: the sample times 1/32767 (a float).
uint32_t Read16(const uint8_t* frame, uint32_t channels, uint32_t channel, float* dst, uint32_t n);
// 24-bit big-endian to float: the sample times 1/8388607 (a float). It may read up to 4 bytes
// before `frame` (a payload follows its packet's header); `end` bounds what is read after it.
uint32_t Read24(const uint8_t* frame, uint32_t channels, uint32_t channel, float* dst, uint32_t n,
                const uint8_t* end);

}  // namespace Network::rtp_kernels
