#pragma once

// Internal to the dsp library (see sample_kernels.h). Vector forms of the contiguous conversions
// that the audio path runs most: floating samples to the integer types, and integer samples to the
// floating types. SSE2 is the baseline of the target; AVX2 forms are chosen at run time when the
// processor has them. Each gives exactly the bits of the scalar rule in ConvertOne, NaN included;
// the differential tests compare them with a scalar reference. Every function converts a prefix of
// the run and returns its length; the caller converts the rest with the scalar rule.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "convert/sample_types.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define DSP_HAVE_SSE2_KERNELS 1
#if defined(__GNUC__)
#define DSP_HAVE_AVX2_KERNELS 1
#define DSP_TARGET_AVX2 __attribute__((target("avx2")))
#endif
#endif

namespace dsp::kernels::simd {

// The widest vector forms the kernels may choose, on processors that have them. Tests and
// benchmarks lower it to run the narrower forms on a processor that has the wider ones (the
// choice is made per call, so set it between calls, not while another thread converts).
enum class SimdLevel : int { Sse2 = 0, Avx2 = 1, Avx512 = 2 };
inline std::atomic<int> g_simdLevelCap{static_cast<int>(SimdLevel::Avx512)};
inline void SetSimdLevelCap(SimdLevel level) {
    g_simdLevelCap.store(static_cast<int>(level), std::memory_order_relaxed);
}
inline bool SimdLevelAllowed(SimdLevel level) {
    return g_simdLevelCap.load(std::memory_order_relaxed) >= static_cast<int>(level);
}

#if defined(DSP_HAVE_SSE2_KERNELS)

// Floating samples scaled by 2^(bits - 1), NaN made 0, clamped to the signed range of a bits-wide
// integer and truncated toward zero; four (float) or two (double, low half) 32-bit codes.
//
// kLowSaturates: the caller packs the codes with signed saturation, or they are 32-bit codes, so
// the lower clamp may be left out: a value below the range converts to 0x80000000, which packing
// saturates to the bottom code and which is the bottom 32-bit code itself.
template <int Bits, bool kLowSaturates = false>
inline __m128i FloatCodes(__m128 x) {
    __m128 v = _mm_mul_ps(x, _mm_set1_ps(static_cast<float>(1ull << (Bits - 1))));
    v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
    if constexpr (!kLowSaturates) {
        v = _mm_max_ps(v, _mm_set1_ps(-static_cast<float>(1ull << (Bits - 1))));
    }
    if constexpr (Bits < 32) {
        v = _mm_min_ps(v, _mm_set1_ps(static_cast<float>((1ull << (Bits - 1)) - 1)));
        return _mm_cvttps_epi32(v);
    } else {
        // No float lies between 2^31 - 1 and 2^31: lanes at 2^31 or above convert to 0x80000000,
        // which the all-ones mask turns into 0x7FFFFFFF.
        const __m128i over = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f)));
        return _mm_xor_si128(_mm_cvttps_epi32(v), over);
    }
}

template <int Bits, bool kLowSaturates = false>
inline __m128i DoubleCodes(__m128d x) {
    __m128d v = _mm_mul_pd(x, _mm_set1_pd(static_cast<double>(1ull << (Bits - 1))));
    v = _mm_and_pd(v, _mm_cmpord_pd(v, v));
    if constexpr (!kLowSaturates) {
        v = _mm_max_pd(v, _mm_set1_pd(-static_cast<double>(1ull << (Bits - 1))));
    }
    v = _mm_min_pd(v, _mm_set1_pd(static_cast<double>((1ull << (Bits - 1)) - 1)));
    return _mm_cvttpd_epi32(v);
}

// Four codes of a float or double run starting at src, for FloatToInteger: every width but 24 is
// packed with saturation or is 32 bits wide.
template <int Bits, class S>
inline __m128i LoadCodes4(const S* src) {
    constexpr bool kLowSaturates = Bits != 24;
    if constexpr (std::is_same_v<S, float>) {
        return FloatCodes<Bits, kLowSaturates>(_mm_loadu_ps(src));
    } else {
        const __m128i lo = DoubleCodes<Bits, kLowSaturates>(_mm_loadu_pd(src));
        const __m128i hi = DoubleCodes<Bits, kLowSaturates>(_mm_loadu_pd(src + 2));
        return _mm_unpacklo_epi64(lo, hi);
    }
}

