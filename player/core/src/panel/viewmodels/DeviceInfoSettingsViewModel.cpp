/*
 * Shows two texts of the data model in a two-row grid. SetModel stores them and flags the ones
 * that differ, Render draws the flagged rows only, and RenderForcibly draws everything; drawing a
 * row is what lowers its flag.
 */
#include "panel/viewmodels/DeviceInfoSettingsViewModel.h"

#include "panel/ScreenDataModel.h"

namespace VexoPlayer::ViewModel {

// The order of the rows fixes their numbers: DrawId relies on the id being row 0 and DrawName on
// the name being row 1.
DeviceInfoSettings::DeviceInfoSettings(DotMatrix::Graphics::QmScreen& screen)
    : ScreenViewModel(screen),
      _grid(screen, L"Устройство", {{L"ID", L"-"}, {L"Имя", L"-"}}) {}

// Answers true until the flagged rows are drawn, even if this model brought nothing new.
bool DeviceInfoSettings::SetModel(const DataModel::ScreenDataModel& model) {
    parts::StoreText(_deviceId, model.GetDeviceId(), _idChanged);
    parts::StoreText(_deviceName, model.GetDeviceName(), _nameChanged);
    return IsRedrawRequired();
}

void DeviceInfoSettings::Render() {
    if (_idChanged)
        DrawId();
    if (_nameChanged)
        DrawName();
}

void DeviceInfoSettings::RenderForcibly() {
    _grid.DrawFixed();
    DrawName();
    DrawId();
}

std::vector<WidgetRect> DeviceInfoSettings::GetWidgetRects() const {
    std::vector<WidgetRect> rects;
    _grid.AppendRects(rects, "titleLabel", {{"idCaption", "idLabel"}, {"nameCaption", "nameLabel"}});
    return rects;
}

void DeviceInfoSettings::DrawId() {
    _grid.DrawValue(0, _deviceId);
    _idChanged = false;
}

void DeviceInfoSettings::DrawName() {
    _grid.DrawValue(1, _deviceName);
    _nameChanged = false;
}

}  // namespace VexoPlayer::ViewModel
