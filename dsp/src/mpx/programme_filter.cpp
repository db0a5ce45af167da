#include "mpx/programme_filter.h"

#include "mpx/run_widest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>
#include <utility>

namespace mpx {

namespace {

constexpr double kPreEmphasisMatchHz = 14000.0;
constexpr double kCutEdgeHz = 15000.0;
constexpr int kCutOrder = 8;
constexpr double kCutRippleDb = 0.5;

template <class T>
dsp::_BiquadCoeffs<T> ToPrecision(const dsp::_BiquadCoeffs<double>& c) {
    dsp::_BiquadCoeffs<T> out;
    out.a2 = T(c.a2);
    out.b2 = T(c.b2);
    out.a1 = T(c.a1);
    out.b1 = T(c.b1);
    out.b0 = T(c.b0);
    out.type = c.type;
    return out;
}

}  // namespace

namespace programme_filter_detail {

// The pre-emphasis recursion over a block, its coefficients and state held in registers; without
// pre-emphasis it passes the frame on.
template <bool kEmphasis, class Pair>
struct EmphasisRun {
    Pair b0, b1, a1, x, y;
    Pair operator()(Pair v) {
        if constexpr (kEmphasis) {
            y = b0 * v + b1 * x - a1 * y;
            x = v;
            return y;
        } else {
            return v;
        }
    }
};

// Four samples in one vector register: two frames of both channels.
template <class T>
struct QuadOf;
template <>
struct QuadOf<float> {
    typedef float type __attribute__((vector_size(4 * sizeof(float))));
    typedef int32_t mask __attribute__((vector_size(4 * sizeof(int32_t))));
};
template <>
struct QuadOf<double> {
    typedef double type __attribute__((vector_size(4 * sizeof(double))));
    typedef int64_t mask __attribute__((vector_size(4 * sizeof(int64_t))));
};
template <class T>
using Quad = typename QuadOf<T>::type;
template <class T>
using QuadMask = typename QuadOf<T>::mask;

// Four frames of two signals (the sum and the difference, or the two channels), each signal's
// frames in order in lanes 0-3 of its own register or 128-bit half, so that every shift the
// pre-emphasis needs stays inside one: [s0 s1 s2 s3 | d0 d1 d2 d3]. One type per sample type and
// width; each computes every lane by the same operations in the same order, so that both widths
// give the same bits.
template <class T, bool kWide>
struct EmphasisBlock;

#if defined(DSP_HAVE_SSE2_KERNELS)
template <>
struct EmphasisBlock<float, false> {
    __m128 s, d;
    using Count = __m128i;
    static EmphasisBlock Splat(float v) { return {_mm_set1_ps(v), _mm_set1_ps(v)}; }
    friend EmphasisBlock operator+(EmphasisBlock a, EmphasisBlock b) { return {_mm_add_ps(a.s, b.s), _mm_add_ps(a.d, b.d)}; }
    friend EmphasisBlock operator*(EmphasisBlock a, EmphasisBlock b) { return {_mm_mul_ps(a.s, b.s), _mm_mul_ps(a.d, b.d)}; }
    // v moved up by kLanes lanes, p's last frames below it: [p3 v0 v1 v2], [p2 p3 v0 v1] or
    // [p1 p2 p3 v0].
    template <int kLanes>
    static __m128 Shift(__m128 p, __m128 v) {
        if constexpr (kLanes == 2)
            return _mm_shuffle_ps(p, v, _MM_SHUFFLE(1, 0, 3, 2));
        const __m128 t = _mm_shuffle_ps(p, v, _MM_SHUFFLE(0, 0, 3, 3));  // p3 p3 v0 v0
        if constexpr (kLanes == 1)
            return _mm_shuffle_ps(t, v, _MM_SHUFFLE(2, 1, 2, 0));
        else
            return _mm_shuffle_ps(p, t, _MM_SHUFFLE(2, 0, 2, 1));
    }
    template <int kLanes>
    friend EmphasisBlock Behind(EmphasisBlock p, EmphasisBlock v) {
        return {Shift<kLanes>(p.s, v.s), Shift<kLanes>(p.d, v.d)};
    }
    // A non-finite sample (x - x is NaN) becomes 0; each finite one adds 1 to a lane of `finite`.
    template <bool kCheck>
    static __m128 Finite(__m128 x, Count& finite) {
        if constexpr (!kCheck)
            return x;
        const __m128 keep = _mm_cmpeq_ps(_mm_sub_ps(x, x), _mm_setzero_ps());
        finite = _mm_sub_epi32(finite, _mm_castps_si128(keep));
        return _mm_and_ps(x, keep);
    }
    // Frames of interleaved stereo: l + r and l - r (the scale is in the coefficients).
    template <bool kCheck>
    static EmphasisBlock Stereo(const float* p, Count& finite) {
        const __m128 x0 = Finite<kCheck>(_mm_loadu_ps(p), finite), x1 = Finite<kCheck>(_mm_loadu_ps(p + 4), finite);
        const __m128 l = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 r = _mm_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1));
        return {_mm_add_ps(l, r), _mm_sub_ps(l, r)};
    }
    static EmphasisBlock Channels(const float* a, const float* b) { return {_mm_loadu_ps(a), _mm_loadu_ps(b)}; }
    void Store(float* a, float* b) const {
        _mm_storeu_ps(a, s);
        _mm_storeu_ps(b, d);
    }
    static size_t Total(Count c) {
        alignas(16) int32_t n[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(n), c);
        return size_t(n[0]) + size_t(n[1]) + size_t(n[2]) + size_t(n[3]);
    }
};

