#pragma once

// A picture in a cleared rectangle. Its image can only be swapped for one of the same size as
// the rectangle, so a view model cannot paint past the icon.

#include <memory>

#include "graphics/RectangleArea.h"

namespace DotMatrix::Graphics {

class Icon : public RectangleArea {
public:
    Icon(IPrimitiveDraw& draw, const Rectangle& rect, std::shared_ptr<Image> image, Alignment horizontal,
         Alignment vertical);

    void SetIconColor(Color color) { _iconColor = color; }
    // Kept unless the new image is exactly as wide and as high as the icon's rectangle.
    void SetSource(const std::shared_ptr<Image>& image);
    const std::shared_ptr<Image>& GetSource() const { return _image; }
    void Invert();

    void Draw() override;

private:
    std::shared_ptr<Image> _image;
    Alignment _horizontal;
    Alignment _vertical;
    Color _iconColor = Color::White;
};

}  // namespace DotMatrix::Graphics