// Four codes within 24 bits to 12 bytes, least significant byte first: each 64-bit half packs its
// two samples into its low 6 bytes, and each half goes out as an 8-byte store, the upper one 6
// bytes on, so that each store's last 2 bytes (zeros) fall on the next sample, which is written
// after it. kExact stores the upper half's 6 bytes alone instead, for the run's last four.
template <bool kExact>
inline void Store24x4(Sample24* dst, __m128i codes) {
    const __m128i low = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
    const __m128i high = _mm_set_epi32(0x00FFFFFF, 0, 0x00FFFFFF, 0);
    const __m128i pairs =
        _mm_or_si128(_mm_and_si128(codes, low), _mm_srli_epi64(_mm_and_si128(codes, high), 8));
    auto* out = reinterpret_cast<unsigned char*>(dst);
    const __m128i upper = _mm_unpackhi_epi64(pairs, pairs);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), pairs);
    if constexpr (kExact) {
        const auto first = static_cast<std::uint32_t>(_mm_cvtsi128_si32(upper));
        const auto last = static_cast<std::uint16_t>(_mm_extract_epi16(upper, 2));
        std::memcpy(out + 6, &first, 4);
        std::memcpy(out + 10, &last, 2);
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), upper);
    }
}

template <class D, class S>
inline std::uint64_t FloatToInteger(D* __restrict dst, const S* __restrict src, std::uint64_t n) {
    std::uint64_t i = 0;
    if constexpr (std::is_same_v<D, short>) {
        for (; i + 8 <= n; i += 8) {
            const __m128i a = LoadCodes4<16>(src + i), b = LoadCodes4<16>(src + i + 4);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
        }
    } else if constexpr (std::is_same_v<D, unsigned char>) {
        const __m128i offset = _mm_set1_epi8(static_cast<char>(0x80));
        for (; i + 16 <= n; i += 16) {
            const __m128i a = _mm_packs_epi32(LoadCodes4<8>(src + i), LoadCodes4<8>(src + i + 4));
            const __m128i b = _mm_packs_epi32(LoadCodes4<8>(src + i + 8), LoadCodes4<8>(src + i + 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                             _mm_xor_si128(_mm_packs_epi16(a, b), offset));
        }
    } else if constexpr (std::is_same_v<D, int>) {
        for (; i + 4 <= n; i += 4) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), LoadCodes4<32>(src + i));
        }
    } else if constexpr (std::is_same_v<D, Sample24>) {
        for (; i + 4 < n; i += 4) {
            Store24x4<false>(dst + i, LoadCodes4<24>(src + i));
        }
        if (i + 4 <= n) {
            Store24x4<true>(dst + i, LoadCodes4<24>(src + i));
            i += 4;
        }
    }
    return i;
}

// Four packed 24-bit samples as sign-extended 32-bit values. Reads 16 bytes from src, 4 more than
// the four samples hold: the caller keeps at least 6 samples ahead of the end.
inline __m128i Load24x4(const Sample24* src) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    // Sample k's bytes 3k..3k+2 go to bytes 4k+1..4k+3 of lane k, then an arithmetic shift.
    const __m128i m0 = _mm_set_epi32(0, 0, 0, static_cast<int>(0xFFFFFF00u));
    const __m128i m1 = _mm_set_epi32(0, 0, static_cast<int>(0xFFFFFF00u), 0);
    const __m128i m2 = _mm_set_epi32(0, static_cast<int>(0xFFFFFF00u), 0, 0);
    const __m128i m3 = _mm_set_epi32(static_cast<int>(0xFFFFFF00u), 0, 0, 0);
    __m128i r = _mm_and_si128(_mm_slli_si128(x, 1), m0);
    r = _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(x, 2), m1));
    r = _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(x, 3), m2));
    r = _mm_or_si128(r, _mm_and_si128(_mm_slli_si128(x, 4), m3));
    return _mm_srai_epi32(r, 8);
}

// Four packed 24-bit samples, each in the top three bytes of its lane above the last byte of the
// sample before it: four 32-bit loads, one byte before each sample, and three unpacks, where the
// 16-byte form needs eleven operations. Reads the byte before src.
inline __m128i LoadHigh24x4(const Sample24* src) {
    const auto* in = reinterpret_cast<const unsigned char*>(src) - 1;
    std::int32_t w[4];
    std::memcpy(w, in, 4);
    std::memcpy(w + 1, in + 3, 4);
    std::memcpy(w + 2, in + 6, 4);
    std::memcpy(w + 3, in + 9, 4);
    const __m128i w01 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(w[0]), _mm_cvtsi32_si128(w[1]));
    const __m128i w23 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(w[2]), _mm_cvtsi32_si128(w[3]));
    return _mm_unpacklo_epi64(w01, w23);
}

template <class D>
inline void StoreInt24AsFloating4(D* dst, __m128i v) {
    if constexpr (std::is_same_v<D, float>) {
        _mm_storeu_ps(dst, _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(1.0f / 8388608.0f)));
    } else {
        const __m128d scale = _mm_set1_pd(1.0 / 8388608.0);
        _mm_storeu_pd(dst, _mm_mul_pd(_mm_cvtepi32_pd(v), scale));
        _mm_storeu_pd(dst + 2, _mm_mul_pd(_mm_cvtepi32_pd(_mm_unpackhi_epi64(v, v)), scale));
    }
}