template <>
struct EmphasisBlock<double, false> {
    __m128d s0, s1, d0, d1;  // frames 0-1 and 2-3
    using Count = __m128i;
    static EmphasisBlock Splat(double v) {
        const __m128d x = _mm_set1_pd(v);
        return {x, x, x, x};
    }
    friend EmphasisBlock operator+(EmphasisBlock a, EmphasisBlock b) {
        return {_mm_add_pd(a.s0, b.s0), _mm_add_pd(a.s1, b.s1), _mm_add_pd(a.d0, b.d0), _mm_add_pd(a.d1, b.d1)};
    }
    friend EmphasisBlock operator*(EmphasisBlock a, EmphasisBlock b) {
        return {_mm_mul_pd(a.s0, b.s0), _mm_mul_pd(a.s1, b.s1), _mm_mul_pd(a.d0, b.d0), _mm_mul_pd(a.d1, b.d1)};
    }
    template <int kLanes>
    friend EmphasisBlock Behind(EmphasisBlock p, EmphasisBlock v) {
        if constexpr (kLanes == 1)
            return {_mm_shuffle_pd(p.s1, v.s0, 1), _mm_shuffle_pd(v.s0, v.s1, 1), _mm_shuffle_pd(p.d1, v.d0, 1),
                    _mm_shuffle_pd(v.d0, v.d1, 1)};
        else if constexpr (kLanes == 2)
            return {p.s1, v.s0, p.d1, v.d0};
        else
            return {_mm_shuffle_pd(p.s0, p.s1, 1), _mm_shuffle_pd(p.s1, v.s0, 1), _mm_shuffle_pd(p.d0, p.d1, 1),
                    _mm_shuffle_pd(p.d1, v.d0, 1)};
    }
    template <bool kCheck>
    static __m128d Finite(__m128d x, Count& finite) {
        if constexpr (!kCheck)
            return x;
        const __m128d keep = _mm_cmpeq_pd(_mm_sub_pd(x, x), _mm_setzero_pd());
        finite = _mm_sub_epi64(finite, _mm_castpd_si128(keep));
        return _mm_and_pd(x, keep);
    }
    template <bool kCheck>
    static EmphasisBlock Stereo(const double* p, Count& finite) {
        const __m128d x0 = Finite<kCheck>(_mm_loadu_pd(p), finite), x1 = Finite<kCheck>(_mm_loadu_pd(p + 2), finite);
        const __m128d x2 = Finite<kCheck>(_mm_loadu_pd(p + 4), finite), x3 = Finite<kCheck>(_mm_loadu_pd(p + 6), finite);
        const __m128d l0 = _mm_unpacklo_pd(x0, x1), r0 = _mm_unpackhi_pd(x0, x1);
        const __m128d l1 = _mm_unpacklo_pd(x2, x3), r1 = _mm_unpackhi_pd(x2, x3);
        return {_mm_add_pd(l0, r0), _mm_add_pd(l1, r1), _mm_sub_pd(l0, r0), _mm_sub_pd(l1, r1)};
    }
    static EmphasisBlock Channels(const double* a, const double* b) {
        return {_mm_loadu_pd(a), _mm_loadu_pd(a + 2), _mm_loadu_pd(b), _mm_loadu_pd(b + 2)};
    }
    void Store(double* a, double* b) const {
        _mm_storeu_pd(a, s0);
        _mm_storeu_pd(a + 2, s1);
        _mm_storeu_pd(b, d0);
        _mm_storeu_pd(b + 2, d1);
    }
    static size_t Total(Count c) {
        alignas(16) int64_t n[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(n), c);
        return size_t(n[0]) + size_t(n[1]);
    }
};
#endif

#if defined(DSP_HAVE_AVX2_KERNELS)
template <>
struct EmphasisBlock<float, true> {
    __m256 v;
    using Count = __m256i;
    DSP_TARGET_AVX2 static EmphasisBlock Splat(float x) { return {_mm256_set1_ps(x)}; }
    DSP_TARGET_AVX2 friend EmphasisBlock operator+(EmphasisBlock a, EmphasisBlock b) { return {_mm256_add_ps(a.v, b.v)}; }
    DSP_TARGET_AVX2 friend EmphasisBlock operator*(EmphasisBlock a, EmphasisBlock b) { return {_mm256_mul_ps(a.v, b.v)}; }
    template <int kLanes>
    DSP_TARGET_AVX2 friend EmphasisBlock Behind(EmphasisBlock p, EmphasisBlock v) {
        return {_mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(v.v), _mm256_castps_si256(p.v), 16 - 4 * kLanes))};
    }
    // Frames 0-1 and 2-3 each in both halves, so that one in-lane shuffle parts l and r into
    // [l | l] and [r | r]: l + r, and l - r as l + (-r), the same bits. Only the low half counts
    // the finite samples.
    template <bool kCheck>
    DSP_TARGET_AVX2 static __m256 Finite(__m256 x, Count& finite) {
        if constexpr (!kCheck)
            return x;
        const __m256 keep = _mm256_cmp_ps(_mm256_sub_ps(x, x), _mm256_setzero_ps(), _CMP_EQ_OQ);
        finite = _mm256_sub_epi32(finite, _mm256_castps_si256(keep));
        return _mm256_and_ps(x, keep);
    }
    template <bool kCheck>
    DSP_TARGET_AVX2 static EmphasisBlock Stereo(const float* p, Count& finite) {
        const __m256 x0 = Finite<kCheck>(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)), finite);
        const __m256 x1 = Finite<kCheck>(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(p + 4)), finite);
        const __m256 l = _mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(2, 0, 2, 0));
        const __m256 r = _mm256_shuffle_ps(x0, x1, _MM_SHUFFLE(3, 1, 3, 1));
        const __m256 turn = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, 0, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN));
        return {_mm256_add_ps(l, _mm256_xor_ps(r, turn))};
    }
    DSP_TARGET_AVX2 static EmphasisBlock Channels(const float* a, const float* b) {
        return {_mm256_setr_m128(_mm_loadu_ps(a), _mm_loadu_ps(b))};
    }
    DSP_TARGET_AVX2 void Store(float* a, float* b) const {
        _mm_storeu_ps(a, _mm256_castps256_ps128(v));
        _mm_storeu_ps(b, _mm256_extractf128_ps(v, 1));
    }
    DSP_TARGET_AVX2 static size_t Total(Count c) {
        alignas(16) int32_t n[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(n), _mm256_castsi256_si128(c));
        return size_t(n[0]) + size_t(n[1]) + size_t(n[2]) + size_t(n[3]);
    }
};

