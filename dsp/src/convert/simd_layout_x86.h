/*
 * Moves samples between separate channel planes and interleaved frames using unaligned vector
 * loads, lane shuffles and stores. InterleaveSame and DeinterleaveSame pick a path from sample
 * size and shape, run whole vector steps, then let the scalar tail helpers finish the odd frames,
 * so a true result means the whole job is done. The stereo short/float converters differ: they
 * return how many leading frames they converted, and the caller must carry on from that frame.
 * Nothing is kept between calls; within one, the frame index f passes from the widest loop to the
 * narrower one and on to the tail. Without the SSE2 build switch, stubs report that nothing was
 * done.
 */
#pragma once

// Internal to the dsp library (see sample_kernels.h). SSE2 forms of the same-type layout moves:
// planes to interleaved frames and back, for 2-, 4- and 8-byte samples, two channels or a channel
// count that is a multiple of the transpose size. They move bytes only, so any sample type of that
// size takes them. Each returns false, having written nothing, when it has no form for the shape;
// the caller then moves the samples one by one.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "convert/simd_convert_x86.h"

namespace dsp::kernels::simd {

// Whether the same-type layout moves below have a form for samples of E in this shape.
template <class E>
constexpr bool HasSameLayoutForm(std::size_t frameStride, std::uint32_t channels) {
#if defined(DSP_HAVE_SSE2_KERNELS)
    // This test must stay in step with the branches of InterleaveSame and DeinterleaveSame, which
    // decide again for themselves. Two channels need frameStride 2 because the vector steps treat
    // the frames as one unbroken run of samples. The grouped shapes accept any frame stride, as
    // each store stays inside one frame. Zero channels passes for 2- and 4-byte samples, and the
    // moves then return true without touching memory.
    constexpr std::size_t kSize = sizeof(E);
    return (channels == 2 && frameStride == 2 && (kSize == 2 || kSize == 4 || kSize == 8)) ||
           (kSize == 4 && channels % 4 == 0) || (kSize == 2 && channels % 8 == 0);
#else
    (void)frameStride;
    (void)channels;
    return false;
#endif
}

#if defined(DSP_HAVE_SSE2_KERNELS)

namespace detail {

// Unaligned access, so planes and frames may start at any sample.
inline __m128i Load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void Store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// In place 4x4 transpose of 32-bit lanes.
inline void Transpose4x32(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    // Pairs of rows are zipped first, then pairs of pairs. With rows a, b, c, d, t0 is a0 b0 a1 b1
    // and t1 is c0 d0 c1 d1, so their low halves join into a0 b0 c0 d0, the new r0. The four
    // temporaries must all be taken before r0 is overwritten.
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

// In place 8x8 transpose of 16-bit lanes.
inline void Transpose8x16(__m128i (&r)[8]) {
    // Three rounds of zipping, each doubling the run of samples that belong to one column. The
    // same routine serves both directions, since a transpose turns eight planes into eight frames
    // and the reverse.
    __m128i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        // After this round a[0] holds lanes 0-3 of rows 0 and 1 zipped together, and a[1] holds
        // their lanes 4-7.
        a[2 * i] = _mm_unpacklo_epi16(r[2 * i], r[2 * i + 1]);
        a[2 * i + 1] = _mm_unpackhi_epi16(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 2; ++i) {
        // b[0] to b[3] hold rows 0-3, two columns each: columns 0-1, 2-3, 4-5 and 6-7. b[4] to
        // b[7] hold the same columns of rows 4-7, which is why the last round pairs b[i] with b[4
        // + i].
        b[4 * i] = _mm_unpacklo_epi32(a[4 * i], a[4 * i + 2]);
        b[4 * i + 1] = _mm_unpackhi_epi32(a[4 * i], a[4 * i + 2]);
        b[4 * i + 2] = _mm_unpacklo_epi32(a[4 * i + 1], a[4 * i + 3]);
        b[4 * i + 3] = _mm_unpackhi_epi32(a[4 * i + 1], a[4 * i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        // The low halves give column 2i and the high halves column 2i + 1. For i = 1, b[1] and
        // b[5] yield columns 2 and 3.
        r[2 * i] = _mm_unpacklo_epi64(b[i], b[4 + i]);
        r[2 * i + 1] = _mm_unpackhi_epi64(b[i], b[4 + i]);
    }
}

// Frames f0 to n - 1 one sample at a time.
template <class E>
inline void InterleaveTail(E* dst, std::size_t frameStride, const E* src, std::size_t planeStride,
                           std::uint64_t f0, std::uint64_t n, std::uint32_t channels) {
    // Does nothing when f0 equals n, so callers need no check for a remainder. Strides count
    // samples, not bytes, and samples between channels and frameStride are left untouched.
    for (std::uint64_t f = f0; f < n; ++f) {
        for (std::uint32_t k = 0; k < channels; ++k) {
            dst[f * frameStride + k] = src[k * planeStride + f];
        }
    }
}

// Mirror of InterleaveTail: the same frame range and strides, with source and destination indexing
// exchanged.
template <class E>
inline void DeinterleaveTail(E* dst, std::size_t planeStride, const E* src, std::size_t frameStride,
                             std::uint64_t f0, std::uint64_t n, std::uint32_t channels) {
    for (std::uint64_t f = f0; f < n; ++f) {
        for (std::uint32_t k = 0; k < channels; ++k) {
            dst[k * planeStride + f] = src[f * frameStride + k];
        }
    }
}

#if defined(DSP_HAVE_AVX2_KERNELS)

// Two channels of 2- or 4-byte samples, 32 bytes of each plane per step; returns the frames done.
template <class E>
DSP_TARGET_AVX2 inline std::uint64_t Interleave2Avx2(E* dst, const E* s0, const E* s1, std::uint64_t n) {
    // 16 frames per step for 2-byte samples, 8 for 4-byte ones. The CPU is not checked here, so
    // callers must test HasAvx2() first.
    constexpr std::uint64_t kStep = 32 / sizeof(E);
    std::uint64_t f = 0;
    for (; f + kStep <= n; f += kStep) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + f));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + f));
        __m256i lo, hi;
        if constexpr (sizeof(E) == 2) {
            // Unpacking works inside each 128-bit half, so the result is not yet in frame order:
            // for 2-byte samples lo holds frames 0-3 and 8-11, hi frames 4-7 and 12-15.
            lo = _mm256_unpacklo_epi16(a, b), hi = _mm256_unpackhi_epi16(a, b);
        } else {
            lo = _mm256_unpacklo_epi32(a, b), hi = _mm256_unpackhi_epi32(a, b);
        }
        // 0x20 joins the two low halves, giving frames 0-7 of the 2-byte case, and 0x31 the two
        // high halves, frames 8-15. Storing lo and hi directly would leave the middle frames
        // swapped.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * f), _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * f + kStep),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    return f;
}

// Eight planes of 4-byte samples, eight frames per step: one 8x8 transpose, then each frame's
// eight samples go out in one 32-byte store, so every destination line is written in one pass.
// Returns the frames done.
template <class E>
DSP_TARGET_AVX2 inline std::uint64_t Interleave8x32Avx2(E* dst, std::size_t frameStride, const E* src,
                                                        std::size_t planeStride, std::uint64_t n) {
    std::uint64_t f = 0;
    for (; f + 8 <= n; f += 8) {
        // The samples are viewed as floats just to use the float shuffles; no arithmetic is done,
        // so the bits pass through unchanged. E must be 4 bytes wide, or the strides, counted in
        // E, would not fit these pointers.
        const float* s = reinterpret_cast<const float*>(src + f);
        const std::size_t p = planeStride;
        const __m256 r0 = _mm256_loadu_ps(s), r1 = _mm256_loadu_ps(s + p);
        const __m256 r2 = _mm256_loadu_ps(s + 2 * p), r3 = _mm256_loadu_ps(s + 3 * p);
        const __m256 r4 = _mm256_loadu_ps(s + 4 * p), r5 = _mm256_loadu_ps(s + 5 * p);
        const __m256 r6 = _mm256_loadu_ps(s + 6 * p), r7 = _mm256_loadu_ps(s + 7 * p);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
        const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
        const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
        // Frames j and j + 4 of channels 0-3 (u_j) and of channels 4-7 (v_j).
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        // 0x44 takes the lower two lanes of each input and 0xEE the upper two, within each 128-bit
        // half. As t1 and t3 come from the high unpacks, u2 carries frames 2 and 6 and u3 frames 3
        // and 7.
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 v0 = _mm256_shuffle_ps(t4, t6, 0x44), v1 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 v2 = _mm256_shuffle_ps(t5, t7, 0x44), v3 = _mm256_shuffle_ps(t5, t7, 0xEE);
        float* d = reinterpret_cast<float*>(dst + f * frameStride);
        const std::size_t q = frameStride;
        // Low halves make frames 0-3 and high halves frames 4-7, each with channels 0-3 from u and
        // 4-7 from v. Exactly eight samples are written per frame, so neighbouring channel groups
        // are not disturbed.
        _mm256_storeu_ps(d, _mm256_permute2f128_ps(u0, v0, 0x20));
        _mm256_storeu_ps(d + q, _mm256_permute2f128_ps(u1, v1, 0x20));
        _mm256_storeu_ps(d + 2 * q, _mm256_permute2f128_ps(u2, v2, 0x20));
        _mm256_storeu_ps(d + 3 * q, _mm256_permute2f128_ps(u3, v3, 0x20));
        _mm256_storeu_ps(d + 4 * q, _mm256_permute2f128_ps(u0, v0, 0x31));
        _mm256_storeu_ps(d + 5 * q, _mm256_permute2f128_ps(u1, v1, 0x31));
        _mm256_storeu_ps(d + 6 * q, _mm256_permute2f128_ps(u2, v2, 0x31));
        _mm256_storeu_ps(d + 7 * q, _mm256_permute2f128_ps(u3, v3, 0x31));
    }
    return f;
}

template <class E>
DSP_TARGET_AVX2 inline std::uint64_t Deinterleave2Avx2(E* d0, E* d1, const E* src, std::uint64_t n) {
    // Reverse of Interleave2Avx2 with the same step: two loads cover kStep whole frames, and each
    // is first split into a left half and a right half. Callers must test HasAvx2() first.
    constexpr std::uint64_t kStep = 32 / sizeof(E);
    std::uint64_t f = 0;
    for (; f + kStep <= n; f += kStep) {
        __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * f));
        __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * f + kStep));
        if constexpr (sizeof(E) == 2) {
            // Within each 128-bit half: the four left samples, then the four right ones.
            const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15, 0, 1,
                                                   4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
            // The byte shuffle leaves L0-3 R0-3 | L4-7 R4-7, because it cannot cross the 128-bit
            // halves. 0xD8 reorders the four 64-bit blocks as 0, 2, 1, 3, giving L0-7 followed by
            // R0-7.
            x = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, split), 0xD8);
            y = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(y, split), 0xD8);
        } else {
            // This permute does cross the halves, so a single step brings lanes 0, 2, 4, 6 (left)
            // down and 1, 3, 5, 7 (right) up.
            const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            x = _mm256_permutevar8x32_epi32(x, split);
            y = _mm256_permutevar8x32_epi32(y, split);
        }
        // The low halves of x and y are the left samples in order, the high halves the right ones.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d0 + f), _mm256_permute2x128_si256(x, y, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d1 + f), _mm256_permute2x128_si256(x, y, 0x31));
    }
    return f;
}

