// The front panel's screen data model: a new model, the setters' change reports, the fall-down
// of the indicators on a test clock, scripts over the channel set, the selected network
// interface over stored network states, and the main menu tree.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model/IMenuItem.h"
#include "panel/ScreenDataModel.h"
#include "screen_test_models.h"
#include "storage/ValueBase.h"
#include "time/hrt.h"

namespace screen_data_model_test {

using VexoPlayer::DataModel::ChannelInfo;
using VexoPlayer::DataModel::MainMenuItemId;
using VexoPlayer::DataModel::ScreenDataModel;
using Id = MainMenuItemId;
using screen_test_models::IfaceModel;
using screen_test_models::MakeNetState;
using screen_test_models::Named;

// A model nobody has written to must already answer each getter. Both frequencies start at 87.5,
// both indicator pairs at 0, and having no selected channel shows as an empty id together with a
// null record. The menu exists from the start, so a caller needs no separate step to build it.
TEST(ScreenDataModel, NewModelHoldsTheNeutralValues) {
    ScreenDataModel model;
    EXPECT_EQ(model.GetFrontPanelVersion(), L"?");
    EXPECT_EQ(model.GetDeviceName(), L"");
    EXPECT_EQ(model.GetDeviceId(), L"");
    EXPECT_EQ(model.GetFrequency1(), 87.5f);
    EXPECT_EQ(model.GetFrequency2(), 87.5f);
    EXPECT_EQ(model.GetMainIndicatorValues(), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(model.GetPflIndicatorValues(), std::make_pair(0.0f, 0.0f));
    EXPECT_TRUE(model.GetChannels().empty());
    EXPECT_EQ(model.GetSelectedChannelId(), L"");
    EXPECT_EQ(model.GetSelectedChannelInfo(), nullptr);
    EXPECT_FALSE(model.GetPflState());
    EXPECT_EQ(model.GetNetIfaceName(), L"");
    ASSERT_NE(model.GetMenu(), nullptr);
    EXPECT_EQ(model.GetMenu()->GetOptionsTextRepresentation(),
              (std::vector<std::wstring>{L"PFL - подслушка", L"Настройки"}));
}

// One node of the tree, reached from the root by entering the positions of `path` in turn.
struct NodeRow {
    // Each number counts the moves forward within one level, and an enter follows each number. {1,
    // 3, 0} is one move and enter (settings), three moves and enter (reset), then enter with no
    // move (confirm).
    std::vector<size_t> path;
    Id id;
    Id parent;
    // Doubles as the expected autoEnter: the loop below requires the flag on the nodes that are
    // menus and its absence on the leaves.
    bool menu;
    std::vector<std::wstring> options;  // a menu's list
};

// The same root serves all rows, so each row is walked from the top and then checked on the node
// it ends at. Ids and parents are compared as numbers, and the kind of node by its dynamic type.
TEST(ScreenDataModel, MenuTreeHasItsIdsParentsPositionsAndNoCallbacks) {
    const NodeRow rows[] = {
        {{0}, Id::PflItem, Id::MainMenu, false, {}},
        {{1}, Id::SettingsSubmenu, Id::MainMenu, true, {L"Частоты FM", L"Сеть", L"Устройство", L"Сброс настроек"}},
        {{1, 0}, Id::SettingsFrequenciesItem, Id::SettingsSubmenu, false, {}},
        {{1, 1}, Id::SettingsNetworkItem, Id::SettingsSubmenu, false, {}},
        {{1, 2}, Id::SettingsDeviceItem, Id::SettingsSubmenu, false, {}},
        // Its single child has no autoEnter, so entering the reset menu shows its list.
        {{1, 3}, Id::SettingsResetSubmenu, Id::SettingsSubmenu, true, {L"Подтвердить"}},
        {{1, 3, 0}, Id::SettingsResetConfirmItem, Id::SettingsResetSubmenu, false, {}},
    };
    ScreenDataModel model;
    const auto root = model.GetMenu();
    EXPECT_EQ(root->GetId(), static_cast<uint64_t>(Id::MainMenu));
    EXPECT_EQ(root->GetParentItem(), nullptr);
    EXPECT_TRUE(root->IsAutoEnter());
    EXPECT_EQ(root->GetItemsCount(), 2u);
    for (const NodeRow& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.id));
        // The previous row left the root somewhere down the tree. Without this reset the positions
        // of the next path would be counted from there and reach another node.
        root->DropMenuState();
        for (size_t position : row.path) {
            // Relies on a freshly entered level standing on its first item, so position 0 needs no
            // move.
            for (size_t i = 0; i < position; ++i)
                ASSERT_TRUE(root->MoveToNextItem());
            // Entering through the root succeeds for a leaf as well, since the last number of a
            // path may lead to one. The leaf's own EnterItem, called directly further down, must
            // answer false.
            ASSERT_TRUE(root->EnterItem());
        }
        // After the last enter the current item is the node just entered, not the item its list
        // stands on. For path {1} that is the settings menu itself.
        DotMatrix::Model::IMenuItem* node = root->GetCurrentItem();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->GetId(), static_cast<uint64_t>(row.id));
        ASSERT_NE(node->GetParentItem(), nullptr);
        EXPECT_EQ(node->GetParentItem()->GetId(), static_cast<uint64_t>(row.parent));
        EXPECT_EQ(node->IsAutoEnter(), row.menu);
        EXPECT_FALSE(node->IsActionItem());
        auto* menu = dynamic_cast<DotMatrix::Model::IMenu*>(node);
        EXPECT_EQ(menu != nullptr, row.menu);
        if (menu != nullptr)
            EXPECT_EQ(menu->GetOptionsTextRepresentation(), row.options);
        else  // a leaf answers true only when a callback ran
            EXPECT_FALSE(node->EnterItem() || node->ExitItem());
    }
}

