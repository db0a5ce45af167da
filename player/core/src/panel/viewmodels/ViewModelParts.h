#pragma once

// Pieces the player's screen view models share: change detection of stored values, the
// title-and-rows grid of the settings screens, the pair of level meters with their captions of
// the main and PFL screens, and the full-screen clear. Used on the panel's thread only.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "graphics/Meter.h"
#include "graphics/TextLabel.h"
#include "viewmodel/IViewModel.h"

namespace VexoPlayer::ViewModel {

// A widget's name and rectangle, for checking a screen's layout.
struct WidgetRect {
    std::string name;
    DotMatrix::Graphics::Rectangle rect;
};

namespace parts {

// What every screen's view model holds first: the screen it draws on and that screen's full
// rectangle, which RenderAsClear darkens with one request.
class ScreenViewModel : public DotMatrix::ViewModel::IViewModel {
public:
    explicit ScreenViewModel(DotMatrix::Graphics::QmScreen& screen);
    void RenderAsClear() override;

protected:
    DotMatrix::Graphics::QmScreen& _screen;
    DotMatrix::Graphics::Rectangle _screenRect;
};

// Stores a differing value and sets its flag; an equal one leaves the flag as it was. Levels
// compare with "not equal", so a NaN always counts as a change.
void StoreText(std::wstring& stored, const std::wstring& value, bool& flag);
void StoreLevel(float& stored, float value, bool& flag);

// A one-line label made by the screen, vertically centred, in the named font.
DotMatrix::Graphics::TextLabel MakeLabel(DotMatrix::Graphics::QmScreen& screen, const wchar_t* text,
                                         const DotMatrix::Graphics::Rectangle& rect, const wchar_t* font,
                                         DotMatrix::Graphics::Alignment horizontal);

// A title over rows of a caption and a value, a quarter of the screen's height each, all in the
// "small" font: the network, frequencies and device screens.
class SettingsGrid {
public:
    SettingsGrid(DotMatrix::Graphics::QmScreen& screen, const wchar_t* title,
                 std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> rows);

    // The title and the captions.
    void DrawFixed();
    void DrawValue(size_t row, const std::wstring& text);
    // titleName, then caption and value names row by row.
    void AppendRects(std::vector<WidgetRect>& out, const char* titleName,
                     std::initializer_list<std::pair<const char*, const char*>> rowNames) const;

private:
    DotMatrix::Graphics::TextLabel _title;
    std::vector<DotMatrix::Graphics::TextLabel> _captions;
    std::vector<DotMatrix::Graphics::TextLabel> _values;
};

// Two level meters (left above right) with their "L" and "R" captions in a body area: each
// meter 0.815 of the screen's width long and 12 high, `gap` pixels from the right edge and from
// each other, its caption left of it.
class LevelPair {
public:
    LevelPair(DotMatrix::Graphics::QmScreen& screen, const DotMatrix::Graphics::Rectangle& body, int32_t gap);

    // The first reading after construction always counts: the stored levels start at -1000.
    void Store(const std::pair<float, float>& levels);
    bool Changed() const { return leftChanged || rightChanged; }
    void DrawCaptions();
    void DrawLeft(bool forced);
    void DrawRight(bool forced);
    void AppendRects(std::vector<WidgetRect>& out) const;

    bool leftChanged = false;
    bool rightChanged = false;

private:
    DotMatrix::Graphics::Meter _leftMeter;
    DotMatrix::Graphics::Meter _rightMeter;
    DotMatrix::Graphics::TextLabel _leftCaption;
    DotMatrix::Graphics::TextLabel _rightCaption;
    float _leftLevel = -1000.0f;
    float _rightLevel = -1000.0f;
};

}  // namespace parts

}  // namespace VexoPlayer::ViewModel
