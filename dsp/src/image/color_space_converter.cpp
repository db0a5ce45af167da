#include "image/color_space_converter.h"

#include <algorithm>
#include <cmath>

namespace image {

namespace color_space_converter_impl {

int32_t ToFixed(double v) {
    return static_cast<int32_t>(std::lround(v * 65536.0));
}

ColorSpaceConverter::Matrix Invert(const ColorSpaceConverter::Matrix& m) {
    ColorSpaceConverter::Matrix inv{};
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (det == 0.0 || !std::isfinite(det))
        return inv;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Cofactor of element (c, r), transposed into place (r, c).
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3;
            const int c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    }
    return inv;
}

unsigned Clamp8(int32_t v) {
    return static_cast<unsigned>(std::clamp<int32_t>(v, 0, 255));
}

}  // namespace color_space_converter_impl

ColorSpaceConverter::ColorSpaceConverter(double kr, double kb, bool fullRange)
    : _fullRange(fullRange), _lumaOffset(fullRange ? 0 : 16) {
    namespace impl = color_space_converter_impl;
    const double kg = 1.0 - kr - kb;
    const double cbScale = 0.5 / (1.0 - kb);
    const double crScale = 0.5 / (1.0 - kr);
    _rgbToYuv = {{{kr, kg, kb},
                  {-kr * cbScale, -kg * cbScale, (1.0 - kb) * cbScale},
                  {(1.0 - kr) * crScale, -kg * crScale, -kb * crScale}}};
    _yuvToRgb = impl::Invert(_rgbToYuv);

    const double lumaSteps = fullRange ? 255.0 : 219.0;
    const double chromaSteps = fullRange ? 255.0 : 224.0;
    const double ys = lumaSteps / 255.0;
    const double cs = chromaSteps / 255.0;

    // The middle (green) term of each row takes the rounding remainder, so that white and
    // every grey map exactly to full-scale luma and to zero chroma.
    _y[0] = impl::ToFixed(_rgbToYuv[0][0] * ys);
    _y[2] = impl::ToFixed(_rgbToYuv[0][2] * ys);
    _y[1] = impl::ToFixed(ys) - _y[0] - _y[2];
    _cb[0] = impl::ToFixed(_rgbToYuv[1][0] * cs);
    _cb[2] = impl::ToFixed(_rgbToYuv[1][2] * cs);
    _cb[1] = -_cb[0] - _cb[2];
    _cr[0] = impl::ToFixed(_rgbToYuv[2][0] * cs);
    _cr[2] = impl::ToFixed(_rgbToYuv[2][2] * cs);
    _cr[1] = -_cr[0] - _cr[2];
}

unsigned ColorSpaceConverter::_Luma(int r, int g, int b) const {
    const int32_t sum = _y[0] * r + _y[1] * g + _y[2] * b + 0x8000;
    return color_space_converter_impl::Clamp8(_lumaOffset + (sum >> 16));
}

unsigned ColorSpaceConverter::_Chroma(const std::array<int32_t, 3>& row, int r, int g,
                                      int b) const {
    // An arithmetic shift floors, so adding half a step rounds halves upward for either sign.
    const int32_t sum = row[0] * r + row[1] * g + row[2] * b + 0x8000;
    return color_space_converter_impl::Clamp8(128 + (sum >> 16));
}

unsigned ColorSpaceConverter::BGR2YUYV(unsigned pixel1, unsigned pixel2) const {
    const int r1 = int((pixel1 >> 16) & 0xFF), g1 = int((pixel1 >> 8) & 0xFF),
              b1 = int(pixel1 & 0xFF);
    const int r2 = int((pixel2 >> 16) & 0xFF), g2 = int((pixel2 >> 8) & 0xFF),
              b2 = int(pixel2 & 0xFF);
    const int ra = (r1 + r2 + 1) >> 1, ga = (g1 + g2 + 1) >> 1, ba = (b1 + b2 + 1) >> 1;

    const unsigned y1 = _Luma(r1, g1, b1);
    const unsigned y2 = _Luma(r2, g2, b2);
    const unsigned u = _Chroma(_cb, ra, ga, ba);
    const unsigned v = _Chroma(_cr, ra, ga, ba);
    return y1 | (u << 8) | (y2 << 16) | (v << 24);
}

}  // namespace image