// Frames 0-1 and 2-3 in two registers, each [s s | d d]: the narrow form's operations, two
// registers of it in one.
template <>
struct EmphasisBlock<double, true> {
    __m256d a, b;
    using Count = __m256i;
    DSP_TARGET_AVX2 static EmphasisBlock Splat(double x) { return {_mm256_set1_pd(x), _mm256_set1_pd(x)}; }
    DSP_TARGET_AVX2 friend EmphasisBlock operator+(EmphasisBlock x, EmphasisBlock y) {
        return {_mm256_add_pd(x.a, y.a), _mm256_add_pd(x.b, y.b)};
    }
    DSP_TARGET_AVX2 friend EmphasisBlock operator*(EmphasisBlock x, EmphasisBlock y) {
        return {_mm256_mul_pd(x.a, y.a), _mm256_mul_pd(x.b, y.b)};
    }
    template <int kLanes>
    DSP_TARGET_AVX2 friend EmphasisBlock Behind(EmphasisBlock p, EmphasisBlock v) {
        if constexpr (kLanes == 1)
            return {_mm256_shuffle_pd(p.b, v.a, 0x5), _mm256_shuffle_pd(v.a, v.b, 0x5)};
        else if constexpr (kLanes == 2)
            return {p.b, v.a};
        else
            return {_mm256_shuffle_pd(p.a, p.b, 0x5), _mm256_shuffle_pd(p.b, v.a, 0x5)};
    }
    // As the single-precision form: each frame in both halves, the low half counting.
    template <bool kCheck>
    DSP_TARGET_AVX2 static __m256d Finite(__m256d x, Count& finite) {
        if constexpr (!kCheck)
            return x;
        const __m256d keep = _mm256_cmp_pd(_mm256_sub_pd(x, x), _mm256_setzero_pd(), _CMP_EQ_OQ);
        finite = _mm256_sub_epi64(finite, _mm256_castpd_si256(keep));
        return _mm256_and_pd(x, keep);
    }
    template <bool kCheck>
    DSP_TARGET_AVX2 static __m256d Two(const double* p, Count& finite) {
        const __m256d x0 = Finite<kCheck>(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p)), finite);
        const __m256d x1 = Finite<kCheck>(_mm256_broadcast_pd(reinterpret_cast<const __m128d*>(p + 2)), finite);
        const __m256d turn = _mm256_castsi256_pd(_mm256_setr_epi64x(0, 0, INT64_MIN, INT64_MIN));
        return _mm256_add_pd(_mm256_unpacklo_pd(x0, x1), _mm256_xor_pd(_mm256_unpackhi_pd(x0, x1), turn));
    }
    template <bool kCheck>
    DSP_TARGET_AVX2 static EmphasisBlock Stereo(const double* p, Count& finite) {
        return {Two<kCheck>(p, finite), Two<kCheck>(p + 4, finite)};
    }
    DSP_TARGET_AVX2 static EmphasisBlock Channels(const double* x, const double* y) {
        return {_mm256_setr_m128d(_mm_loadu_pd(x), _mm_loadu_pd(y)), _mm256_setr_m128d(_mm_loadu_pd(x + 2), _mm_loadu_pd(y + 2))};
    }
    DSP_TARGET_AVX2 void Store(double* x, double* y) const {
        _mm_storeu_pd(x, _mm256_castpd256_pd128(a));
        _mm_storeu_pd(y, _mm256_extractf128_pd(a, 1));
        _mm_storeu_pd(x + 2, _mm256_castpd256_pd128(b));
        _mm_storeu_pd(y + 2, _mm256_extractf128_pd(b, 1));
    }
    DSP_TARGET_AVX2 static size_t Total(Count c) {
        alignas(16) int64_t n[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(n), _mm256_castsi256_si128(c));
        return size_t(n[0]) + size_t(n[1]);
    }
};
#endif

// The two channels of frame i, times a gain: Process's input. Two(i) gives frames i and i + 1.
template <class T, class Pair>
struct ChannelsRead {
    const T* first;
    const T* second;
    Pair gain;
    Pair operator()(size_t i) const { return Pair{first[i], second[i]} * gain; }
    Quad<T> Two(size_t i) const {
        return Quad<T>{first[i], second[i], first[i + 1], second[i + 1]} * Quad<T>{gain[0], gain[1], gain[0], gain[1]};
    }
    // Frames i to i + 3 of each channel, without the gain: Scale().
    template <class B>
    B Block(size_t i, typename B::Count&) const {
        return B::Channels(first + i, second + i);
    }
    // Frames i to i + n - 1 (n < 4), the rest 0.
    template <class B>
    B Tail(size_t i, size_t n) const {
        T a[4] = {}, b[4] = {};
        std::copy_n(first + i, n, a);
        std::copy_n(second + i, n, b);
        return B::Channels(a, b);
    }
    T Scale() const { return gain[0]; }
    void AddFinite(size_t) {}
    // Frames i to i + 3, two to a Quad.
    void Four(size_t i, Quad<T>& low, Quad<T>& high) const {
        low = Two(i);
        high = Two(i + 2);
    }
};