// The first four samples take the 16-byte form, so that every later one has a byte before it.
template <class D>
inline std::uint64_t Int24ToFloating(D* __restrict dst, const Sample24* __restrict src, std::uint64_t n) {
    if (n < 6) {
        return 0;
    }
    StoreInt24AsFloating4(dst, Load24x4(src));
    std::uint64_t i = 4;
    for (; i + 4 <= n; i += 4) {
        StoreInt24AsFloating4(dst + i, _mm_srai_epi32(LoadHigh24x4(src + i), 8));
    }
    return i;
}

template <class D, class S>
inline constexpr bool kFloatToInteger = (std::is_same_v<S, float> ||
                                         std::is_same_v<S, double>)&&(std::is_same_v<D, unsigned char> ||
                                                                      std::is_same_v<D, short> ||
                                                                      std::is_same_v<D, Sample24> ||
                                                                      std::is_same_v<D, int>);
template <class D, class S>
inline constexpr bool kInt24ToFloating = std::is_same_v<S, Sample24> &&
                                         (std::is_same_v<D, float> || std::is_same_v<D, double>);
// 8-, 16- and 32-bit integers to floating: the compiler vectorises these well at SSE2 width
// already, so only the AVX2 form is written out.
template <class D, class S>
inline constexpr bool kIntegerToFloating = (std::is_same_v<S, unsigned char> || std::is_same_v<S, short> ||
                                            std::is_same_v<S, int>)&&(std::is_same_v<D, float> ||
                                                                      std::is_same_v<D, double>);

template <class D, class S>
inline std::uint64_t ConvertRunSse2(D* __restrict dst, const S* __restrict src, std::uint64_t n) {
    if constexpr (kFloatToInteger<D, S>) {
        return FloatToInteger(dst, src, n);
    } else if constexpr (kInt24ToFloating<D, S>) {
        return Int24ToFloating(dst, src, n);
    } else {
        return 0;
    }
}

#if defined(DSP_HAVE_AVX2_KERNELS)

// The same conversions eight lanes wide, for processors that have AVX2 (checked at run time).

// Loops below run four vectors per step, so that the loop's own work is spread over 32 samples.
inline constexpr std::uint64_t kAvx2Unroll = 4;

// kLowSaturates as for FloatCodes. The NaN rule runs beside the conversion rather than before it:
// the NaN lanes are found from the input and cleared from the codes at the end. A 24-bit code
// needs no such step: both clamps take the input as their second operand, which they return when
// it is NaN, and a NaN converts to 0x80000000, whose low 24 bits (all that is stored) are 0.
template <int Bits, bool kLowSaturates = false>
DSP_TARGET_AVX2 inline __m256i FloatCodes8(__m256 x) {
    constexpr float kScale = static_cast<float>(1ull << (Bits - 1));
    __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(kScale));
    if constexpr (Bits == 24) {
        v = _mm256_max_ps(_mm256_set1_ps(-kScale), v);
        v = _mm256_min_ps(_mm256_set1_ps(kScale - 1.0f), v);
        return _mm256_cvttps_epi32(v);
    }
    __m256i codes;
    if constexpr (Bits < 32) {
        if constexpr (!kLowSaturates) {
            v = _mm256_max_ps(v, _mm256_set1_ps(-kScale));
        }
        codes = _mm256_cvttps_epi32(_mm256_min_ps(v, _mm256_set1_ps(kScale - 1.0f)));
    } else {
        // No float lies between 2^31 - 1 and 2^31: lanes at 2^31 or above convert to 0x80000000,
        // which the all-ones mask turns into 0x7FFFFFFF.
        const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(v, _mm256_set1_ps(kScale), _CMP_GE_OQ));
        codes = _mm256_xor_si256(_mm256_cvttps_epi32(v), over);
    }
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    return _mm256_andnot_si256(nan, codes);
}

template <int Bits, bool kLowSaturates = false>
DSP_TARGET_AVX2 inline __m128i DoubleCodes4(__m256d x) {
    __m256d v = _mm256_mul_pd(x, _mm256_set1_pd(static_cast<double>(1ull << (Bits - 1))));
    v = _mm256_and_pd(v, _mm256_cmp_pd(v, v, _CMP_ORD_Q));
    if constexpr (!kLowSaturates) {
        v = _mm256_max_pd(v, _mm256_set1_pd(-static_cast<double>(1ull << (Bits - 1))));
    }
    v = _mm256_min_pd(v, _mm256_set1_pd(static_cast<double>((1ull << (Bits - 1)) - 1)));
    return _mm256_cvttpd_epi32(v);
}

