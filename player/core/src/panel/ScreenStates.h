#pragma once

// The screen states other than the menu's: the main screen, the PFL screen and the three
// settings screens (frequencies, network, device).

#include "panel/ScreenState.h"

namespace VexoPlayer::Screen {

// Enter opens the menu.
class MainScreenState : public ContextBoundState {
public:
    using ContextBoundState::ContextBoundState;
    void OnButtonAction(uint32_t button, Action action, Direction direction) override;
};

// Previous and Next step the channel; Enter switches listening on; Back first switches it off,
// and only while it is off shows the menu.
class PflScreenState : public ContextBoundState {
public:
    using ContextBoundState::ContextBoundState;
    void OnButtonAction(uint32_t button, Action action, Direction direction) override;
};

// Back shows the menu.
class FrequenciesSettingsScreenState : public ContextBoundState {
public:
    using ContextBoundState::ContextBoundState;
    void OnButtonAction(uint32_t button, Action action, Direction direction) override;
};

// Previous and Next step the network interface; Back shows the menu.
class NetworkSettingsScreenState : public ContextBoundState {
public:
    using ContextBoundState::ContextBoundState;
    void OnButtonAction(uint32_t button, Action action, Direction direction) override;
};

// Back shows the menu.
class DeviceInfoSettingsScreenState : public ContextBoundState {
public:
    using ContextBoundState::ContextBoundState;
    void OnButtonAction(uint32_t button, Action action, Direction direction) override;
};

}  // namespace VexoPlayer::Screen
