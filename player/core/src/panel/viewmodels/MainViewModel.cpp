/*
 * Draws the device name in a strip at the top and a pair of level meters in the space below it.
 * SetModel stores new values and raises flags, and Render redraws just the flagged parts and
 * lowers their flags. The meters' flags live in the level pair, the name's flag in the class
 * itself.
 */
#include "panel/viewmodels/MainViewModel.h"

#include "panel/ScreenDataModel.h"

namespace VexoPlayer::ViewModel {

using DotMatrix::Graphics::Alignment;
using DotMatrix::Graphics::Color;
using DotMatrix::Graphics::Rectangle;
using DotMatrix::Graphics::TextLineSplit;

namespace main_view_model {

DotMatrix::Graphics::TextLabel NameLabel(DotMatrix::Graphics::QmScreen& screen, const Rectangle& title) {
    auto label = screen.CreateTextLabel(L"Unknown name", title, screen.GetFont(L"mid"), Alignment::Center,
                                        Alignment::Center, TextLineSplit::ByLength, 15);
    label.SetTextColor(Color::White);
    label.SetBorderColor(Color::Black);
    return label;
}

}  // namespace main_view_model

Main::Main(DotMatrix::Graphics::QmScreen& screen)
    : ScreenViewModel(screen),
      _nameLabel(main_view_model::NameLabel(screen, Rectangle(0, 0, _screenRect.width, 16))),
      _levels(screen, Rectangle(0, 16, _screenRect.width, _screenRect.height - 16), 5) {}

bool Main::SetModel(const DataModel::ScreenDataModel& model) {
    parts::StoreText(_deviceName, model.GetDeviceName(), _nameChanged);
    _levels.Store(model.GetMainIndicatorValues());
    return IsRedrawRequired();
}

bool Main::IsRedrawRequired() const {
    return _nameChanged || _levels.Changed();
}

void Main::Render() {
    if (_nameChanged)
        DrawName();
    if (_levels.leftChanged)
        DrawLeftChanMeter(false);
    if (_levels.rightChanged)
        DrawRightChanMeter(false);
}

void Main::RenderForcibly() {
    DrawName();
    // The captions have no change flag, so this is the only place where they are drawn; Render
    // relies on them being on the screen already.
    _levels.DrawCaptions();
    DrawLeftChanMeter(true);
    DrawRightChanMeter(true);
}

std::vector<WidgetRect> Main::GetWidgetRects() const {
    std::vector<WidgetRect> rects{{"nameLabel", _nameLabel.GetRect()}};
    _levels.AppendRects(rects);
    return rects;
}

void Main::DrawName() {
    _nameLabel.SetText(_deviceName);
    _nameLabel.Draw();
    _nameChanged = false;
}

}  // namespace VexoPlayer::ViewModel
