#pragma once

// The colour space of a video format's pixels: its names (JSON and description texts), its kind
// (RGB or YUV) and the conversion of an RGB pixel pair into a YUYV pair in that space, with
// which video buffers fill frames with a solid colour.

#include <cstdint>
#include <string>

namespace media {

enum class ColorSpace : uint32_t {
    Undefined = 0,  // counts as RGB
    RGB = 1,
    BT_601 = 2,
    BT_709 = 3,
    BT_2020 = 4,
    FCC = 5,       // converted as BT.601
    SMPTE240 = 6,  // converted as BT.709
    JPEG = 7,      // full-range BT.601
};

// "Undefined" for every value while the library is not initialised; the empty text for a value
// without a name.
const std::wstring& ColorSpaceToStr(ColorSpace cs);
// Exact, case-sensitive; Undefined for any other text.
ColorSpace StrToColorSpace(const std::wstring& name);

bool IsValidColorSpace(ColorSpace cs);
bool IsYuvColorSpace(ColorSpace cs);
bool IsRgbColorSpace(ColorSpace cs);

// Two horizontally adjacent pixels, each 0x00RRGGBB, as one YUYV pair in the colour space:
// lowest byte first Y of pixel1, U, Y of pixel2, V, chroma from the average of the two pixels.
// 0xFFFFFFFF for Undefined, RGB and values above 7. Only while the library is initialised.
unsigned BGR2YUYV(ColorSpace cs, unsigned pixel1, unsigned pixel2);

}  // namespace media
