#pragma once

// The main menu's screen state: the buttons move through the menu tree; entering a leaf puts
// the menu back on the list that holds it and runs the leaf's action (a screen, or the reset).

#include "panel/MainMenuItemId.h"
#include "panel/ScreenState.h"

namespace VexoPlayer::Screen {

class MenuScreenState : public ContextBoundState {
public:
    using ContextBoundState::ContextBoundState;
    void OnButtonAction(uint32_t button, Action action, Direction direction) override;
    // Entering the menu from the main screen starts it afresh; from any other screen it stays on
    // the list and item it was left on.
    void OnStateChanged(State::Enumeration previous, State::Enumeration next) override;

    void OnEnterMenu();
    void OnExitMenu();
    void OnMenuScrollUp();
    void OnMenuScrollDown();
    void DoItemAction(DataModel::MainMenuItemId id);
};

}  // namespace VexoPlayer::Screen
