/*
 * Paints rectangles, texts and images into the one-bit _frame and notes the touched areas in
 * _requests, until GetRedrawRequests packs their pixels and hands them out. Text split into lines
 * is first composed on _scratch and then copied to the frame as one block. The geometry of
 * Rectangle at the top carries the rounding and merging of requests. While the screen is disabled
 * the drawing calls return before painting or recording, yet requests can still be added and
 * collected.
 */
#include "graphics/QmScreen.h"

#include <algorithm>
#include <cwctype>

#include "debuglog/IDebugLog.h"
#include "graphics/Buttons.h"
#include "env/Environment.h"
#include "text/text_conv.h"

namespace DotMatrix::Graphics {

namespace qm_screen_detail {

// Writes a record on each call; repeats are not held back here. Without a debug log the text is
// dropped.
void LogOnce(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(text);
}

// On failure the bitmap becomes 1 by 1, so a Font or Image can be built all the same. The callers
// below ignore the result for that reason.
bool ReadPicture(Bitmap& bitmap, const std::wstring& path, const wchar_t* what) {
    ErrInfo err = bitmap.ReadFromFile(text::UTF16_UTF8(path));
    if (err.IsOk())
        return true;
    LogOnce(std::wstring(what) + L" " + path + L" can`t be read: " + err.GetErrorTextShort());
    err.Silent();
    bitmap.SetSize(1, 1);
    return false;
}

// A rectangle without pixels draws nothing: its edges drawn by the pixel rules would land on the
// columns (or rows) beside it, outside, and a request for it would send pixels nobody changed.
bool HasArea(const Rectangle& rect) { return rect.width > 0 && rect.height > 0; }

}  // namespace qm_screen_detail

using namespace qm_screen_detail;

// ---- Rectangle

bool Rectangle::Intersects(const Rectangle& o) const {
    // Strict comparison: rectangles that only touch share no pixel. Columns 0 to 7 and 8 to 15
    // compare 8 < 8 and do not intersect, and neither does anything of zero width or height.
    return std::max(x, o.x) < std::min(x + width, o.x + o.width) && std::max(y, o.y) < std::min(y + height, o.y + o.height);
}

// No overlap gives the all-zero rectangle, the one form Empty() recognises, so callers can test
// the result with it. {0, 0, 10, 10} and {6, 4, 10, 10} give {6, 4, 4, 6}.
Rectangle Rectangle::Intersect(const Rectangle& o) const {
    if (!Intersects(o))
        return {};
    const int32_t left = std::max(x, o.x);
    const int32_t top = std::max(y, o.y);
    return {left, top, std::min(x + width, o.x + o.width) - left, std::min(y + height, o.y + o.height) - top};
}

// Edges may coincide, so equal rectangles contain each other; AddRedrawRequest has to tell that
// case apart.
bool Rectangle::Contains(const Rectangle& o) const {
    return o.x >= x && o.x + o.width <= x + width && o.y >= y && o.y + o.height <= y + height;
}

// The start is rounded down and the end up, not the width by itself: x 5 and width 10 end at 15,
// which gives x 0 and width 16. Masking also rounds a negative start downwards, -3 to -8.
Rectangle Rectangle::GetRoundRect() const {
    const int32_t nx = x & ~7;
    const int32_t ny = y & ~7;
    const int32_t w = ((x + width - nx) + 7) & ~7;
    const int32_t h = ((y + height - ny) + 7) & ~7;
    return {nx, ny, w, h};
}

// ---- fonts and images

Font::Font(std::wstring name_, const std::wstring& sheetPath, uint32_t glyphWidth_, uint32_t glyphHeight_,
           uint32_t cellStride_, FontEncoding encoding_)
    : name(std::move(name_)), glyphWidth(glyphWidth_), glyphHeight(glyphHeight_), cellStride(cellStride_),
      encoding(encoding_) {
    ReadPicture(sheet, sheetPath, L"Font sheet");
}

std::shared_ptr<Font> FontFactory::CreateFont_(std::wstring name, const std::wstring& sheetPath, uint32_t glyphWidth,
                                               uint32_t glyphHeight, uint32_t cellStride, FontEncoding encoding) {
    return std::make_shared<Font>(std::move(name), sheetPath, glyphWidth, glyphHeight, cellStride, encoding);
}

// Width and height are read from the member picture after the move, which works because the class
// declares picture before them.
Image::Image(std::wstring name_, Bitmap picture_)
    : name(std::move(name_)), picture(std::move(picture_)), width(picture.Width()), height(picture.Height()) {}

std::shared_ptr<Image> Image::FromFile(std::wstring name, const std::wstring& path) {
    Bitmap picture;
    ReadPicture(picture, path, L"Image");
    return std::make_shared<Image>(std::move(name), std::move(picture));
}

// ---- screen

QmScreen::QmScreen(uint32_t width, uint32_t height)
    : _screen(0u, 0u, width, height), _frame(width, height), _scratch(width, height) {
    DrawRect(_screen, Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid);
    // Painting the frame black has recorded a request for the whole screen; dropping it lets a new
    // screen start with nothing pending.
    _requests.clear();
}

// Draws the chosen sides pixel by pixel, then the interior, on either the frame or the scratch
// bitmap. A black border is painted too, not skipped, which is how areas get erased.
void QmScreen::_DrawRectOn(Bitmap& bitmap, const Rectangle& r, const bool sides[4], Color border, Color fill,
                           LineStyle line, FillStyle fillStyle, bool record) {
    const bool edge = border == Color::White;
    const bool dotted = line == LineStyle::Dotted;
    // Last column and row, inclusive: x 10 and width 4 give 13. In 64 bits, so that the sum cannot
    // overflow for a rectangle far off the screen.
    const int64_t right = static_cast<int64_t>(r.x) + r.width - 1;
    const int64_t bottom = static_cast<int64_t>(r.y) + r.height - 1;
    for (int64_t px = r.x; px <= right; ++px) {
        // Parity is taken from the bitmap coordinate, not from the rectangle's start, so the dots
        // of neighbouring rectangles fall on the same grid. The skipped pixels keep what they
        // showed.
        if (dotted && (px & 1) != 0)
            continue;
        if (sides[static_cast<int>(RectSide::Top)])
            bitmap.SetPixel(px, r.y, edge);
        if (sides[static_cast<int>(RectSide::Bottom)])
            bitmap.SetPixel(px, bottom, edge);
    }
    for (int64_t py = r.y; py <= bottom; ++py) {
        if (dotted && (py & 1) != 0)
            continue;
        if (sides[static_cast<int>(RectSide::Left)])
            bitmap.SetPixel(r.x, py, edge);
        if (sides[static_cast<int>(RectSide::Right)])
            bitmap.SetPixel(right, py, edge);
    }
    // The fill stays inside the one-pixel border, so a side that was not chosen is left unfilled
    // as well. Up to a height of 2 there is no interior row.
    if (fillStyle == FillStyle::Solid && r.height > 2) {
        const bool inside = fill == Color::White;
        // Only what lies on the bitmap: clamping would smear a fill over the edge pixels.
        const int64_t x0 = std::max<int64_t>(r.x + 1, 0);
        const int64_t x1 = std::min<int64_t>(right - 1, static_cast<int64_t>(bitmap.Width()) - 1);
        const int64_t y0 = std::max<int64_t>(r.y + 1, 0);
        const int64_t y1 = std::min<int64_t>(bottom - 1, static_cast<int64_t>(bitmap.Height()) - 1);
        for (int64_t py = y0; py <= y1; ++py)
            for (int64_t px = x0; px <= x1; ++px)
                bitmap.SetPixel(px, py, inside);
    }
    // Drawing on _scratch passes false, as its coordinates are not places on the screen.
    if (record)
        AddRedrawRequest(r);
}

void QmScreen::DrawRect(const Rectangle& rect, Color border, Color fill, LineStyle line, FillStyle fillStyle) {
    static const bool kAll[4] = {true, true, true, true};
    if (!_enabled || !HasArea(rect))
        return;
    _DrawRectOn(_frame, rect, kAll, border, fill, line, fillStyle, true);
}

// Duplicate sides are drawn once, and values outside the enum are ignored because they would index
// past the array. An empty list still fills the interior and records the rectangle.
void QmScreen::DrawRectSide(const Rectangle& rect, const std::vector<RectSide>& sides, Color border, Color fill,
                            LineStyle line, FillStyle fillStyle) {
    if (!_enabled || !HasArea(rect))
        return;
    bool chosen[4] = {false, false, false, false};
    for (RectSide side : sides) {
        const int index = static_cast<int>(side);
        if (index >= 0 && index < 4)
            chosen[index] = true;
    }
    _DrawRectOn(_frame, rect, chosen, border, fill, line, fillStyle, true);
}

// DrawText picks one glyph cell for each byte of the result, so with Utf8 a character outside
// ASCII takes several cells. An encoding not named here leaves out unchanged.
void QmScreen::ConvertFontEncoding(FontEncoding encoding, const std::wstring& text, std::string& out) {
    if (encoding == FontEncoding::Utf8)
        out = text::UTF16_UTF8(text);
    else if (encoding == FontEncoding::Windows1251)
        out = text::UTF16_W1251(text);
}

// Size 30 in a length of 100 from 10 starts at 10 + 50 - 15 = 45 when centred and at 80 when
// aligned to the end. The arithmetic is unsigned: size must not exceed length, and DrawText caps
// its sizes first.
uint32_t QmScreen::GetAlignedStartPosition(uint32_t size, uint32_t start, uint32_t length, Alignment alignment) {
    switch (alignment) {
    case Alignment::Center:
        return start + length / 2 - size / 2;
    case Alignment::End:
        return start + length - size;
    default:
        return start;
    }
}

// Without splitting, one line goes straight to the frame. With ByLength the text is cut into
// lines, composed on _scratch and copied as a block; only this way takes notice of underline. In
// both, glyphs that do not fit whole are left out.
void QmScreen::DrawText(const std::wstring& text, const Rectangle& rect, const std::shared_ptr<Font>& font,
                        Color color, Alignment horizontal, Alignment vertical, TextLineSplit split,
                        uint32_t splitCount, bool underline) {
    if (!_enabled || !font || text.empty() || rect.width == 0 || rect.height == 0)
        return;
    const uint32_t gw = font->glyphWidth;
    const uint32_t gh = font->glyphHeight;
    const uint32_t cs = font->cellStride;
    const uint32_t rx = static_cast<uint32_t>(rect.x);
    const uint32_t ry = static_cast<uint32_t>(rect.y);
    const uint32_t rw = static_cast<uint32_t>(rect.width);
    const uint32_t rh = static_cast<uint32_t>(rect.height);
    const bool white = color == Color::White;
    // Cells lie side by side in the sheet: with a stride of 8, byte 65 starts at column 520. The
    // byte is unsigned so that codes above 127 do not turn into negative columns.
    auto copyGlyph = [&](Bitmap& target, unsigned char c, uint32_t x, uint32_t y, bool highlight) {
        const int64_t left = static_cast<int64_t>(c) * cs;
        target.CopyHighlight(font->sheet, left, left + gw - 1, gh - 1, 0, x, y, highlight);
    };

    if (split == TextLineSplit::None) {
        std::string bytes;
        ConvertFontEncoding(font->encoding, text, bytes);
        if (bytes.empty())
            return;
        const uint32_t textWidth = std::min<uint32_t>(rw, gw * static_cast<uint32_t>(bytes.size()));
        const uint32_t textHeight = std::min<uint32_t>(gh, rh);
        uint32_t x = GetAlignedStartPosition(textWidth, rx, rw, horizontal);
        const uint32_t y0 = GetAlignedStartPosition(textHeight, ry, rh, vertical);
        bool drawn = false;
        for (unsigned char c : bytes) {
            // Text that is too long loses its tail: 10 glyphs of 8 in a width of 50 start at the
            // left edge and stop after 6. A rectangle lower than a glyph gets nothing.
            if (x + gw > rx + rw || y0 + gh > ry + rh)
                break;
            copyGlyph(_frame, c, x, y0, white);
            drawn = true;
            x += gw;
        }
        // The whole rectangle is requested, not only the glyphs' part, and nothing at all when no
        // glyph fitted.
        if (drawn)
            AddRedrawRequest(rect);
        return;
    }
    // A splitCount of 0 would take no characters in the loop below, which would then never end.
    if (split != TextLineSplit::ByLength || splitCount == 0)
        return;

    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        // Spaces between pieces are skipped before counting, so they do not use up a line's
        // length. The cut ignores words: "Hello world" by 4 gives "Hell", "o wo" and "rld".
        if (text[pos] == L' ') {
            ++pos;
            continue;
        }
        const size_t take = std::min<size_t>(splitCount, text.size() - pos);
        std::wstring piece = text.substr(pos, take);
        pos += take;
        const auto notSpace = [](wchar_t ch) { return !std::iswspace(static_cast<wint_t>(ch)); };
        piece.erase(piece.begin(), std::find_if(piece.begin(), piece.end(), notSpace));
        piece.erase(std::find_if(piece.rbegin(), piece.rend(), notSpace).base(), piece.end());
        // A piece made only of other white space, such as tabs, is empty after trimming and makes
        // no blank line.
        if (piece.empty())
            continue;
        std::string bytes;
        ConvertFontEncoding(font->encoding, piece, bytes);
        lines.push_back(std::move(bytes));
    }
    // Counted in converted bytes, not characters, because a byte is what fills a cell.
    size_t longest = 0;
    for (const std::string& line : lines)
        longest = std::max(longest, line.size());
    const uint32_t blockWidth = std::min<uint32_t>(gw * static_cast<uint32_t>(longest), rw);
    const uint32_t blockHeight = std::min<uint32_t>(static_cast<uint32_t>(lines.size()) * gh, rh);
    const Rectangle scratchArea(0u, 0u, blockWidth, blockHeight);
    if (!scratchArea.Empty()) {
        static const bool kAll[4] = {true, true, true, true};
        // Wipes what an earlier text left on _scratch. Border and fill are both black, so together
        // they cover the block to its edges.
        _DrawRectOn(_scratch, scratchArea, kAll, Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid, false);
    }
    uint32_t shown = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const uint32_t lineY = static_cast<uint32_t>(i) * gh;
        const uint32_t lineWidth = std::min<uint32_t>(gw * static_cast<uint32_t>(lines[i].size()), blockWidth);
        // Lines are aligned within the block first, and the block within the rectangle later. With
        // glyphs 8 wide, lines of 5 and 3 make a block of 40, and the centred short line starts at
        // 20 - 12 = 8.
        uint32_t x = GetAlignedStartPosition(lineWidth, 0, blockWidth, horizontal);
        bool any = false;
        for (unsigned char c : lines[i]) {
            if (x + gw > blockWidth || lineY + gh > blockHeight)
                break;
            copyGlyph(_scratch, c, x, lineY, true);
            // The underline runs along the lowest glyph row over the full glyph width, so it has
            // no gaps between characters.
            if (underline)
                for (uint32_t u = 0; u < gw; ++u)
                    _scratch.SetPixel(x + u, lineY + gh - 1, true);
            any = true;
            x += gw;
        }
        shown += any ? 1 : 0;
    }
    if (shown == 0)
        return;
    // Only lines that were really drawn count for the vertical position. Three lines of 8 in a
    // height of 20 show two: 16 pixels, centred 2 below the top.
    const uint32_t shownHeight = shown * gh;
    const uint32_t tx = GetAlignedStartPosition(blockWidth, rx, rw, horizontal);
    const uint32_t ty = GetAlignedStartPosition(shownHeight, ry, rh, vertical);
    // Glyphs are composed with the highlight on, whatever the colour; the caller's colour comes in
    // with this copy.
    _frame.CopyHighlight(_scratch, 0, static_cast<int64_t>(blockWidth) - 1, static_cast<int64_t>(shownHeight) - 1, 0,
                         tx, ty, white);
    // Unlike the single line, this requests just the block that was copied.
    AddRedrawRequest(Rectangle(tx, ty, blockWidth, shownHeight));
}