#endif

}  // namespace detail

// Planes (planeStride apart) to channels 0 to channels - 1 of frames frameStride apart.
template <class E>
inline bool InterleaveSame(E* dst, std::size_t frameStride, const E* src, std::size_t planeStride,
                           std::uint64_t n, std::uint32_t channels) {
    using namespace detail;
    // The planes and the frames must not overlap: stores made for early frames or groups could
    // overwrite samples that later steps still have to read.
    constexpr std::size_t kSize = sizeof(E);
    // Other sizes drop the rest of the function at compile time. The shape tests after the stereo
    // one are ordinary conditions, so their bodies compile for 2-, 4- and 8-byte samples alike but
    // run just for the size they name.
    if constexpr (kSize != 2 && kSize != 4 && kSize != 8) {
        return false;
    } else if (channels == 2 && frameStride == 2) {
        constexpr std::uint64_t kStep = 16 / kSize;  // frames per vector
        const E* s1 = src + planeStride;
        std::uint64_t f = 0;
#if defined(DSP_HAVE_AVX2_KERNELS)
        // Interleave2Avx2 handles anything that is not 2 bytes as 4-byte lanes, which would cut
        // 8-byte samples in two, so those go straight to the SSE2 loop.
        if constexpr (kSize != 8) {
            if (HasAvx2()) {
                f = Interleave2Avx2(dst, src, s1, n);
            }
        }
#endif
        // Continues from wherever the AVX2 loop stopped, or from 0. For 29 frames of 2-byte
        // samples with AVX2, 16 are done there, 8 here, and the tail moves the last 5.
        for (; f + kStep <= n; f += kStep) {
            const __m128i a = Load(src + f), b = Load(s1 + f);
            __m128i lo, hi;
            if constexpr (kSize == 2) {
                lo = _mm_unpacklo_epi16(a, b), hi = _mm_unpackhi_epi16(a, b);
            } else if constexpr (kSize == 4) {
                lo = _mm_unpacklo_epi32(a, b), hi = _mm_unpackhi_epi32(a, b);
            } else {
                lo = _mm_unpacklo_epi64(a, b), hi = _mm_unpackhi_epi64(a, b);
            }
            Store(dst + 2 * f, lo);
            Store(dst + 2 * f + kStep, hi);
        }
        InterleaveTail(dst, frameStride, src, planeStride, f, n, channels);
        return true;
    } else if (kSize == 4 && channels % 4 == 0) {
#if defined(DSP_HAVE_AVX2_KERNELS)
        if (channels % 8 == 0 && HasAvx2()) {
            // Each group returns the same count, n rounded down to a multiple of 8, so the last
            // value holds for all of them. With 16 channels and 21 frames both groups return 16,
            // and the tail then moves frames 16-20 across all 16 channels. Starting at n leaves
            // the tail nothing to do if there are no groups.
            std::uint64_t whole = n;
            for (std::uint32_t g = 0; g < channels; g += 8) {
                whole = Interleave8x32Avx2(dst + g, frameStride, src + g * planeStride, planeStride, n);
            }
            InterleaveTail(dst, frameStride, src, planeStride, whole, n, channels);
            return true;
        }
#endif
        // One group of four planes at a time keeps the number of streams low.
        const std::uint64_t whole = n - n % 4;
        // The group loop is outside the frame loop, so a pass reads four planes to the end of the
        // whole steps before moving on. With 10 frames, whole is 8 and the tail takes frames 8 and
        // 9 for every channel.
        for (std::uint32_t g = 0; g < channels; g += 4) {
            const E* s0 = src + g * planeStride;
            for (std::uint64_t f = 0; f < whole; f += 4) {
                __m128i r0 = Load(s0 + f), r1 = Load(s0 + planeStride + f);
                __m128i r2 = Load(s0 + 2 * planeStride + f), r3 = Load(s0 + 3 * planeStride + f);
                Transpose4x32(r0, r1, r2, r3);
                // After the transpose, r0 to r3 each hold channels g to g + 3 of one frame, so
                // successive stores are a frame stride apart.
                Store(dst + f * frameStride + g, r0);
                Store(dst + (f + 1) * frameStride + g, r1);
                Store(dst + (f + 2) * frameStride + g, r2);
                Store(dst + (f + 3) * frameStride + g, r3);
            }
        }
        InterleaveTail(dst, frameStride, src, planeStride, whole, n, channels);
        return true;
    } else if (kSize == 2 && channels % 8 == 0) {
        // Same scheme with groups of eight planes and eight frames, the size at which 16-bit
        // samples fill a square of 128-bit vectors.
        const std::uint64_t whole = n - n % 8;
        for (std::uint32_t g = 0; g < channels; g += 8) {
            for (std::uint64_t f = 0; f < whole; f += 8) {
                __m128i r[8];
                for (std::uint32_t k = 0; k < 8; ++k)
                    r[k] = Load(src + (g + k) * planeStride + f);
                Transpose8x16(r);
                for (std::uint32_t j = 0; j < 8; ++j)
                    Store(dst + (f + j) * frameStride + g, r[j]);
            }
        }
        InterleaveTail(dst, frameStride, src, planeStride, whole, n, channels);
        return true;
    } else {
        // Reached before any store, for example with three channels, or with four channels of 2-
        // or 8-byte samples.
        return false;
    }
}