template <int Bits, class S>
DSP_TARGET_AVX2 inline __m256i LoadCodes8(const S* src) {
    constexpr bool kLowSaturates = Bits != 24;
    if constexpr (std::is_same_v<S, float>) {
        return FloatCodes8<Bits, kLowSaturates>(_mm256_loadu_ps(src));
    } else {
        const __m128i lo = DoubleCodes4<Bits, kLowSaturates>(_mm256_loadu_pd(src));
        const __m128i hi = DoubleCodes4<Bits, kLowSaturates>(_mm256_loadu_pd(src + 4));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
}

// Eight codes within 24 bits, each 128-bit half packed into its low 12 bytes (the top 4 are 0).
template <class S>
DSP_TARGET_AVX2 inline __m256i LoadPacked24x8(const S* src) {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                          5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_shuffle_epi8(LoadCodes8<24>(src), pack);
}

// 32 samples to 96 bytes in three whole 32-byte stores. Each vector's 24 bytes (32-bit words 0-2
// and 4-6) are moved to where they fall in the output, then neighbouring vectors are blended.
template <class S>
DSP_TARGET_AVX2 inline void Store24x32(unsigned char* out, const S* src) {
    const __m256i p0 =
        _mm256_permutevar8x32_epi32(LoadPacked24x8(src), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0));
    const __m256i p1 =
        _mm256_permutevar8x32_epi32(LoadPacked24x8(src + 8), _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 1));
    const __m256i p2 =
        _mm256_permutevar8x32_epi32(LoadPacked24x8(src + 16), _mm256_setr_epi32(5, 6, 0, 0, 0, 1, 2, 4));
    const __m256i p3 =
        _mm256_permutevar8x32_epi32(LoadPacked24x8(src + 24), _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_blend_epi32(p0, p1, 0xC0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), _mm256_blend_epi32(p1, p2, 0xF0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64), _mm256_blend_epi32(p2, p3, 0xFC));
}

// The codes of a whole step of 8-bit, 16-bit or 32-bit samples, from eight 32-bit codes at a
// time: Codes(k) gives the codes of samples k to k + 7 of the step. 16-bit and 8-bit codes are
// packed with signed saturation, which is the clamp for every code that the 32-bit form holds.
template <class D>
inline constexpr std::uint64_t kCodeStep = std::is_same_v<D, unsigned char> ? 32
                                           : std::is_same_v<D, short>       ? 16
                                                                            : 8;

template <class D, class Codes>
DSP_TARGET_AVX2 inline void StoreCodeStep(D* dst, Codes codes) {
    if constexpr (std::is_same_v<D, short>) {
        const __m256i p = _mm256_packs_epi32(codes(0), codes(8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute4x64_epi64(p, 0xD8));
    } else if constexpr (std::is_same_v<D, unsigned char>) {
        const __m256i a = _mm256_packs_epi32(codes(0), codes(8));
        const __m256i b = _mm256_packs_epi32(codes(16), codes(24));
        const __m256i bytes =
            _mm256_permutevar8x32_epi32(_mm256_packs_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst),
                            _mm256_xor_si256(bytes, _mm256_set1_epi8(static_cast<char>(0x80))));
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), codes(0));
    }
}

// Codes by the conversion rule.
template <int Bits, class S>
struct RuleCodes {
    const S* src;
    DSP_TARGET_AVX2 __m256i operator()(std::uint64_t k) const { return LoadCodes8<Bits>(src + k); }
};

// Plain codes: the scaled float truncated, without the clamps and the NaN rule, which give the
// same code for every sample inside full scale. Out of it, and for a NaN, the truncation gives
// 0x80000000; `smallest` keeps the smallest code seen.
template <int Bits>
DSP_TARGET_AVX2 inline __m256i PlainCodes8(__m256 x, __m256i& smallest) {
    const __m256 scale = _mm256_set1_ps(static_cast<float>(1ull << (Bits - 1)));
    const __m256i codes = _mm256_cvttps_epi32(_mm256_mul_ps(x, scale));
    smallest = _mm256_min_epi32(smallest, codes);
    return codes;
}

template <int Bits>
struct PlainCodes {
    const float* src;
    __m256i* smallest;
    DSP_TARGET_AVX2 __m256i operator()(std::uint64_t k) const {
        return PlainCodes8<Bits>(_mm256_loadu_ps(src + k), *smallest);
    }
};

// True when no code of a block of plain codes can differ from the rule's.
DSP_TARGET_AVX2 inline bool PlainCodesHold(__m256i smallest) {
    const __m256i bottom = _mm256_cmpeq_epi32(smallest, _mm256_set1_epi32(static_cast<int>(0x80000000u)));
    return _mm256_testz_si256(bottom, bottom) != 0;
}

template <class D>
inline constexpr int kCodeBits = std::is_same_v<D, unsigned char> ? 8
                                 : std::is_same_v<D, short>       ? 16
                                                                  : 32;

