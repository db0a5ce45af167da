#pragma once

// The service's image of the panel's one-bit display. Widgets are made by it (IControlCreator)
// and draw on it through IPrimitiveDraw; every drawing call records the area it touched, rounded
// to the panel's 8-pixel byte grid and merged with nested requests, and the pending areas are
// handed out with their pixels packed as the panel takes them (bands of 8 rows, a byte a column,
// bit 0 the top row).
// Texts are drawn with glyph-sheet fonts: one row of 256 cells read from a BMP file, a text
// converted to one byte a character picks the cells. One thread at a time draws and collects.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "graphics/Bitmap.h"
#include "graphics/IControlCreator.h"

namespace DotMatrix::Graphics {

struct Rectangle {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    Rectangle() = default;
    Rectangle(int32_t x_, int32_t y_, int32_t w, int32_t h) : x(x_), y(y_), width(w), height(h) {}
    Rectangle(uint32_t x_, uint32_t y_, uint32_t w, uint32_t h)
        : x(static_cast<int32_t>(x_)), y(static_cast<int32_t>(y_)), width(static_cast<int32_t>(w)),
          height(static_cast<int32_t>(h)) {}

    // Width and height both 0.
    bool Empty() const { return width == 0 && height == 0; }
    bool Intersects(const Rectangle& other) const;
    Rectangle Intersect(const Rectangle& other) const;
    bool Contains(const Rectangle& other) const;
    // Widened to the 8-pixel grid.
    Rectangle GetRoundRect() const;
    bool operator==(const Rectangle&) const = default;
};

enum class Color : int32_t { Black = 0, White = 1 };
enum class Alignment : int32_t { Begin = 0, Center = 1, End = 2 };
enum class LineStyle : int32_t { Solid = 0, Dotted = 1 };
enum class FillStyle : int32_t { None = 0, Solid = 1 };
enum class RectSide : int32_t { Top = 0, Left = 1, Right = 2, Bottom = 3 };
enum class FontEncoding : int32_t { Utf8 = 0, Windows1251 = 1 };
enum class TextLineSplit : int32_t { None = 0, ByLength = 1 };

class Font {
public:
    // Reads the sheet; a sheet that cannot be read gives blank glyphs and one debug-log record.
    Font(std::wstring name, const std::wstring& sheetPath, uint32_t glyphWidth, uint32_t glyphHeight,
         uint32_t cellStride, FontEncoding encoding);
    virtual ~Font() = default;

    std::wstring name;
    Bitmap sheet;
    uint32_t glyphWidth;
    uint32_t glyphHeight;
    uint32_t cellStride;
    FontEncoding encoding;
};

struct FontFactory {
    static std::shared_ptr<Font> CreateFont_(std::wstring name, const std::wstring& sheetPath, uint32_t glyphWidth,
                                             uint32_t glyphHeight, uint32_t cellStride, FontEncoding encoding);
};

class Image {
public:
    Image(std::wstring name, Bitmap picture);
    // Reads a BMP file; an unreadable one gives an empty 1 × 1 picture and one log record.
    static std::shared_ptr<Image> FromFile(std::wstring name, const std::wstring& path);

    std::wstring name;
    Bitmap picture;
    uint32_t width;
    uint32_t height;
};

struct RedrawRequestData {
    Rectangle rect;
    std::vector<uint8_t> data;
};

class IPrimitiveDraw {
public:
    virtual ~IPrimitiveDraw() = default;
    virtual void DrawRect(const Rectangle& rect, Color border, Color fill, LineStyle line, FillStyle fillStyle) = 0;
    virtual void DrawRectSide(const Rectangle& rect, const std::vector<RectSide>& sides, Color border, Color fill,
                              LineStyle line, FillStyle fillStyle) = 0;
    virtual void DrawText(const std::wstring& text, const Rectangle& rect, const std::shared_ptr<Font>& font,
                          Color color, Alignment horizontal, Alignment vertical, TextLineSplit split,
                          uint32_t splitCount, bool underline) = 0;
    virtual void DrawImage(const Rectangle& rect, const std::shared_ptr<Image>& image, Color color,
                           Alignment horizontal, Alignment vertical) = 0;
    virtual std::shared_ptr<Font> GetFont(const std::wstring& name) const = 0;
    virtual std::shared_ptr<Image> GetImage(const std::wstring& name) const = 0;
};

class QmScreen : public IPrimitiveDraw, public IControlCreator {
public:
    QmScreen(uint32_t width, uint32_t height);

