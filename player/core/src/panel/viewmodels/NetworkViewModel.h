#pragma once

// The network screen: the selected interface's name, first IPv4 address and link state.

#include <string>
#include <vector>

#include "panel/viewmodels/ViewModelParts.h"

namespace VexoPlayer::DataModel {
class ScreenDataModel;
}

namespace VexoPlayer::ViewModel {

class Network : public parts::ScreenViewModel {
public:
    explicit Network(DotMatrix::Graphics::QmScreen& screen);

    bool SetModel(const DataModel::ScreenDataModel& model);
    bool IsRedrawRequired() const { return _nameChanged || _ipChanged || _linkChanged; }
    void Render() override;
    void RenderForcibly() override;
    std::vector<WidgetRect> GetWidgetRects() const;

private:
    void DrawName();
    void DrawIp();
    // "Есть" while the link is up, else "Нет".
    void DrawState();

    parts::SettingsGrid _grid;
    std::wstring _ifaceName;
    std::wstring _ipAddress;
    bool _linkUp = false;
    bool _nameChanged = false;
    bool _ipChanged = false;
    bool _linkChanged = false;
};

}  // namespace VexoPlayer::ViewModel