template <class D, class S>
DSP_TARGET_AVX2 inline std::uint64_t FloatToIntegerRuleAvx2(D* __restrict dst, const S* __restrict src,
                                                            std::uint64_t n) {
    constexpr std::uint64_t kStep = kCodeStep<D>;
    std::uint64_t i = 0;
    for (; i + kStep * kAvx2Unroll <= n; i += kStep * kAvx2Unroll) {
#pragma GCC unroll 4
        for (std::uint64_t k = 0; k < kStep * kAvx2Unroll; k += kStep) {
            StoreCodeStep(dst + i + k, RuleCodes<kCodeBits<D>, S>{src + i + k});
        }
    }
    for (; i + kStep <= n; i += kStep) {
        StoreCodeStep(dst + i, RuleCodes<kCodeBits<D>, S>{src + i});
    }
    return i;
}

// Floats go through in blocks of plain codes, which leave the clamps and the NaN rule out of the
// loop. A block where the smallest code is 0x80000000 (a NaN, a sample beyond full scale, or
// exactly -1 at 32 bits) is converted again by the rule. The second pass is kept out of line: the
// compiler would otherwise hold the first pass's inputs for it, in registers the first pass needs.
inline constexpr std::uint64_t kPlainBlock = 128;

template <class D>
DSP_TARGET_AVX2 __attribute__((noinline)) void FloatToIntegerRuleBlock(D* dst, const float* src) {
    FloatToIntegerRuleAvx2(dst, src, kPlainBlock);
}

template <class D>
DSP_TARGET_AVX2 inline void FloatToIntegerBlock(D* __restrict dst, const float* __restrict src) {
    __m256i smallest = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < kPlainBlock; k += kCodeStep<D>) {
        StoreCodeStep(dst + k, PlainCodes<kCodeBits<D>>{src + k, &smallest});
    }
    if (!PlainCodesHold(smallest)) {
        FloatToIntegerRuleBlock(dst, src);
    }
}

// Floats to packed 24-bit samples in blocks of plain codes, as for the other widths: inside full
// scale the scaled float truncated is the rule's code, so the clamps drop out of the loop. Here
// the block is checked on its input rather than on its codes, because a 24-bit code out of range
// cannot be told from one in range by a single compare. A float's upper 16 bits with the sign
// shifted out are below 0x7F00 exactly when its magnitude is below 1 (NaN and the infinities lie
// above), and one blend of two loads gathers those halves of 16 samples, so the check costs three
// operations per 16 samples where the clamps cost four. A block holding a magnitude of 1 or more,
// or a NaN, is converted again by the rule, out of line as for the other widths (for -1 itself,
// whose plain code is right, that is only slower).

// The upper 16 bits of src[0..15], doubled: even 16-bit lanes from src[0..7] (a load two bytes
// on, which reads into src[8]), odd lanes from src[8..15].
DSP_TARGET_AVX2 inline __m256i FloatMagnitudes16(const float* src) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2));
    const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8));
    const __m256i high = _mm256_blend_epi16(even, odd, 0xAA);
    return _mm256_add_epi16(high, high);
}

// Eight plain codes within 24 bits packed to 24 bytes at the start of the vector (the last 8 are
// not samples).
DSP_TARGET_AVX2 inline __m256i PlainPacked24x8(const float* src) {
    const __m256i codes = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_loadu_ps(src), _mm256_set1_ps(8388608.0f)));
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                          5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(codes, pack), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

DSP_TARGET_AVX2 __attribute__((noinline)) inline void FloatToInt24RuleBlock(unsigned char* out, const float* src) {
    for (std::uint64_t k = 0; k < kPlainBlock; k += 32) {
        Store24x32(out + 3 * k, src + k);
    }
}

// One block of kPlainBlock samples to 3 * kPlainBlock bytes, none written past them. Each step
// stores 32 bytes for its 24, and the next step's store covers the 8 extra; the last step stores
// its 24 bytes alone.
DSP_TARGET_AVX2 inline void FloatToInt24Block(unsigned char* __restrict out, const float* __restrict src) {
    constexpr std::uint64_t kLast = kPlainBlock - 8;
    __m256i mag0 = _mm256_setzero_si256(), mag1 = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (std::uint64_t k = 0; k < kPlainBlock; k += 32) {
        mag0 = _mm256_max_epu16(mag0, FloatMagnitudes16(src + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * k), PlainPacked24x8(src + k));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * k + 24), PlainPacked24x8(src + k + 8));
        mag1 = _mm256_max_epu16(mag1, FloatMagnitudes16(src + k + 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * k + 48), PlainPacked24x8(src + k + 16));
        if (k + 32 < kPlainBlock) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * k + 72), PlainPacked24x8(src + k + 24));
        }
    }
    const __m256i last = PlainPacked24x8(src + kLast);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * kLast), _mm256_castsi256_si128(last));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * kLast + 16), _mm256_extracti128_si256(last, 1));
    // Every doubled upper half below 0x7F00: max(m, 0x7EFF) stays 0x7EFF in every lane.
    const __m256i bound = _mm256_set1_epi16(0x7EFF);
    const __m256i held = _mm256_cmpeq_epi16(_mm256_max_epu16(_mm256_max_epu16(mag0, mag1), bound), bound);
    if (_mm256_movemask_epi8(held) != -1) {
        FloatToInt24RuleBlock(out, src);
    }
}

