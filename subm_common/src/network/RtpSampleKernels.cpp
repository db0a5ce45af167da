#include "network/RtpSampleKernels.h"

#include <cstddef>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define RTP_KERNELS_AVX2 1
#define RTP_AVX2 __attribute__((target("avx2")))
#define RTP_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))
#endif

namespace Network::rtp_kernels {

#if defined(RTP_KERNELS_AVX2)
namespace rtp_kernels_impl {

bool HasAvx2() {
    static const bool kHas = [] {
        __builtin_cpu_init();  // in case the first packet is converted before the static constructors
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return kHas;
}

// Multiplications made while one of these lives round toward zero (this thread only; the
// previous mode comes back when it goes). A product rounded toward zero truncates to the
// truncation of the exact product: no integer lies between the two, as every integer up to
// 2^24 is a float. The compiler barriers keep every load, and with it every product, after
// the switch, and every store, and with it every product, before the switch back.
class RoundTowardZero {
public:
    RTP_AVX2 RoundTowardZero() : _saved(_mm_getcsr()) {
        _mm_setcsr((_saved & ~unsigned(_MM_ROUND_MASK)) | _MM_ROUND_TOWARD_ZERO);
        asm volatile("" ::: "memory");
    }
    RTP_AVX2 ~RoundTowardZero() {
        asm volatile("" ::: "memory");
        _mm_setcsr(_saved);
    }
    RoundTowardZero(const RoundTowardZero&) = delete;
    RoundTowardZero& operator=(const RoundTowardZero&) = delete;

private:
    unsigned _saved;
};

// Codes of one channel's rule, with a RoundTowardZero alive: trunc(c * (2^(Bits-1) - 1)) of the
// clipped sample c, exactly as the double-precision product gives it. The product is clipped
// rather than the sample, which gives the same: full scale times a sample beyond 1 rounds
// toward zero to full scale or beyond. Both clamps take the product as their second operand,
// which they return when it is NaN: a NaN sample converts to 0x80000000, whose low Bits bits,
// all that is stored, are 0.
template <int Bits, bool kMinusOneAtBottom>
RTP_AVX2 inline __m256i ExactCodes8(__m256 x) {
    constexpr float kFull = float((1 << (Bits - 1)) - 1);
    __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(kFull));
    v = _mm256_min_ps(_mm256_set1_ps(kFull), _mm256_max_ps(_mm256_set1_ps(-kFull), v));
    const __m256i code = _mm256_cvttps_epi32(v);
    if constexpr (kMinusOneAtBottom) {
        // -full scale comes only from -1.0 (or below), which takes the most negative code.
        return _mm256_add_epi32(code, _mm256_cmpeq_epi32(code, _mm256_set1_epi32(-int(kFull))));
    }
    return code;
}

// The interleaved writer's 24-bit codes: clipped, scaled in single precision, truncated. The
// clip is applied to the product (the same value: full scale times a float beyond 1 rounds to
// full scale or more). Both clamps take the sample as their second operand, which they return
// when it is NaN; a NaN converts to 0x80000000, whose low 24 bits, all that is stored, are 0.
RTP_AVX2 inline __m256i FloatCodes24x8(__m256 x) {
    const __m256 full = _mm256_set1_ps(8388607.0f);
    __m256 v = _mm256_mul_ps(x, full);
    v = _mm256_min_ps(full, _mm256_max_ps(_mm256_set1_ps(-8388607.0f), v));
    return _mm256_cvttps_epi32(v);
}

// Byte shuffles for 24-bit big-endian samples in stereo frames (6 bytes each): eight frames are
// three 16-byte chunks. For writing channel c, chunk q takes its bytes of c from the codes of
// frames 0-3 (fromLo; they end in chunk 1) and 4-7 (fromHi; they start in chunk 1), where take
// is 0xFF, and keeps the other channel's bytes; for
// reading, frames 0-3 (toLo) and 4-7 (toHi) gather each sample into the top three bytes of its
// 32-bit lane from the chunks. -1 selects zero.
struct Stereo24Shuffles {
    int8_t fromLo[3][16];
    int8_t fromHi[3][16];
    int8_t take[3][16];
    int8_t toLo[3][16];
    int8_t toHi[3][16];
};

constexpr Stereo24Shuffles MakeStereo24Shuffles(int channel) {
    Stereo24Shuffles s{};
    for (int q = 0; q < 3; ++q) {
        for (int b = 0; b < 16; ++b) {
            const int pos = 16 * q + b;
            const int frame = pos / 6;
            const int within = pos % 6;
            const bool ours = within / 3 == channel;
            // Byte k of a big-endian sample is byte 2 - k of its little-endian code.
            const int8_t code = static_cast<int8_t>(4 * (frame % 4) + 2 - within % 3);
            s.fromLo[q][b] = ours && frame < 4 ? code : -1;
            s.fromHi[q][b] = ours && frame >= 4 ? code : -1;
            s.take[q][b] = ours ? -1 : 0;
            s.toLo[q][b] = -1;
            s.toHi[q][b] = -1;
        }
    }
    for (int frame = 0; frame < 8; ++frame) {
        for (int k = 0; k < 3; ++k) {  // sample byte k (most significant first) to lane byte 3 - k
            const int pos = 6 * frame + 3 * channel + k;
            int8_t(&to)[3][16] = frame < 4 ? s.toLo : s.toHi;
            to[pos / 16][4 * (frame % 4) + 3 - k] = static_cast<int8_t>(pos % 16);
        }
    }
    return s;
}

constexpr Stereo24Shuffles kStereo24Shuffles[2] = {MakeStereo24Shuffles(0), MakeStereo24Shuffles(1)};

// The same for sixteen frames (96 bytes, three 32-byte chunks) from the codes of frames 0-7
// (a) and 8-15 (b): chunk q takes its channel bytes from the four-frame groups that the halves
// of `first` hold, and the rest from those of `second` (kStereo24Groups); take as above.
struct Stereo24WideShuffles {
    int8_t first[3][32];
    int8_t second[3][32];
    int8_t take[3][32];
};

// The four-frame groups (0-3) in the low and high halves of each chunk's two sources.
constexpr int kStereo24Groups[3][2][2] = {{{0, 1}, {0, 0}}, {{1, 2}, {-1, -1}}, {{2, 3}, {3, 3}}};

constexpr Stereo24WideShuffles MakeStereo24WideShuffles(int channel) {
    Stereo24WideShuffles s{};
    for (int q = 0; q < 3; ++q) {
        for (int b = 0; b < 32; ++b) {
            const int pos = 32 * q + b;
            const int frame = pos / 6;
            const int within = pos % 6;
            const bool ours = within / 3 == channel;
            const int8_t code = static_cast<int8_t>(4 * (frame % 4) + 2 - within % 3);
            s.first[q][b] = ours && kStereo24Groups[q][0][b / 16] == frame / 4 ? code : -1;
            s.second[q][b] = ours && kStereo24Groups[q][0][b / 16] != frame / 4 ? code : -1;
            s.take[q][b] = ours ? -1 : 0;
        }
    }
    return s;
}

constexpr Stereo24WideShuffles kStereo24WideShuffles[2] = {MakeStereo24WideShuffles(0),
                                                           MakeStereo24WideShuffles(1)};

// Every channel byte comes from the group that a source half holds.
constexpr bool Stereo24WideCovered() {
    for (int channel = 0; channel < 2; ++channel) {
        const Stereo24WideShuffles& s = kStereo24WideShuffles[channel];
        for (int q = 0; q < 3; ++q) {
            for (int b = 0; b < 32; ++b) {
                const int frame = (32 * q + b) / 6;
                if (s.second[q][b] >= 0 && kStereo24Groups[q][1][b / 16] != frame / 4)
                    return false;
            }
        }
    }
    return true;
}
static_assert(Stereo24WideCovered());

RTP_AVX2 inline __m128i Load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
RTP_AVX2 inline __m128i Mask16(const int8_t (&m)[16]) { return Load16(m); }

RTP_AVX2 inline __m256i BigEndian24(__m256i codes) {
    const __m256i be = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                        10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    return _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(codes, be), _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
}

// Eight codes to 24 contiguous big-endian bytes; the wide form stores 8 bytes more, which the
// next step overwrites.
RTP_AVX2 inline void Store24x8(uint8_t* p, __m256i codes) {
    const __m256i bytes = BigEndian24(codes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm256_extracti128_si256(bytes, 1));
}
RTP_AVX2 inline void Store24x8Wide(uint8_t* p, __m256i codes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), BigEndian24(codes));
}

