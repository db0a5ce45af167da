#pragma once

// 8-bit RGB/BGR to Y'CbCr 4:2:2 (YUYV, UYVY, and YUYV with an alpha byte per pixel) and back,
// for one colour space given by its luma weights and range. The tables are built once from the
// exact double-precision matrix and its inverse; every pixel is then 32-bit integer arithmetic
// with 16 fractional bits. All conversions are const: one converter serves any number of
// threads. The video buffers use the pair operation BGR2YUYV for their fill colours.

#include <array>
#include <cstdint>

#include "math/matrix_3x3.h"

namespace image {

class ColorSpaceConverter {
public:
    using Coefficients = std::array<int32_t, 9>;

    // kr and kb are the luma weights of red and blue (green gets (1 - kr) - kb), with kr + kb
    // below 1. Full range: luma and chroma take 255 steps from 0; limited: luma 219 steps from
    // 16, chroma 224. Chroma is centred on 128. Weights whose matrix cannot be inverted leave
    // the inverse matrix and table zero.
    ColorSpaceConverter(double kr, double kb, bool fullRange);

    void CalculateColorSpaceMatrices();
    void CalculateScaledCoefficientsDir();
    void CalculateScaledCoefficientsInv();

    // Buffers of `count` pixels (even) whose RGB or BGR side has `pixelSize` bytes a pixel (3,
    // or 4 with an alpha byte). False, with nothing written, for an odd count or another size.
    bool RGB2YUYV(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool BGR2YUYV(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool RGB2UYVY(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool BGR2UYVY(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool RGB2YUAYVA(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool BGR2YUAYVA(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool YUYV2RGB(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool UYVY2RGB(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool YUAYVA2RGB(void* dst, const void* src, unsigned int count, int pixelSize) const;
    bool YUAYVA2BGR(void* dst, const void* src, unsigned int count, int pixelSize) const;

    // One pair of pixels as words. An RGB word holds R, G, B, X from its lowest byte up, a BGR
    // word B, G, R, X (0xXXRRGGBB); a YUYV word Y0, U, Y1, V; a UYVY word U, Y0, V, Y1. A 64-bit
    // result holds pixel 0 in its low half.
    unsigned int RGB2YUYV(unsigned int pixel0, unsigned int pixel1) const;
    unsigned int BGR2YUYV(unsigned int pixel0, unsigned int pixel1) const;
    unsigned int RGB2UYVY(unsigned int pixel0, unsigned int pixel1) const;
    unsigned int BGR2UYVY(unsigned int pixel0, unsigned int pixel1) const;
    // Six bytes Y0 U A0 Y1 V A1, the alphas from the fourth bytes of the words.
    void RGB2YUAYVA(unsigned int pixel0, unsigned int pixel1, void* dst) const;
    void BGR2YUAYVA(unsigned int pixel0, unsigned int pixel1, void* dst) const;
    // Fourth bytes 255.
    uint64_t YUYV2RGB(unsigned int yuyv) const;
    uint64_t YUYV2BGR(unsigned int yuyv) const;
    uint64_t UYVY2RGB(unsigned int uyvy) const;
    uint64_t UYVY2BGR(unsigned int uyvy) const;
    // Fourth bytes A0 and A1.
    uint64_t YUAYVA2RGB(const void* yuayva) const;
    uint64_t YUAYVA2BGR(const void* yuayva) const;

    double Kr() const { return _kr; }
    double Kb() const { return _kb; }
    int32_t YOffset() const { return _yOffset; }
    int32_t YRange() const { return _yRange; }
    int32_t CRange() const { return _cRange; }
    // Rows Y, Cb, Cr over columns R, G, B on the unit scale, and its inverse.
    const math::Matrix3x3& MatrixDir() const { return _matrixDir; }
    const math::Matrix3x3& MatrixInv() const { return _matrixInv; }
    const Coefficients& CoefDir() const { return _coefDir; }
    const Coefficients& CoefInv() const { return _coefInv; }

private:
    double _kr;
    double _kb;
    int32_t _yOffset;
    int32_t _yRange;
    int32_t _cRange;
    math::Matrix3x3 _matrixDir;
    math::Matrix3x3 _matrixInv;
    Coefficients _coefDir{};
    Coefficients _coefInv{};
};

// Converts packed 4:2:2 data from the colour space of one converter into that of another
// through one combined matrix, without passing through RGB. Both converters must outlive it.
class BiColorSpaceConverter {
public:
    BiColorSpaceConverter(const ColorSpaceConverter& dst, const ColorSpaceConverter& src);

    void CalculateScaledCoefficients();

    // `count` pixels (even); false, with nothing written, for an odd count. dst may be src.
    bool YUYV2YUYV(void* dst, const void* src, unsigned int count) const;
    bool UYVY2UYVY(void* dst, const void* src, unsigned int count) const;

    const ColorSpaceConverter::Coefficients& CoefBi() const { return _coefBi; }

private:
    const ColorSpaceConverter& _dstConverter;
    const ColorSpaceConverter& _srcConverter;
    ColorSpaceConverter::Coefficients _coefBi{};
};

}  // namespace image