// A setter's answer tells the caller whether anything changed, so writing the held value again
// must give false. This covers the starting values too: the first write of 87.5 is no change.
TEST(ScreenDataModel, SettersReportOnlyRealChanges) {
    // NaN is not equal to itself, so a setter that compares old and new reports a change each time
    // NaN is written, even twice in a row.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ScreenDataModel model;
    EXPECT_FALSE(model.SetFrequency1(87.5f));
    EXPECT_TRUE(model.SetFrequency1(100.0f));
    EXPECT_FALSE(model.SetFrequency1(100.0f));
    EXPECT_EQ(model.GetFrequency1(), 100.0f);
    EXPECT_TRUE(model.SetFrequency1(nan));
    EXPECT_TRUE(model.SetFrequency1(nan));
    EXPECT_FALSE(model.SetFrequency2(87.5f));
    EXPECT_TRUE(model.SetFrequency2(nan));
    EXPECT_TRUE(model.SetFrequency2(nan));

    using Setter = bool (ScreenDataModel::*)(const std::wstring&);
    using Getter = const std::wstring& (ScreenDataModel::*)() const;
    // The three text fields keep the same contract, so pairs of member pointers let one loop check
    // them all.
    const struct {
        Setter set;
        Getter get;
    } texts[] = {
        {&ScreenDataModel::SetDeviceName, &ScreenDataModel::GetDeviceName},
        {&ScreenDataModel::SetDeviceId, &ScreenDataModel::GetDeviceId},
        {&ScreenDataModel::SetFrontPanelVersion, &ScreenDataModel::GetFrontPanelVersion},
    };
    for (const auto& t : texts) {
        // Copied, as the getter returns a reference. The argument is then a separate string with
        // the same content, and the check does not depend on what each field starts with ("?" for
        // the version, empty for the others).
        const std::wstring before = (model.*t.get)();
        EXPECT_FALSE((model.*t.set)(before));
        EXPECT_TRUE((model.*t.set)(L"Студия 1"));
        EXPECT_FALSE((model.*t.set)(L"Студия 1"));
        // One trailing space counts as a change: the text is compared and stored whole, without
        // trimming.
        EXPECT_TRUE((model.*t.set)(L"Студия 1 "));
        EXPECT_EQ((model.*t.get)(), L"Студия 1 ");
    }

    EXPECT_TRUE(model.SetPflState(true));
    EXPECT_FALSE(model.SetPflState(true));
    EXPECT_TRUE(model.SetPflState(false));
}

