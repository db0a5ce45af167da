#pragma once

// The panel's screen states: which screen is shown and how a button changes it. A state acts
// only through its context (the front-panel controller): it switches screens, steps the channel,
// the PFL switch or the network interface, or resets the settings. The screen manager reads the
// current state through the transitioner. Used on the panel's thread only.

#include <cstdint>
#include <memory>

#include "panel/FrontPanelEvents.h"

namespace DotMatrix::Model {
class IMenu;
}

namespace VexoPlayer::Screen {

namespace State {
enum Enumeration : int32_t {
    Main = 0,
    Menu = 1,
    Pfl = 2,
    FrequenciesSettings = 3,
    NetworkSettings = 4,
    DeviceInfoSettings = 5,
};
}  // namespace State

class IScreenStateTransitioner {
public:
    virtual ~IScreenStateTransitioner() = default;
    virtual State::Enumeration GetState() const = 0;
};

class IScreenStateTransitionerContext {
public:
    virtual ~IScreenStateTransitionerContext() = default;
    // Makes the state current; the owner then tells every state (OnStateChanged).
    virtual void SetState(State::Enumeration state) = 0;
    // The main menu, owned by the screen data model.
    virtual DotMatrix::Model::IMenu* GetMenu() = 0;
    virtual bool SelectPreviousChannel() = 0;
    virtual bool SelectNextChannel() = 0;
    virtual bool SetPflState(bool on) = 0;
    virtual bool GetPflState() = 0;
    virtual bool SelectPreviousNetInterface() = 0;
    virtual bool SelectNextNetInterface() = 0;
    virtual bool ResetSettings() = 0;
};

class IScreenState {
public:
    virtual ~IScreenState() = default;
    // The button id is used by no state; only Action::Activate acts, and only the four
    // directions.
    virtual void OnButtonAction(uint32_t button, Action action, Direction direction) = 0;
    virtual void OnStateChanged(State::Enumeration previous, State::Enumeration next);

    // A new state of that value bound to the context; empty for a value outside 0 to 5.
    static std::unique_ptr<IScreenState> CreateScreenState(State::Enumeration state,
                                                           IScreenStateTransitionerContext& context);
};

// A state bound to its context (not owned), as every state class is.
class ContextBoundState : public IScreenState {
public:
    explicit ContextBoundState(IScreenStateTransitionerContext& context) : _context(context) {}

protected:
    IScreenStateTransitionerContext& _context;
};

}  // namespace VexoPlayer::Screen
