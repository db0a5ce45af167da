#pragma once

// Internal header of the dsp library: channel arrays (one pointer per channel buffer) as the
// gather and scatter families receive them, and the loops that move samples between channel
// buffers and one interleaved buffer.

#include "convert/sample_kernels.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace dsp::kernels {

// A channel array of one sample type as a worker sees it. The untyped levels hand over an array
// of untyped pointers, the typed levels an array of typed ones; each entry is read as the type
// it was stored as, so no pointer is ever read through a pointer of another type.
template <class P>  // P: const void* (source arrays) or void* (destination arrays)
struct ChannelArray {
    const P* untyped = nullptr;
    const void* typed = nullptr;  // a `T* const*` (destination) or `const T* const*` (source)

    bool IsNull() const { return untyped == nullptr && typed == nullptr; }

    template <class Sample>  // Sample: T or const T
    Sample* At(std::size_t k) const {
        if (typed != nullptr) {
            return static_cast<Sample* const*>(typed)[k];
        }
        return static_cast<Sample*>(untyped[k]);
    }
};
using SourceArray = ChannelArray<const void*>;
using DestinationArray = ChannelArray<void*>;

template <class S>
SourceArray TypedSources(const S* const* planes) {
    return SourceArray{nullptr, planes};
}
template <class D>
DestinationArray TypedDestinations(D* const* planes) {
    return DestinationArray{nullptr, planes};
}

// The set bits of mask in ascending order into bits[]; returns their count.
inline std::uint32_t MaskBits(std::uint32_t mask, std::uint32_t (&bits)[32]) noexcept {
    std::uint32_t n = 0;
    for (; mask != 0; mask &= mask - 1) {
        bits[n++] = static_cast<std::uint32_t>(std::countr_zero(mask));
    }
    return n;
}

// One channel of the interleaved side and its channel buffer, already moved to its first sample;
// a null buffer stands for a skipped channel.
template <class P>
struct ChannelRef {
    std::uint32_t channel;
    P* buffer;
};

// The refs of InterleaveChannels and DeinterleaveChannels over a channel array: ref j is entry j,
// moved on by `offset` samples, for channel channels[j], or for channel j when channels is null.
// The whole-array and the selected-channel calls of a family share this one type, so that each
// pair's channel loop is generated once rather than once per call form.
template <class Sample, class Array>  // Sample: const S (source arrays) or D (destination arrays)
struct ArrayRefs {
    Array planes;
    const std::uint32_t* channels = nullptr;
    std::uint64_t offset = 0;

    ChannelRef<Sample> operator()(std::uint32_t j) const {
        Sample* p = planes.template At<Sample>(j);
        return ChannelRef<Sample>{channels != nullptr ? channels[j] : j, p != nullptr ? p + offset : nullptr};
    }
};
template <class S>
using SourceRefs = ArrayRefs<const S, SourceArray>;
template <class D>
using DestinationRefs = ArrayRefs<D, DestinationArray>;

// Frames per block of the strided loops: the interleaved side of one block fits in a few
// kilobytes, so that it stays in the first-level cache while every channel passes over it.
inline constexpr std::uint64_t kMaxBlockFrames = 512;
inline std::uint64_t BlockFrames(std::size_t frameBytes) {
    constexpr std::size_t kBlockBytes = 8192;
    const std::uint64_t frames = kBlockBytes / frameBytes;
    return frames < 16 ? 16 : frames > kMaxBlockFrames ? kMaxBlockFrames : frames;
}

// ---------------------------------------------------------------------------------------------
// Four adjacent channels of 4-byte samples move between four rows and the interleaved frames as
// 4x4 transposes: one vector load per row and one vector store per frame, in place of sixteen
// single-sample moves. Bytes only, so float and int both take it.

template <class E>
inline constexpr bool kHasGroupTranspose =
#if defined(DSP_HAVE_SSE2_KERNELS)
    sizeof(E) == 4;
