/*
 * Converts pairs of pixels between RGB and packed Y'CbCr, where two pixels share one chroma
 * sample, and from one Y'CbCr system straight to another. The constructors turn two luma weights
 * and a range choice into integer tables with 16 fractional bits; the conversions only read these
 * tables. Buffer calls and word calls of ColorSpaceConverter end in the same two pair functions,
 * specialised at compile time by byte order, layout and pixel size, so both forms give equal
 * results for equal pixels. BiColorSpaceConverter combines the tables of two converters into one
 * and has a loop of its own.
 */
#include "image/color_space_converter.h"

#include <algorithm>

#include "convert/simd_convert_x86.h"

namespace image {

namespace {

using CscCoefficients = ColorSpaceConverter::Coefficients;

// Where R and B sit in a pixel of the RGB side (G is always byte 1).
struct CscRgbOrder {
    static constexpr int r = 0, b = 2;
};
struct CscBgrOrder {
    static constexpr int r = 2, b = 0;
};

// Byte positions of one pair in the packed layouts; a negative alpha position means none.
struct CscYuyvLayout {
    static constexpr int bytes = 4, y0 = 0, u = 1, y1 = 2, v = 3, a0 = -1, a1 = -1;
};
struct CscUyvyLayout {
    static constexpr int bytes = 4, u = 0, y0 = 1, v = 2, y1 = 3, a0 = -1, a1 = -1;
};
struct CscYuayvaLayout {
    // Six bytes a pair, because each pixel keeps its own alpha; the pair functions test a0 at
    // compile time to decide whether alpha is moved.
    static constexpr int bytes = 6, y0 = 0, u = 1, a0 = 2, y1 = 3, v = 4, a1 = 5;
};

// Rounding can leave the byte range. With full range, two pure blue pixels give a Cb of (32768 x
// 255 + 32768) >> 16 = 128, plus 128 is 256, which would wrap to 0 without the clamp.
uint8_t CscClampByte(int32_t v) {
    return static_cast<uint8_t>(std::clamp<int32_t>(v, 0, 255));
}

// One pair from RGB to packed Y'CbCr: each luma from its own pixel, the chroma from the pair's
// mean rounded half up. 32-bit arithmetic; >> 16 floors (arithmetic shift).
template <class Order, class Layout, int PixelSize>
inline void CscPairToPacked(const CscCoefficients& c, int32_t yOffset, uint8_t* dst, const uint8_t* src) {
    // The source bytes are all read before the first store. With weights 0.299 and 0.114 and
    // limited range, the luma entries are 16828, 33038 and 6416; white sums to 56282 x 255, which
    // rounds to 219 and is stored as 235, while black gives 16.
    const int32_t r0 = src[Order::r], g0 = src[1], b0 = src[Order::b];
    const int32_t r1 = src[PixelSize + Order::r], g1 = src[PixelSize + 1], b1 = src[PixelSize + Order::b];
    const int32_t y0 = ((c[0] * r0 + c[1] * g0 + c[2] * b0 + 32768) >> 16) + yOffset;
    const int32_t y1 = ((c[0] * r1 + c[1] * g1 + c[2] * b1 + 32768) >> 16) + yOffset;
    // The pair is averaged before the matrix, so each chroma needs one sum: reds of 10 and 13
    // become 12.
    const int32_t r = (r0 + r1 + 1) >> 1, g = (g0 + g1 + 1) >> 1, b = (b0 + b1 + 1) >> 1;
    const int32_t u = ((c[3] * r + c[4] * g + c[5] * b + 32768) >> 16) + 128;
    const int32_t v = ((c[6] * r + c[7] * g + c[8] * b + 32768) >> 16) + 128;
    // A three-byte source has no alpha, so its pixels count as opaque.
    uint8_t a0 = 255, a1 = 255;
    if constexpr (PixelSize == 4) {
        a0 = src[3];
        a1 = src[7];
    }
    dst[Layout::y0] = CscClampByte(y0);
    dst[Layout::y1] = CscClampByte(y1);
    dst[Layout::u] = CscClampByte(u);
    dst[Layout::v] = CscClampByte(v);
    if constexpr (Layout::a0 >= 0) {
        dst[Layout::a0] = a0;
        dst[Layout::a1] = a1;
    }
}

// A sum with 16 fractional bits to a component: negative is 0, otherwise rounded up. A sum in
// -65535 ... -1 rounds up to 0 and a lower one shifts (arithmetically) below 0, so one clamp
// gives both rules without a branch, which lets the loops below run in vector registers.
inline uint8_t CscComponent(int32_t s) {
    // Sums of 1 and 65536 both give 1, and 65537 gives 2. Rounding up makes good what truncating
    // the table takes away: a luma entry of 65535 instead of 65536 still turns 255 into 65535 x
    // 256 >> 16 = 255.
    return static_cast<uint8_t>(std::clamp<int32_t>((s + 65535) >> 16, 0, 255));
}

template <class Order, int PixelSize>
inline void CscPixelToRgb(const CscCoefficients& d, int32_t y, int32_t u, int32_t v, uint8_t alpha, uint8_t* dst) {
    // The table rows are always in the order R, G, B; only the byte positions follow Order, so one
    // table serves both RGB and BGR.
    dst[Order::r] = CscComponent(d[0] * y + d[1] * u + d[2] * v);
    dst[1] = CscComponent(d[3] * y + d[4] * u + d[5] * v);
    dst[Order::b] = CscComponent(d[6] * y + d[7] * u + d[8] * v);
    if constexpr (PixelSize == 4)
        dst[3] = alpha;
}

template <class Order, class Layout, int PixelSize>
inline void CscPairFromPacked(const CscCoefficients& d, int32_t yOffset, uint8_t* dst, const uint8_t* src) {
    // Chroma is stored with 128 as its zero, and one sample of each kind serves both pixels. In
    // limited range a luma below 16 goes negative here, and CscComponent brings any negative sum
    // to 0.
    const int32_t u = int32_t(src[Layout::u]) - 128, v = int32_t(src[Layout::v]) - 128;
    uint8_t a0 = 255, a1 = 255;
    if constexpr (Layout::a0 >= 0) {
        a0 = src[Layout::a0];
        a1 = src[Layout::a1];
    }
    CscPixelToRgb<Order, PixelSize>(d, int32_t(src[Layout::y0]) - yOffset, u, v, a0, dst);
    CscPixelToRgb<Order, PixelSize>(d, int32_t(src[Layout::y1]) - yOffset, u, v, a1, dst + PixelSize);
}

// Conversion in place works when dst and src are the same address: a pair is read completely
// before it is written, and the 4 or 6 bytes written never run ahead of the 6 or 8 bytes read.
template <class Order, class Layout, int PixelSize>
void CscToPackedLoop(const CscCoefficients& c, int32_t yOffset, void* dst, const void* src, unsigned pairs) {
    auto* out = static_cast<uint8_t*>(dst);
    const auto* in = static_cast<const uint8_t*>(src);
    for (unsigned i = 0; i < pairs; ++i, out += Layout::bytes, in += 2 * PixelSize)
        CscPairToPacked<Order, Layout, PixelSize>(c, yOffset, out, in);
}

// The forced inlining matters: the body is compiled as part of its caller and takes over the
// caller's instruction set, which is how CscFromPackedLoopAvx2 gets AVX2 code from the same
// source.
template <class Order, class Layout, int PixelSize>
inline __attribute__((always_inline)) void CscFromPackedLoop(const CscCoefficients& table, int32_t yOffset, void* dst, const void* src, unsigned pairs) {
    // The table in locals and the buffers declared apart: byte stores may alias anything, and
    // the compiler would otherwise reload the table for every pair and keep the loop scalar.
    const CscCoefficients d = table;
    // The __restrict promise forbids overlapping buffers in this direction. Growing from 4 bytes
    // to 6 or 8 would also overwrite pairs not yet read.
    auto* __restrict out = static_cast<uint8_t*>(dst);
    const auto* __restrict in = static_cast<const uint8_t*>(src);
    for (unsigned i = 0; i < pairs; ++i, out += 2 * PixelSize, in += Layout::bytes)
        CscPairFromPacked<Order, Layout, PixelSize>(d, yOffset, out, in);
}

// The count is in pixels and must be even because chroma is shared by two. A count of 0 passes,
// and the conversion then succeeds without touching the buffers.
bool CscBufferArgsOk(unsigned count, int pixelSize) {
    return count % 2 == 0 && (pixelSize == 3 || pixelSize == 4);
}

template <class Order, class Layout>
bool CscToPacked(const CscCoefficients& c, int32_t yOffset, void* dst, const void* src, unsigned count,
                 int pixelSize) {
    if (!CscBufferArgsOk(count, pixelSize))
        return false;
    // Turns the run-time pixel size into a template argument, so the loop has constant offsets and
    // no test per pixel.
    if (pixelSize == 3)
        CscToPackedLoop<Order, Layout, 3>(c, yOffset, dst, src, count / 2);
    else
        CscToPackedLoop<Order, Layout, 4>(c, yOffset, dst, src, count / 2);
    return true;
}

#if defined(DSP_HAVE_AVX2_KERNELS)
// The same loop compiled for AVX2, chosen at run time: twice the pixels a vector.
template <class Order, class Layout, int PixelSize>
DSP_TARGET_AVX2 void CscFromPackedLoopAvx2(const CscCoefficients& d, int32_t yOffset, void* dst, const void* src,
                                           unsigned pairs) {
    CscFromPackedLoop<Order, Layout, PixelSize>(d, yOffset, dst, src, pairs);
}
#endif

template <class Order, class Layout>
bool CscFromPacked(const CscCoefficients& d, int32_t yOffset, void* dst, const void* src, unsigned count,
                   int pixelSize) {
    if (!CscBufferArgsOk(count, pixelSize))
        return false;
#if defined(DSP_HAVE_AVX2_KERNELS)
    // Only four-byte pixels take this path. The arithmetic is integer and comes from the same
    // loop, so the result does not depend on the processor.
    if (pixelSize == 4 && dsp::kernels::simd::HasAvx2()) {
        CscFromPackedLoopAvx2<Order, Layout, 4>(d, yOffset, dst, src, count / 2);
        return true;
    }
#endif
    if (pixelSize == 3)
        CscFromPackedLoop<Order, Layout, 3>(d, yOffset, dst, src, count / 2);
    else
        CscFromPackedLoop<Order, Layout, 4>(d, yOffset, dst, src, count / 2);
    return true;
}

// Words hold their bytes from the least significant up, whatever the machine's byte order.
void CscWordToBytes(unsigned word, uint8_t* bytes) {
    // The word 0xFF102030 becomes the bytes 30, 20, 10, FF in hexadecimal: in RGB order red is
    // 0x30, and alpha is the top byte.
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(word >> (8 * i));
}

unsigned CscBytesToWord(const uint8_t* bytes) {
    // The casts to unsigned come before the shifts, since a byte would otherwise be promoted to a
    // signed int and shifted into its sign bit.
    return unsigned(bytes[0]) | unsigned(bytes[1]) << 8 | unsigned(bytes[2]) << 16 | unsigned(bytes[3]) << 24;
}

template <class Order, class Layout>
void CscPairWordsToPacked(const CscCoefficients& c, int32_t yOffset, unsigned p0, unsigned p1, uint8_t* dst) {
    // Two words laid end to end look like a four-byte-pixel buffer, so the buffer path's pair
    // function can be used as it is.
    uint8_t src[8];
    CscWordToBytes(p0, src);
    CscWordToBytes(p1, src + 4);
    CscPairToPacked<Order, Layout, 4>(c, yOffset, dst, src);
}

template <class Order, class Layout>
unsigned CscPairWordsToPackedWord(const CscCoefficients& c, int32_t yOffset, unsigned p0, unsigned p1) {
    // Room for four bytes only, so this function is for the YUYV and UYVY layouts; the six-byte
    // layout would write past the array and goes through CscPairWordsToPacked.
    uint8_t dst[4];
    CscPairWordsToPacked<Order, Layout>(c, yOffset, p0, p1, dst);
    return CscBytesToWord(dst);
}

template <class Order, class Layout>
uint64_t CscPackedToPairWords(const CscCoefficients& d, int32_t yOffset, const uint8_t* src) {
    uint8_t dst[8];
    CscPairFromPacked<Order, Layout, 4>(d, yOffset, dst, src);
    // The first pixel is in the low 32 bits and the second in the high 32. The second is widened
    // before the shift, as shifting a 32-bit value by 32 is undefined. Alpha is 255 when the
    // layout has none.
    return uint64_t(CscBytesToWord(dst)) | uint64_t(CscBytesToWord(dst + 4)) << 32;
}

template <class Order, class Layout>
uint64_t CscPackedWordToPairWords(const CscCoefficients& d, int32_t yOffset, unsigned word) {
    // As in the other direction, a single word holds a pair only in the four-byte layouts.
    uint8_t src[4];
    CscWordToBytes(word, src);
    return CscPackedToPairWords<Order, Layout>(d, yOffset, src);
}

int32_t CscTruncate(double v) {
    // Cuts toward zero, not down: 16828.9 becomes 16828 and -11058.9 becomes -11058.
    return static_cast<int32_t>(v);
}

}  // namespace

// Limited range puts luma on 16 to 235 (219 steps) and chroma on 224 steps around 128; full range
// uses 255 steps for both. The matrices must be computed first, since both tables are scaled
// copies of them.
ColorSpaceConverter::ColorSpaceConverter(double kr, double kb, bool fullRange)
    : _kr(kr), _kb(kb), _yOffset(fullRange ? 0 : 16), _yRange(fullRange ? 255 : 219), _cRange(fullRange ? 255 : 224) {
    CalculateColorSpaceMatrices();
    CalculateScaledCoefficientsDir();
    CalculateScaledCoefficientsInv();
}

void ColorSpaceConverter::CalculateColorSpaceMatrices() {
    // The grouping is part of the result: the tables truncate, and another order can move an
    // entry by one step.
    const double kg = (1.0 - _kr) - _kb;
    // These factors bring the chroma rows to a largest entry of 0.5: for weight 0.114, h is 1 /
    // 1.772, and (1 - 0.114) x h = 0.5. A weight of 1 would divide by 0.
    const double h = 1.0 / ((1.0 - _kb) + (1.0 - _kb));
    const double l = 1.0 / ((1.0 - _kr) + (1.0 - _kr));
    math::Matrix3x3& m = _matrixDir;
    m(0, 0) = _kr;
    m(0, 1) = kg;
    m(0, 2) = _kb;
    // Apart from rounding, the entries of each chroma row add up to 0, so a grey pixel gets no
    // chroma, while the luma row adds up to 1.
    m(1, 0) = (-_kr) * h;
    m(1, 1) = h * (-kg);
    m(1, 2) = 0.5;
    m(2, 0) = 0.5;
    m(2, 1) = (-kg) * l;
    m(2, 2) = (-_kb) * l;
    _matrixInv.Clear();
    (void)_matrixInv.Invert(_matrixDir);  // a singular matrix leaves the inverse zero
}

void ColorSpaceConverter::CalculateScaledCoefficientsDir() {
    math::Matrix3x3 scaled = _matrixDir;
    // Dividing by 255 brings a component to the range 0 to 1, the range stretches it to code
    // steps, and 65536 adds the fractional bits. For limited luma the factor is about 56283.86, so
    // weight 0.299 gives 16828.
    scaled.ScaleRow(0, (_yRange * 65536.0) / 255.0);
    scaled.ScaleRow(1, (_cRange * 65536.0) / 255.0);
    scaled.ScaleRow(2, (_cRange * 65536.0) / 255.0);
    for (int i = 0; i < 9; ++i)
        _coefDir[i] = CscTruncate(scaled.a[i]);
}

void ColorSpaceConverter::CalculateScaledCoefficientsInv() {
    math::Matrix3x3 scaled = _matrixInv;
    // Here the inputs are luma and chroma, each with its own range, so columns are scaled instead
    // of rows. 16711680 is 255 x 65536; a limited luma column of 1 becomes 76309, and 219 steps of
    // it give 255 again.
    scaled.ScaleCol(0, 16711680.0 / _yRange);
    scaled.ScaleCol(1, 16711680.0 / _cRange);
    scaled.ScaleCol(2, 16711680.0 / _cRange);
    for (int i = 0; i < 9; ++i)
        _coefInv[i] = CscTruncate(scaled.a[i]);
}

// The conversions to packed Y'CbCr use _coefDir and differ only in template arguments. An odd
// count or a pixel size other than 3 or 4 returns false with dst untouched.
bool ColorSpaceConverter::RGB2YUYV(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscToPacked<CscRgbOrder, CscYuyvLayout>(_coefDir, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::BGR2YUYV(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscToPacked<CscBgrOrder, CscYuyvLayout>(_coefDir, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::RGB2UYVY(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscToPacked<CscRgbOrder, CscUyvyLayout>(_coefDir, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::BGR2UYVY(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscToPacked<CscBgrOrder, CscUyvyLayout>(_coefDir, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::RGB2YUAYVA(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscToPacked<CscRgbOrder, CscYuayvaLayout>(_coefDir, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::BGR2YUAYVA(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscToPacked<CscBgrOrder, CscYuayvaLayout>(_coefDir, _yOffset, dst, src, count, pixelSize);
}
// The way back uses _coefInv under the same argument rules. The pixel size now describes dst, and
// a fourth byte receives the stored alpha or 255.
bool ColorSpaceConverter::YUYV2RGB(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscFromPacked<CscRgbOrder, CscYuyvLayout>(_coefInv, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::UYVY2RGB(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscFromPacked<CscRgbOrder, CscUyvyLayout>(_coefInv, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::YUAYVA2RGB(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscFromPacked<CscRgbOrder, CscYuayvaLayout>(_coefInv, _yOffset, dst, src, count, pixelSize);
}
bool ColorSpaceConverter::YUAYVA2BGR(void* dst, const void* src, unsigned int count, int pixelSize) const {
    return CscFromPacked<CscBgrOrder, CscYuayvaLayout>(_coefInv, _yOffset, dst, src, count, pixelSize);
}

// The word forms need no argument check: the pair is complete and the pixels have four bytes. The
// alpha bytes of both words are dropped here.
unsigned int ColorSpaceConverter::RGB2YUYV(unsigned int pixel0, unsigned int pixel1) const {
    return CscPairWordsToPackedWord<CscRgbOrder, CscYuyvLayout>(_coefDir, _yOffset, pixel0, pixel1);
}
unsigned int ColorSpaceConverter::BGR2YUYV(unsigned int pixel0, unsigned int pixel1) const {
    return CscPairWordsToPackedWord<CscBgrOrder, CscYuyvLayout>(_coefDir, _yOffset, pixel0, pixel1);
}
unsigned int ColorSpaceConverter::RGB2UYVY(unsigned int pixel0, unsigned int pixel1) const {
    return CscPairWordsToPackedWord<CscRgbOrder, CscUyvyLayout>(_coefDir, _yOffset, pixel0, pixel1);
}
unsigned int ColorSpaceConverter::BGR2UYVY(unsigned int pixel0, unsigned int pixel1) const {
    return CscPairWordsToPackedWord<CscBgrOrder, CscUyvyLayout>(_coefDir, _yOffset, pixel0, pixel1);
}
// Six bytes do not fit the returned word of the other forms, so they are written to dst, both
// alphas included.
void ColorSpaceConverter::RGB2YUAYVA(unsigned int pixel0, unsigned int pixel1, void* dst) const {
    CscPairWordsToPacked<CscRgbOrder, CscYuayvaLayout>(_coefDir, _yOffset, pixel0, pixel1, static_cast<uint8_t*>(dst));
}
void ColorSpaceConverter::BGR2YUAYVA(unsigned int pixel0, unsigned int pixel1, void* dst) const {
    CscPairWordsToPacked<CscBgrOrder, CscYuayvaLayout>(_coefDir, _yOffset, pixel0, pixel1, static_cast<uint8_t*>(dst));
}
uint64_t ColorSpaceConverter::YUYV2RGB(unsigned int yuyv) const {
    return CscPackedWordToPairWords<CscRgbOrder, CscYuyvLayout>(_coefInv, _yOffset, yuyv);
}
uint64_t ColorSpaceConverter::YUYV2BGR(unsigned int yuyv) const {
    return CscPackedWordToPairWords<CscBgrOrder, CscYuyvLayout>(_coefInv, _yOffset, yuyv);
}
uint64_t ColorSpaceConverter::UYVY2RGB(unsigned int uyvy) const {
    return CscPackedWordToPairWords<CscRgbOrder, CscUyvyLayout>(_coefInv, _yOffset, uyvy);
}
uint64_t ColorSpaceConverter::UYVY2BGR(unsigned int uyvy) const {
    return CscPackedWordToPairWords<CscBgrOrder, CscUyvyLayout>(_coefInv, _yOffset, uyvy);
}
// Reads exactly six bytes and returns the two alphas in the top byte of each half.
uint64_t ColorSpaceConverter::YUAYVA2RGB(const void* yuayva) const {
    return CscPackedToPairWords<CscRgbOrder, CscYuayvaLayout>(_coefInv, _yOffset, static_cast<const uint8_t*>(yuayva));
}
uint64_t ColorSpaceConverter::YUAYVA2BGR(const void* yuayva) const {
    return CscPackedToPairWords<CscBgrOrder, CscYuayvaLayout>(_coefInv, _yOffset, static_cast<const uint8_t*>(yuayva));
}

namespace {

// Applies the combined table without going through RGB bytes. Luma is first cut to the source
// range, so codes outside it count as the nearest end. The shifts round down, with no half added.
template <class Layout>
void CscDualLoop(const CscCoefficients& k, const ColorSpaceConverter& dstCsc, const ColorSpaceConverter& srcCsc,
                 void* dst, const void* src, unsigned pairs) {
    const int32_t sOff = srcCsc.YOffset(), sRange = srcCsc.YRange();
    const int32_t dOff = dstCsc.YOffset(), dRange = dstCsc.YRange();
    // Half the chroma range, in whole steps: 224 gives 112 and limits chroma to 16 to 240; 255
    // gives 127 and limits it to 1 to 255.
    const int32_t q = dstCsc.CRange() / 2;
    auto* out = static_cast<uint8_t*>(dst);
    const auto* in = static_cast<const uint8_t*>(src);
    for (unsigned i = 0; i < pairs; ++i, out += 4, in += 4) {
        // Read the whole word first: dst may be src.
        const int32_t y0 = std::clamp<int32_t>(int32_t(in[Layout::y0]) - sOff, 0, sRange);
        const int32_t y1 = std::clamp<int32_t>(int32_t(in[Layout::y1]) - sOff, 0, sRange);
        const int32_t u = int32_t(in[Layout::u]) - 128, v = int32_t(in[Layout::v]) - 128;
        // The limit applies before the offset is added, so the stored code stays within the
        // destination's range: a full-range luma of 240 sent to a limited destination is cut to
        // 219 and stored as 235.
        const int32_t l0 = std::clamp<int32_t>((k[0] * y0 + k[1] * u + k[2] * v) >> 16, 0, dRange);
        const int32_t l1 = std::clamp<int32_t>((k[0] * y1 + k[1] * u + k[2] * v) >> 16, 0, dRange);
        // Cb takes the pair's first luma and Cr the second. Their factors k[3] and k[6] are close
        // to 0, because a grey in one system is a grey in the other.
        const int32_t u2 = std::clamp<int32_t>(((k[3] * y0 + k[4] * u + k[5] * v) >> 16) + 128, 128 - q, 128 + q);
        const int32_t v2 = std::clamp<int32_t>(((k[6] * y1 + k[7] * u + k[8] * v) >> 16) + 128, 128 - q, 128 + q);
        out[Layout::y0] = uint8_t(dOff + l0);
        out[Layout::y1] = uint8_t(dOff + l1);
        out[Layout::u] = uint8_t(u2);
        out[Layout::v] = uint8_t(v2);
    }
}

}  // namespace

BiColorSpaceConverter::BiColorSpaceConverter(const ColorSpaceConverter& dst, const ColorSpaceConverter& src)
    : _dstConverter(dst), _srcConverter(src) {
    CalculateScaledCoefficients();
}

void BiColorSpaceConverter::CalculateScaledCoefficients() {
    // One code step of the source counts as one of the destination: no range factor here, the
    // ranges only limit the results.
    math::Matrix3x3 product;
    // The source's inverse acts first and the destination's matrix second, so the order of the
    // factors matters. RGB exists only inside the product, and intermediate values outside its
    // range are not clipped.
    product.Multiply(_dstConverter.MatrixDir(), _srcConverter.MatrixInv());
    for (unsigned r = 0; r < 3; ++r)
        product.ScaleRow(r, 65536.0);
    for (int i = 0; i < 9; ++i)
        _coefBi[i] = CscTruncate(product.a[i]);
}

// The count is in pixels, four bytes for two of them; an odd count returns false before anything
// is written.
bool BiColorSpaceConverter::YUYV2YUYV(void* dst, const void* src, unsigned int count) const {
    if (count % 2 != 0)
        return false;
    CscDualLoop<CscYuyvLayout>(_coefBi, _dstConverter, _srcConverter, dst, src, count / 2);
    return true;
}

// Shares _coefBi with the YUYV form, since only the byte positions differ.
bool BiColorSpaceConverter::UYVY2UYVY(void* dst, const void* src, unsigned int count) const {
    if (count % 2 != 0)
        return false;
    CscDualLoop<CscUyvyLayout>(_coefBi, _dstConverter, _srcConverter, dst, src, count / 2);
    return true;
}

}  // namespace image
