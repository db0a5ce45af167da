/*
 * Draws an image over a filled rectangle, with separate colours for the two.
 */
#include "graphics/Icon.h"

namespace DotMatrix::Graphics {

Icon::Icon(IPrimitiveDraw& draw, const Rectangle& rect, std::shared_ptr<Image> image, Alignment horizontal,
           Alignment vertical)
    : RectangleArea(draw, rect, Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid),
      _image(std::move(image)),
      _horizontal(horizontal),
      _vertical(vertical) {}

// A null or wrongly sized image is ignored and the current one stays.
void Icon::SetSource(const std::shared_ptr<Image>& image) {
    if (image && static_cast<int64_t>(image->width) == _rect.width &&
        static_cast<int64_t>(image->height) == _rect.height)
        _image = image;
}

// Swaps both colours together so the image keeps its contrast; a second call restores them.
void Icon::Invert() {
    _backgroundColor = Opposite(_backgroundColor);
    _iconColor = Opposite(_iconColor);
}

void Icon::Draw() {
    // The background goes first, or it would cover the image.
    RectangleArea::Draw();
    _draw->DrawImage(_rect, _image, _iconColor, _horizontal, _vertical);
}

}  // namespace DotMatrix::Graphics
