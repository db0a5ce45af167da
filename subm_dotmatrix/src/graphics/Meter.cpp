/*
 * Turns a value into a bar length and paints the bar, its ticks and the frame. Lengths are
 * measured from the right, the maximum end: _darkLength is the unlit part, which SetValue updates
 * together with the changed stretch and the drawing methods read. Draw paints the bar only after a
 * SetValue that returned true, so a fresh meter shows frame and scale alone.
 */
#include "graphics/Meter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace DotMatrix::Graphics {

namespace meter_detail {

Rectangle AtLeast8High(Rectangle rect) {
    rect.height = std::max(rect.height, 8);
    return rect;
}

}  // namespace meter_detail

Meter::Meter(IPrimitiveDraw& draw, const MeterStyle& style)
    : RectangleArea(draw, meter_detail::AtLeast8High(style.rect), style.borderColor, Color::Black,
                    style.borderStyle, FillStyle::None) {
    const Rectangle& r = _rect;
    const int32_t barWidth = static_cast<int32_t>(std::trunc(r.width * 0.97));
    const float f = static_cast<float>(r.height) * 0.4f;
    const int32_t barHeight = static_cast<int32_t>(std::trunc(f));
    const int32_t scaleHeight = static_cast<int32_t>(std::trunc(f * 0.5f));
    // Bar and scale heights are centred together. A 128 by 32 rectangle gives a bar of 124 by 12
    // at y + 7 and a scale 6 high at y + 21.
    _barRect = {r.x + r.width / 2 - barWidth / 2, r.y + r.height / 2 - (barHeight + scaleHeight) / 2,
                barWidth, barHeight};
    _scaleRect = {_barRect.x, _barRect.y + _barRect.height + 2, barWidth, scaleHeight};
    // Starts as an empty bar, so a first value at the minimum counts as no change.
    _darkLength = barWidth;
    SetScaleValues(style.scaleValues);
}

// Sorting makes the ends of the list the bounds; equal bounds mean no range. The bar keeps its
// length until the next SetValue.
void Meter::SetScaleValues(std::vector<float> values) {
    std::sort(values.begin(), values.end());
    _scaleValues = std::move(values);
    _scaleMin = _scaleValues.empty() ? -740.0f : _scaleValues.front();
    _scaleMax = _scaleValues.empty() ? -740.0f : _scaleValues.back();
}

int Meter::GetCoordFromValue(float value, float min, float max, int length) {
    // No range (and NaN bounds) has no mapping: the bar stays empty rather than dividing by 0.
    if (!(max > min))
        return length;
    const float v = std::max(min, std::min(max, value));
    // Length 100 and range 0 to 50 put value 20 at 2 * 30 = 60, which leaves 40 pixels lit.
    return static_cast<int>(std::trunc((static_cast<float>(length) / (max - min)) * (max - v)));
}

bool Meter::SetValue(float value) {
    const int32_t now = GetCoordFromValue(value, _scaleMin, _scaleMax, _barRect.width);
    const int32_t old = _darkLength;
    if (now == old)
        return false;
    _darkLength = now;
    _changeStart = std::min(old, now);
    _changeLength = std::abs(now - old);
    _barChanged = true;
    return true;
}

void Meter::DrawScale() {
    if (!(_scaleMax > _scaleMin))
        return;
    for (float s : _scaleValues) {
        const int c = GetCoordFromValue(s, _scaleMin, _scaleMax, _scaleRect.width);
        if (c < 0)
            continue;
        const int32_t w = s == 0.0f ? 3 : 1;
        // The mapping is the bar's own, so a tick stands on the first dark column for its value.
        _draw->DrawRect({_scaleRect.x + _scaleRect.width - c, _scaleRect.y, w, _scaleRect.height},
                        Color::White, Color::Black, LineStyle::Solid, FillStyle::None);
    }
}

void Meter::DrawBar() {
    // Reaches from the right end to the farther of the old and new bar ends. Going from 60 dark
    // pixels to 45 gives 60: the 45 are painted black again and the 15 beside them white.
    const int32_t changed = _changeStart + _changeLength;
    const Rectangle area(_barRect.x + _barRect.width - changed, _barRect.y, changed, _barRect.height);
    const Rectangle dark(_barRect.x + _barRect.width - _darkLength, _barRect.y, _darkLength, _barRect.height);
    const Rectangle lit(_barRect.x, _barRect.y, _barRect.width - _darkLength, _barRect.height);
    for (const auto& [part, color] : {std::pair{dark, Color::Black}, std::pair{lit, Color::White}}) {
        const Rectangle strip = part.Intersect(area);
        if (!strip.Empty())
            _draw->DrawRect(strip, color, color, LineStyle::Solid, FillStyle::Solid);
    }
    _barChanged = false;
}

void Meter::DrawBarForcibly() {
    _draw->DrawRect({_barRect.x, _barRect.y, _barRect.width - _darkLength, _barRect.height}, Color::White,
                    Color::White, LineStyle::Solid, FillStyle::Solid);
}

void Meter::Draw() {
    if (_redrawAll) {
        RectangleArea::Draw();
        DrawScale();
        _redrawAll = false;
    }
    if (_barChanged)
        DrawBar();
}

// Leaves _redrawAll and _barChanged as they are, so a following Draw still does its pending work.
void Meter::DrawForcibly() {
    RectangleArea::Draw();
    DrawScale();
    DrawBarForcibly();
}

}  // namespace DotMatrix::Graphics
