/*
 * Converts between BMP files and a packed one-bit picture, and copies lit pixels from one picture
 * to another. SetSize fixes the dimensions and the buffer that _Index addresses, and the pixel
 * accessors go through _Index. Reading loads the whole file into memory, checks its headers and
 * bounds, and only then resizes and fills the picture. Writing builds the complete file in memory
 * before it opens the target.
 */
#include "graphics/Bitmap.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace DotMatrix::Graphics {

namespace bitmap_detail {

// Assembles the value byte by byte, low byte first, so neither host byte order nor alignment
// matters: 0x36 0x01 gives 0x136.
uint32_t U16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t U32(const uint8_t* p) { return U16(p) | (U16(p + 2) << 16); }

void PutU16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void PutU32(std::string& out, uint32_t v) {
    PutU16(out, v & 0xFFFF);
    PutU16(out, v >> 16);
}

constexpr size_t kFileHeader = 14;
// Checked before the read buffer is allocated, so a huge file costs no memory.
constexpr uint64_t kMaxFileBytes = 64ull << 20;

}  // namespace bitmap_detail

using namespace bitmap_detail;

Bitmap::Bitmap(uint32_t width, uint32_t height) { SetSize(width, height); }

void Bitmap::SetSize(uint32_t width, uint32_t height) {
    // A side of 0 becomes 1, so that _Index has a valid clamping range and the buffer is never
    // empty.
    _width = std::max<uint32_t>(width, 1);
    _height = std::max<uint32_t>(height, 1);
    // Rounds up to whole bands: a height of 12 takes 2 bands, so 128 columns need 256 bytes. The
    // old pixels are lost, even when the size stays the same.
    _pixels.assign(static_cast<size_t>(_width) * ((_height + 7) / 8), 0);
}

std::pair<size_t, uint8_t> Bitmap::_Index(int64_t x, int64_t y) const {
    x = std::clamp<int64_t>(x, 0, static_cast<int64_t>(_width) - 1);
    y = std::clamp<int64_t>(y, 0, static_cast<int64_t>(_height) - 1);
    // In a picture 128 wide, (5, 10) lies in band 1: byte 128 + 5 = 133, bit 2, mask 0x04.
    return {static_cast<size_t>(y >> 3) * _width + static_cast<size_t>(x), static_cast<uint8_t>(1u << (y & 7))};
}

void Bitmap::CopyHighlight(const Bitmap& source, int64_t left, int64_t right, int64_t bottom, int64_t top, uint32_t x,
                           uint32_t y, bool highlight) {
    // Only the rows are exchanged; with left beyond right nothing is copied.
    if (bottom < top)
        std::swap(bottom, top);
    // After this clipping the first column and row kept are the ones that land at (x, y), so a
    // negative left or top shifts the picture rather than leaving a gap.
    left = std::max<int64_t>(left, 0);
    top = std::max<int64_t>(top, 0);
    right = std::min<int64_t>(right, static_cast<int64_t>(source._width) - 1);
    bottom = std::min<int64_t>(bottom, static_cast<int64_t>(source._height) - 1);
    if (x >= _width || y >= _height)
        return;
    // For a target 128 wide and x = 120 this leaves 8 columns, left to left + 7. Without the limit
    // SetPixel would clamp the excess onto the last column and smear it.
    right = std::min<int64_t>(right, left + (static_cast<int64_t>(_width) - 1 - x));
    bottom = std::min<int64_t>(bottom, top + (static_cast<int64_t>(_height) - 1 - y));
    for (int64_t sy = top; sy <= bottom; ++sy)
        for (int64_t sx = left; sx <= right; ++sx)
            if (source.GetPixel(sx, sy))
                SetPixel(x + (sx - left), y + (sy - top), highlight);
}