// Channels 0 to channels - 1 of frames frameStride apart to planes planeStride apart.
template <class E>
inline bool DeinterleaveSame(E* dst, std::size_t planeStride, const E* src, std::size_t frameStride,
                             std::uint64_t n, std::uint32_t channels) {
    using namespace detail;
    // Tests the same shapes in the same order as InterleaveSame, so a layout accepted one way is
    // accepted the other. As there, source and destination must not overlap.
    constexpr std::size_t kSize = sizeof(E);
    if constexpr (kSize != 2 && kSize != 4 && kSize != 8) {
        return false;
    } else if (channels == 2 && frameStride == 2) {
        constexpr std::uint64_t kStep = 16 / kSize;  // frames per vector
        E* d1 = dst + planeStride;
        std::uint64_t f = 0;
#if defined(DSP_HAVE_AVX2_KERNELS)
        if constexpr (kSize != 8) {
            if (HasAvx2()) {
                f = Deinterleave2Avx2(dst, d1, src, n);
            }
        }
#endif
        // Takes over at the frame where the AVX2 loop stopped; two loads hold kStep frames, since
        // a frame is two samples.
        for (; f + kStep <= n; f += kStep) {
            const __m128i x = Load(src + 2 * f), y = Load(src + 2 * f + kStep);
            __m128i a, b;
            if constexpr (kSize == 2) {
                // Each 32-bit lane is one frame, left sample in the low 16 bits. Shifting up and
                // back sign-extends it, which keeps the saturating pack exact: 0x8000 becomes
                // -32768 and packs to 0x8000 again, whereas zero-extended it would be 32768 and
                // clamp to 0x7FFF. This holds for unsigned samples too, as the bits come back
                // unchanged.
                a = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16),
                                    _mm_srai_epi32(_mm_slli_epi32(y, 16), 16));
                b = _mm_packs_epi32(_mm_srai_epi32(x, 16), _mm_srai_epi32(y, 16));
            } else if constexpr (kSize == 4) {
                // Picks lanes 0 and 2 of x, then of y, for the left channel; the next shuffle
                // picks lanes 1 and 3 for the right. The casts reinterpret the bits and convert
                // nothing.
                a = _mm_castps_si128(
                    _mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _MM_SHUFFLE(2, 0, 2, 0)));
                b = _mm_castps_si128(
                    _mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(y), _MM_SHUFFLE(3, 1, 3, 1)));
            } else {
                a = _mm_unpacklo_epi64(x, y), b = _mm_unpackhi_epi64(x, y);
            }
            Store(dst + f, a);
            Store(d1 + f, b);
        }
        DeinterleaveTail(dst, planeStride, src, frameStride, f, n, channels);
        return true;
    } else if (kSize == 4 && channels % 4 == 0) {
        // Four-byte samples go in groups of four here even when the channel count is a multiple of
        // eight; this direction has no eight-channel AVX2 path.
        const std::uint64_t whole = n - n % 4;
        for (std::uint32_t g = 0; g < channels; g += 4) {
            E* d0 = dst + g * planeStride;
            for (std::uint64_t f = 0; f < whole; f += 4) {
                __m128i r0 = Load(src + f * frameStride + g), r1 = Load(src + (f + 1) * frameStride + g);
                __m128i r2 = Load(src + (f + 2) * frameStride + g),
                        r3 = Load(src + (f + 3) * frameStride + g);
                Transpose4x32(r0, r1, r2, r3);
                // Rows were frames going in; after the transpose r0 to r3 are channels g to g + 3,
                // four consecutive samples each.
                Store(d0 + f, r0);
                Store(d0 + planeStride + f, r1);
                Store(d0 + 2 * planeStride + f, r2);
                Store(d0 + 3 * planeStride + f, r3);
            }
        }
        DeinterleaveTail(dst, planeStride, src, frameStride, whole, n, channels);
        return true;
    } else if (kSize == 2 && channels % 8 == 0) {
        // As in the interleaving branch, but r is loaded by frame and stored by plane.
        const std::uint64_t whole = n - n % 8;
        for (std::uint32_t g = 0; g < channels; g += 8) {
            for (std::uint64_t f = 0; f < whole; f += 8) {
                __m128i r[8];
                for (std::uint32_t j = 0; j < 8; ++j)
                    r[j] = Load(src + (f + j) * frameStride + g);
                Transpose8x16(r);
                for (std::uint32_t k = 0; k < 8; ++k)
                    Store(dst + (g + k) * planeStride + f, r[k]);
            }
        }
        DeinterleaveTail(dst, planeStride, src, frameStride, whole, n, channels);
        return true;
    } else {
        return false;
    }
}

