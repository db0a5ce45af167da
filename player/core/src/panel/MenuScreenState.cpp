/*
 * Turns button activations into moves through the menu tree and into changes of screen. The
 * direction picks one handler, which fetches the menu from the context anew and does nothing when
 * there is none. Entering a leaf ends in DoItemAction, and backing out at the top of the tree ends
 * in the main state; both go through the context.
 */
#include "panel/MenuScreenState.h"

#include "model/IMenuItem.h"

namespace VexoPlayer::Screen {

using DataModel::MainMenuItemId;

void MenuScreenState::OnButtonAction(uint32_t, Action action, Direction direction) {
    if (action != Action::Activate)
        return;
    switch (direction) {
        case Direction::Previous:
            OnMenuScrollUp();
            break;
        case Direction::Enter:
            OnEnterMenu();
            break;
        case Direction::Next:
            OnMenuScrollDown();
            break;
        case Direction::Back:
            OnExitMenu();
            break;
    }
}

void MenuScreenState::OnStateChanged(State::Enumeration previous, State::Enumeration next) {
    if (next != State::Menu)
        return;
    DotMatrix::Model::IMenu* menu = _context.GetMenu();
    if (menu == nullptr)
        return;
    // OnExitMenu goes to Main without moving the menu, so the position left behind is dropped
    // here, before the menu is opened.
    if (previous == State::Main)
        menu->DropMenuState();
    menu->OpenMenu();
}

void MenuScreenState::OnEnterMenu() {
    DotMatrix::Model::IMenu* menu = _context.GetMenu();
    if (menu == nullptr)
        return;
    menu->EnterItem();
    // Read after EnterItem, because the id shows where the entry led, and kept because ExitItem
    // moves the menu off the leaf. PflItem is entered, read, exited and then sets State::Pfl;
    // SettingsSubmenu is no leaf, so the menu stays inside it.
    const auto id = static_cast<MainMenuItemId>(menu->GetCurrentItemId());
    if (DataModel::IsMenuItemAnItem(id)) {
        menu->ExitItem();
        DoItemAction(id);
    }
}

void MenuScreenState::OnExitMenu() {
    DotMatrix::Model::IMenu* menu = _context.GetMenu();
    if (menu == nullptr)
        return;
    // Asked before exiting, since at the top the state changes instead of the menu's position.
    if (menu->WillExitMenuOnNextExit())
        _context.SetState(State::Main);
    else
        menu->ExitItem();
}

void MenuScreenState::OnMenuScrollUp() {
    if (DotMatrix::Model::IMenu* menu = _context.GetMenu())
        menu->MoveToPrevItem();
}

void MenuScreenState::OnMenuScrollDown() {
    if (DotMatrix::Model::IMenu* menu = _context.GetMenu())
        menu->MoveToNextItem();
}

void MenuScreenState::DoItemAction(MainMenuItemId id) {
    switch (id) {
        case MainMenuItemId::PflItem:
            _context.SetState(State::Pfl);
            break;
        case MainMenuItemId::SettingsFrequenciesItem:
            _context.SetState(State::FrequenciesSettings);
            break;
        case MainMenuItemId::SettingsNetworkItem:
            _context.SetState(State::NetworkSettings);
            break;
        case MainMenuItemId::SettingsDeviceItem:
            _context.SetState(State::DeviceInfoSettings);
            break;
        case MainMenuItemId::SettingsResetConfirmItem:
            _context.ResetSettings();
            _context.SetState(State::Main);
            break;
        default:  // the menus have no action of their own
            break;
    }
}

}  // namespace VexoPlayer::Screen
