/*
 * Stacks three bands on the screen: a title, a row with the source caption and the source name,
 * and two level meters in what is left. SetModel copies the name, the PFL switch and the levels
 * and flags the differences. Name and switch share one flag because both are shown by the same
 * label; Render draws by the flags, RenderForcibly regardless of them.
 */
#include "panel/viewmodels/PflViewModel.h"

#include "panel/ScreenDataModel.h"

namespace VexoPlayer::ViewModel {

using DotMatrix::Graphics::Alignment;
using DotMatrix::Graphics::Color;
using DotMatrix::Graphics::Rectangle;

namespace pfl_view_model {

constexpr int32_t kTitleHeight = 16;
constexpr int32_t kSourceHeight = 14;

DotMatrix::Graphics::TextLabel Label(DotMatrix::Graphics::QmScreen& screen, const wchar_t* text,
                                     const Rectangle& rect, const wchar_t* font) {
    return parts::MakeLabel(screen, text, rect, font, Alignment::Center);
}

// The left half of the row, for the caption. The width is halved in integers, so an odd screen
// width leaves the last column outside both halves.
Rectangle SourceRow(const Rectangle& screen) {
    return {0, kTitleHeight, screen.width / 2, kSourceHeight};
}

// A rectangle of the same size starting where r ends: on a screen 128 wide, the caption covers
// columns 0 to 63 and the name 64 to 127.
Rectangle Beside(const Rectangle& r) {
    return {r.x + r.width, r.y, r.width, r.height};
}

}  // namespace pfl_view_model

Pfl::Pfl(DotMatrix::Graphics::QmScreen& screen)
    : ScreenViewModel(screen),
      _titleLabel(pfl_view_model::Label(screen, L"PFL - подслушка",
                                        Rectangle(0, 0, _screenRect.width, pfl_view_model::kTitleHeight), L"small")),
      _sourceCaption(pfl_view_model::Label(screen, L"Источник", pfl_view_model::SourceRow(_screenRect), L"small")),
      _sourceLabel(pfl_view_model::Label(screen, L"Источник",
                                         pfl_view_model::Beside(pfl_view_model::SourceRow(_screenRect)), L"mid")),
      _levels(screen,
              Rectangle(0, pfl_view_model::kTitleHeight + pfl_view_model::kSourceHeight, _screenRect.width,
                        _screenRect.height - pfl_view_model::kTitleHeight - pfl_view_model::kSourceHeight),
              4) {
    _sourceLabel.SetBorderColor(Color::White);
}

bool Pfl::SetModel(const DataModel::ScreenDataModel& model) {
    if (const DataModel::ChannelInfo* selected = model.GetSelectedChannelInfo())
        parts::StoreText(_sourceName, selected->name, _sourceChanged);
    // The label's colours depend on the switch, so a flip must redraw it even when the name is the
    // same.
    if (_pflOn != model.GetPflState()) {
        _pflOn = model.GetPflState();
        _sourceChanged = true;
    }
    _levels.Store(model.GetPflIndicatorValues());
    return IsRedrawRequired();
}

bool Pfl::IsRedrawRequired() const {
    return _sourceChanged || _levels.Changed();
}

void Pfl::Render() {
    if (_sourceChanged)
        DrawSrc();
    if (_levels.leftChanged)
        DrawLeftChanMeter(false);
    if (_levels.rightChanged)
        DrawRightChanMeter(false);
}

// The title and the source caption never change and have no flag, so they are drawn only here.
void Pfl::RenderForcibly() {
    _titleLabel.Draw();
    _sourceCaption.Draw();
    DrawSrc();
    _levels.DrawCaptions();
    DrawLeftChanMeter(true);
    DrawRightChanMeter(true);
}

std::vector<WidgetRect> Pfl::GetWidgetRects() const {
    std::vector<WidgetRect> rects{{"titleLabel", _titleLabel.GetRect()},
                                  {"sourceCaption", _sourceCaption.GetRect()},
                                  {"sourceLabel", _sourceLabel.GetRect()}};
    _levels.AppendRects(rects);
    return rects;
}

void Pfl::DrawSrc() {
    _sourceLabel.SetText(_sourceName);
    // Both colours are set at every draw, since the label may still have those of the other switch
    // state. Listening gives black on white, otherwise white on black.
    _sourceLabel.SetTextColor(_pflOn ? Color::Black : Color::White);
    _sourceLabel.SetBackgroundColor(_pflOn ? Color::White : Color::Black);
    _sourceLabel.Draw();
    _sourceChanged = false;
}

}  // namespace VexoPlayer::ViewModel
