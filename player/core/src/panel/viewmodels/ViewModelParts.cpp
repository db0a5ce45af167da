/*
 * Supplies what the screens' view models share: comparing stores that raise change flags, a
 * title-and-rows grid, and a pair of level meters with captions. All positions are worked out
 * once, in the constructors, from the size of the screen or of the body rectangle passed in.
 * Afterwards a store only remembers a value and raises its flag, and a draw hands the value to its
 * widget. The level pair lowers its own flags when drawn, while users of the grid keep and lower
 * theirs.
 */
#include "panel/viewmodels/ViewModelParts.h"

#include <cmath>

namespace VexoPlayer::ViewModel::parts {

using DotMatrix::Graphics::Alignment;
using DotMatrix::Graphics::Color;
using DotMatrix::Graphics::FillStyle;
using DotMatrix::Graphics::LineStyle;
using DotMatrix::Graphics::Meter;
using DotMatrix::Graphics::MeterStyle;
using DotMatrix::Graphics::QmScreen;
using DotMatrix::Graphics::Rectangle;
using DotMatrix::Graphics::TextLabel;
using DotMatrix::Graphics::TextLineSplit;

namespace view_model_parts {

constexpr int32_t kMeterHeight = 12;

// About four fifths of the width, cut to whole pixels: 128 * 0.815 = 104.32 gives 104. The
// captions' width is worked out from the same number, so both must use this function.
int32_t MeterLength(int32_t width) {
    return static_cast<int32_t>(std::trunc(static_cast<float>(width) * 0.815f));
}

// The meter ends gap pixels before the right edge and starts 14 lines above the middle of the
// body. For a 128 by 48 body at y 16 with gap 5, that is x = 128 - 104 - 5 = 19 and y = 24 + 16 -
// 14 = 26.
Rectangle LeftMeterRect(const Rectangle& body, int32_t gap) {
    const int32_t m = MeterLength(body.width);
    return {body.width - m - gap, body.height / 2 + body.y - 14, m, kMeterHeight};
}

// Takes the rectangle by value and moves the copy: a meter at y 26, 12 high, with gap 5 puts the
// next one at 43.
Rectangle Below(Rectangle rect, int32_t gap) {
    rect.y += rect.height + gap;
    return rect;
}

MeterStyle LevelMeterStyle(const Rectangle& rect) {
    MeterStyle style;
    style.rect = rect;
    style.scaleValues = {-40.0f, -30.0f, -20.0f, -12.0f, -6.0f, 0.0f, 6.0f, 12.0f};
    style.borderColor = Color::Black;
    style.borderStyle = LineStyle::Solid;
    return style;
}

// The label ends exactly where the meter begins and has the meter's height, which keeps the letter
// level with its bar.
TextLabel Caption(QmScreen& screen, const wchar_t* text, const Rectangle& meter, int32_t width) {
    TextLabel label(screen, text, Rectangle(meter.x - width, meter.y, width, meter.height), screen.GetFont(L"mid"),
                    Alignment::Begin, Alignment::Center, TextLineSplit::None, 4, false);
    label.SetBorderColor(Color::Black);
    return label;
}

TextLabel GridLabel(QmScreen& screen, const wchar_t* text, const Rectangle& rect, Alignment horizontal) {
    return MakeLabel(screen, text, rect, L"small", horizontal);
}

}  // namespace view_model_parts

TextLabel MakeLabel(QmScreen& screen, const wchar_t* text, const Rectangle& rect, const wchar_t* font,
                    Alignment horizontal) {
    return screen.CreateTextLabel(text, rect, screen.GetFont(font), horizontal, Alignment::Center,
                                  TextLineSplit::None, 4);
}

// The flag is only ever raised here. A value that changes and returns to the old one before a draw
// leaves it up, which costs one extra draw but loses nothing.
void StoreText(std::wstring& stored, const std::wstring& value, bool& flag) {
    if (stored != value) {
        stored = value;
        flag = true;
    }
}

// The comparison is exact, so the smallest difference counts as a change; a NaN differs even from
// itself and raises the flag at each store.
void StoreLevel(float& stored, float value, bool& flag) {
    if (stored != value) {
        stored = value;
        flag = true;
    }
}

ScreenViewModel::ScreenViewModel(QmScreen& screen)
    : _screen(screen), _screenRect(0u, 0u, screen.GetWidth(), screen.GetHeight()) {}

// Paints over the widgets without raising their change flags, so RenderForcibly is needed to bring
// them all back.
void ScreenViewModel::RenderAsClear() {
    _screen.DrawRect(_screenRect, Color::Black, Color::Black, LineStyle::Solid, FillStyle::Solid);
}

SettingsGrid::SettingsGrid(QmScreen& screen, const wchar_t* title,
                           std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> rows)
    : _title(view_model_parts::GridLabel(screen, title,
                                         Rectangle(0, 0, static_cast<int32_t>(screen.GetWidth()),
                                                   static_cast<int32_t>(screen.GetHeight()) / 4),
                                         Alignment::Center)) {
    constexpr int32_t kCaptionWidth = 30;
    // A quarter of the height, the same as the title's, so three rows fit below it: on 64 lines
    // the title starts at 0 and the rows at 16, 32 and 48. More rows would run past the bottom.
    const int32_t rowHeight = static_cast<int32_t>(screen.GetHeight()) / 4;
    const Rectangle titleRect = _title.GetRect();
    const Rectangle body(0, titleRect.height, static_cast<int32_t>(screen.GetWidth()),
                         static_cast<int32_t>(screen.GetHeight()) - titleRect.height);
    int32_t y = body.y;
    for (const auto& [caption, value] : rows) {
        const Rectangle captionRect(0, y, kCaptionWidth, rowHeight);
        _captions.push_back(view_model_parts::GridLabel(screen, caption, captionRect, Alignment::Begin));
        // The value takes the width the caption leaves, for example 128 - 30 = 98 pixels.
        _values.push_back(view_model_parts::GridLabel(
            screen, value, Rectangle(captionRect.x + kCaptionWidth, y, body.width - kCaptionWidth, rowHeight),
            Alignment::Center));
        y += rowHeight;
    }
}

void SettingsGrid::DrawFixed() {
    _title.Draw();
    for (TextLabel& caption : _captions)
        caption.Draw();
}

// Rows count from 0 in the order given to the constructor, and row must be below their number. The
// caption is not redrawn.
void SettingsGrid::DrawValue(size_t row, const std::wstring& text) {
    _values[row].SetText(text);
    _values[row].Draw();
}

void SettingsGrid::AppendRects(std::vector<WidgetRect>& out, const char* titleName,
                               std::initializer_list<std::pair<const char*, const char*>> rowNames) const {
    out.push_back({titleName, _title.GetRect()});
    size_t row = 0;
    for (const auto& [caption, value] : rowNames) {
        // Names beyond the existing rows are ignored; with fewer names than rows, the remaining
        // rows are left out of the list.
        if (row >= _captions.size())
            break;
        out.push_back({caption, _captions[row].GetRect()});
        out.push_back({value, _values[row].GetRect()});
        ++row;
    }
}

// The captions read the rectangles of the finished meters, so the meters must stay declared before
// them in the class. Taking the gap twice from the caption's width leaves a margin at the left
// edge: with width 128 and gap 5 the caption is 128 - 104 - 10 = 14 wide and starts at 19 - 14 =
// 5.
LevelPair::LevelPair(QmScreen& screen, const Rectangle& body, int32_t gap)
    : _leftMeter(screen, view_model_parts::LevelMeterStyle(view_model_parts::LeftMeterRect(body, gap))),
      _rightMeter(screen, view_model_parts::LevelMeterStyle(
                              view_model_parts::Below(view_model_parts::LeftMeterRect(body, gap), gap))),
      _leftCaption(view_model_parts::Caption(screen, L"L", _leftMeter.GetRect(),
                                             body.width - view_model_parts::MeterLength(body.width) - 2 * gap)),
      _rightCaption(view_model_parts::Caption(screen, L"R", _rightMeter.GetRect(),
                                              body.width - view_model_parts::MeterLength(body.width) - 2 * gap)) {}

// The pair is taken as left, then right; each side has its own flag, so one moving level does not
// redraw the other meter.
void LevelPair::Store(const std::pair<float, float>& levels) {
    StoreLevel(_leftLevel, levels.first, leftChanged);
    StoreLevel(_rightLevel, levels.second, rightChanged);
}

void LevelPair::DrawCaptions() {
    _leftCaption.Draw();
    _rightCaption.Draw();
}

void LevelPair::DrawLeft(bool forced) {
    // The meter gets the level only now, so several stores between two draws show just the last
    // one.
    _leftMeter.SetValue(_leftLevel);
    if (forced)
        _leftMeter.DrawForcibly();
    else
        _leftMeter.Draw();
    leftChanged = false;
}

void LevelPair::DrawRight(bool forced) {
    _rightMeter.SetValue(_rightLevel);
    if (forced)
        _rightMeter.DrawForcibly();
    else
        _rightMeter.Draw();
    rightChanged = false;
}

void LevelPair::AppendRects(std::vector<WidgetRect>& out) const {
    out.push_back({"leftMeter", _leftMeter.GetRect()});
    out.push_back({"rightMeter", _rightMeter.GetRect()});
    out.push_back({"leftCaption", _leftCaption.GetRect()});
    out.push_back({"rightCaption", _rightCaption.GetRect()});
}

}  // namespace VexoPlayer::ViewModel::parts
