/*
 * Declares a view model that remembers the last texts it was given and one change flag for each,
 * so that an unforced render touches only what differs.
 */
#pragma once

// The device screen: the device's id and name.

#include <string>
#include <vector>

#include "panel/viewmodels/ViewModelParts.h"

namespace VexoPlayer::DataModel {
class ScreenDataModel;
}

namespace VexoPlayer::ViewModel {

class DeviceInfoSettings : public parts::ScreenViewModel {
public:
    explicit DeviceInfoSettings(DotMatrix::Graphics::QmScreen& screen);

    bool SetModel(const DataModel::ScreenDataModel& model);
    bool IsRedrawRequired() const { return _idChanged || _nameChanged; }
    void Render() override;
    void RenderForcibly() override;
    std::vector<WidgetRect> GetWidgetRects() const;

private:
    void DrawId();
    void DrawName();

    parts::SettingsGrid _grid;
    // Starts empty, so a first model whose id is empty too raises no flag.
    std::wstring _deviceId;
    std::wstring _deviceName;
    bool _idChanged = false;
    bool _nameChanged = false;
};

}  // namespace VexoPlayer::ViewModel