// Stereo between 16-bit interleaved and float planar in one pass, the commonest layout change
// with a type change (decoders, sound cards). Return the frames done; the caller finishes the rest
// with the scalar rule.

#if defined(DSP_HAVE_AVX2_KERNELS)

DSP_TARGET_AVX2 inline std::uint64_t Short2ToFloatPlanesAvx2(float* d0, float* d1, const short* src,
                                                             std::uint64_t n) {
    // A power of two, so the scaling is exact: -32768 gives -1.0, 16384 gives 0.5, and 32767 stays
    // just under 1.0.
    const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
    std::uint64_t f = 0;
    for (; f + 8 <= n; f += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * f));
        // Treating a frame as one 32-bit lane separates the channels without any shuffle: the left
        // sample is the low half, sign-extended by the two shifts, and the right is the high half,
        // brought down by one. The lanes are already in frame order.
        const __m256i left = _mm256_srai_epi32(_mm256_slli_epi32(x, 16), 16);
        const __m256i right = _mm256_srai_epi32(x, 16);
        _mm256_storeu_ps(d0 + f, _mm256_mul_ps(_mm256_cvtepi32_ps(left), scale));
        _mm256_storeu_ps(d1 + f, _mm256_mul_ps(_mm256_cvtepi32_ps(right), scale));
    }
    return f;
}