// Eight codes into one channel of eight stereo frames, the other channel's bytes kept.
RTP_AVX2 inline void StoreStereo24x8(uint8_t* p, __m256i codes, const Stereo24Shuffles& s) {
    const __m128i lo = _mm256_castsi256_si128(codes);
    const __m128i hi = _mm256_extracti128_si256(codes, 1);
    const __m128i ours[3] = {
        _mm_shuffle_epi8(lo, Mask16(s.fromLo[0])),
        _mm_or_si128(_mm_shuffle_epi8(lo, Mask16(s.fromLo[1])), _mm_shuffle_epi8(hi, Mask16(s.fromHi[1]))),
        _mm_shuffle_epi8(hi, Mask16(s.fromHi[2])),
    };
    for (int q = 0; q < 3; ++q) {
        auto* chunk = reinterpret_cast<__m128i*>(p + 16 * q);
        _mm_storeu_si128(chunk, _mm_blendv_epi8(Load16(chunk), ours[q], Mask16(s.take[q])));
    }
}

RTP_AVX2 inline __m256i Load32(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Sixteen codes (frames 0-7 in a, 8-15 in b) into one channel of sixteen stereo frames, the
// other channel's bytes kept. m holds the masks of Stereo24WideShuffles in its order.
RTP_AVX2 inline void StoreStereo24x16(uint8_t* p, __m256i a, __m256i b, const __m256i (&m)[9]) {
    const __m256i ours[3] = {
        _mm256_or_si256(_mm256_shuffle_epi8(a, m[0]), _mm256_shuffle_epi8(_mm256_permute2x128_si256(a, a, 0x00), m[3])),
        _mm256_shuffle_epi8(_mm256_permute2x128_si256(a, b, 0x21), m[1]),
        _mm256_or_si256(_mm256_shuffle_epi8(b, m[2]), _mm256_shuffle_epi8(_mm256_permute2x128_si256(b, b, 0x11), m[5])),
    };
    for (int q = 0; q < 3; ++q) {
        auto* chunk = reinterpret_cast<__m256i*>(p + 32 * q);
        _mm256_storeu_si256(chunk, _mm256_blendv_epi8(Load32(chunk), ours[q], m[6 + q]));
    }
}

template <class Codes>
RTP_AVX2 inline uint32_t Write24Avx2(const float* src, uint8_t* frame, uint32_t channels, uint32_t channel,
                                     uint32_t n, Codes codes) {
    uint32_t i = 0;
    if (channels == 1) {
        for (; i + 11 <= n; i += 8)
            Store24x8Wide(frame + 3 * size_t(i), codes(_mm256_loadu_ps(src + i)));
        for (; i + 8 <= n; i += 8)
            Store24x8(frame + 3 * size_t(i), codes(_mm256_loadu_ps(src + i)));
    } else {
        // The masks live in registers: the stores to the payload could otherwise alias them.
        const Stereo24WideShuffles& w = kStereo24WideShuffles[channel];
        const __m256i m[9] = {Load32(w.first[0]),  Load32(w.first[1]),  Load32(w.first[2]),
                              Load32(w.second[0]), Load32(w.second[1]), Load32(w.second[2]),
                              Load32(w.take[0]),   Load32(w.take[1]),   Load32(w.take[2])};
        for (; i + 16 <= n; i += 16)
            StoreStereo24x16(frame + 6 * size_t(i), codes(_mm256_loadu_ps(src + i)),
                             codes(_mm256_loadu_ps(src + i + 8)), m);
        const Stereo24Shuffles& s = kStereo24Shuffles[channel];
        for (; i + 8 <= n; i += 8)
            StoreStereo24x8(frame + 6 * size_t(i), codes(_mm256_loadu_ps(src + i)), s);
    }
    return i;
}

struct ChannelCodes24 {
    RTP_AVX2 __m256i operator()(__m256 x) const { return ExactCodes8<24, true>(x); }
};
struct InterleavedCodes24 {
    RTP_AVX2 __m256i operator()(__m256 x) const { return FloatCodes24x8(x); }
};

RTP_AVX2 uint32_t Write24ChannelAvx2(const float* src, uint8_t* frame, uint32_t channels, uint32_t channel,
                                     uint32_t n) {
    const RoundTowardZero rounding;
    return Write24Avx2(src, frame, channels, channel, n, ChannelCodes24{});
}

RTP_AVX2 uint32_t Write24InterleavedAvx2(const float* src, uint8_t* p, uint32_t n) {
    return Write24Avx2(src, p, 1, 0, n, InterleavedCodes24{});
}

RTP_AVX2 uint32_t Write16Avx2(const float* src, uint8_t* frame, uint32_t channels, uint32_t channel, uint32_t n) {
    const RoundTowardZero rounding;
    uint32_t i = 0;
    if (channels == 1) {
        // The low 16 bits of each code, narrowed by the unsigned saturating pack.
        const __m256i low = _mm256_set1_epi32(0xFFFF);
        for (; i + 16 <= n; i += 16) {
            const __m256i packed =
                _mm256_packus_epi32(_mm256_and_si256(ExactCodes8<16, false>(_mm256_loadu_ps(src + i)), low),
                                    _mm256_and_si256(ExactCodes8<16, false>(_mm256_loadu_ps(src + i + 8)), low));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(frame + 2 * size_t(i)),
                                _mm256_permute4x64_epi64(packed, 0xD8));
        }
    } else {
        for (; i + 8 <= n; i += 8) {
            auto* p = reinterpret_cast<__m256i*>(frame + 4 * size_t(i));
            const __m256i old = _mm256_loadu_si256(p);
            const __m256i codes = ExactCodes8<16, false>(_mm256_loadu_ps(src + i));
            const __m256i out = channel == 0 ? _mm256_blend_epi16(old, codes, 0x55)
                                             : _mm256_blend_epi16(old, _mm256_slli_epi32(codes, 16), 0xAA);
            _mm256_storeu_si256(p, out);
        }
    }
    return i;
}