template <class D, class S>
DSP_TARGET_AVX2 inline std::uint64_t FloatToIntegerAvx2(D* __restrict dst, const S* __restrict src,
                                                        std::uint64_t n) {
    std::uint64_t i = 0;
    if constexpr (std::is_same_v<D, Sample24>) {
        auto* out = reinterpret_cast<unsigned char*>(dst);
        if constexpr (std::is_same_v<S, float>) {
            for (; i + kPlainBlock <= n; i += kPlainBlock) {
                FloatToInt24Block(out + 3 * i, src + i);
            }
        }
        for (; i + 32 <= n; i += 32) {
            Store24x32(out + 3 * i, src + i);
        }
        // Fewer than 32 left: the two 16-byte stores of each step overlap, and the second reaches
        // 4 bytes past the eight samples, so 2 samples must follow.
        for (; i + 10 <= n; i += 8) {
            const __m256i packed = LoadPacked24x8(src + i);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i), _mm256_castsi256_si128(packed));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * i + 12),
                             _mm256_extracti128_si256(packed, 1));
        }
        return i;
    } else {
        if constexpr (std::is_same_v<S, float>) {
            for (; i + kPlainBlock <= n; i += kPlainBlock) {
                FloatToIntegerBlock(dst + i, src + i);
            }
        }
        return i + FloatToIntegerRuleAvx2(dst + i, src + i, n - i);
    }
}

// Eight packed 24-bit samples, each in the top three bytes of its lane: 256 times the sample, which
// converts exactly (24 significant bits) and which 2^-31 scales as 2^-23 scales the sample. One
// 32-byte load that starts 4 bytes before the samples puts samples 0-3 at bytes 4-15 of the low
// half and samples 4-7 at bytes 0-11 of the high half, so one in-half shuffle does the rest. It
// reads 4 bytes before the first sample and 4 after the last: the caller keeps 2 samples on
// either side.
DSP_TARGET_AVX2 inline __m256i LoadShifted24x8(const Sample24* src) {
    const __m256i unpack = _mm256_setr_epi8(-1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1, 0,
                                            1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    const auto* in = reinterpret_cast<const unsigned char*>(src) - 4;
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), unpack);
}

// The same from two 16-byte loads that read the eight samples' 24 bytes and nothing else, for
// the first and the last steps of a run.
DSP_TARGET_AVX2 inline __m256i LoadExact24x8(const Sample24* src) {
    const __m256i unpack = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1,
                                            7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8)), 1);
    return _mm256_shuffle_epi8(bytes, unpack);
}

template <class D>
DSP_TARGET_AVX2 inline void StoreShifted24AsFloating8(D* dst, __m256i v) {
    if constexpr (std::is_same_v<D, float>) {
        _mm256_storeu_ps(dst, _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(1.0f / 2147483648.0f)));
    } else {
        const __m256d scale = _mm256_set1_pd(1.0 / 2147483648.0);
        _mm256_storeu_pd(dst, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), scale));
        _mm256_storeu_pd(dst + 4, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), scale));
    }
}

// The first eight samples and the steps too near the end for the shifted load take the exact
// one, so nothing outside the run is read. The loop runs eight steps at a time: shorter ones
// left a measurable part of the time to the loop's own work.
template <class D>
DSP_TARGET_AVX2 inline std::uint64_t Int24ToFloatingAvx2(D* __restrict dst, const Sample24* __restrict src,
                                                         std::uint64_t n) {
    constexpr std::uint64_t kStep = 64;
    if (n < 8) {
        return 0;
    }
    StoreShifted24AsFloating8(dst, LoadExact24x8(src));
    std::uint64_t i = 8;
    for (; i + kStep + 2 <= n; i += kStep) {
#pragma GCC unroll 8
        for (std::uint64_t k = 0; k < kStep; k += 8) {
            StoreShifted24AsFloating8(dst + i + k, LoadShifted24x8(src + i + k));
        }
    }
    for (; i + 10 <= n; i += 8) {
        StoreShifted24AsFloating8(dst + i, LoadShifted24x8(src + i));
    }
    if (i + 8 <= n) {
        StoreShifted24AsFloating8(dst + i, LoadExact24x8(src + i));
        i += 8;
    }
    return i;
}