// Interleaving the two channels' floats first leaves one saturating pack to do the rest: the low
// vector holds frames 0-1 and 4-5, the high one frames 2-3 and 6-7, and packing them puts frames
// 0-3 in the low half and 4-7 in the high half, in order. Plain codes as for FloatToIntegerBlock.
template <bool kPlain>
DSP_TARGET_AVX2 inline void FloatFramesToShort8(short* dst, const float* s0, const float* s1,
                                                __m256i& smallest) {
    const __m256 left = _mm256_loadu_ps(s0), right = _mm256_loadu_ps(s1);
    const __m256 lo = _mm256_unpacklo_ps(left, right), hi = _mm256_unpackhi_ps(left, right);
    __m256i frames;
    if constexpr (kPlain) {
        // Only this branch updates smallest, which the caller must test with PlainCodesHold before
        // relying on the codes written. The other branch leaves it alone.
        frames = _mm256_packs_epi32(PlainCodes8<16>(lo, smallest), PlainCodes8<16>(hi, smallest));
    } else {
        frames = _mm256_packs_epi32(FloatCodes8<16, true>(lo), FloatCodes8<16, true>(hi));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), frames);
}

// A frame is two samples, so this is one plain block counted in frames. It must be a multiple of
// 8, because the block loops advance by 8 and would otherwise run past the block's end.
inline constexpr std::uint64_t kPlainFrames = kPlainBlock / 2;