RTP_AVX2 inline void StoreScaled8(float* dst, __m256i values, float scale) {
    _mm256_storeu_ps(dst, _mm256_mul_ps(_mm256_cvtepi32_ps(values), _mm256_set1_ps(scale)));
}

RTP_AVX2 uint32_t Read16Avx2(const uint8_t* frame, uint32_t channels, uint32_t channel, float* dst, uint32_t n) {
    const float scale = 1.0f / 32767.0f;
    uint32_t i = 0;
    if (channels == 1) {
        for (; i + 8 <= n; i += 8)
            StoreScaled8(dst + i, _mm256_cvtepi16_epi32(Load16(frame + 2 * size_t(i))), scale);
    } else {
        for (; i + 8 <= n; i += 8) {
            const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame + 4 * size_t(i)));
            const __m256i v = channel == 0 ? _mm256_srai_epi32(_mm256_slli_epi32(words, 16), 16)
                                           : _mm256_srai_epi32(words, 16);
            StoreScaled8(dst + i, v, scale);
        }
    }
    return i;
}

RTP_AVX2 uint32_t Read24Avx2(const uint8_t* frame, uint32_t channels, uint32_t channel, float* dst, uint32_t n,
                             const uint8_t* end) {
    const float scale = 1.0f / 8388607.0f;
    uint32_t i = 0;
    if (channels == 1) {
        // One 32-byte load from 4 bytes before the samples puts samples 0-3 at bytes 4-15 of the
        // low half and 4-7 at bytes 0-11 of the high half. It reads 4 bytes on either side:
        // the header lies before the payload, and the end is checked.
        const __m256i gather = _mm256_setr_epi8(-1, 6, 5, 4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13, -1, 2, 1,
                                                0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9);
        for (; i + 8 <= n && frame + 3 * size_t(i) + 28 <= end; i += 8) {
            const auto* p = reinterpret_cast<const __m256i*>(frame + 3 * size_t(i) - 4);
            StoreScaled8(dst + i, _mm256_srai_epi32(_mm256_shuffle_epi8(_mm256_loadu_si256(p), gather), 8), scale);
        }
    } else {
        const Stereo24Shuffles& s = kStereo24Shuffles[channel];
        for (; i + 8 <= n; i += 8) {
            const uint8_t* p = frame + 6 * size_t(i);
            const __m128i c0 = Load16(p), c1 = Load16(p + 16), c2 = Load16(p + 32);
            const __m128i lo =
                _mm_or_si128(_mm_shuffle_epi8(c0, Mask16(s.toLo[0])), _mm_shuffle_epi8(c1, Mask16(s.toLo[1])));
            const __m128i hi =
                _mm_or_si128(_mm_shuffle_epi8(c1, Mask16(s.toHi[1])), _mm_shuffle_epi8(c2, Mask16(s.toHi[2])));
            StoreScaled8(dst + i, _mm256_srai_epi32(_mm256_set_m128i(hi, lo), 8), scale);
        }
    }
    return i;
}

