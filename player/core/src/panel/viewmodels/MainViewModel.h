#pragma once

// The main screen: the device name over the program's two level meters.

#include <string>
#include <vector>

#include "panel/viewmodels/ViewModelParts.h"

namespace VexoPlayer::DataModel {
class ScreenDataModel;
}

namespace VexoPlayer::ViewModel {

class Main : public parts::ScreenViewModel {
public:
    explicit Main(DotMatrix::Graphics::QmScreen& screen);

    // Copies the name and the smoothed levels; true while anything is left to draw.
    bool SetModel(const DataModel::ScreenDataModel& model);
    bool IsRedrawRequired() const;
    void Render() override;
    void RenderForcibly() override;
    std::vector<WidgetRect> GetWidgetRects() const;

private:
    void DrawName();
    void DrawLeftChanMeter(bool forced) { _levels.DrawLeft(forced); }
    void DrawRightChanMeter(bool forced) { _levels.DrawRight(forced); }

    DotMatrix::Graphics::TextLabel _nameLabel;
    parts::LevelPair _levels;
    std::wstring _deviceName;
    bool _nameChanged = false;
};

}  // namespace VexoPlayer::ViewModel