void QmScreen::DrawImage(const Rectangle& rect, const std::shared_ptr<Image>& image, Color color,
                         Alignment horizontal, Alignment vertical) {
    if (!_enabled || !image)
        return;
    // Signed, unlike GetAlignedStartPosition, because an image may be larger than its rectangle:
    // size 20 centred in 10 gives 5 - 10 = -5.
    auto offset = [](Alignment a, int32_t space, uint32_t size) -> int64_t {
        if (a == Alignment::Center)
            return space / 2 - static_cast<int64_t>(size / 2);
        if (a == Alignment::End)
            return space - static_cast<int64_t>(size);
        return 0;
    };
    const int64_t tx = rect.x + offset(horizontal, rect.width, image->width);
    const int64_t ty = rect.y + offset(vertical, rect.height, image->height);
    // The copy takes unsigned targets, where a negative start would become a huge one, so an image
    // starting left of or above the screen is not painted.
    if (tx >= 0 && ty >= 0)
        _frame.CopyHighlight(image->picture, 0, static_cast<int64_t>(image->width) - 1,
                             static_cast<int64_t>(image->height) - 1, 0, static_cast<uint32_t>(tx),
                             static_cast<uint32_t>(ty), color == Color::White);
    AddRedrawRequest(rect);
}

// An unknown name gives null, which DrawText accepts by drawing nothing.
std::shared_ptr<Font> QmScreen::GetFont(const std::wstring& name) const {
    auto it = _fonts.find(name);
    return it == _fonts.end() ? nullptr : it->second;
}