// Redoes one full block with the FloatCodes8 form, overwriting the plain codes already stored
// there. Being noinline, it stays out of the main loop's code. The variable unused just fills the
// reference parameter.
DSP_TARGET_AVX2 __attribute__((noinline)) inline void FloatPlanesToShort2RuleBlock(short* dst,
                                                                                   const float* s0,
                                                                                   const float* s1) {
    __m256i unused = _mm256_setzero_si256();
    for (std::uint64_t f = 0; f < kPlainFrames; f += 8) {
        FloatFramesToShort8<false>(dst + 2 * f, s0 + f, s1 + f, unused);
    }
}

DSP_TARGET_AVX2 inline std::uint64_t FloatPlanesToShort2Avx2(short* dst, const float* s0, const float* s1,
                                                             std::uint64_t n) {
    // Works block by block: convert with plain codes, test once for the whole block, and repeat
    // that block by the rule if the test fails. The inputs are read a second time in that case, so
    // dst must not overlap s0 or s1.
    std::uint64_t f = 0;
    for (; f + kPlainFrames <= n; f += kPlainFrames) {
        // Reset for each block, so one failing block does not force the following ones onto the
        // slower path.
        __m256i smallest = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (std::uint64_t k = 0; k < kPlainFrames; k += 8) {
            FloatFramesToShort8<true>(dst + 2 * (f + k), s0 + f + k, s1 + f + k, smallest);
        }
        if (!PlainCodesHold(smallest)) {
            FloatPlanesToShort2RuleBlock(dst + 2 * f, s0 + f, s1 + f);
        }
    }
    // What is left is shorter than a block and uses the rule form directly, with no check. The
    // result is a multiple of 8 if kPlainFrames is, leaving up to 7 frames.
    __m256i unused = _mm256_setzero_si256();
    for (; f + 8 <= n; f += 8) {
        FloatFramesToShort8<false>(dst + 2 * f, s0 + f, s1 + f, unused);
    }
    return f;
}

