#pragma once

// A plain rectangle: a border of one colour and style, the interior filled with the background
// colour or left as it is. The base of the labels, icons, menus and meters.

#include "graphics/IControl.h"

namespace DotMatrix::Graphics {

// Lit for dark, dark for anything else (anything but White draws dark).
inline Color Opposite(Color color) {
    return color == Color::Black ? Color::White : Color::Black;
}

class RectangleArea : public IControl {
public:
    // `draw` is borrowed and must outlive the widget.
    RectangleArea(IPrimitiveDraw& draw, const Rectangle& rect, Color borderColor, Color backgroundColor,
                  LineStyle borderStyle, FillStyle backgroundFilled);

    void SetBorderColor(Color color) { _borderColor = color; }
    void SetBackgroundColor(Color color) { _backgroundColor = color; }
    void SetBorderStyle(LineStyle style) { _borderStyle = style; }
    void SetBackgroundFilled(FillStyle fill) { _backgroundFilled = fill; }

    void Draw() override;
    Rectangle GetRect() const override { return _rect; }

protected:
    IPrimitiveDraw* _draw;  // a pointer, so that widgets stay assignable values
    Rectangle _rect;
    Color _borderColor;
    Color _backgroundColor;
    LineStyle _borderStyle;
    FillStyle _backgroundFilled;
};

}  // namespace DotMatrix::Graphics