// The interleaved writer's 24-bit form for processors with AVX-512 and its byte permutes
// (checked at run time): sixteen codes as FloatCodes24x8's, and the packing of 64 samples into
// 192 big-endian bytes as three two-source byte permutes.
bool HasAvx512Vbmi() {
    static const bool kHas = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
               __builtin_cpu_supports("avx512vbmi") != 0;
    }();
    return kHas;
}

// Output vector q of a step, byte j: the code byte that lands there, from the codes of samples
// 16q to 16q + 15 (first operand) or of the next sixteen (second operand, index bit 6).
struct BigEndian24x64 {
    int8_t index[3][64];
};
constexpr BigEndian24x64 MakeBigEndian24x64() {
    BigEndian24x64 p{};
    for (int q = 0; q < 3; ++q) {
        for (int j = 0; j < 64; ++j) {
            const int sample = (64 * q + j) / 3;
            const int from = sample / 16 == q ? 0 : 64;
            p.index[q][j] = static_cast<int8_t>(from + 4 * (sample % 16) + 2 - (64 * q + j) % 3);
        }
    }
    return p;
}
constexpr BigEndian24x64 kBigEndian24x64 = MakeBigEndian24x64();

// The zero-masking forms with every lane selected: the plain ones of this compiler's headers
// start from an undefined vector, which its warnings take for an uninitialised one.
RTP_AVX512 inline __m512i FloatCodes24x16(const float* src) {
    constexpr __mmask16 kAll = 0xFFFF;
    const __m512 full = _mm512_set1_ps(8388607.0f);
    __m512 v = _mm512_mul_ps(_mm512_loadu_ps(src), full);
    v = _mm512_maskz_min_ps(kAll, full, _mm512_maskz_max_ps(kAll, _mm512_set1_ps(-8388607.0f), v));
    return _mm512_maskz_cvttps_epi32(kAll, v);
}