    void DrawRect(const Rectangle& rect, Color border, Color fill, LineStyle line, FillStyle fillStyle) override;
    void DrawRectSide(const Rectangle& rect, const std::vector<RectSide>& sides, Color border, Color fill,
                      LineStyle line, FillStyle fillStyle) override;
    void DrawText(const std::wstring& text, const Rectangle& rect, const std::shared_ptr<Font>& font, Color color,
                  Alignment horizontal, Alignment vertical, TextLineSplit split, uint32_t splitCount,
                  bool underline) override;
    void DrawImage(const Rectangle& rect, const std::shared_ptr<Image>& image, Color color, Alignment horizontal,
                   Alignment vertical) override;
    std::shared_ptr<Font> GetFont(const std::wstring& name) const override;
    std::shared_ptr<Image> GetImage(const std::wstring& name) const override;

    RectangleArea CreateRectangleArea(const Rectangle& rect, Color border, Color background, LineStyle line,
                                      FillStyle fill) override;
    TextLabel CreateTextLabel(const std::wstring& text, const Rectangle& rect, const std::shared_ptr<Font>& font,
                              Alignment horizontal, Alignment vertical, TextLineSplit split,
                              uint32_t splitCount) override;
    Icon CreateIcon(const Rectangle& rect, const std::shared_ptr<Image>& image, Alignment horizontal,
                    Alignment vertical) override;
    TextButton CreateTextButton(const std::wstring& text, const Rectangle& rect,
                                const std::shared_ptr<Font>& font) override;
    IconButton CreateIconButton(const Rectangle& rect, const std::shared_ptr<Image>& image) override;

    // The first one of a name stays.
    void AddFont(const std::shared_ptr<Font>& font);
    void AddImage(const std::shared_ptr<Image>& image);

    void Clear();
    void SetEnabled(bool enabled) { _enabled = enabled; }
    uint32_t GetWidth() const { return static_cast<uint32_t>(_screen.width); }
    uint32_t GetHeight() const { return static_cast<uint32_t>(_screen.height); }

    // Kept within the screen, rounded to the grid, merged with nested pending requests.
    void AddRedrawRequest(const Rectangle& rect);
    void CreateRedrawRequestFullScreen() { AddRedrawRequest(_screen); }
    // The pending requests with their packed pixels; none are pending afterwards.
    std::vector<std::shared_ptr<RedrawRequestData>> GetRedrawRequests();
    void ClearRedrawRequests() { _requests.clear(); }
    // Pixels of the pending requests.
    uint32_t GetRedrawRequestsSize() const;
    const std::vector<Rectangle>& PendingRequests() const { return _requests; }
    // The region's pixels in the panel's layout; a region off the 8-row grid or off the screen
    // leaves `bytes` as it is.
    void GetRegionData(std::vector<uint8_t>& bytes, const Rectangle& rect) const;

    static void ConvertFontEncoding(FontEncoding encoding, const std::wstring& text, std::string& out);
    static uint32_t GetAlignedStartPosition(uint32_t size, uint32_t start, uint32_t length, Alignment alignment);

    bool GetPixel(int32_t x, int32_t y) const { return _frame.GetPixel(x, y); }
    const Bitmap& Frame() const { return _frame; }
    bool DumpToFile(const std::wstring& path) const;

private:
    void _DrawRectOn(Bitmap& bitmap, const Rectangle& rect, const bool sides[4], Color border, Color fill,
                     LineStyle line, FillStyle fillStyle, bool record);

    Rectangle _screen;
    Bitmap _frame;
    Bitmap _scratch;
    std::vector<Rectangle> _requests;
    bool _enabled = true;
    std::map<std::wstring, std::shared_ptr<Font>> _fonts;
    std::map<std::wstring, std::shared_ptr<Image>> _images;
};

}  // namespace DotMatrix::Graphics