// Sum and difference of the interleaved stereo frame i, times a gain, a non-finite sample taken
// as 0 and counted: ProcessStereo's input. Two(i) gives frames i and i + 1, by the same
// operations on each sample.
// Without kCheck every sample is taken as finite and none is counted: for a pass whose output is
// recomputed when a non-finite sample may have been among its input.
template <class T, class Pair, class Mask, bool kCheck = true>
struct StereoRead {
    const T* stereo;
    Pair half;
    // A lane's mask is -1 for each finite sample it saw.
    Mask finite = {};
    QuadMask<T> finiteTwo = {};
    Pair operator()(size_t i) {
        const Pair x = {stereo[2 * i], stereo[2 * i + 1]};
        if constexpr (!kCheck)
            return Pair{x[0] + x[1], x[0] - x[1]} * half;
        // x - x is 0 for a finite sample and NaN otherwise; a lane's mask is -1 or 0.
        const Mask keep = (x - x) == Pair{};
        finite += keep;
        const Pair v = Pair(Mask(x) & keep);
        return Pair{v[0] + v[1], v[0] - v[1]} * half;
    }
    Quad<T> Two(size_t i) {
        using Q = Quad<T>;
        using M = QuadMask<T>;
        Q x;
        std::memcpy(&x, stereo + 2 * i, sizeof x);
        const M keep = (x - x) == Q{};
        finiteTwo += keep;
        const Q v = Q(M(x) & keep);
        // The difference as the sum with the right sample's sign turned: the same bits.
        using Lane = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;
        constexpr Lane kSign = std::numeric_limits<Lane>::min();
        const M turn = {0, kSign, 0, kSign};
        const Q left = __builtin_shuffle(v, M{0, 0, 2, 2});
        const Q right = Q(M(__builtin_shuffle(v, M{1, 1, 3, 3})) ^ turn);
        return (left + right) * Q{half[0], half[1], half[0], half[1]};
    }
    // Sums and differences of frames i to i + 3: the channels parted, the sums and differences
    // of four frames in one operation each.
    void Halves(size_t i, Quad<T>& sum, Quad<T>& difference) {
        using Q = Quad<T>;
        using M = QuadMask<T>;
        Q x0, x1;
        std::memcpy(&x0, stereo + 2 * i, sizeof x0);
        std::memcpy(&x1, stereo + 2 * i + 4, sizeof x1);
        const M keep0 = (x0 - x0) == Q{}, keep1 = (x1 - x1) == Q{};
        finiteTwo += keep0;
        finiteTwo += keep1;
        const Q v0 = Q(M(x0) & keep0), v1 = Q(M(x1) & keep1);
        const Q left = __builtin_shuffle(v0, v1, M{0, 2, 4, 6});
        const Q right = __builtin_shuffle(v0, v1, M{1, 3, 5, 7});
        const Q h = {half[0], half[1], half[0], half[1]};
        sum = (left + right) * h;
        difference = (left - right) * h;
    }
    // Frames i to i + 3, two to a Quad: Halves put back in pairs.
    void Four(size_t i, Quad<T>& low, Quad<T>& high) {
        using M = QuadMask<T>;
        Quad<T> sum, difference;
        Halves(i, sum, difference);
        low = __builtin_shuffle(sum, difference, M{0, 4, 1, 5});
        high = __builtin_shuffle(sum, difference, M{2, 6, 3, 7});
    }
    // Sums and differences of frames i to i + 3, in the lanes of a block, without the gain,
    // which the block's coefficients carry: Scale().
    template <class B>
    B Block(size_t i, typename B::Count& count) const {
        return B::template Stereo<kCheck>(stereo + 2 * i, count);
    }
    // Frames i to i + n - 1 (n < 4), the rest 0 and not counted.
    template <class B>
    B Tail(size_t i, size_t n) {
        T padded[8] = {};
        std::copy_n(stereo + 2 * i, 2 * n, padded);
        typename B::Count count{};
        const B v = B::template Stereo<kCheck>(padded, count);
        if constexpr (kCheck)
            finiteInBlocks += B::Total(count) - 2 * (4 - n);
        return v;
    }
    T Scale() const { return half[0]; }
    size_t finiteInBlocks = 0;
    void AddFinite(size_t n) { finiteInBlocks += n; }
    // The finite samples seen.
    size_t Finite() const {
        size_t n = finiteInBlocks + size_t(-finite[0]) + size_t(-finite[1]);
        for (size_t k = 0; k < 4; ++k)
            n += size_t(-finiteTwo[k]);
        return n;
    }
};

// The pre-emphasis y[n] = b0 v[n] + b1 v[n - 1] + c y[n - 1] (c = -a1) over four frames of each
// signal at a time, frame after frame's wait for the one before replaced by sums that run in
// parallel. Its impulse response is h0 = b0, hm = c^(m - 1) g with g = b1 + c b0, so that
//   y[n] = h0 v[n] + h1 v[n - 1] + h2 v[n - 2] + h3 v[n - 3] + c^3 b1 v[n - 4] + c^4 y[n - 4]:
// each lane waits only for its own output a block before, through one product and one sum, with
// no move between lanes on that path; the four products of the inputs are summed as a tree. The
// reader's gain (one half for the sum and difference) is in the coefficients.
template <class B, class T>
struct EmphasisScan {
    B h0, h1, h2, h3;
    B older;  // c^3 b1, for the input a block before
    B c4;     // c^4, for the output a block before
    static EmphasisScan Make(T eb0, T eb1, T ea1, T gain) {
        const double c = -double(ea1);
        const double b1 = double(eb1) * double(gain), g = b1 + c * double(eb0) * double(gain);
        return {B::Splat(eb0 * gain),   B::Splat(T(g)),          B::Splat(T(g * c)),
                B::Splat(T(g * c * c)), B::Splat(T(b1 * (c * c * c))), B::Splat(T(c * c * c * c))};
    }
};