RTP_AVX512 uint32_t Write24InterleavedAvx512(const float* src, uint8_t* p, uint32_t n) {
    const __m512i i0 = _mm512_loadu_si512(kBigEndian24x64.index[0]);
    const __m512i i1 = _mm512_loadu_si512(kBigEndian24x64.index[1]);
    const __m512i i2 = _mm512_loadu_si512(kBigEndian24x64.index[2]);
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i c0 = FloatCodes24x16(src + i), c1 = FloatCodes24x16(src + i + 16);
        const __m512i c2 = FloatCodes24x16(src + i + 32), c3 = FloatCodes24x16(src + i + 48);
        uint8_t* out = p + 3 * size_t(i);
        _mm512_storeu_si512(out, _mm512_permutex2var_epi8(c0, i0, c1));
        _mm512_storeu_si512(out + 64, _mm512_permutex2var_epi8(c1, i1, c2));
        _mm512_storeu_si512(out + 128, _mm512_permutex2var_epi8(c2, i2, c3));
    }
    return i;
}

// 24-bit reading of 64 frames of a one- or two-channel packet: each sixteen samples are
// gathered from the two 64-byte loads that hold them, into the top three bytes of their lanes,
// by one two-source byte permute (byte 0 of a lane is left as it comes: the arithmetic shift
// drops it). Vector v takes its first operand from load first[v], its second from the next.
struct Read24x64 {
    int8_t index[4][64];
    int first[4];
};
constexpr Read24x64 MakeRead24x64(int channels, int channel) {
    Read24x64 r{};
    const int stride = 3 * channels;
    for (int v = 0; v < 4; ++v) {
        r.first[v] = 16 * v * stride / 64;
        for (int k = 0; k < 16; ++k) {
            for (int m = 0; m < 3; ++m) {  // sample byte m (most significant first) to lane byte 3 - m
                const int pos = (16 * v + k) * stride + 3 * channel + m;
                const int8_t at = static_cast<int8_t>((pos / 64 == r.first[v] ? 0 : 64) + pos % 64);
                r.index[v][4 * k + 3 - m] = at;
                if (m == 2)
                    r.index[v][4 * k] = at;
            }
        }
    }
    return r;
}
// One channel; two channels, channel 0 and 1.
constexpr Read24x64 kRead24x64[3] = {MakeRead24x64(1, 0), MakeRead24x64(2, 0), MakeRead24x64(2, 1)};

