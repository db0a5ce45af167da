#pragma once

// The FM frequencies screen: both frequencies with one decimal.

#include <string>
#include <vector>

#include "panel/viewmodels/ViewModelParts.h"

namespace VexoPlayer::DataModel {
class ScreenDataModel;
}

namespace VexoPlayer::ViewModel {

class FrequenciesSettings : public parts::ScreenViewModel {
public:
    explicit FrequenciesSettings(DotMatrix::Graphics::QmScreen& screen);

    // The texts are compared, so a change within the shown decimal is no change.
    bool SetModel(const DataModel::ScreenDataModel& model);
    bool IsRedrawRequired() const { return _freq1Changed || _freq2Changed; }
    void Render() override;
    void RenderForcibly() override;
    std::vector<WidgetRect> GetWidgetRects() const;

private:
    void DrawFreq1();
    void DrawFreq2();

    parts::SettingsGrid _grid;
    std::wstring _freq1Text;
    std::wstring _freq2Text;
    bool _freq1Changed = false;
    bool _freq2Changed = false;
};

}  // namespace VexoPlayer::ViewModel
