#pragma once

// RGB to Y'CbCr conversion for one colour space, given by its luma weights, in 8-bit video
// levels. The video buffers use it to fill frames with a solid colour.

#include <array>
#include <cstdint>

namespace image {

class ColorSpaceConverter {
public:
    using Matrix = std::array<std::array<double, 3>, 3>;

    // kr and kb are the luma weights of red and blue (green gets 1 - kr - kb). With fullRange
    // luma and chroma take all 255 steps and luma starts at 0; otherwise luma takes 219 steps
    // from 16 and chroma 224 steps. Chroma is centred on 128 either way.
    ColorSpaceConverter(double kr, double kb, bool fullRange);

    // Two horizontally adjacent pixels, each 0x00RRGGBB (blue in the lowest byte, the top byte
    // ignored), as one YUYV pair: lowest byte first Y of pixel1, Cb, Y of pixel2, Cr, the
    // chroma taken from the two pixels averaged per component.
    unsigned BGR2YUYV(unsigned pixel1, unsigned pixel2) const;

    // Rows Y, Cb, Cr over columns R, G, B on the unit scale (Y in 0..1, chroma in -0.5..0.5),
    // and its inverse (rows R, G, B over columns Y, Cb, Cr).
    const Matrix& RgbToYuvMatrix() const { return _rgbToYuv; }
    const Matrix& YuvToRgbMatrix() const { return _yuvToRgb; }

    bool IsFullRange() const { return _fullRange; }

private:
    unsigned _Luma(int r, int g, int b) const;
    unsigned _Chroma(const std::array<int32_t, 3>& row, int r, int g, int b) const;

    Matrix _rgbToYuv{};
    Matrix _yuvToRgb{};
    bool _fullRange;
    // 16.16 fixed-point rows for 8-bit components; each row sums exactly to its full scale
    // (luma) or to zero (chroma), so that greys come out without drift.
    std::array<int32_t, 3> _y{};
    std::array<int32_t, 3> _cb{};
    std::array<int32_t, 3> _cr{};
    int32_t _lumaOffset;
};

}  // namespace image