ErrInfo Bitmap::ReadFromFile(const std::string& path) {
    ErrInfo err(ERR_LOCATION);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return err.StrError("cannot open the picture \"" + path + "\"");
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A negative size is a failed tellg.
    if (size < 0 || static_cast<uint64_t>(size) > kMaxFileBytes)
        return err.StrError("the picture \"" + path + "\" is too large");
    in.seekg(0);
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(data.data()), size))
        return err.StrError("cannot read the picture \"" + path + "\"");
    auto refuse = [&](const char* why) -> ErrInfo& {
        return err.StrError("the picture \"" + path + "\" is no BMP this reader takes: " + why);
    };
    // The length test comes first: the fixed fields read below all lie within these 54 bytes.
    if (data.size() < kFileHeader + 40 || data[0] != 'B' || data[1] != 'M')
        return refuse("no BMP header");
    const uint32_t offset = U32(&data[10]);
    const uint32_t infoSize = U32(&data[14]);
    // Longer information headers are accepted; their extra bytes are skipped, since the palette is
    // looked for after infoSize bytes.
    if (infoSize < 40 || kFileHeader + infoSize > data.size())
        return refuse("unknown information header");
    const uint8_t* info = &data[14];
    const int32_t width = static_cast<int32_t>(U32(info + 4));
    const int32_t rawHeight = static_cast<int32_t>(U32(info + 8));
    const uint32_t bits = U16(info + 14);
    const uint32_t compression = U32(info + 16);
    uint32_t colours = U32(info + 32);
    // 32-bit pictures often say "bit fields" with the usual masks; the bytes are read alike.
    if (compression != 0 && !(compression == 3 && bits == 32))
        return refuse("compressed");
    if (bits != 1 && bits != 8 && bits != 24 && bits != 32)
        return refuse("bits per pixel other than 1, 8, 24, 32");
    const bool topDown = rawHeight < 0;
    // Widened before the negation, because the smallest 32-bit value has no positive counterpart.
    const int64_t height = topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;
    if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > kMaxSide || height > kMaxSide)
        return refuse("size");
    std::vector<bool> paletteLit;
    if (bits <= 8) {
        // A count of 0 means the full palette, 2 or 256 entries; a larger count is cut to that.
        if (colours == 0 || colours > (1u << bits))
            colours = 1u << bits;
        const size_t paletteAt = kFileHeader + infoSize;
        if (paletteAt + colours * 4ull > data.size())
            return refuse("palette past the end");
        for (uint32_t c = 0; c < colours; ++c) {
            const uint8_t* e = &data[paletteAt + c * 4];
            // Entries are four bytes long; the fourth is not a colour and is ignored.
            paletteLit.push_back(e[0] != 0 || e[1] != 0 || e[2] != 0);
        }
    }
    // Rows are padded to 4 bytes: 10 pixels of 24 bits are 30 bytes, stored as 32.
    const uint64_t stride = ((static_cast<uint64_t>(width) * bits + 31) / 32) * 4;
    // The offset is tested first so that the subtraction cannot wrap.
    if (offset > data.size() || stride * static_cast<uint64_t>(height) > data.size() - offset)
        return refuse("pixels past the end");
    // Reached only after all checks, so a refused file leaves the picture as it was.
    SetSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    for (int64_t row = 0; row < height; ++row) {
        const uint8_t* line = &data[offset + static_cast<size_t>(row * stride)];
        // In a bottom-up file 64 rows high, row 0 is y = 63.
        const int64_t y = topDown ? row : height - 1 - row;
        for (int32_t x = 0; x < width; ++x) {
            bool lit = false;
            if (bits == 1) {
                // The leftmost pixel is the highest bit: x = 10 is bit 5 of byte 1. An index
                // beyond the palette counts as dark.
                const uint32_t index = (line[x / 8] >> (7 - x % 8)) & 1;
                lit = index < paletteLit.size() && paletteLit[index];
            } else if (bits == 8) {
                lit = line[x] < paletteLit.size() && paletteLit[line[x]];
            } else {
                const uint8_t* p = line + static_cast<size_t>(x) * (bits / 8);
                lit = p[0] != 0 || p[1] != 0 || p[2] != 0;
            }
            SetPixel(x, y, lit);
        }
    }
    return err;
}

ErrInfo Bitmap::WriteToFile(const std::string& path) const {
    ErrInfo err(ERR_LOCATION);
    const uint32_t stride = ((_width + 31) / 32) * 4;
    // 14 + 40 header bytes and two palette entries of 4 bytes: the pixels start at 62.
    const uint32_t pixelsAt = kFileHeader + 40 + 8;
    const uint32_t fileSize = pixelsAt + stride * _height;
    std::string out;
    out.reserve(fileSize);
    out += "BM";
    PutU32(out, fileSize);
    PutU32(out, 0);
    PutU32(out, pixelsAt);
    PutU32(out, 40);
    PutU32(out, _width);
    PutU32(out, _height);  // bottom-up
    PutU16(out, 1);
    PutU16(out, 1);
    PutU32(out, 0);
    PutU32(out, stride * _height);
    PutU32(out, 2835);  // 72 dpi
    PutU32(out, 2835);
    PutU32(out, 2);
    PutU32(out, 2);
    PutU32(out, 0);           // black
    PutU32(out, 0x00FFFFFF);  // white
    std::string line(stride, '\0');
    for (uint32_t row = 0; row < _height; ++row) {
        // The buffer is reused and bits are only ORed in, so the last row must be wiped.
        std::fill(line.begin(), line.end(), '\0');
        const uint32_t y = _height - 1 - row;
        for (uint32_t x = 0; x < _width; ++x)
            if (GetPixel(x, y))
                line[x / 8] = static_cast<char>(line[x / 8] | (0x80 >> (x % 8)));
        out += line;
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Closed before the test, so that a failure while flushing is reported too.
    file.close();
    if (!file)
        return err.StrError("cannot write the picture \"" + path + "\"");
    return err;
}

}  // namespace DotMatrix::Graphics