// All `frames` frames, read by `read.Block`, to first[i ...] and second[i ...], four at a time;
// `in` and `out` carry each signal's last four inputs (without the gain) and outputs over, oldest
// first, so that every frame is the one same sum whatever the calls a programme comes in: the
// first block of a call waits for the last one of the call before as any block for the one
// before it, and the frames after the last whole block are a block whose missing frames are 0,
// kept in part. Measured with AVX2 in single precision: the numerators and a scan of two steps
// over them in place of the taps, or every block from the last output before it (a broadcast on
// the path each block waits for), took longer; eight frames a turn were no faster.
template <class B, class T, class Read>
void RunEmphasisBlocks(const EmphasisScan<B, T>& e, Read& read, T* first, T* second, size_t frames, T (&in)[2][4],
                       T (&out)[2][4]) {
    typename B::Count finite{};
    B before = B::Channels(in[0], in[1]);
    B y = B::Channels(out[0], out[1]);
    auto step = [&](const B& v) {
        const B z = ((e.h0 * v + e.h1 * Behind<1>(before, v)) + (e.h2 * Behind<2>(before, v) + e.h3 * Behind<3>(before, v))) +
                    e.older * before;
        return z + e.c4 * y;
    };
    size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const B v = read.template Block<B>(i, finite);
        y = step(v);
        before = v;
        y.Store(first + i, second + i);
    }
    read.AddFinite(B::Total(finite));
    if (const size_t left = frames - i) {
        const B v = read.template Tail<B>(i, left);
        const B z = step(v);
        T s[4], d[4];
        z.Store(s, d);
        std::copy_n(s, left, first + i);
        std::copy_n(d, left, second + i);
        // The last four frames: the block before's last ones below the new ones.
        if (left == 1) {
            before = Behind<3>(before, v);
            y = Behind<3>(y, z);
        } else if (left == 2) {
            before = Behind<2>(before, v);
            y = Behind<2>(y, z);
        } else {
            before = Behind<1>(before, v);
            y = Behind<1>(y, z);
        }
    }
    before.Store(in[0], in[1]);
    y.Store(out[0], out[1]);
}

}  // namespace programme_filter_detail

dsp::_BiquadCoeffs<double> PreEmphasisSection(double tau, double rate) {
    const double k = 2.0 * rate;
    const double wm = 2.0 * std::numbers::pi * kPreEmphasisMatchHz;
    const double warped = k * std::tan(wm / k);
    // |1 + j warped tau| / |1 + j warped tau_p| = |1 + j wm tau|
    const double r = (1.0 + tau * tau * warped * warped) / (1.0 + tau * tau * wm * wm);
    const double tauP = std::sqrt(std::max(r - 1.0, 0.0)) / warped;
    const double norm = 1.0 + k * tauP;
    dsp::_BiquadCoeffs<double> c;
    c.b0 = (1.0 + k * tau) / norm;
    c.b1 = (1.0 - k * tau) / norm;
    c.a1 = (1.0 - k * tauP) / norm;
    c.b2 = 0.0;
    c.a2 = 0.0;
    c.type = dsp::BiquadFilterType::HPS;
    return c;
}

std::vector<dsp::_BiquadCoeffs<double>> CutFilterSections(double rate) {
    const double eps2 = std::pow(10.0, kCutRippleDb / 10.0) - 1.0;
    const double mu = std::asinh(1.0 / std::sqrt(eps2)) / kCutOrder;
    const double k = 2.0 * rate;
    const double edge = k * std::tan(std::numbers::pi * kCutEdgeHz / rate);
    // Each section passes DC at 1, which puts an even order's ripple between 0 and +0.5 dB:
    // lowered by half the ripple, spread over the sections.
    const double centre = std::pow(1.0 + eps2, -0.25 / (kCutOrder / 2));
    std::vector<dsp::_BiquadCoeffs<double>> sections;
    for (int i = 1; i <= kCutOrder / 2; ++i) {
        const double theta = std::numbers::pi * (2 * i - 1) / (2.0 * kCutOrder);
        const double sigma = -std::sinh(mu) * std::sin(theta) * edge;
        const double omega = std::cosh(mu) * std::cos(theta) * edge;
        const double p2 = sigma * sigma + omega * omega;
        const double a0 = k * k - 2.0 * sigma * k + p2;
        dsp::_BiquadCoeffs<double> c;
        c.a1 = 2.0 * (p2 - k * k) / a0;
        c.a2 = (k * k + 2.0 * sigma * k + p2) / a0;
        c.b0 = p2 / a0 * centre;
        c.b1 = 2.0 * c.b0;
        c.b2 = c.b0;
        c.type = dsp::BiquadFilterType::LPF;
        sections.push_back(c);
    }
    return sections;
}

