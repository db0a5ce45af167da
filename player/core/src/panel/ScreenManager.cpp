/*
 * Holds the panel's one screen and the six view models that share it, and turns screen data into
 * redraw requests. New data goes to all six through SetModels, while GetRedrawRequests asks the
 * transitioner for the state and lets just that state's view model draw. The drawing leaves its
 * requests in the shared screen, and they are collected from there afterwards.
 */
#include "panel/ScreenManager.h"

#include "graphics/Menu.h"
#include "model/IMenuItem.h"
#include "panel/ScreenDataModel.h"

namespace VexoPlayer::Screen {

namespace screen_manager {

DotMatrix::Graphics::MenuStyle MenuStyleOf(const FirstGenScreen& screen) {
    DotMatrix::Graphics::MenuStyle style;
    style.visibleRows = 3;
    style.rect = DotMatrix::Graphics::Rectangle(0u, 0u, screen.GetWidth(), screen.GetHeight());
    style.font = screen.GetFont(L"small");
    style.borderColor = DotMatrix::Graphics::Color::Black;
    style.backgroundColor = DotMatrix::Graphics::Color::Black;
    style.borderStyle = DotMatrix::Graphics::LineStyle::Solid;
    return style;
}

}  // namespace screen_manager

// The transitioner is only stored here and first asked in GetRedrawRequests; it is not owned and
// must outlive the manager.
ScreenManager::ScreenManager(IScreenStateTransitioner& transitioner)
    : _screen(std::make_unique<FirstGenScreen>()),
      _transitioner(transitioner),
      _mainViewModel(*_screen),
      _networkViewModel(*_screen),
      _frequenciesViewModel(*_screen),
      _deviceInfoViewModel(*_screen),
      _pflViewModel(*_screen),
      _menuViewModel(*_screen, screen_manager::MenuStyleOf(*_screen)) {}

ScreenManager::~ScreenManager() = default;

bool ScreenManager::SetModels(const DataModel::ScreenDataModel& model) {
    // Every view model is kept current, whatever an earlier one answered.
    bool changed = _mainViewModel.SetModel(model);
    // The call stands left of ||, because a changed that is already true would otherwise
    // short-circuit it and leave the view model with old data.
    changed = UpdateMenuViewModel(model) || changed;
    changed = _networkViewModel.SetModel(model) || changed;
    changed = _frequenciesViewModel.SetModel(model) || changed;
    changed = _deviceInfoViewModel.SetModel(model) || changed;
    changed = _pflViewModel.SetModel(model) || changed;
    return changed;
}

bool ScreenManager::UpdateMenuViewModel(const DataModel::ScreenDataModel& model) {
    const auto menu = model.GetMenu();
    if (!menu)
        return false;
    // The cast gives null for a leaf and also for a null current item; both keep the list stored
    // earlier.
    const auto* open = dynamic_cast<const DotMatrix::Model::IMenu*>(menu->GetCurrentItem());
    if (open == nullptr)
        return false;
    _menuViewModel.SetModel(*open);
    return _menuViewModel.IsChanged();
}

std::vector<std::shared_ptr<DotMatrix::Graphics::RedrawRequestData>> ScreenManager::GetRedrawRequests(bool forced) {
    switch (_transitioner.GetState()) {
        case State::Main:
            RenderMainViewModel(forced);
            break;
        case State::Menu:
            RenderMenuViewModel(forced);
            break;
        case State::Pfl:
            RenderPflViewModel(forced);
            break;
        case State::FrequenciesSettings:
            RenderFrequenciesSettingsViewModel(forced);
            break;
        case State::NetworkSettings:
            RenderNetworkViewModel(forced);
            break;
        case State::DeviceInfoSettings:
            RenderDeviceInfoSettingsViewModel(forced);
            break;
    }
    return _screen->GetRedrawRequests();
}

void ScreenManager::ClearScreen() {
    // The requests go first, since the reverse order would also drop the one made by Clear. The
    // view models' change flags are not touched, so bringing the whole picture back takes a forced
    // render.
    _screen->ClearRedrawRequests();
    _screen->Clear();
}

}  // namespace VexoPlayer::Screen
