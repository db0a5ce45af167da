/*
 * Builds buttons from two rectangles, an outer frame held as a member and an inner widget
 * inherited as a second base. The border setters called in the constructors act on the inner
 * widget, not on _frame.
 */
#include "graphics/Buttons.h"

namespace DotMatrix::Graphics {

BaseButton::BaseButton(IPrimitiveDraw& draw, const Rectangle& rect)
    : _frame(draw, rect, Color::Black, Color::Black, LineStyle::Dotted, FillStyle::None) {}

TextButton::TextButton(IPrimitiveDraw& draw, std::wstring text, const Rectangle& rect,
                       std::shared_ptr<Font> font)
    : BaseButton(draw, rect),
      TextLabel(draw, std::move(text), Inset(rect), std::move(font), Alignment::Center, Alignment::Center,
                TextLineSplit::None, 4, false) {
    // Needed for a visible border around the label; the frame stays black.
    SetBorderColor(Color::White);
    SetBorderStyle(LineStyle::Solid);
}

void TextButton::Draw() {
    _frame.Draw();
    // Qualified, since a plain Draw() would call this override again.
    TextLabel::Draw();
}

IconButton::IconButton(IPrimitiveDraw& draw, const Rectangle& rect, std::shared_ptr<Image> image)
    : BaseButton(draw, rect),
      Icon(draw, Inset(rect), std::move(image), Alignment::Center, Alignment::Center) {
    SetBorderColor(Color::White);
    SetBorderStyle(LineStyle::Solid);
}

void IconButton::Draw() {
    _frame.Draw();
    Icon::Draw();
}

}  // namespace DotMatrix::Graphics