template <class T>
ProgrammeFilter<T>::ProgrammeFilter(double rate, double preEmphasisTau, bool cut) {
    if (preEmphasisTau > 0.0) {
        const auto c = PreEmphasisSection(preEmphasisTau, rate);
        _emphasis = true;
        _eb0 = T(c.b0);
        _eb1 = T(c.b1);
        _ea1 = T(c.a1);
    }
    if (cut) {
        const auto designs = CutFilterSections(rate);
        static_assert(kCutOrder / 2 == kCutSections);
        _cut = true;
        double gain = 1.0;
        for (size_t k = 0; k < kCutSections; ++k) {
            _coeffs[k] = ToPrecision<T>(designs[k]);
            gain *= designs[k].b0;
        }
        if constexpr (std::is_same_v<T, float>)
            _cutGain = T(gain);
    }
}

template <class T>
void ProgrammeFilter<T>::Process(T* first, T* second, size_t frames) {
    programme_filter_detail::ChannelsRead<T, Pair> read{first, second, Pair{} + _cutGain};
    _Dispatch(read, first, second, frames);
}

template <class T>
size_t ProgrammeFilter<T>::ProcessStereo(const T* stereo, T* sum, T* difference, size_t frames) {
    const Pair half = Pair{} + T(0.5) * _cutGain;
    if (_emphasis && !_cut) {
        // The pre-emphasis carries a non-finite sample into every output after it, its state
        // included, and gives finite ones for finite input. So the input is first taken as all
        // finite, without a check in the loop, and only when the state after it is not finite
        // is it filtered again from the state before, its non-finite samples taken as 0 and
        // counted: for finite input both passes give the same bits.
        const Pair ex = _ex, ey = _ey;
        const History history = _history;
        programme_filter_detail::StereoRead<T, Pair, Mask, false> unchecked{stereo, half};
        RunWidest([&](auto wide) { _Run<true, false, decltype(wide)::value>(unchecked, sum, difference, frames); });
        const auto finite = [](Pair p) { return std::isfinite(p[0]) && std::isfinite(p[1]); };
        bool allFinite = finite(_ey) && finite(_ex);
        for (size_t k = 0; k < 2; ++k)
            for (size_t m = 0; m < 4; ++m)
                allFinite = allFinite && std::isfinite(_history.in[k][m]) && std::isfinite(_history.out[k][m]);
        if (allFinite) [[likely]]
            return 0;
        _ex = ex;
        _ey = ey;
        _history = history;
    }
    programme_filter_detail::StereoRead<T, Pair, Mask> read{stereo, half};
    _Dispatch(read, sum, difference, frames);
    return 2 * frames - read.Finite();
}

template <class T>
template <class Read>
void ProgrammeFilter<T>::_Dispatch(Read& read, T* first, T* second, size_t frames) {
    RunWidest([&](auto wide) {
        constexpr bool kWide = decltype(wide)::value;
        if (_emphasis && _cut)
            _Run<true, true, kWide>(read, first, second, frames);
        else if (_emphasis)
            _Run<true, false, kWide>(read, first, second, frames);
        else if (_cut)
            _Run<false, true, kWide>(read, first, second, frames);
        else
            _Run<false, false, kWide>(read, first, second, frames);
    });
}

template <class T>
template <bool kEmphasis, class Read>
void ProgrammeFilter<T>::_RunFourLanes(Read& read, float* first, float* second, size_t frames) {
    // Two vectors of four lanes: X carries sections 0 and 1, Y sections 2 and 3, both channels
    // each. At tick t section k works on frame t - 2k, whose input is what section k - 1 gave two
    // ticks before, so that the four sections of a tick do not wait for each other, and a
    // vector's sections wait for their own inputs through two ticks: a tick waits only for each
    // section's own recursion, where a frame run through the sections in turn waits for all
    // four. That recursion subtracts a2 w2, which is ready a tick ahead, before a1 w1, so that it
    // waits for its last state through one product and one subtraction. Every lane computes the
    // same operations for its section and frame at either width. In the first six ticks and the
    // six after the last frame some sections have no frame: those ticks put the idle lanes'
    // states back.
    // What does not recur runs ahead over chunks of kFourLaneChunk frames, four frames at a time:
    // the input and the pre-emphasis's numerator, b0 v + b1 x (its recursion stays in the ticks).
    // The outputs gather interleaved and are parted after each chunk.
    using Quad = programme_filter_detail::Quad<float>;
    using Lanes = programme_filter_detail::QuadMask<float>;
    constexpr size_t kSkew = 2;  // frames between a section and the next
    constexpr size_t kBehind = kSkew * (kCutSections - 1);
    // Two ticks a turn use the two slots of outX and outY (0, then 1) from an even tick on.
    static_assert(kBehind % 2 == 0 && kFourLaneChunk % 2 == 0);
    if (frames == 0)
        return;
    // A copy whose address is not taken: what it holds stays in registers, where a store might
    // otherwise change it; handed back after the pass.
    auto frame = read;
    alignas(16) float ahead[2 * kFourLaneChunk];
    alignas(16) float out[2 * kFourLaneChunk];
    const Quad eb0Two = Quad{} + _eb0, eb1Two = Quad{} + _eb1, ea1Two = Quad{} + _ea1;
    const Pair eb0 = Pair{} + _eb0, eb1 = Pair{} + _eb1;
    Quad v = {0, 0, _ex[0], _ex[1]};  // lanes 2-3: the frame read last
    // The chunk of n frames from `at` into `ahead`, frame i at 2 i.
    auto fillAhead = [&](size_t at, size_t n) {
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            Quad low, high;
            frame.Four(at + i, low, high);
            Quad u0 = low, u1 = high;
            if constexpr (kEmphasis) {
                u0 = eb0Two * low + eb1Two * __builtin_shuffle(v, low, Lanes{2, 3, 4, 5});
                u1 = eb0Two * high + eb1Two * __builtin_shuffle(low, high, Lanes{2, 3, 4, 5});
            }
            v = high;
            std::memcpy(ahead + 2 * i, &u0, sizeof u0);
            std::memcpy(ahead + 2 * i + 4, &u1, sizeof u1);
        }
        for (; i + 2 <= n; i += 2) {
            const Quad next = frame.Two(at + i);
            Quad u = next;
            if constexpr (kEmphasis)
                u = eb0Two * next + eb1Two * __builtin_shuffle(v, next, Lanes{2, 3, 4, 5});
            v = next;
            std::memcpy(ahead + 2 * i, &u, sizeof u);
        }
        if (i < n) {
            const Pair next = frame(at + i);
            const Pair u = kEmphasis ? eb0 * next + eb1 * Pair{v[2], v[3]} : next;
            v = Quad{0, 0, next[0], next[1]};
            std::memcpy(ahead + 2 * i, &u, sizeof u);
        }
    };
    // Frame i of the chunk through the pre-emphasis's recursion (b0 v + b1 x - a1 y, as
    // EmphasisRun sums it), in lanes 0-1; lanes 2-3 stay 0. Its own register, so that the
    // sections never wait for it.
    Quad y = {_ey[0], _ey[1], 0, 0};
    auto emphasised = [&](size_t i) {
#if defined(DSP_HAVE_SSE2_KERNELS)
        Quad u = Quad(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ahead + 2 * i))));
