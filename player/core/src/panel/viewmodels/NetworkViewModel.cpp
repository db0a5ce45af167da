/*
 * Shows the name, address and link state of a network interface in a three-row grid. SetModel
 * stores what differs and flags it by row, Render draws the flagged rows, and RenderForcibly also
 * draws the title and captions, which an unforced render takes as already present.
 */
#include "panel/viewmodels/NetworkViewModel.h"

#include "panel/ScreenDataModel.h"

namespace VexoPlayer::ViewModel {

Network::Network(DotMatrix::Graphics::QmScreen& screen)
    : ScreenViewModel(screen),
      _grid(screen, L"Сеть", {{L"Имя", L"-"}, {L"IP", L"-"}, {L"Линк", L"-"}}) {}

bool Network::SetModel(const DataModel::ScreenDataModel& model) {
    parts::StoreText(_ifaceName, model.GetNetIfaceName(), _nameChanged);
    parts::StoreText(_ipAddress, model.GetNetIfaceFirstIpAddressV4(), _ipChanged);
    // The stored state starts as down, so a first model with the link down raises no flag, and
    // "Нет" then appears with the first forced render.
    if (_linkUp != model.IsNetIfaceUp()) {
        _linkUp = model.IsNetIfaceUp();
        _linkChanged = true;
    }
    return IsRedrawRequired();
}

void Network::Render() {
    if (_nameChanged)
        DrawName();
    if (_ipChanged)
        DrawIp();
    if (_linkChanged)
        DrawState();
}

void Network::RenderForcibly() {
    _grid.DrawFixed();
    DrawName();
    DrawIp();
    DrawState();
}

std::vector<WidgetRect> Network::GetWidgetRects() const {
    std::vector<WidgetRect> rects;
    _grid.AppendRects(rects, "titleLabel",
                      {{"nameCaption", "nameLabel"}, {"ipCaption", "ipLabel"}, {"linkCaption", "linkLabel"}});
    return rects;
}

// The row numbers here, in DrawIp and in DrawState follow the constructor's list: 0 name, 1
// address, 2 link.
void Network::DrawName() {
    _grid.DrawValue(0, _ifaceName);
    _nameChanged = false;
}

void Network::DrawIp() {
    _grid.DrawValue(1, _ipAddress);
    _ipChanged = false;
}

void Network::DrawState() {
    _grid.DrawValue(2, _linkUp ? L"Есть" : L"Нет");
    _linkChanged = false;
}

}  // namespace VexoPlayer::ViewModel