std::shared_ptr<Image> QmScreen::GetImage(const std::wstring& name) const {
    auto it = _images.find(name);
    return it == _images.end() ? nullptr : it->second;
}

void QmScreen::AddFont(const std::shared_ptr<Font>& font) {
    if (font)
        _fonts.emplace(font->name, font);
}

void QmScreen::AddImage(const std::shared_ptr<Image>& image) {
    if (image)
        _images.emplace(image->name, image);
}

// This and the factories below pass the screen itself as the drawing target, so it has to outlive
// the widgets that paint on it.
RectangleArea QmScreen::CreateRectangleArea(const Rectangle& rect, Color border, Color background, LineStyle line,
                                            FillStyle fill) {
    return RectangleArea(*this, rect, border, background, line, fill);
}

TextLabel QmScreen::CreateTextLabel(const std::wstring& text, const Rectangle& rect, const std::shared_ptr<Font>& font,
                                    Alignment horizontal, Alignment vertical, TextLineSplit split, uint32_t splitCount) {
    return TextLabel(*this, text, rect, font, horizontal, vertical, split, splitCount, false);
}

Icon QmScreen::CreateIcon(const Rectangle& rect, const std::shared_ptr<Image>& image, Alignment horizontal,
                          Alignment vertical) {
    return Icon(*this, rect, image, horizontal, vertical);
}