// Eight integer samples as 32-bit values, the unsigned char offset removed.
template <class S>
DSP_TARGET_AVX2 inline __m256i LoadInt8(const S* src) {
    if constexpr (std::is_same_v<S, unsigned char>) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
        return _mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes), _mm256_set1_epi32(128));
    } else if constexpr (std::is_same_v<S, short>) {
        return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    } else {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
    }
}

template <class D, class S>
DSP_TARGET_AVX2 inline void IntegerToFloating8(D* dst, const S* src) {
    constexpr int kScale = std::is_same_v<S, unsigned char> ? 7 : std::is_same_v<S, short> ? 15 : 31;
    const __m256i v = LoadInt8(src);
    if constexpr (std::is_same_v<D, float>) {
        // The integer rounded to float, then scaled by a power of two: the rule's result.
        const __m256 scale = _mm256_set1_ps(static_cast<float>(1.0 / static_cast<double>(1ull << kScale)));
        _mm256_storeu_ps(dst, _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale));
    } else {
        const __m256d scale = _mm256_set1_pd(1.0 / static_cast<double>(1ull << kScale));
        _mm256_storeu_pd(dst, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), scale));
        _mm256_storeu_pd(dst + 4, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), scale));
    }
}

template <class D, class S>
DSP_TARGET_AVX2 inline std::uint64_t IntegerToFloatingAvx2(D* __restrict dst, const S* __restrict src,
                                                           std::uint64_t n) {
    std::uint64_t i = 0;
    for (; i + 8 * kAvx2Unroll <= n; i += 8 * kAvx2Unroll) {
#pragma GCC unroll 4
        for (std::uint64_t k = 0; k < 8 * kAvx2Unroll; k += 8) {
            IntegerToFloating8(dst + i + k, src + i + k);
        }
    }
    for (; i + 8 <= n; i += 8) {
        IntegerToFloating8(dst + i, src + i);
    }
    return i;
}

template <class D, class S>
DSP_TARGET_AVX2 std::uint64_t ConvertRunAvx2(D* __restrict dst, const S* __restrict src, std::uint64_t n) {
    if constexpr (kFloatToInteger<D, S>) {
        return FloatToIntegerAvx2(dst, src, n);
    } else if constexpr (kInt24ToFloating<D, S>) {
        return Int24ToFloatingAvx2(dst, src, n);
    } else if constexpr (kIntegerToFloating<D, S>) {
        return IntegerToFloatingAvx2(dst, src, n);
    } else {
        return 0;
    }
}

inline bool HasAvx2() {
    static const bool kHas = [] {
        __builtin_cpu_init();  // in case the first conversion runs before the static constructors
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return kHas && SimdLevelAllowed(SimdLevel::Avx2);
}

// Floats to packed 24-bit samples, sixteen lanes wide, for processors with AVX-512 and its byte
// permutes (checked at run time): the packing, which the narrower forms spend most of their
// work on, is one two-source byte permute per 64 output bytes. The codes are FloatCodes8's.
#define DSP_TARGET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// For output vector q of a step of 64 samples (192 bytes), byte j: the byte of the code that
// lands there, from the codes of samples 16q to 16q + 15 (first operand) or of the next sixteen
// (second operand, index bit 6).
struct Pack24x64 {
    signed char index[3][64];
};
constexpr Pack24x64 MakePack24x64() {
    Pack24x64 p{};
    for (int q = 0; q < 3; ++q) {
        for (int j = 0; j < 64; ++j) {
            const int sample = (64 * q + j) / 3;
            const int from = sample / 16 == q ? 0 : 64;
            p.index[q][j] = static_cast<signed char>(from + 4 * (sample % 16) + (64 * q + j) % 3);
        }
    }
    return p;
}
inline constexpr Pack24x64 kPack24x64 = MakePack24x64();

// The zero-masking forms with every lane selected: the plain ones of this compiler's headers
// start from an undefined vector, which its warnings take for an uninitialised one.
DSP_TARGET_AVX512 inline __m512i FloatCodes24x16(const float* src) {
    constexpr float kScale = 8388608.0f;
    constexpr __mmask16 kAll = 0xFFFF;
    __m512 v = _mm512_mul_ps(_mm512_loadu_ps(src), _mm512_set1_ps(kScale));
    v = _mm512_maskz_max_ps(kAll, _mm512_set1_ps(-kScale), v);
    v = _mm512_maskz_min_ps(kAll, _mm512_set1_ps(kScale - 1.0f), v);
    return _mm512_maskz_cvttps_epi32(kAll, v);
}

DSP_TARGET_AVX512 inline std::uint64_t FloatToInt24Avx512(Sample24* __restrict dst, const float* __restrict src,
                                                          std::uint64_t n) {
    auto* out = reinterpret_cast<unsigned char*>(dst);
    const __m512i i0 = _mm512_loadu_si512(kPack24x64.index[0]);
    const __m512i i1 = _mm512_loadu_si512(kPack24x64.index[1]);
    const __m512i i2 = _mm512_loadu_si512(kPack24x64.index[2]);
    std::uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i c0 = FloatCodes24x16(src + i), c1 = FloatCodes24x16(src + i + 16);
        const __m512i c2 = FloatCodes24x16(src + i + 32), c3 = FloatCodes24x16(src + i + 48);
        _mm512_storeu_si512(out + 3 * i, _mm512_permutex2var_epi8(c0, i0, c1));
        _mm512_storeu_si512(out + 3 * i + 64, _mm512_permutex2var_epi8(c1, i1, c2));
        _mm512_storeu_si512(out + 3 * i + 128, _mm512_permutex2var_epi8(c2, i2, c3));
    }
    return i;
}