#else
        Quad u = {};
        std::memcpy(&u, ahead + 2 * i, sizeof(Pair));
#endif
        if constexpr (kEmphasis) {
            y = u - ea1Two * y;
            return y;
        } else {
            return u;
        }
    };
    auto lanes = [](float low, float high) { return Quad{low, low, high, high}; };
    const dsp::_BiquadCoeffs<T>* c = _coeffs;
    const Quad a1X = lanes(c[0].a1, c[1].a1), a2X = lanes(c[0].a2, c[1].a2);
    const Quad a1Y = lanes(c[2].a1, c[3].a1), a2Y = lanes(c[2].a2, c[3].a2);
    auto join = [](Pair low, Pair high) { return Quad{low[0], low[1], high[0], high[1]}; };
    Quad w1X = join(_w1[0], _w1[1]), w2X = join(_w2[0], _w2[1]);
    Quad w1Y = join(_w1[2], _w1[3]), w2Y = join(_w2[2], _w2[3]);
    // What the sections gave at the last two ticks, slot t % 2 at tick t: X section 0 (lanes
    // 0-1) and 1 (2-3), Y sections 2 and 3.
    // Four values rather than arrays, which the compiler kept in memory.
    Quad outX0 = {}, outX1 = {}, outY0 = {}, outY1 = {};
    auto outX = [&](auto slot) -> Quad& {
        if constexpr (decltype(slot)::value == 0)
            return outX0;
        else
            return outX1;
    };
    auto outY = [&](auto slot) -> Quad& {
        if constexpr (decltype(slot)::value == 0)
            return outY0;
        else
            return outY1;
    };
    // The input carries the four sections' b0 (_cutGain). The newest state goes where the oldest
    // was: the caller swaps the roles.
    auto stepOver = [](Quad in, Quad a1, Quad a2, Quad& newer, Quad& older) {
        const Quad w = (in - a2 * older) - a1 * newer;
        const Quad o = w + (older + (newer + newer));
        older = w;
        return o;
    };
    // One tick, reading and writing `slot`; `e` is section 0's input in lanes 0-1.
    auto tickOver = [&](auto slot, Quad e, Quad& newerX, Quad& olderX, Quad& newerY, Quad& olderY) {
        Quad& ox = outX(slot);
        Quad& oy = outY(slot);
        const Quad inX = __builtin_shuffle(e, ox, Lanes{0, 1, 4, 5});
        const Quad inY = __builtin_shuffle(ox, oy, Lanes{2, 3, 4, 5});
        ox = stepOver(inX, a1X, a2X, newerX, olderX);
        oy = stepOver(inY, a1Y, a2Y, newerY, olderY);
    };
    using Slot0 = std::integral_constant<size_t, 0>;
    using Slot1 = std::integral_constant<size_t, 1>;
    // Tick t, one alone.
    auto tick = [&](size_t t, Quad e) {
        if (t % kSkew == 1)
            tickOver(Slot1{}, e, w1X, w2X, w1Y, w2Y);
        else
            tickOver(Slot0{}, e, w1X, w2X, w1Y, w2Y);
        std::swap(w1X, w2X);
        std::swap(w1Y, w2Y);
    };
    // Section 3's output at tick t: frame t - kBehind in lanes 2-3.
    auto lastOut = [&](size_t t) { return t % kSkew == 1 ? outY1 : outY0; };
    // Tick t where some sections may have no frame: section k has one when
    // 0 <= t - kSkew k < frames.
    auto edgeTick = [&](size_t t, Quad e) {
        const Quad h1X = w1X, h2X = w2X, h1Y = w1Y, h2Y = w2Y;
        tick(t, e);
        const int32_t started = int32_t(std::min(t, kBehind));
        const int32_t done = t >= frames ? int32_t(t - frames) : -1;
        auto restore = [&](Lanes section, Quad& w1, Quad& w2, Quad h1, Quad h2) {
            const Lanes behind = section * int32_t(kSkew);
            const Lanes active = behind <= started && behind > done;
            w1 = active ? w1 : h1;
            w2 = active ? w2 : h2;
        };
        restore(Lanes{0, 0, 1, 1}, w1X, w2X, h1X, h2X);
        restore(Lanes{2, 2, 3, 3}, w1Y, w2Y, h1Y, h2Y);
    };
    // Section 3's output `o` of tick at + i into slot i.
    auto keep = [&](size_t i, Quad o) {
#if defined(DSP_HAVE_SSE2_KERNELS)
        _mm_storeh_pi(reinterpret_cast<__m64*>(out + 2 * i), o);
#else
        const Pair high = {o[2], o[3]};
        std::memcpy(out + 2 * i, &high, sizeof high);
#endif
    };
    for (size_t at = 0; at < frames; at += kFourLaneChunk) {
        const size_t n = std::min(kFourLaneChunk, frames - at);
        fillAhead(at, n);
        // Tick at + i keeps frame at + i - kBehind in slot i.
        size_t i = 0;
        for (; i < n && at + i < kBehind; ++i)
            edgeTick(at + i, emphasised(i));
        const size_t firstKept = i;
        // Two ticks a turn, so that the states change roles instead of places.
        for (; i + 1 < n; i += 2) {
            tickOver(Slot0{}, emphasised(i), w1X, w2X, w1Y, w2Y);
            keep(i, outY0);
            tickOver(Slot1{}, emphasised(i + 1), w2X, w1X, w2Y, w1Y);
            keep(i + 1, outY1);
        }
        if (i < n) {
            tick(at + i, emphasised(i));
            keep(i, lastOut(at + i));
        }
        for (size_t k = firstKept; k < n; ++k) {
            first[at + k - kBehind] = out[2 * k];
            second[at + k - kBehind] = out[2 * k + 1];
        }
    }
    for (size_t t = frames; t < frames + kBehind; ++t) {
        edgeTick(t, Quad{});
        if (t >= kBehind) {
            const Quad o = lastOut(t);
            first[t - kBehind] = o[2];
            second[t - kBehind] = o[3];
        }
    }
    read = frame;
    _ex = Pair{v[2], v[3]};
    _ey = Pair{y[0], y[1]};
    _w1[0] = Pair{w1X[0], w1X[1]};
    _w1[1] = Pair{w1X[2], w1X[3]};
    _w2[0] = Pair{w2X[0], w2X[1]};
    _w2[1] = Pair{w2X[2], w2X[3]};
    _w1[2] = Pair{w1Y[0], w1Y[1]};
    _w1[3] = Pair{w1Y[2], w1Y[3]};
    _w2[2] = Pair{w2Y[0], w2Y[1]};
    _w2[3] = Pair{w2Y[2], w2Y[3]};
}