TextButton QmScreen::CreateTextButton(const std::wstring& text, const Rectangle& rect,
                                      const std::shared_ptr<Font>& font) {
    return TextButton(*this, text, rect, font);
}

IconButton QmScreen::CreateIconButton(const Rectangle& rect, const std::shared_ptr<Image>& image) {
    return IconButton(*this, rect, image);
}

// Goes through DrawRect: a disabled screen is not cleared, and otherwise the full-screen request
// replaces the pending ones.
void QmScreen::Clear() { DrawRect(_screen, Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid); }

// Keeps the rule that no pending request lies within another. With {0, 0, 8, 8} pending, a new {3,
// 3, 10, 10} is rounded to {0, 0, 16, 16} and replaces it. Requests that overlap only in part both
// stay.
void QmScreen::AddRedrawRequest(const Rectangle& rect) {
    if (rect.Empty())
        return;
    // Rounded and kept on the screen: no region may reach past the panel's bytes.
    const Rectangle r = rect.GetRoundRect().Intersect(_screen);
    if (r.Empty())
        return;
    for (auto it = _requests.begin(); it != _requests.end();) {
        // An equal request does not count as covering: the old one is erased below and the new one
        // goes to the end of the list.
        if (it->Contains(r) && !(*it == r))
            return;
        if (r.Contains(*it))
            it = _requests.erase(it);
        else
            ++it;
    }
    _requests.push_back(r);
}

