#pragma once

// The widget factories of a screen: each widget comes back by value, drawing on that screen.
// Callers include the header of the widget they make.

#include <cstdint>
#include <memory>
#include <string>

namespace DotMatrix::Graphics {

struct Rectangle;
class Font;
class Image;
class RectangleArea;
class TextLabel;
class Icon;
class TextButton;
class IconButton;
enum class Color : int32_t;
enum class Alignment : int32_t;
enum class LineStyle : int32_t;
enum class FillStyle : int32_t;
enum class TextLineSplit : int32_t;

class IControlCreator {
public:
    virtual ~IControlCreator() = default;
    virtual RectangleArea CreateRectangleArea(const Rectangle& rect, Color border, Color background,
                                              LineStyle line, FillStyle fill) = 0;
    // Underline off.
    virtual TextLabel CreateTextLabel(const std::wstring& text, const Rectangle& rect,
                                      const std::shared_ptr<Font>& font, Alignment horizontal,
                                      Alignment vertical, TextLineSplit split, uint32_t splitCount) = 0;
    virtual Icon CreateIcon(const Rectangle& rect, const std::shared_ptr<Image>& image, Alignment horizontal,
                            Alignment vertical) = 0;
    virtual TextButton CreateTextButton(const std::wstring& text, const Rectangle& rect,
                                        const std::shared_ptr<Font>& font) = 0;
    virtual IconButton CreateIconButton(const Rectangle& rect, const std::shared_ptr<Image>& image) = 0;
};

}  // namespace DotMatrix::Graphics
