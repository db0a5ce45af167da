/*
 * Makes a one-bit screen visible to people, either as an enlarged grey PNG built from the packed
 * region bytes or as lines of text read pixel by pixel.
 */
#include "screen_png.h"

#include <png.h>

#include <cstring>
#include <vector>

#include "graphics/QmScreen.h"

namespace screen_test_support {

bool DumpScreenPng(const DotMatrix::Graphics::QmScreen& screen, const std::string& path, unsigned scale) {
    using DotMatrix::Graphics::Rectangle;
    const unsigned width = screen.GetWidth();
    const unsigned height = screen.GetHeight();
    std::vector<uint8_t> packed;
    screen.GetRegionData(packed, Rectangle(0u, 0u, width, height));
    // One bit per pixel: 128 × 64 must give 1024 bytes. At scale 1 the gap would leave no dot.
    if (packed.size() != static_cast<size_t>(width) * height / 8 || scale < 2)
        return false;
    const unsigned outWidth = width * scale;
    const unsigned outHeight = height * scale;
    std::vector<uint8_t> grey(static_cast<size_t>(outWidth) * outHeight, 24);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            // A byte holds eight rows of one column, the top one in bit 0: row 10 is bit 2 of the
            // second band.
            const bool lit = (packed[(y / 8) * width + x] >> (y % 8)) & 1;
            // Stops one short of the scale, so the gap keeps the background's 24.
            for (unsigned dy = 0; dy + 1 < scale; ++dy)
                for (unsigned dx = 0; dx + 1 < scale; ++dx)
                    grey[static_cast<size_t>(y * scale + dy) * outWidth + x * scale + dx] = lit ? 255 : 64;
        }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = outWidth;
    image.height = outHeight;
    image.format = PNG_FORMAT_GRAY;
    // Stride 0 tells libpng that the rows follow each other without padding.
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, grey.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

std::string ScreenText(const DotMatrix::Graphics::QmScreen& screen, int x, int y, int width, int height) {
    std::string text;
    for (int row = y; row < y + height; ++row) {
        for (int col = x; col < x + width; ++col)
            text += screen.GetPixel(col, row) ? '#' : '.';
        text += '\n';
    }
    return text;
}

}  // namespace screen_test_support