// Packed 24-bit samples to floats the same way round: vector v of a step of 64 samples (192
// bytes, three loads) gathers samples 16v to 16v + 15 into the top three bytes of their lanes
// from load first[v] and the next (index bit 6); byte 0 of each lane is zeroed. 256 times the
// sample converts exactly, and 2^-31 scales it as 2^-23 scales the sample.
struct Unpack24x64 {
    signed char index[4][64];
    int first[4];
};
constexpr Unpack24x64 MakeUnpack24x64() {
    Unpack24x64 u{};
    for (int v = 0; v < 4; ++v) {
        u.first[v] = 48 * v / 64;
        for (int k = 0; k < 16; ++k) {
            for (int m = 0; m < 3; ++m) {
                const int pos = 3 * (16 * v + k) + m;
                u.index[v][4 * k + 1 + m] = static_cast<signed char>((pos / 64 == u.first[v] ? 0 : 64) + pos % 64);
            }
        }
    }
    return u;
}
inline constexpr Unpack24x64 kUnpack24x64 = MakeUnpack24x64();

DSP_TARGET_AVX512 inline std::uint64_t Int24ToFloatAvx512(float* __restrict dst, const Sample24* __restrict src,
                                                          std::uint64_t n) {
    constexpr __mmask64 kHighBytes = 0xEEEEEEEEEEEEEEEEull;
    constexpr __mmask16 kAll = 0xFFFF;
    const auto* in = reinterpret_cast<const unsigned char*>(src);
    __m512i index[4];
    for (int v = 0; v < 4; ++v) {
        index[v] = _mm512_loadu_si512(kUnpack24x64.index[v]);
    }
    const __m512 scale = _mm512_set1_ps(1.0f / 2147483648.0f);
    std::uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i bytes[3] = {_mm512_loadu_si512(in + 3 * i), _mm512_loadu_si512(in + 3 * i + 64),
                                  _mm512_loadu_si512(in + 3 * i + 128)};
        for (int v = 0; v < 4; ++v) {
            const int a = kUnpack24x64.first[v], b = a < 2 ? a + 1 : a;
            const __m512i shifted = _mm512_maskz_permutex2var_epi8(kHighBytes, bytes[a], index[v], bytes[b]);
            _mm512_storeu_ps(dst + i + 16 * v, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, shifted), scale));
        }
    }
    return i;
}

inline bool HasAvx512Vbmi() {
    static const bool kHas = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vbmi") != 0;
    }();
    return kHas && SimdLevelAllowed(SimdLevel::Avx512);
}

#endif

// The widest form that the processor runs; the choice is made once per run, outside the loop.
template <class D, class S>
inline std::uint64_t ConvertRunSimd(D* __restrict dst, const S* __restrict src, std::uint64_t n) {
    if constexpr (kFloatToInteger<D, S> || kInt24ToFloating<D, S> || kIntegerToFloating<D, S>) {
#if defined(DSP_HAVE_AVX2_KERNELS)
        if (HasAvx2()) {
            std::uint64_t done = 0;
            if constexpr (std::is_same_v<D, Sample24> && std::is_same_v<S, float>) {
                if (HasAvx512Vbmi()) {
                    done = FloatToInt24Avx512(dst, src, n);
                }
            } else if constexpr (std::is_same_v<D, float> && std::is_same_v<S, Sample24>) {
                if (HasAvx512Vbmi()) {
                    done = Int24ToFloatAvx512(dst, src, n);
                }
            }
            done += ConvertRunAvx2(dst + done, src + done, n - done);
            return done + ConvertRunSse2(dst + done, src + done, n - done);
        }
#endif
        return ConvertRunSse2(dst, src, n);
    } else {
        return 0;
    }
}

#else

template <class D, class S>
inline std::uint64_t ConvertRunSimd(D*, const S*, std::uint64_t) {
    return 0;
}

#endif

}  // namespace dsp::kernels::simd