// A falling reading may pull the indicator down only at a fixed rate. Half a second allows 0.5 *
// 20 / 1.7 = 5.88 dB, so from -10 the indicator reaches -15.88 although the reading is already
// -30.
TEST(ScreenDataModel, IndicatorsFallAtTwentyDecibelsPerOnePointSevenSeconds) {
    // The clock below captures this variable by reference. Declared before the model, it outlives
    // it, and the test moves time by adding to it.
    uint64_t now = 1'000'000'000;
    ScreenDataModel model;
    model.SetIndicatorClock([&] { return now; });
    // Clock ticks in one second, so the half-second step holds whatever the clock's frequency is.
    const auto second = static_cast<uint64_t>(hrt::GetClockFreq());
    using Set = bool (ScreenDataModel::*)(float, float);
    for (Set set : {static_cast<Set>(&ScreenDataModel::SetMainIndicatorValues),
                    static_cast<Set>(&ScreenDataModel::SetPflIndicatorValues)}) {
        // The expected result needs this first reading to show in full: the later fall is counted
        // from -10, not from the starting 0.
        EXPECT_TRUE((model.*set)(-10.0f, -10.0f));
        now += second / 2;
        EXPECT_TRUE((model.*set)(-30.0f, -30.0f));
    }
    // The PFL pass moved the clock another half second after the main pair was last set, yet the
    // main pair must still read -15.88. So the fall is worked out when a reading is set, not when
    // the value is fetched.
    for (const auto& values : {model.GetMainIndicatorValues(), model.GetPflIndicatorValues()}) {
        EXPECT_NEAR(values.first, -15.88f, 0.01f);
        EXPECT_NEAR(values.second, -15.88f, 0.01f);
    }
    // A rise shows at once; the same reading again changes nothing.
    EXPECT_TRUE(model.SetMainIndicatorValues(-3.0f, -4.0f));
    EXPECT_EQ(model.GetMainIndicatorValues(), std::make_pair(-3.0f, -4.0f));
    // The clock has not moved since the previous call, and the reading equals what is shown, so
    // there is nothing to report.
    EXPECT_FALSE(model.SetMainIndicatorValues(-3.0f, -4.0f));
}

// ---- channels ------------------------------------------------------------------------------

enum class ChOp { Add, Remove, Update, Next, Prev, PflOn };

// Filled by position, with defaults for what a step does not use. A step expected to fail must
// therefore spell out the id and name, even as empty strings, to reach the answer.
struct ChStep {
    ChOp op;
    const wchar_t* id = L"";
    const wchar_t* name = L"";
    // What the model's method must return for this step.
    bool answer = true;
};

struct ChScript {
    const char* name;
    std::vector<ChStep> steps;
    std::vector<std::wstring> names;  // the set's order afterwards
    const wchar_t* selectedId;         // GetSelectedChannelId
    // Kept apart from the id because the two can disagree: after the refused rename in the last
    // script the id is still "a", but no record with that id is left.
    bool selectedFound;                // GetSelectedChannelInfo gives a record
    bool pfl;
};

// Turns one table row into one call on the model and passes its answer back for comparison.
bool RunChStep(ScreenDataModel& model, const ChStep& step) {
    // The last two fields are the same in each step, so an Update differs from the earlier Add of
    // that id by its name alone.
    const ChannelInfo info{step.id, step.name, -3.0f, true};
    switch (step.op) {
        case ChOp::Add:
            return model.AddChannel(info);
        case ChOp::Remove:
            return model.RemoveChannel(step.id);
        case ChOp::Update:
            return model.UpdateChannel(info);
        case ChOp::Next:
            return model.SelectNextChannel();
        case ChOp::Prev:
            return model.SelectPreviousChannel();
        case ChOp::PflOn:
            return model.SetPflState(true);
    }
    // Each listed operation returns inside the switch; this return covers a value outside the
    // enumeration.
    return false;
}

