/*
 * Keeps the geometry, colours and styles of one rectangle and hands them to the borrowed drawing
 * interface in Draw; a setter changes nothing on screen until Draw runs again.
 */
#include "graphics/RectangleArea.h"

namespace DotMatrix::Graphics {

RectangleArea::RectangleArea(IPrimitiveDraw& draw, const Rectangle& rect, Color borderColor,
                             Color backgroundColor, LineStyle borderStyle, FillStyle backgroundFilled)
    : _draw(&draw),
      _rect(rect),
      _borderColor(borderColor),
      _backgroundColor(backgroundColor),
      _borderStyle(borderStyle),
      _backgroundFilled(backgroundFilled) {}

void RectangleArea::Draw() {
    _draw->DrawRect(_rect, _borderColor, _backgroundColor, _borderStyle, _backgroundFilled);
}

}  // namespace DotMatrix::Graphics