template <int kChannels>
RTP_AVX512 uint32_t Read24Avx512(const uint8_t* frame, uint32_t channel, float* dst, uint32_t n) {
    constexpr __mmask16 kAll = 0xFFFF;
    constexpr int kLoads = 3 * kChannels;
    const Read24x64& t = kRead24x64[kChannels - 1 + int(channel)];
    __m512i index[4];
    for (int v = 0; v < 4; ++v)
        index[v] = _mm512_loadu_si512(t.index[v]);
    const __m512 scale = _mm512_set1_ps(1.0f / 8388607.0f);
    uint32_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const uint8_t* p = frame + size_t(kLoads) * 64 * (i / 64);
        __m512i in[kLoads];
        for (int k = 0; k < kLoads; ++k)
            in[k] = _mm512_loadu_si512(p + 64 * k);
        for (int v = 0; v < 4; ++v) {
            const int a = t.first[v], b = a + 1 < kLoads ? a + 1 : a;
            const __m512i codes = _mm512_maskz_srai_epi32(kAll, _mm512_permutex2var_epi8(in[a], index[v], in[b]), 8);
            _mm512_storeu_ps(dst + i + 16 * v, _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(kAll, codes), scale));
        }
    }
    return i;
}

inline bool Handled(uint32_t channels, uint32_t channel) {
    return (channels == 1 && channel == 0) || (channels == 2 && channel < 2);
}

}  // namespace rtp_kernels_impl

using namespace rtp_kernels_impl;

uint32_t Write16(const float* src, uint8_t* frame, uint32_t channels, uint32_t channel, uint32_t n) {
    return Handled(channels, channel) && HasAvx2() ? Write16Avx2(src, frame, channels, channel, n) : 0;
}
uint32_t Write24(const float* src, uint8_t* frame, uint32_t channels, uint32_t channel, uint32_t n) {
    return Handled(channels, channel) && HasAvx2() ? Write24ChannelAvx2(src, frame, channels, channel, n) : 0;
}
uint32_t Write24Interleaved(const float* src, uint8_t* p, uint32_t n) {
    if (!HasAvx2())
        return 0;
    const uint32_t done = HasAvx512Vbmi() ? Write24InterleavedAvx512(src, p, n) : 0;
    return done + Write24InterleavedAvx2(src + done, p + 3 * size_t(done), n - done);
}
uint32_t Read16(const uint8_t* frame, uint32_t channels, uint32_t channel, float* dst, uint32_t n) {
    return Handled(channels, channel) && HasAvx2() ? Read16Avx2(frame, channels, channel, dst, n) : 0;
}
uint32_t Read24(const uint8_t* frame, uint32_t channels, uint32_t channel, float* dst, uint32_t n,
                const uint8_t* end) {
    if (!Handled(channels, channel) || !HasAvx2())
        return 0;
    uint32_t done = 0;
    if (HasAvx512Vbmi())
        done = channels == 1 ? Read24Avx512<1>(frame, channel, dst, n) : Read24Avx512<2>(frame, channel, dst, n);
    return done + Read24Avx2(frame + 3 * size_t(channels) * done, channels, channel, dst + done, n - done, end);
}

#else

uint32_t Write16(const float*, uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t Write24(const float*, uint8_t*, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t Write24Interleaved(const float*, uint8_t*, uint32_t) { return 0; }
uint32_t Read16(const uint8_t*, uint32_t, uint32_t, float*, uint32_t) { return 0; }
uint32_t Read24(const uint8_t*, uint32_t, uint32_t, float*, uint32_t, const uint8_t*) { return 0; }

#endif

}  // namespace Network::rtp_kernels
