/*
 * Adds a text, its font and its layout to the rectangle, and draws the rectangle first because its
 * solid fill would otherwise cover the text.
 */
#include "graphics/TextLabel.h"

namespace DotMatrix::Graphics {

TextLabel::TextLabel(IPrimitiveDraw& draw, std::wstring text, const Rectangle& rect,
                     std::shared_ptr<Font> font, Alignment horizontal, Alignment vertical,
                     TextLineSplit split, uint32_t splitCharsAmount, bool underline)
    : RectangleArea(draw, rect, Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid),
      _text(std::move(text)),
      _font(std::move(font)),
      _horizontal(horizontal),
      _vertical(vertical),
      _split(split),
      _splitCharsAmount(splitCharsAmount),
      _underline(underline) {}

// Black behind white text becomes white behind black text, and a second call brings the first pair
// back.
void TextLabel::Invert() {
    _backgroundColor = Opposite(_backgroundColor);
    _textColor = Opposite(_textColor);
}

void TextLabel::Draw() {
    RectangleArea::Draw();
    // Without a font the label is just its cleared rectangle.
    if (_font)
        _draw->DrawText(_text, _rect, _font, _textColor, _horizontal, _vertical, _split, _splitCharsAmount,
                        _underline);
}

}  // namespace DotMatrix::Graphics
