// The panel's screen states and screen manager: what every button does in every state, the menu
// state's steps through the real menu tree, which view model the manager draws and what it
// returns, and a walk through the screens compared with screen fixtures at every step.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/IMenuItem.h"
#include "panel/MainMenuItemId.h"
#include "panel/MenuScreenState.h"
#include "panel/ScreenDataModel.h"
#include "panel/ScreenManager.h"
#include "panel/ScreenState.h"
#include "panel_screen_test_util.h"
#include "screen_state_test_context.h"
#include "screen_test_models.h"

namespace screen_states_test {

using screen_state_test_context::PanelWalk;
using screen_state_test_context::RecordingContext;
using VexoPlayer::Action;
using VexoPlayer::Direction;
using VexoPlayer::DataModel::MainMenuItemId;
using VexoPlayer::DataModel::ScreenDataModel;
using VexoPlayer::Screen::IScreenState;
namespace State = VexoPlayer::Screen::State;
using Calls = std::vector<std::string>;

// The tests share nothing but the panel resources: every test builds its own model, context and
// states or manager, so no press or menu position carries over from one test to the next.
class ScreenStates : public ::testing::Test {
protected:
    // Runs before each test body, so the managers built there come after the panel resources have
    // been asked for.
    void SetUp() override { panel_screen_test_util::EnsurePanelResources(); }
};

// What a button with action 1 does in a state (PFL off / on where they differ).
struct Cell {
    // The context calls expected from one press, in order; an empty list means the press asks
    // nothing of the context.
    Calls calls;
    // The state the context must hold afterwards, equal to the starting state where the press does
    // not leave it.
    State::Enumeration next;
};

struct StateRow {
    State::Enumeration state;
    // The first index is the numeric Direction, 0 to 3, and the second is 1 with PFL on, so the
    // order of the rows below must follow the enumeration.
    Cell cells[4][2];  // by direction, then PFL off / on
};

// Expects no call and no change of state, which is also the answer wanted for buttons outside the
// table.
Cell Same(State::Enumeration s) {
    return {{}, s};
}

// The number in the text is the enumeration's own value: To(Menu) expects the call "SetState(1)"
// and the context left in Menu.
Cell To(State::Enumeration s) {
    return {{"SetState(" + std::to_string(static_cast<int>(s)) + ")"}, s};
}

// Expects one call to the context without a change of state, as for channel and interface
// selection.
Cell Call(const char* call, State::Enumeration stay) {
    return {{call}, stay};
}

// Previous, Enter, Next, Back; the menu stands on its root list, first item ("PFL - подслушка").
std::vector<StateRow> ButtonTable() {
    using namespace State;
    // Previous and Next in the menu expect no call, because the selection moves inside the model's
    // menu and not through the context. In Pfl two buttons depend on listening: Enter calls only
    // while it is off, and Back switches it off first and leaves only once it is off.
    return {
        {Main, {{Same(Main), Same(Main)}, {To(Menu), To(Menu)}, {Same(Main), Same(Main)}, {Same(Main), Same(Main)}}},
        {Menu, {{Same(Menu), Same(Menu)}, {To(Pfl), To(Pfl)}, {Same(Menu), Same(Menu)}, {To(Main), To(Main)}}},
        {Pfl,
         {{Call("SelectPreviousChannel", Pfl), Call("SelectPreviousChannel", Pfl)},
          {Call("SetPflState(1)", Pfl), Same(Pfl)},
          {Call("SelectNextChannel", Pfl), Call("SelectNextChannel", Pfl)},
          {To(Menu), Call("SetPflState(0)", Pfl)}}},
        {FrequenciesSettings,
         {{Same(FrequenciesSettings), Same(FrequenciesSettings)},
          {Same(FrequenciesSettings), Same(FrequenciesSettings)},
          {Same(FrequenciesSettings), Same(FrequenciesSettings)},
          {To(Menu), To(Menu)}}},
        {NetworkSettings,
         {{Call("SelectPreviousNetInterface", NetworkSettings), Call("SelectPreviousNetInterface", NetworkSettings)},
          {Same(NetworkSettings), Same(NetworkSettings)},
          {Call("SelectNextNetInterface", NetworkSettings), Call("SelectNextNetInterface", NetworkSettings)},
          {To(Menu), To(Menu)}}},
        {DeviceInfoSettings,
         {{Same(DeviceInfoSettings), Same(DeviceInfoSettings)},
          {Same(DeviceInfoSettings), Same(DeviceInfoSettings)},
          {Same(DeviceInfoSettings), Same(DeviceInfoSettings)},
          {To(Menu), To(Menu)}}},
    };
}

// Tries 6 states, 6 directions, 4 actions and both PFL settings, 288 presses in all, each on a new
// model, context and state object.
TEST_F(ScreenStates, EveryButtonInEveryStateDoesWhatTheTableSays) {
    // Only action 1 may do anything. The others stand for the neighbouring values and the largest
    // byte, which a state has to ignore.
    const uint8_t actions[] = {0, 1, 2, 0xff};
    // 0 to 3 are the four buttons of the table; 4 and 0xff lie outside it and must do nothing.
    const uint8_t directions[] = {0, 1, 2, 3, 4, 0xff};
    for (const StateRow& row : ButtonTable())
        for (uint8_t direction : directions)
            for (uint8_t action : actions)
                for (bool pfl : {false, true}) {
                    // Names the combination in a failure message, as all 288 presses run through
                    // the same two checks.
                    SCOPED_TRACE("state " + std::to_string(row.state) + " direction " + std::to_string(direction) +
                                 " action " + std::to_string(action) + " pfl " + std::to_string(pfl));
                    // A press can move the menu or switch PFL in the model, so a shared model
                    // would make the result depend on the presses before it.
                    ScreenDataModel model;
                    screen_test_models::FillScreenModel(model, pfl);
                    RecordingContext context(model);
                    context.state = row.state;
                    auto state = IScreenState::CreateScreenState(row.state, context);
                    ASSERT_NE(state, nullptr);
                    state->OnButtonAction(9, static_cast<Action>(action), static_cast<Direction>(direction));
                    // A named object, so that the reference below can bind to it or to a table
                    // cell without copying either.
                    const Cell none = Same(row.state);
                    // The bound on direction is tested before the cell is indexed, which keeps 4
                    // and 0xff from reading past the four rows of cells.
                    const Cell& want = (action == 1 && direction < 4) ? row.cells[direction][pfl ? 1 : 0] : none;
                    EXPECT_EQ(context.calls, want.calls);
                    EXPECT_EQ(context.state, want.next);
                }
    ScreenDataModel model;
    RecordingContext context(model);
    // The states are numbered 0 to 5, so -1 and 6 are the nearest values outside. The factory
    // answers them with null, not with some default state.
    for (int outside : {-1, 6, 100})
        EXPECT_EQ(IScreenState::CreateScreenState(static_cast<State::Enumeration>(outside), context), nullptr);
}

// Four presses on one state object give three calls: Enter switches on, the second Enter finds it
// on and does nothing, the first Back switches off and stays, and the second Back goes to the
// menu.
TEST_F(ScreenStates, PflBackSwitchesListeningOffBeforeLeaving) {
    ScreenDataModel model;
    screen_test_models::FillScreenModel(model, false);
    RecordingContext context(model);
    context.state = State::Pfl;
    auto pfl = IScreenState::CreateScreenState(State::Pfl, context);
    const Direction presses[] = {Direction::Enter, Direction::Enter, Direction::Back, Direction::Back};
    for (Direction d : presses)
        pfl->OnButtonAction(0, Action::Activate, d);
    // The order matters here: the listening must have ended before the state changes, so SetState
    // comes last.
    EXPECT_EQ(context.calls, (Calls{"SetPflState(1)", "SetPflState(0)", "SetState(1)"}));
    EXPECT_FALSE(model.GetPflState());
    EXPECT_EQ(context.state, State::Menu);
}

// The menu state's steps from a fresh menu: the presses, then what Enter did and where the menu
// stands afterwards.
struct LeafRow {
    const char* name;
    std::vector<Direction> presses;  // up to the leaf's list, the leaf selected
    Calls calls;                     // of the last press, Enter
    // The list that must be open after the leaf has been left, compared with the root's current
    // item id.
    MainMenuItemId openList;
    // Zero-based index on that list, which must still point at the entry that was entered.
    size_t selected;
};

TEST_F(ScreenStates, EnterOnALeafLeavesItAndRunsItsAction) {
    using D = Direction;
    // Both directions wrap round. For "device", Previous goes from the first root entry to the
    // last, settings; inside it two more steps back go from index 0 to 3 and then to 2, the device
    // entry.
    const LeafRow rows[] = {
        {"PFL", {}, {"SetState(2)"}, MainMenuItemId::MainMenu, 0},
        {"frequencies", {D::Next, D::Enter}, {"SetState(3)"}, MainMenuItemId::SettingsSubmenu, 0},
        {"network", {D::Next, D::Enter, D::Next}, {"SetState(4)"}, MainMenuItemId::SettingsSubmenu, 1},
        {"device", {D::Previous, D::Enter, D::Previous, D::Previous}, {"SetState(5)"}, MainMenuItemId::SettingsSubmenu, 2},
        {"reset",
         {D::Next, D::Enter, D::Previous, D::Enter},
         {"ResetSettings", "SetState(0)"},
         // The reset menu holds one item and enters it at once, so it is left together with it.
         MainMenuItemId::SettingsSubmenu,
         3},
    };
    for (const LeafRow& row : rows) {
        SCOPED_TRACE(row.name);
        ScreenDataModel model;
        RecordingContext context(model);
        context.state = State::Menu;
        VexoPlayer::Screen::MenuScreenState menu(context);
        for (Direction d : row.presses)
            menu.OnButtonAction(0, Action::Activate, d);
        // Walking the lists must not call the context. This also makes the calls compared below
        // those of the last Enter alone.
        ASSERT_TRUE(context.calls.empty());
        menu.OnButtonAction(0, Action::Activate, Direction::Enter);
        EXPECT_EQ(context.calls, row.calls);
        // The leaf is left as it runs, so the menu already stands on the leaf's list when the
        // panel comes back to it.
        const auto root = model.GetMenu();
        EXPECT_EQ(root->GetCurrentItemId(), static_cast<uint64_t>(row.openList));
        EXPECT_EQ(root->GetSelectedItemIndex(), row.selected);
    }
}

// The menu is first moved to index 1 of the settings list; coming from Main puts it back on the
// first root entry, while coming from any other row's screen keeps the place.
TEST_F(ScreenStates, MenuStartsAfreshOnlyWhenComingFromTheMainScreen) {
    const struct {
        State::Enumeration from;
        MainMenuItemId openList;
        size_t selected;
    } rows[] = {
        {State::Main, MainMenuItemId::MainMenu, 0},
        {State::FrequenciesSettings, MainMenuItemId::SettingsSubmenu, 1},
        {State::NetworkSettings, MainMenuItemId::SettingsSubmenu, 1},
        {State::DeviceInfoSettings, MainMenuItemId::SettingsSubmenu, 1},
        {State::Pfl, MainMenuItemId::SettingsSubmenu, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.from);
        ScreenDataModel model;
        RecordingContext context(model);
        VexoPlayer::Screen::MenuScreenState menu(context);
        for (Direction d : {Direction::Next, Direction::Enter, Direction::Next})
            menu.OnButtonAction(0, Action::Activate, d);
        // If leaving reset the menu, the rows that keep their place would fail, since they expect
        // index 1 after this call and the next.
        menu.OnStateChanged(State::Menu, State::Main);  // leaving changes nothing
        menu.OnStateChanged(row.from, State::Menu);
        EXPECT_EQ(model.GetMenu()->GetCurrentItemId(), static_cast<uint64_t>(row.openList));
        EXPECT_EQ(model.GetMenu()->GetSelectedItemIndex(), row.selected);
    }
}

using RectList = std::vector<DotMatrix::Graphics::Rectangle>;

// Keeps the order of the requests and drops their pixel data, so a comparison checks count, order
// and place together.
RectList Rects(
    const std::vector<std::shared_ptr<DotMatrix::Graphics::RedrawRequestData>>& requests) {
    std::vector<DotMatrix::Graphics::Rectangle> rects;
    for (const auto& r : requests)
        rects.push_back(r->rect);
    return rects;
}

TEST_F(ScreenStates, ManagerKeepsEveryViewModelCurrentAndDrawsOnlyTheShownOne) {
    ScreenDataModel model;
    RecordingContext context(model);
    VexoPlayer::Screen::ScreenManager manager(context);
    // Brings the view models up to the model first, so the changes made further down are the only
    // ones still to be drawn.
    manager.SetModels(model);

    // A forced drawing on a cleared screen is one full-screen region, whichever the state.
    for (int s = 0; s < 6; ++s) {
        context.state = static_cast<State::Enumeration>(s);
        // Clearing leaves a pending full-screen request. The forced drawing has to merge into it,
        // which is why one region is expected and not one for each widget.
        manager.ClearScreen();
        const auto requests = manager.GetRedrawRequests(true);
        ASSERT_EQ(requests.size(), 1u) << s;
        EXPECT_EQ(requests[0]->rect, DotMatrix::Graphics::Rectangle(0, 0, 128, 64));
        // One bit for each dot: 128 × 64 is 8192 dots, or 1024 bytes.
        EXPECT_EQ(requests[0]->data.size(), 1024u);
    }

    // Two view models changed by one update: the second is drawn when its screen is shown.
    context.state = State::Main;
    // The levels belong to the main screen and the frequency to another, so one SetModels call
    // leaves a change waiting on a screen that is not shown.
    model.SetMainIndicatorValues(-6.0f, -20.0f);
    model.SetFrequency1(101.74f);
    EXPECT_TRUE(manager.SetModels(model));
    EXPECT_FALSE(manager.GetRedrawRequests(false).empty());
    // The first call handed the requests out, and the levels have been drawn, so nothing is left
    // for the second.
    EXPECT_TRUE(manager.GetRedrawRequests(false).empty());
    context.state = State::FrequenciesSettings;
    // Only the value label of the first frequency is due. It starts at x 30 and is 98 wide; the
    // request begins at 24, the multiple of 8 below, and still ends at 128, hence the width of
    // 104.
    EXPECT_EQ(Rects(manager.GetRedrawRequests(false)), (RectList{{24, 16, 104, 16}}));
    EXPECT_FALSE(manager.SetModels(model));
    EXPECT_TRUE(manager.GetRedrawRequests(false).empty());

    // An unknown state draws nothing but still hands out and drops what is pending.
    context.state = static_cast<State::Enumeration>(9);
    manager.ClearScreen();
    // The one request comes from ClearScreen, as state 9 has no view model to draw; handing it out
    // removes it, so the next call is empty.
    EXPECT_EQ(manager.GetRedrawRequests(true).size(), 1u);
    EXPECT_TRUE(manager.GetRedrawRequests(true).empty());
}

TEST_F(ScreenStates, EnteredLeafKeepsTheLastMenuList) {
    ScreenDataModel model;
    RecordingContext context(model);
    context.state = State::Menu;
    VexoPlayer::Screen::ScreenManager manager(context);
    EXPECT_TRUE(manager.UpdateMenuViewModel(model));
    // Drops the first drawing, so the later checks see only what follows from entering and leaving
    // the leaf.
    manager.GetRedrawRequests(false);
    const auto root = model.GetMenu();
    ASSERT_TRUE(root->EnterItem());  // the PFL leaf
    ASSERT_EQ(root->GetCurrentItemId(), static_cast<uint64_t>(MainMenuItemId::PflItem));
    // The current item is now a leaf with no list to show, so the view model keeps the list it had
    // and reports no change.
    EXPECT_FALSE(manager.UpdateMenuViewModel(model));
    EXPECT_TRUE(manager.GetRedrawRequests(false).empty());
    // Back on the list with another selection: the list is shown again.
    root->ExitItem();
    // Moves the selection on from the first entry, so the list differs from the one last drawn.
    root->MoveToNextItem();
    EXPECT_TRUE(manager.UpdateMenuViewModel(model));
    EXPECT_FALSE(manager.GetRedrawRequests(false).empty());
}

TEST_F(ScreenStates, WalkThroughTheMenuToTheNetworkScreenAndBack) {
    ScreenDataModel model;
    screen_test_models::FillScreenModel(model, false);
    PanelWalk walk(model);
    panel_screen_test_util::ExpectWholeScreen(walk.manager.GetScreen(), "walk-0-main");
    // The state wanted after each step, in the order of NetworkWalk(). A step added to the walk
    // needs its entry here, because i advances once for each step.
    const State::Enumeration states[] = {State::Menu, State::Menu, State::Menu, State::Menu,
                                         State::NetworkSettings, State::Menu, State::Menu, State::Main};
    size_t i = 0;
    for (const auto& step : screen_state_test_context::NetworkWalk()) {
        SCOPED_TRACE(step.name);
        const auto requests = walk.Press(step.direction);
        EXPECT_FALSE(requests.empty());
        EXPECT_EQ(walk.context.state, states[i++]);
        panel_screen_test_util::ExpectWholeScreen(walk.manager.GetScreen(), step.name);
    }
    // Eight steps give four calls: into the menu, to the network screen, back to the menu and out
    // to main. The other four steps move within the menu, among them the Back from the settings
    // list to the root list.
    EXPECT_EQ(walk.context.calls, (Calls{"SetState(1)", "SetState(4)", "SetState(1)", "SetState(0)"}));
}

}  // namespace screen_states_test