// Channels are kept in name order while the selection is held by id, so adding or renaming may
// move a record without changing which one is selected.
TEST(ScreenDataModel, ChannelScriptsKeepOrderSelectionAndPfl) {
    // Ids are lower case and names upper case, so a mix-up of the two shows in the comparison.
    const ChStep addA{ChOp::Add, L"a", L"A"}, addB{ChOp::Add, L"b", L"B"}, addC{ChOp::Add, L"c", L"C"};
    // Traced for the removal with PFL on: B is added first and selected, the order becomes A, B,
    // C, Next goes to C, and removing "c" leaves A, B with "a" selected and PFL off.
    const ChScript scripts[] = {
        {"the first added stays selected", {addB, addA}, {L"A", L"B"}, L"b", true, false},
        {"a held name with another id is refused",
         {addA, {ChOp::Add, L"x", L"A", false}},
         {L"A"},
         L"a",
         true,
         false},
        {"a name that is a prefix comes first", {{ChOp::Add, L"2", L"AB"}, addA}, {L"A", L"AB"}, L"2", true, false},
        // B, C, then A by wrapping, then C by wrapping back.
        {"next, next wrapping, previous wrapping",
         {addA, addB, addC, {ChOp::Next}, {ChOp::Next}, {ChOp::Next}, {ChOp::Prev}},
         {L"A", L"B", L"C"},
         L"c",
         true,
         false},
        {"one channel: both steps keep it", {addA, {ChOp::Next}, {ChOp::Prev}}, {L"A"}, L"a", true, false},
        {"none: both steps fail", {{ChOp::Next, L"", L"", false}, {ChOp::Prev, L"", L"", false}}, {}, L"", false, false},
        {"removing the selected with PFL on selects the first and turns PFL off",
         {addB, addC, addA, {ChOp::Next}, {ChOp::PflOn}, {ChOp::Remove, L"c"}},
         {L"A", L"B"},
         L"a",
         true,
         false},
        {"removing another keeps selection and PFL",
         {addA, addB, {ChOp::PflOn}, {ChOp::Remove, L"b"}},
         {L"A"},
         L"a",
         true,
         true},
        {"removing the last leaves no selection", {addA, {ChOp::Remove, L"a"}}, {}, L"", false, false},
        {"removing an unknown id changes nothing",
         {addA, {ChOp::PflOn}, {ChOp::Remove, L"zz", L"", false}},
         {L"A"},
         L"a",
         true,
         true},
        {"a rename moves the record", {addA, addB, {ChOp::Update, L"a", L"D"}}, {L"B", L"D"}, L"a", true, false},
        {"a rename onto a held name drops the selected channel",
         {addA, addB, {ChOp::Update, L"a", L"B", false}},
         {L"B"},
         L"a",
         false,
         false},
    };
    for (const ChScript& script : scripts) {
        SCOPED_TRACE(script.name);
        // A fresh model for each script, so selection and PFL do not carry over.
        ScreenDataModel model;
        for (size_t i = 0; i < script.steps.size(); ++i)
            EXPECT_EQ(RunChStep(model, script.steps[i]), script.steps[i].answer) << "step " << i;
        std::vector<std::wstring> names;
        for (const ChannelInfo& c : model.GetChannels())
            names.push_back(c.name);
        EXPECT_EQ(names, script.names);
        EXPECT_EQ(model.GetSelectedChannelId(), script.selectedId);
        const ChannelInfo* selected = model.GetSelectedChannelInfo();
        // A mismatch ends the whole test here, so the scripts after it are not run.
        ASSERT_EQ(selected != nullptr, script.selectedFound);
        if (selected != nullptr) {
            EXPECT_EQ(selected->id, script.selectedId);
            EXPECT_EQ(model.FindChannel(selected->id)->name, selected->name);
        }
        EXPECT_EQ(model.GetPflState(), script.pfl);
    }
}

