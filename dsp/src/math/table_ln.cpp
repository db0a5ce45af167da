#include "math/table_ln.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "convert/simd_convert_x86.h"

namespace dsp::math {

TableLn::TableLn(double largest, unsigned int bits) {
    const size_t size = size_t(1) << std::clamp(bits, 1u, 24u);
    if (largest > 0.0 && std::isfinite(largest))
        _largest = largest;
    _lnLargest = std::log(_largest);
    _table = std::make_unique<double[]>(size + 1);
    _table[0] = 0.0;
    for (size_t k = 0; k < size; ++k)
        _table[k + 1] = std::log(double(k + 1) / double(size));
    double power = 1.0;
    for (int tens = 0; tens <= 5; ++tens) {
        _indexScale[tens] = power * double(size) / _largest;
        if (tens > 0) {
            // The argument reads with `tens` steps when its product with 10^tens stays within
            // the range; the product grows with the argument, so one limit decides.
            double limit = _largest / power;
            while (limit > 0.0 && limit * power > _largest)
                limit = std::nextafter(limit, 0.0);
            while (std::nextafter(limit, _largest) * power <= _largest)
                limit = std::nextafter(limit, _largest);
            _tenLimit[tens - 1] = limit;
        }
        power *= 10.0;
    }
}

TableLn::~TableLn() = default;

namespace {

#if defined(DSP_HAVE_AVX2_KERNELS)
// The single form's steps on four arguments: the range rules become clamps and selects, and the
// steps of ten compare masks that select the step's scale and correction.
DSP_TARGET_AVX2 size_t TableLnAvx2(const double* table, double largest, double lnLargest, const double* tenLimit,
                                   const double* indexScale, const double* x, double* out, size_t count) {
    const __m256d top = _mm256_set1_pd(largest), smallest = _mm256_set1_pd(DBL_MIN);
    const __m256d half = _mm256_set1_pd(0.5), lnTop = _mm256_set1_pd(lnLargest);
    const __m256d floor = _mm256_set1_pd(TableLn::kFloor);
    __m256d limit[5], scales[6], corrections[6];
    for (int k = 0; k < 6; ++k) {
        if (k < 5)
            limit[k] = _mm256_set1_pd(tenLimit[k]);
        scales[k] = _mm256_set1_pd(indexScale[k]);
        corrections[k] = _mm256_set1_pd(double(k) * std::numbers::ln10);
    }
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        // !(v > DBL_MIN), NaN included: the floor.
        const __m256d tooSmall = _mm256_cmp_pd(v, smallest, _CMP_NGT_UQ);
        // Above the range (and NaN) reads as the largest argument, whose result is ln(largest)
        // exactly: index 2^bits, entry ln 1 = 0, no steps. Below it, anything within the table.
        const __m256d a = _mm256_max_pd(_mm256_min_pd(v, top), smallest);
        // Each limit lies below the one before: the masks nest, and the last that holds wins.
        __m256d scale = scales[0], correction = corrections[0];
        for (int k = 0; k < 5; ++k) {
            const __m256d within = _mm256_cmp_pd(a, limit[k], _CMP_LE_OQ);
            scale = _mm256_blendv_pd(scale, scales[k + 1], within);
            correction = _mm256_blendv_pd(correction, corrections[k + 1], within);
        }
        const __m128i index = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(a, scale), half));
        // Four plain reads: a gather instruction costs more than they do on the processors at hand.
        const __m128d low = _mm_loadh_pd(_mm_load_sd(table + _mm_cvtsi128_si32(index)), table + _mm_extract_epi32(index, 1));
        const __m128d high =
            _mm_loadh_pd(_mm_load_sd(table + _mm_extract_epi32(index, 2)), table + _mm_extract_epi32(index, 3));
        const __m256d entry = _mm256_set_m128d(high, low);
        __m256d y = _mm256_sub_pd(_mm256_add_pd(entry, lnTop), correction);
        const __m256d atZero =
            _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm_cmpeq_epi32(index, _mm_setzero_si128())));
        y = _mm256_blendv_pd(y, floor, _mm256_or_pd(tooSmall, atZero));
        _mm256_storeu_pd(out + i, y);
    }
    return i;
}
#endif

#if defined(DSP_HAVE_AVX2_KERNELS)
// GCC 12 warns about the undefined vectors inside its own AVX-512 intrinsics once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same eight at a time: the compares give mask registers, the steps of ten count up under
// them, and the step's scale and correction come from one permute each.
__attribute__((target("avx512f"))) size_t TableLnAvx512(const double* table, double largest, double lnLargest,
                                                        const double* tenLimit, const double* indexScale,
                                                        const double* x, double* out, size_t count) {
    const __m512d top = _mm512_set1_pd(largest), smallest = _mm512_set1_pd(DBL_MIN);
    const __m512d half = _mm512_set1_pd(0.5), lnTop = _mm512_set1_pd(lnLargest);
    const __m512d floor = _mm512_set1_pd(TableLn::kFloor);
    const __m512i one = _mm512_set1_epi64(1);
    __m512d limit[5];
    for (int k = 0; k < 5; ++k)
        limit[k] = _mm512_set1_pd(tenLimit[k]);
    alignas(64) double scaleRow[8] = {}, correctionRow[8] = {};
    for (int k = 0; k < 6; ++k) {
        scaleRow[k] = indexScale[k];
        correctionRow[k] = double(k) * std::numbers::ln10;
    }
    const __m512d scales = _mm512_load_pd(scaleRow), corrections = _mm512_load_pd(correctionRow);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m512d v = _mm512_loadu_pd(x + i);
        const __mmask8 tooSmall = _mm512_cmp_pd_mask(v, smallest, _CMP_NGT_UQ);
        const __m512d a = _mm512_max_pd(_mm512_min_pd(v, top), smallest);
        __m512i tens = _mm512_setzero_si512();
        for (int k = 0; k < 5; ++k)
            tens = _mm512_mask_add_epi64(tens, _mm512_cmp_pd_mask(a, limit[k], _CMP_LE_OQ), tens, one);
        const __m512d scale = _mm512_permutexvar_pd(tens, scales);
        const __m256i index = _mm512_cvttpd_epi32(_mm512_add_pd(_mm512_mul_pd(a, scale), half));
        const __m512d entry = _mm512_i32gather_pd(index, table, 8);
        const __m512d y = _mm512_sub_pd(_mm512_add_pd(entry, lnTop), _mm512_permutexvar_pd(tens, corrections));
        const __mmask8 atZero = _mm512_cmpeq_epi64_mask(_mm512_cvtepi32_epi64(index), _mm512_setzero_si512());
        _mm512_storeu_pd(out + i, _mm512_mask_mov_pd(y, tooSmall | atZero, floor));
    }
    return i;
}
#pragma GCC diagnostic pop

bool TableLnHasAvx512() {
    static const bool kHas = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") != 0;
    }();
    return kHas && kernels::simd::SimdLevelAllowed(kernels::simd::SimdLevel::Avx512);
}

#endif
}  // namespace

void TableLn::operator()(const double* x, double* out, size_t count) const {
    size_t done = 0;
#if defined(DSP_HAVE_AVX2_KERNELS)
    if (TableLnHasAvx512())
        done = TableLnAvx512(_table.get(), _largest, _lnLargest, _tenLimit, _indexScale, x, out, count);
    else if (kernels::simd::HasAvx2())
        done = TableLnAvx2(_table.get(), _largest, _lnLargest, _tenLimit, _indexScale, x, out, count);
#endif
    for (size_t i = done; i < count; ++i)
        out[i] = (*this)(x[i]);
}

}  // namespace dsp::math
