#pragma once

// Framed buttons: a dotted dark frame over the whole button, and inside it, 2 pixels in on every
// side, a label or icon with a lit solid border. The button answers the inner rectangle.

#include <memory>
#include <string>

#include "graphics/Icon.h"
#include "graphics/TextLabel.h"

namespace DotMatrix::Graphics {

class BaseButton {
public:
    BaseButton(IPrimitiveDraw& draw, const Rectangle& rect);
    virtual ~BaseButton() = default;

protected:
    // The inner widget's rectangle.
    static Rectangle Inset(const Rectangle& rect) {
        return {rect.x + 2, rect.y + 2, rect.width - 4, rect.height - 4};
    }

    RectangleArea _frame;
};

class TextButton : public BaseButton, public TextLabel {
public:
    TextButton(IPrimitiveDraw& draw, std::wstring text, const Rectangle& rect, std::shared_ptr<Font> font);
    void Draw() override;
};

class IconButton : public BaseButton, public Icon {
public:
    IconButton(IPrimitiveDraw& draw, const Rectangle& rect, std::shared_ptr<Image> image);
    void Draw() override;
};

}  // namespace DotMatrix::Graphics