#endif

// Runs AVX2 steps of 8 frames if the CPU has them, then SSE2 steps of 4, leaving at most 3 frames.
// With n = 15 and AVX2, 8 and then 4 are done and 12 is returned.
inline std::uint64_t Short2ToFloatPlanes(float* d0, float* d1, const short* src, std::uint64_t n) {
    std::uint64_t f = 0;
#if defined(DSP_HAVE_AVX2_KERNELS)
    if (HasAvx2()) {
        f = Short2ToFloatPlanesAvx2(d0, d1, src, n);
    }
#endif
    // Same factor as in the AVX2 loop, so a sample converts to the same value whichever loop
    // reaches it.
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
    for (; f + 4 <= n; f += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * f));
        _mm_storeu_ps(d0 + f, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(x, 16), 16)), scale));
        _mm_storeu_ps(d1 + f, _mm_mul_ps(_mm_cvtepi32_ps(_mm_srai_epi32(x, 16)), scale));
    }
    return f;
}

// Same hand-over as Short2ToFloatPlanes: AVX2 first if present, then steps of 4 frames, with at
// most 3 left to the caller.
inline std::uint64_t FloatPlanesToShort2(short* dst, const float* s0, const float* s1, std::uint64_t n) {
    std::uint64_t f = 0;
#if defined(DSP_HAVE_AVX2_KERNELS)
    if (HasAvx2()) {
        f = FloatPlanesToShort2Avx2(dst, s0, s1, n);
    }
#endif
    // Without the mask, the sign bits of a negative left code would overwrite the right sample.
    // For left -2 and right 3, 0xFFFFFFFE is cut to 0x0000FFFE and joined with 0x00030000, giving
    // 0x0003FFFE, one frame in memory order. Nothing saturates here, unlike the AVX2 pack, so the
    // codes must already fit 16 bits.
    const __m128i low = _mm_set1_epi32(0xFFFF);
    for (; f + 4 <= n; f += 4) {
        const __m128i left = FloatCodes<16>(_mm_loadu_ps(s0 + f));
        const __m128i right = FloatCodes<16>(_mm_loadu_ps(s1 + f));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * f),
                         _mm_or_si128(_mm_and_si128(left, low), _mm_slli_epi32(right, 16)));
    }
    return f;
}

// Two interleaved channels to two planes, or back, with a type change; 0 where no form exists.
template <class D, class S>
inline std::uint64_t DeinterleaveConvert2(D* d0, D* d1, const S* src, std::uint64_t n) {
    // The pair is matched by exact type at compile time. A result of 0 also occurs for runs under
    // four frames, so the caller should treat it as a count of frames done, not as a sign of
    // success or failure.
    if constexpr (std::is_same_v<D, float> && std::is_same_v<S, short>) {
        return Short2ToFloatPlanes(d0, d1, src, n);
    } else {
        return 0;
    }
}

// The opposite direction has a form for float planes to short frames; any other pair returns 0 and
// leaves dst unwritten.
template <class D, class S>
inline std::uint64_t InterleaveConvert2(D* dst, const S* s0, const S* s1, std::uint64_t n) {
    if constexpr (std::is_same_v<D, short> && std::is_same_v<S, float>) {
        return FloatPlanesToShort2(dst, s0, s1, n);
    } else {
        return 0;
    }
}

#else

template <class E>
inline bool InterleaveSame(E*, std::size_t, const E*, std::size_t, std::uint64_t, std::uint32_t) {
    return false;
}
template <class E>
inline bool DeinterleaveSame(E*, std::size_t, const E*, std::size_t, std::uint64_t, std::uint32_t) {
    return false;
}
// Zero frames done makes the caller convert from frame 0.
template <class D, class S>
inline std::uint64_t DeinterleaveConvert2(D*, D*, const S*, std::uint64_t) {
    return 0;
}
template <class D, class S>
inline std::uint64_t InterleaveConvert2(D*, const S*, const S*, std::uint64_t) {
    return 0;
}

#endif

}  // namespace dsp::kernels::simd
