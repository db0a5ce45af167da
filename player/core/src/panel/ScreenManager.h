#pragma once

// The one panel screen with a view model per screen: every view model is kept current with the
// screen data model, and only the current state's view model draws. The redraw requests it
// returns are what the front-panel controller sends to the panel. Used on the panel's thread
// only.

#include <memory>
#include <vector>

#include "panel/FirstGenScreen.h"
#include "panel/ScreenState.h"
#include "panel/viewmodels/DeviceInfoSettingsViewModel.h"
#include "panel/viewmodels/FrequenciesSettingsViewModel.h"
#include "panel/viewmodels/MainViewModel.h"
#include "panel/viewmodels/NetworkViewModel.h"
#include "panel/viewmodels/PflViewModel.h"
#include "viewmodel/MenuViewModel.h"

namespace VexoPlayer::DataModel {
class ScreenDataModel;
}

namespace VexoPlayer::Screen {

class ScreenManager {
public:
    explicit ScreenManager(IScreenStateTransitioner& transitioner);
    ~ScreenManager();
    ScreenManager(const ScreenManager&) = delete;
    ScreenManager& operator=(const ScreenManager&) = delete;

    // All six updates, every time; true when any of them reports a change.
    bool SetModels(const DataModel::ScreenDataModel& model);
    bool UpdateViewModels(const DataModel::ScreenDataModel& model) { return SetModels(model); }
    bool UpdateMainViewModel(const DataModel::ScreenDataModel& model) { return _mainViewModel.SetModel(model); }
    bool UpdateNetworkViewModel(const DataModel::ScreenDataModel& model) { return _networkViewModel.SetModel(model); }
    bool UpdateFrequenciesSettingsViewModel(const DataModel::ScreenDataModel& model) {
        return _frequenciesViewModel.SetModel(model);
    }
    bool UpdateDeviceInfoSettingsViewModel(const DataModel::ScreenDataModel& model) {
        return _deviceInfoViewModel.SetModel(model);
    }
    bool UpdatePflViewModel(const DataModel::ScreenDataModel& model) { return _pflViewModel.SetModel(model); }
    // The menu's open list; with a leaf entered, the last list stays and no change is reported.
    bool UpdateMenuViewModel(const DataModel::ScreenDataModel& model);

    void RenderMainViewModel(bool forced) { Draw(_mainViewModel, forced); }
    void RenderNetworkViewModel(bool forced) { Draw(_networkViewModel, forced); }
    void RenderFrequenciesSettingsViewModel(bool forced) { Draw(_frequenciesViewModel, forced); }
    void RenderDeviceInfoSettingsViewModel(bool forced) { Draw(_deviceInfoViewModel, forced); }
    void RenderPflViewModel(bool forced) { Draw(_pflViewModel, forced); }
    void RenderMenuViewModel(bool forced) { Draw(_menuViewModel, forced); }

    // Draws the current state's view model (nothing for an unknown state), then hands out and
    // drops the screen's pending requests.
    std::vector<std::shared_ptr<DotMatrix::Graphics::RedrawRequestData>> GetRedrawRequests(bool forced);
    // Drops the pending requests, then darkens the screen (one full-screen request).
    void ClearScreen();

    const FirstGenScreen& GetScreen() const { return *_screen; }

private:
    static void Draw(DotMatrix::ViewModel::IViewModel& viewModel, bool forced) {
        if (forced)
            viewModel.RenderForcibly();
        else
            viewModel.Render();
    }

    std::unique_ptr<FirstGenScreen> _screen;  // first made, last destroyed
    IScreenStateTransitioner& _transitioner;
    ViewModel::Main _mainViewModel;
    ViewModel::Network _networkViewModel;
    ViewModel::FrequenciesSettings _frequenciesViewModel;
    ViewModel::DeviceInfoSettings _deviceInfoViewModel;
    ViewModel::Pfl _pflViewModel;
    DotMatrix::ViewModel::Menu _menuViewModel;
};

}  // namespace VexoPlayer::Screen
