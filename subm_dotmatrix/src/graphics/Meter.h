#pragma once

// A horizontal level bar with a tick scale 2 pixels below it, inside a frame. The bar is lit from
// the left up to the value; after the first drawing only the strip between the old and the new
// bar end is repainted, and a value that does not move the bar end by a pixel draws nothing.
// A scale with fewer than two different values maps every value to an empty bar and draws no
// ticks.

#include <cstdint>
#include <vector>

#include "graphics/RectangleArea.h"

namespace DotMatrix::Graphics {

struct MeterStyle {
    Rectangle rect;
    std::vector<float> scaleValues;
    Color borderColor = Color::White;
    LineStyle borderStyle = LineStyle::Solid;
};

class Meter : public RectangleArea {
public:
    // The rectangle is made at least 8 pixels high.
    Meter(IPrimitiveDraw& draw, const MeterStyle& style);

    // Sorted ascending; an empty list gives a scale without range.
    void SetScaleValues(std::vector<float> values);
    // True when the bar end moved (the bar must be redrawn).
    bool SetValue(float value);

    // The frame and scale once, then the changed strip of the bar when there is one.
    void Draw() override;
    // Frame, scale and the lit part, whatever changed.
    void DrawForcibly();
    void DrawScale();
    void DrawBar();
    void DrawBarForcibly();

    // Pixels from the maximum end: max maps to 0, min to length; without range, length.
    static int GetCoordFromValue(float value, float min, float max, int length);

    const Rectangle& GetBarRect() const { return _barRect; }
    const Rectangle& GetScaleRect() const { return _scaleRect; }
    int32_t GetDarkLength() const { return _darkLength; }

private:
    Rectangle _barRect;
    Rectangle _scaleRect;
    int32_t _darkLength = 0;
    int32_t _changeStart = 0;
    int32_t _changeLength = 0;
    std::vector<float> _scaleValues;
    float _scaleMin = -740.0f;
    float _scaleMax = -740.0f;
    bool _redrawAll = true;
    bool _barChanged = false;
};

}  // namespace DotMatrix::Graphics
