#pragma once

// A context of the screen states of our own, as the front-panel controller will be one: it
// records every action a state asks for, keeps the current state, and answers the menu and the
// PFL switch from a real screen data model (whose channel, PFL and interface steps it also
// runs). PanelWalk drives the states, the screen manager and the model as the controller does:
// a button goes to the current state, a state change reaches all six states, the view models are
// updated, and the screen is drawn (forcibly on a cleared screen after a change of state).

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "model/IMenuItem.h"
#include "panel/ScreenDataModel.h"
#include "panel/ScreenManager.h"
#include "panel/ScreenState.h"

namespace screen_state_test_context {

using VexoPlayer::Screen::State::Enumeration;

class RecordingContext : public VexoPlayer::Screen::IScreenStateTransitioner,
                         public VexoPlayer::Screen::IScreenStateTransitionerContext {
public:
    explicit RecordingContext(VexoPlayer::DataModel::ScreenDataModel& model) : _model(model) {}

    Enumeration GetState() const override { return state; }
    void SetState(Enumeration next) override {
        calls.push_back("SetState(" + std::to_string(static_cast<int>(next)) + ")");
        state = next;
    }
    DotMatrix::Model::IMenu* GetMenu() override { return _model.GetMenu().get(); }
    bool SelectPreviousChannel() override { return Record("SelectPreviousChannel", _model.SelectPreviousChannel()); }
    bool SelectNextChannel() override { return Record("SelectNextChannel", _model.SelectNextChannel()); }
    // Switching on changes the flag only when the player would take it (pflAccepted), as the
    // controller does; off always clears it.
    bool SetPflState(bool on) override {
        if (on && !pflAccepted)
            return Record("SetPflState(1)", false);
        return Record(on ? "SetPflState(1)" : "SetPflState(0)", _model.SetPflState(on));
    }
    bool GetPflState() override { return _model.GetPflState(); }
    bool SelectPreviousNetInterface() override {
        return Record("SelectPreviousNetInterface", _model.SelectPreviousNetInterface());
    }
    bool SelectNextNetInterface() override { return Record("SelectNextNetInterface", _model.SelectNextNetInterface()); }
    bool ResetSettings() override { return Record("ResetSettings", true); }

    Enumeration state = VexoPlayer::Screen::State::Main;
    std::vector<std::string> calls;
    bool pflAccepted = true;

private:
    bool Record(const char* call, bool answer) {
        calls.emplace_back(call);
        return answer;
    }

    VexoPlayer::DataModel::ScreenDataModel& _model;
};

class PanelWalk {
public:
    explicit PanelWalk(VexoPlayer::DataModel::ScreenDataModel& model)
        : _model(model), context(model), manager(context) {
        for (int s = 0; s < 6; ++s)
            states[s] = VexoPlayer::Screen::IScreenState::CreateScreenState(static_cast<Enumeration>(s), context);
        Show(true);
    }

    // One button of the panel (action 1, Activate, unless given); the regions drawn.
    std::vector<std::shared_ptr<DotMatrix::Graphics::RedrawRequestData>> Press(
        VexoPlayer::Direction direction, VexoPlayer::Action action = VexoPlayer::Action::Activate) {
        const Enumeration before = context.state;
        states[before]->OnButtonAction(7, action, direction);
        const bool changed = context.state != before;
        if (changed)
            for (auto& state : states)
                state->OnStateChanged(before, context.state);
        return Show(changed);
    }

    std::vector<std::shared_ptr<DotMatrix::Graphics::RedrawRequestData>> Show(bool stateChanged) {
        manager.SetModels(_model);
        if (stateChanged)
            manager.ClearScreen();
        return manager.GetRedrawRequests(stateChanged);
    }

private:
    VexoPlayer::DataModel::ScreenDataModel& _model;

public:
    RecordingContext context;
    VexoPlayer::Screen::ScreenManager manager;
    std::array<std::unique_ptr<VexoPlayer::Screen::IScreenState>, 6> states;
};

// The walk people see in the gallery and the tests compare: from the main screen through the
// menu levels to the network screen and back to the main screen.
struct WalkStep {
    const char* name;
    VexoPlayer::Direction direction;
};

inline const std::vector<WalkStep>& NetworkWalk() {
    using VexoPlayer::Direction;
    static const std::vector<WalkStep> steps = {
        {"walk-1-menu", Direction::Enter},       {"walk-2-settings-item", Direction::Next},
        {"walk-3-settings", Direction::Enter},   {"walk-4-network-item", Direction::Next},
        {"walk-5-network", Direction::Enter},    {"walk-6-back-to-settings", Direction::Back},
        {"walk-7-back-to-menu", Direction::Back}, {"walk-8-back-to-main", Direction::Back},
    };
    return steps;
}

}  // namespace screen_state_test_context