template <class T>
template <bool kEmphasis, bool kCut, bool kWide, class Read>
void ProgrammeFilter<T>::_Run(Read& read, T* first, T* second, size_t frames) {
    if constexpr (std::is_same_v<T, float> && kCut) {
        static_assert(kCutSections == 4);
        // Four lanes at either width (kWide: the same loop in AVX encodings). Eight lanes, all
        // four sections in one operation, took longer: their input moved across the halves of
        // the register on the path every tick waits for.
        _RunFourLanes<kEmphasis>(read, first, second, frames);
        return;
    }
    // All sections of a frame in one pass: each recursion waits only for its own previous
    // sample, so that those of the sections overlap. Local copies of the state stay in
    // registers for the block.
    // The coefficients too, broadcast to both lanes once: read from the object, they would be
    // loaded and broadcast again for every frame, as a store to `first` or `second` might have
    // changed them.
    const Pair eb0 = Pair{} + _eb0, eb1 = Pair{} + _eb1, ea1 = Pair{} + _ea1;
    Pair a1[kCutSections], a2[kCutSections], b0[kCutSections], b1[kCutSections], b2[kCutSections];
    for (size_t k = 0; k < kCutSections; ++k) {
        a1[k] = Pair{} + _coeffs[k].a1;
        a2[k] = Pair{} + _coeffs[k].a2;
        b0[k] = Pair{} + _coeffs[k].b0;
        b1[k] = Pair{} + _coeffs[k].b1;
        b2[k] = Pair{} + _coeffs[k].b2;
    }
    programme_filter_detail::EmphasisRun<kEmphasis, Pair> emphasis{eb0, eb1, ea1, _ex, _ey};
    Pair w1[kCutSections], w2[kCutSections];
    for (size_t k = 0; k < kCutSections; ++k) {
        w1[k] = _w1[k];
        w2[k] = _w2[k];
    }
    auto frame = read;  // as in _RunFourLanes; handed back at the end
    size_t i = 0;
#if defined(DSP_HAVE_SSE2_KERNELS)
    if constexpr (kEmphasis && !kCut) {
        using Block = programme_filter_detail::EmphasisBlock<T, kWide>;
        const auto scan = programme_filter_detail::EmphasisScan<Block, T>::Make(_eb0, _eb1, _ea1, frame.Scale());
        programme_filter_detail::RunEmphasisBlocks(scan, frame, first, second, frames, _history.in, _history.out);
        i = frames;
    }
#endif
    for (; i < frames; ++i) {
        Pair v = emphasis(frame(i));
        if constexpr (kCut) {
            for (size_t k = 0; k < kCutSections; ++k) {
                const Pair w = v - a1[k] * w1[k] - a2[k] * w2[k];
                v = b0[k] * w + b1[k] * w1[k] + b2[k] * w2[k];
                w2[k] = w1[k];
                w1[k] = w;
            }
        }
        first[i] = v[0];
        second[i] = v[1];
    }
    read = frame;
    _ex = emphasis.x;
    _ey = emphasis.y;
    for (size_t k = 0; k < kCutSections; ++k) {
        _w1[k] = w1[k];
        _w2[k] = w2[k];
    }
}

template class ProgrammeFilter<float>;
template class ProgrammeFilter<double>;

}  // namespace mpx
