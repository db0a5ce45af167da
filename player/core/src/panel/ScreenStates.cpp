/*
 * Maps a button press on the current screen to calls on the context, and makes the state object
 * for a state value. The states here keep no data of their own: what they need to know, such as
 * the PFL switch, they ask the context at each press. Screens are changed by SetState alone, and
 * no handler does anything after that call.
 */
#include "panel/ScreenStates.h"

#include "panel/MenuScreenState.h"

namespace VexoPlayer::Screen {

// Empty by default, so a state overrides it only if it has something to do when the screen
// changes.
void IScreenState::OnStateChanged(State::Enumeration, State::Enumeration) {}

std::unique_ptr<IScreenState> IScreenState::CreateScreenState(State::Enumeration state,
                                                              IScreenStateTransitionerContext& context) {
    switch (state) {
        case State::Main:
            return std::make_unique<MainScreenState>(context);
        case State::Menu:
            return std::make_unique<MenuScreenState>(context);
        case State::Pfl:
            return std::make_unique<PflScreenState>(context);
        case State::FrequenciesSettings:
            return std::make_unique<FrequenciesSettingsScreenState>(context);
        case State::NetworkSettings:
            return std::make_unique<NetworkSettingsScreenState>(context);
        case State::DeviceInfoSettings:
            return std::make_unique<DeviceInfoSettingsScreenState>(context);
    }
    // Reached only by a number cast to the enumeration, as all six named values return above.
    return {};
}

void MainScreenState::OnButtonAction(uint32_t, Action action, Direction direction) {
    if (action == Action::Activate && direction == Direction::Enter)
        _context.SetState(State::Menu);
}

void PflScreenState::OnButtonAction(uint32_t, Action action, Direction direction) {
    if (action != Action::Activate)
        return;
    switch (direction) {
        case Direction::Previous:
            _context.SelectPreviousChannel();
            break;
        case Direction::Enter:
            // The switch is read first, so a repeated Enter while listening sends nothing.
            if (!_context.GetPflState())
                _context.SetPflState(true);
            break;
        case Direction::Next:
            _context.SelectNextChannel();
            break;
        case Direction::Back:
            // The screen stays open when this press switches PFL off; a later Back that reads it
            // as off goes to the menu, so this branch never opens the menu with PFL reading on.
            if (_context.GetPflState())
                _context.SetPflState(false);
            else
                _context.SetState(State::Menu);
            break;
    }
}

void FrequenciesSettingsScreenState::OnButtonAction(uint32_t, Action action, Direction direction) {
    if (action == Action::Activate && direction == Direction::Back)
        _context.SetState(State::Menu);
}

void NetworkSettingsScreenState::OnButtonAction(uint32_t, Action action, Direction direction) {
    if (action != Action::Activate)
        return;
    // Enter matches no branch and does nothing here. What the two steps answer is not used.
    if (direction == Direction::Previous)
        _context.SelectPreviousNetInterface();
    else if (direction == Direction::Next)
        _context.SelectNextNetInterface();
    else if (direction == Direction::Back)
        _context.SetState(State::Menu);
}

void DeviceInfoSettingsScreenState::OnButtonAction(uint32_t, Action action, Direction direction) {
    if (action == Action::Activate && direction == Direction::Back)
        _context.SetState(State::Menu);
}

}  // namespace VexoPlayer::Screen