// ---- network -------------------------------------------------------------------------------

// A value of another record type.
class OtherValue : public Storage::ValueBase {
public:
    // Gives the value its own record name. The overrides below do the least that makes the class
    // usable, since the test needs only a value that is not a network state.
    OtherValue() : Storage::ValueBase(L"OtherRecord") {}
    bool IsPermanent() const override { return false; }

protected:
    void _GetUserJsonValue(JSON::Value&) const override {}
    bool _SetUserJsonValue(const JSON::Value&) override { return true; }
};

// The rule checked: keep the selected interface while the new state has it, otherwise take one
// other than "lo", otherwise select none. The setter answers true in each case here, even when the
// selected name stays the same.
TEST(ScreenDataModel, NetStateKeepsOrPicksTheSelectedInterface) {
    ScreenDataModel model;
    const auto loEth = MakeNetState({Named("lo"), Named("eth0")});
    EXPECT_TRUE(model.SetNetState(loEth));
    EXPECT_EQ(model.GetNetIfaceName(), L"eth0");
    // Names sort before "lo" and after it; the selection stays while its interface is there.
    EXPECT_TRUE(model.SetNetState(MakeNetState({Named("wlan0"), Named("lo"), Named("eth0"), Named("eth1")})));
    EXPECT_EQ(model.GetNetIfaceName(), L"eth0");
    EXPECT_TRUE(model.SetNetState(MakeNetState({Named("lo"), Named("wlan0")})));
    EXPECT_EQ(model.GetNetIfaceName(), L"wlan0");
    EXPECT_TRUE(model.SetNetState(MakeNetState({Named("lo")})));
    EXPECT_EQ(model.GetNetIfaceName(), L"");
    EXPECT_TRUE(model.SetNetState(MakeNetState({})));
    EXPECT_EQ(model.GetNetIfaceName(), L"");

    // A null pointer and a value of another type must both act as no network state. Each pass
    // first stores loEth again, so that there is a selection to clear.
    for (const VexoPlayer::DataModel::NetStatePtr& cleared :
         {VexoPlayer::DataModel::NetStatePtr(), VexoPlayer::DataModel::NetStatePtr(std::make_shared<OtherValue>())}) {
        EXPECT_TRUE(model.SetNetState(loEth));
        EXPECT_EQ(model.GetNetIfaceName(), L"eth0");
        EXPECT_TRUE(model.SetNetState(cleared));
        EXPECT_EQ(model.GetNetIfaceName(), L"");
        EXPECT_EQ(VexoPlayer::DataModel::GetNetState(cleared), nullptr);
        EXPECT_EQ(VexoPlayer::DataModel::GetNetIface(cleared, L"eth0"), nullptr);
        EXPECT_FALSE(model.SelectNextNetInterface());
    }
}