#else
    false;
#endif

inline constexpr std::uint32_t kGroup = 4;

#if defined(DSP_HAVE_SSE2_KERNELS)

inline void Transpose4x32(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // r0[0] r1[0] r0[1] r1[1]
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // r0[2] r1[2] r0[3] r1[3]
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

inline __m128i LoadRow(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void StoreRow(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// Rows 0 to 3 (m samples each) into channels 0 to 3 of m frames frameStride samples apart.
template <class E>
inline void InterleaveGroup(E* dst, std::size_t frameStride, const E* const (&rows)[kGroup],
                            std::uint64_t m) {
    std::uint64_t f = 0;
    for (; f + kGroup <= m; f += kGroup) {
        __m128i r0 = LoadRow(rows[0] + f), r1 = LoadRow(rows[1] + f);
        __m128i r2 = LoadRow(rows[2] + f), r3 = LoadRow(rows[3] + f);
        Transpose4x32(r0, r1, r2, r3);
        StoreRow(dst + f * frameStride, r0);
        StoreRow(dst + (f + 1) * frameStride, r1);
        StoreRow(dst + (f + 2) * frameStride, r2);
        StoreRow(dst + (f + 3) * frameStride, r3);
    }
    for (; f < m; ++f) {
        for (std::uint32_t i = 0; i < kGroup; ++i) {
            dst[f * frameStride + i] = rows[i][f];
        }
    }
}

// Channels 0 to 3 of m frames frameStride samples apart into rows 0 to 3.
template <class E>
inline void DeinterleaveGroup(E* const (&rows)[kGroup], const E* src, std::size_t frameStride,
                              std::uint64_t m) {
    std::uint64_t f = 0;
    for (; f + kGroup <= m; f += kGroup) {
        __m128i r0 = LoadRow(src + f * frameStride), r1 = LoadRow(src + (f + 1) * frameStride);
        __m128i r2 = LoadRow(src + (f + 2) * frameStride), r3 = LoadRow(src + (f + 3) * frameStride);
        Transpose4x32(r0, r1, r2, r3);
        StoreRow(rows[0] + f, r0);
        StoreRow(rows[1] + f, r1);
        StoreRow(rows[2] + f, r2);
        StoreRow(rows[3] + f, r3);
    }
    for (; f < m; ++f) {
        for (std::uint32_t i = 0; i < kGroup; ++i) {
            rows[i][f] = src[f * frameStride + i];
        }
    }
}

#else

template <class E>
inline void InterleaveGroup(E*, std::size_t, const E* const (&)[kGroup], std::uint64_t) {}
template <class E>
inline void DeinterleaveGroup(E* const (&)[kGroup], const E*, std::size_t, std::uint64_t) {}

#endif

// Whether refs j to j + 3 name four adjacent channels, all with a buffer.
template <class P, class RefOf>
inline bool TakeGroup(RefOf& refOf, std::uint32_t j, std::uint32_t count, P* (&buffers)[kGroup],
                      std::uint32_t* firstChannel) {
    if (j + kGroup > count) {
        return false;
    }
    for (std::uint32_t i = 0; i < kGroup; ++i) {
        const ChannelRef<P> r = refOf(j + i);
        if (r.buffer == nullptr || (i != 0 && r.channel != *firstChannel + i)) {
            return false;
        }
        if (i == 0) {
            *firstChannel = r.channel;
        }
        buffers[i] = r.buffer;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Two channels, both present: the commonest shape.

template <class D, class S>
inline void InterleaveStereoScalar(D* __restrict dst, const S* __restrict s0, const S* __restrict s1,
                                   std::uint64_t from, std::uint64_t n) {
    for (std::uint64_t f = from; f < n; ++f) {
        dst[2 * f] = ConvertOne<D, S>(s0[f]);
        dst[2 * f + 1] = ConvertOne<D, S>(s1[f]);
    }
}

template <class D, class S>
inline void DeinterleaveStereoScalar(D* __restrict d0, D* __restrict d1, const S* __restrict src,
                                     std::uint64_t from, std::uint64_t n) {
    for (std::uint64_t f = from; f < n; ++f) {
        d0[f] = ConvertOne<D, S>(src[2 * f]);
        d1[f] = ConvertOne<D, S>(src[2 * f + 1]);
    }
}

// Floating to integer samples (clamped per sample) that the fused stereo forms do not cover go
// through a block on the stack: the conversion runs contiguously, where its vector forms apply,
// and the layout change moves bytes. Other type changes vectorise well in the one-pass loop.
template <class D, class S>
inline constexpr bool kSaturatingPair = kIsIntegerSample<D> && !kIsIntegerSample<S>;
template <class D, class S>
inline constexpr bool kInterleaveViaBlock =
    kSaturatingPair<D, S> && !(std::is_same_v<D, short> && std::is_same_v<S, float>);
template <class D, class S>
inline constexpr bool kDeinterleaveViaBlock = kSaturatingPair<D, S>;

// Two buffers into channels 0 and 1 of n interleaved stereo frames.
template <class D, class S>
inline void InterleaveStereo(D* dst, const S* s0, const S* s1, std::uint64_t n) {
    if constexpr (kInterleaveViaBlock<D, S>) {
        alignas(16) D temp[2][kMaxBlockFrames];
        for (std::uint64_t base = 0; base < n; base += kMaxBlockFrames) {
            const std::uint64_t m = n - base < kMaxBlockFrames ? n - base : kMaxBlockFrames;
            ConvertRun(temp[0], s0 + base, m);
            ConvertRun(temp[1], s1 + base, m);
            InterleaveStereoScalar<D, D>(dst + 2 * base, temp[0], temp[1], 0, m);
        }
    } else {
        InterleaveStereoScalar<D, S>(dst, s0, s1, simd::InterleaveConvert2(dst, s0, s1, n), n);
    }
}

// Channels 0 and 1 of n interleaved stereo frames into two buffers.
template <class D, class S>
inline void DeinterleaveStereo(D* d0, D* d1, const S* src, std::uint64_t n) {
    if constexpr (kDeinterleaveViaBlock<D, S>) {
        alignas(16) S temp[2][kMaxBlockFrames];
        for (std::uint64_t base = 0; base < n; base += kMaxBlockFrames) {
            const std::uint64_t m = n - base < kMaxBlockFrames ? n - base : kMaxBlockFrames;
            DeinterleaveStereoScalar<S, S>(temp[0], temp[1], src + 2 * base, 0, m);
            ConvertRun(d0 + base, temp[0], m);
            ConvertRun(d1 + base, temp[1], m);
        }
    } else {
        DeinterleaveStereoScalar<D, S>(d0, d1, src, simd::DeinterleaveConvert2(d0, d1, src, n), n);
    }
}

// Channel buffers into an interleaved buffer: for j = 0 to count - 1, ref(j) names a channel of
// dst and the buffer whose n samples go into it, frames frameStride samples apart. Frames are
// taken in blocks, all channels of a block before the next, so that the strided destination
// stays in the first-level cache while each buffer is read once, in order.
template <class D, class S, class RefOf>
inline void InterleaveChannels(D* dst, std::size_t frameStride, std::uint64_t n, std::uint32_t count,
                               RefOf refOf) {
    if (frameStride == 1) {
        const ChannelRef<const S> r = refOf(0);
        if (r.buffer != nullptr) {
            ConvertRun(dst + r.channel, r.buffer, n);
        }
        return;
    }
    if (count == 2 && frameStride == 2) {
        const ChannelRef<const S> a = refOf(0), b = refOf(1);  // channels 0 and 1
        if (a.buffer != nullptr && b.buffer != nullptr) {
            InterleaveStereo<D, S>(dst, a.buffer, b.buffer, n);
            return;
        }
    }
    const std::uint64_t block = BlockFrames(frameStride * sizeof(D));
    for (std::uint64_t base = 0; base < n; base += block) {
        const std::uint64_t m = n - base < block ? n - base : block;
        D* const frames = dst + base * frameStride;
        for (std::uint32_t j = 0; j < count;) {
            if constexpr (kHasGroupTranspose<D>) {
                const S* group[kGroup];
                std::uint32_t first = 0;
                if (TakeGroup(refOf, j, count, group, &first)) {
                    if constexpr (std::is_same_v<D, S>) {
                        const D* const rows[kGroup] = {group[0] + base, group[1] + base, group[2] + base,
                                                       group[3] + base};
                        InterleaveGroup(frames + first, frameStride, rows, m);
                    } else {
                        // Converted first, in four contiguous runs, then moved as bytes.
                        alignas(16) D temp[kGroup][kMaxBlockFrames];
                        for (std::uint32_t i = 0; i < kGroup; ++i) {
                            ConvertRun(temp[i], group[i] + base, m);
                        }
                        const D* const rows[kGroup] = {temp[0], temp[1], temp[2], temp[3]};
                        InterleaveGroup(frames + first, frameStride, rows, m);
                    }
                    j += kGroup;
                    continue;
                }
            }
            const ChannelRef<const S> r = refOf(j);
            if (r.buffer != nullptr) {
                ConvertScatter(frames + r.channel, frameStride, r.buffer + base, m);
            }
            ++j;
        }
    }
}

// The reverse: channels of an interleaved source into channel buffers; ref(j) names a channel of
// src and the buffer that receives its n samples.
template <class D, class S, class RefOf>
inline void DeinterleaveChannels(const S* src, std::size_t frameStride, std::uint64_t n, std::uint32_t count,
                                 RefOf refOf) {
    if (frameStride == 1) {
        const ChannelRef<D> r = refOf(0);
        if (r.buffer != nullptr) {
            ConvertRun(r.buffer, src + r.channel, n);
        }
        return;
    }
    if (count == 2 && frameStride == 2) {
        const ChannelRef<D> a = refOf(0), b = refOf(1);  // channels 0 and 1
        if (a.buffer != nullptr && b.buffer != nullptr) {
            DeinterleaveStereo<D, S>(a.buffer, b.buffer, src, n);
            return;
        }
    }
    const std::uint64_t block = BlockFrames(frameStride * sizeof(S));
    for (std::uint64_t base = 0; base < n; base += block) {
        const std::uint64_t m = n - base < block ? n - base : block;
        const S* const frames = src + base * frameStride;
        for (std::uint32_t j = 0; j < count;) {
            if constexpr (kHasGroupTranspose<S>) {
                D* group[kGroup];
                std::uint32_t first = 0;
                if (TakeGroup(refOf, j, count, group, &first)) {
                    if constexpr (std::is_same_v<D, S>) {
                        D* const rows[kGroup] = {group[0] + base, group[1] + base, group[2] + base,
                                                 group[3] + base};
                        DeinterleaveGroup(rows, frames + first, frameStride, m);
                    } else {
                        // Moved as bytes into four contiguous runs first, then converted.
                        alignas(16) S temp[kGroup][kMaxBlockFrames];
                        S* const rows[kGroup] = {temp[0], temp[1], temp[2], temp[3]};
                        DeinterleaveGroup(rows, frames + first, frameStride, m);
                        for (std::uint32_t i = 0; i < kGroup; ++i) {
                            ConvertRun(group[i] + base, temp[i], m);
                        }
                    }
                    j += kGroup;
                    continue;
                }
            }
            const ChannelRef<D> r = refOf(j);
            if (r.buffer != nullptr) {
                ConvertGather(r.buffer + base, frames + r.channel, frameStride, m);
            }
            ++j;
        }
    }
}

}  // namespace dsp::kernels
