#pragma once

// A picture of lit and dark pixels, as the panel's screen and its glyph sheets need: any colour
// that is not black is lit. Pixels are kept in the panel's own layout (bands of 8 rows, a byte a
// column, bit 0 the band's top row), so a region of the screen goes out as whole bytes. Reads uncompressed BMP files of 1, 8, 24 and 32 bits per pixel, rows
// bottom-up or top-down, and writes 1-bit BMP files. Pixel reads and writes outside the picture
// are clamped to its nearest edge.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "errors/ErrInfo.h"

namespace DotMatrix::Graphics {

class Bitmap {
public:
    // 1 × 1, dark.
    Bitmap() : Bitmap(1, 1) {}
    Bitmap(uint32_t width, uint32_t height);

    uint32_t Width() const { return _width; }
    uint32_t Height() const { return _height; }
    void SetSize(uint32_t width, uint32_t height);

    bool GetPixel(int64_t x, int64_t y) const {
        const auto [index, bit] = _Index(x, y);
        return (_pixels[index] & bit) != 0;
    }
    void SetPixel(int64_t x, int64_t y, bool lit) {
        const auto [index, bit] = _Index(x, y);
        _pixels[index] = static_cast<uint8_t>(lit ? (_pixels[index] | bit) : (_pixels[index] & ~bit));
    }
    // The bytes of one band of 8 rows, a byte a column.
    const uint8_t* Band(uint32_t band) const { return &_pixels[static_cast<size_t>(band) * _width]; }
    // The rectangle [left, right] × [top, bottom] of the source (bottom and top exchanged when
    // given the other way round), clipped to the source and so that it fits this picture to the
    // right and bottom, placed with its top-left corner at (x, y): every lit source pixel sets
    // the target pixel lit when `highlight` is true and dark when false; dark ones change nothing.
    void CopyHighlight(const Bitmap& source, int64_t left, int64_t right, int64_t bottom, int64_t top, uint32_t x,
                       uint32_t y, bool highlight);

    // Largest picture read: a glyph sheet of 256 cells of 16 pixels is 4096 wide.
    static constexpr uint32_t kMaxSide = 16384;
    ErrInfo ReadFromFile(const std::string& path);
    ErrInfo WriteToFile(const std::string& path) const;

private:
    std::pair<size_t, uint8_t> _Index(int64_t x, int64_t y) const;

    uint32_t _width = 0;
    uint32_t _height = 0;
    std::vector<uint8_t> _pixels;  // bands of 8 rows, a byte a column
};

}  // namespace DotMatrix::Graphics