// Pixels shared by partly overlapping requests are counted once for each of them.
uint32_t QmScreen::GetRedrawRequestsSize() const {
    uint32_t pixels = 0;
    for (const Rectangle& r : _requests)
        pixels += static_cast<uint32_t>(r.width) * static_cast<uint32_t>(r.height);
    return pixels;
}

// Sets bits in bytes without clearing what is there, so the caller passes an empty vector to get
// the region alone. In a 16 by 16 region, pixel (3, 10) is bit 2 of byte 16 + 3 = 19. The screen
// height should be a multiple of 8: a request cut at another bottom edge falls off the grid and
// yields no bytes.
void QmScreen::GetRegionData(std::vector<uint8_t>& bytes, const Rectangle& rect) const {
    if (!rect.Intersects(_screen) || rect.y % 8 != 0 || (rect.y + rect.height) % 8 != 0)
        return;
    const size_t width = static_cast<size_t>(rect.width);
    bytes.resize(width * static_cast<size_t>(rect.height) / 8, 0);
    if (_screen.Contains(rect)) {
        // The frame keeps the panel's layout: whole bands go over as they are.
        for (int32_t band = 0; band < rect.height / 8; ++band) {
            const uint8_t* from = _frame.Band(static_cast<uint32_t>(rect.y / 8 + band)) + rect.x;
            uint8_t* to = &bytes[static_cast<size_t>(band) * width];
            for (size_t j = 0; j < width; ++j)
                to[j] = static_cast<uint8_t>(to[j] | from[j]);
        }
        return;
    }
    // A region partly off the screen goes pixel by pixel, since copying bands would read beyond
    // the frame's columns or rows. Counting bits from the region's top is right because y lies on
    // the grid.
    for (int32_t i = 0; i < rect.height; ++i) {
        const uint8_t bit = static_cast<uint8_t>(1u << (i % 8));
        uint8_t* band = &bytes[static_cast<size_t>(i / 8) * width];
        for (int32_t j = 0; j < rect.width; ++j)
            if (_frame.GetPixel(static_cast<int64_t>(rect.x) + j, static_cast<int64_t>(rect.y) + i))
                band[j] = static_cast<uint8_t>(band[j] | bit);
    }
}

// Pixels are read now, not when the request was made, so later drawing in the same area is
// included. A request is handed out once; after a failed transfer its area must be requested
// again.
std::vector<std::shared_ptr<RedrawRequestData>> QmScreen::GetRedrawRequests() {
    std::vector<std::shared_ptr<RedrawRequestData>> out;
    out.reserve(_requests.size());
    for (const Rectangle& r : _requests) {
        auto data = std::make_shared<RedrawRequestData>();
        data->rect = r;
        GetRegionData(data->data, r);
        out.push_back(std::move(data));
    }
    _requests.clear();
    return out;
}

// Saves the frame as it stands and leaves pending requests alone. A failure is logged and reported
// by the result.
bool QmScreen::DumpToFile(const std::wstring& path) const {
    ErrInfo err = _frame.WriteToFile(text::UTF16_UTF8(path));
    const bool ok = err.IsOk();
    if (!ok) {
        LogOnce(L"QmScreen. " + err.GetErrorTextShort());
        err.Silent();
    }
    return ok;
}

}  // namespace DotMatrix::Graphics