// Stepping forward stops on "lo" like on any other interface; it is passed over only when the step
// wraps from the last name to the start.
TEST(ScreenDataModel, NextInterfaceFollowsNameOrderAndSkipsLoOnlyWhenWrapping) {
    ScreenDataModel model;
    // In name order: eth0, eth1, lo, wlan0.
    ASSERT_TRUE(model.SetNetState(MakeNetState({Named("wlan0"), Named("lo"), Named("eth1"), Named("eth0")})));
    // Five steps from eth0 over four interfaces: the fourth wraps from wlan0 to eth0, and the
    // fifth shows that stepping goes on normally after the wrap.
    const wchar_t* const expected[] = {L"eth1", L"lo", L"wlan0", L"eth0", L"eth1"};
    EXPECT_EQ(model.GetNetIfaceName(), L"eth0");
    for (const wchar_t* name : expected) {
        EXPECT_TRUE(model.SelectNextNetInterface());
        EXPECT_EQ(model.GetNetIfaceName(), name);
    }
    // From the last one in name order, "lo" included, to the first that is not "lo".
    ASSERT_TRUE(model.SetNetState(MakeNetState({Named("eth0"), Named("lo")})));
    // The loop ended on eth1, which the new state lacks, so the selection has already fallen back
    // to eth0 and this step leads to "lo".
    EXPECT_TRUE(model.SelectNextNetInterface());
    EXPECT_EQ(model.GetNetIfaceName(), L"lo");
    EXPECT_TRUE(model.SelectNextNetInterface());
    EXPECT_EQ(model.GetNetIfaceName(), L"eth0");
    // Going back from eth0 finds nothing but "lo" to wrap to, so the selection stays and the
    // answer is false.
    EXPECT_FALSE(model.SelectPreviousNetInterface());
    EXPECT_EQ(model.GetNetIfaceName(), L"eth0");
}

TEST(ScreenDataModel, SelectedInterfaceGettersAnswerFromTheStoredRecord) {
    IfaceModel eth0 = Named("eth0", true);
    // Out of order on purpose of the check below: the getter must leave out the IPv6 address and
    // sort by number, giving .9 before .10, where sorting as text would put .10 first.
    eth0.ips = {L"192.0.2.10", L"2001:db8::5", L"192.0.2.9"};
    eth0.mac = Network::ethernet::Address(0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e);
    IfaceModel eth1 = Named("eth1");
    eth1.state = Network::InterfaceState_Down;
    ScreenDataModel model;
    ASSERT_TRUE(model.SetNetState(MakeNetState({eth0, eth1})));
    EXPECT_EQ(model.GetNetIfaceName(), L"eth0");
    EXPECT_EQ(model.GetNetIfaceIpAdressesV4(), (std::vector<std::wstring>{L"192.0.2.9", L"192.0.2.10"}));
    EXPECT_EQ(model.GetNetIfaceFirstIpAddressV4(), L"192.0.2.9");
    // Six two-digit lower-case hex bytes with leading zeros kept, so 0x00 is written "00".
    EXPECT_EQ(model.GetNetIfaceEthernetAddress(), L"00:1a:2b:3c:4d:5e");
    EXPECT_EQ(model.GetNetIfaceType(), static_cast<int32_t>(Network::InterfaceType_Ethernet));
    EXPECT_EQ(model.GetNetIfaceState(), static_cast<int32_t>(Network::InterfaceState_Running));
    EXPECT_TRUE(model.IsNetIfaceUp());

    ASSERT_TRUE(model.SelectNextNetInterface());
    EXPECT_EQ(model.GetNetIfaceName(), L"eth1");
    EXPECT_FALSE(model.IsNetIfaceUp());
    EXPECT_EQ(model.GetNetIfaceState(), static_cast<int32_t>(Network::InterfaceState_Down));
    EXPECT_TRUE(model.GetNetIfaceIpAdressesV4().empty());
    // With no address the first one is an empty string, so a caller need not check the list
    // beforehand.
    EXPECT_EQ(model.GetNetIfaceFirstIpAddressV4(), L"");

    // The selected interface leaves the record: every getter answers as for none.
    ASSERT_TRUE(model.SetNetState(MakeNetState({})));
    EXPECT_EQ(model.GetNetIfaceName(), L"");
    // -1 stands for no interface in both the type and the state, while the text getters answer
    // with empty strings.
    EXPECT_EQ(model.GetNetIfaceType(), -1);
    EXPECT_EQ(model.GetNetIfaceState(), -1);
    EXPECT_FALSE(model.IsNetIfaceUp());
    EXPECT_EQ(model.GetNetIfaceEthernetAddress(), L"");
    EXPECT_TRUE(model.GetNetIfaceIpAdressesV4().empty());
}

}  // namespace screen_data_model_test
