#pragma once

// A text field: its rectangle is cleared (dark solid border, dark interior) before the text is
// drawn, so a label repaints cleanly over what it showed before.

#include <cstdint>
#include <memory>
#include <string>

#include "graphics/RectangleArea.h"

namespace DotMatrix::Graphics {

class TextLabel : public RectangleArea {
public:
    TextLabel(IPrimitiveDraw& draw, std::wstring text, const Rectangle& rect, std::shared_ptr<Font> font,
              Alignment horizontal, Alignment vertical, TextLineSplit split, uint32_t splitCharsAmount,
              bool underline);

    void SetText(std::wstring text) { _text = std::move(text); }
    const std::wstring& GetText() const { return _text; }
    void SetFont(std::shared_ptr<Font> font) { _font = std::move(font); }
    void SetTextColor(Color color) { _textColor = color; }
    void SetTextHorizontalAlignment(Alignment alignment) { _horizontal = alignment; }
    void SetTextVerticalAlignmnent(Alignment alignment) { _vertical = alignment; }
    void SetTextLineSplitting(TextLineSplit split) { _split = split; }
    void SetTextSplitCharsAmount(uint32_t amount) { _splitCharsAmount = amount; }
    void SetUnderline(bool underline) { _underline = underline; }
    void SetRect(const Rectangle& rect) { _rect = rect; }
    // Lit interior with dark text, or back.
    void Invert();

    void Draw() override;

private:
    std::wstring _text;
    std::shared_ptr<Font> _font;
    Alignment _horizontal;
    Alignment _vertical;
    Color _textColor = Color::White;
    TextLineSplit _split;
    uint32_t _splitCharsAmount;
    bool _underline;
};

}  // namespace DotMatrix::Graphics
