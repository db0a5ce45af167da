// The player's menu tree built as the front panel builds it, navigated by scripts of button
// operations; its name tables; its JSON form compared with hand-written documents.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json_value.h"
#include "json_tree_equal.h"
#include "model/ItemTypedMenu.h"
#include "panel/MainMenuItemId.h"

namespace menu_model_test {

using VexoPlayer::DataModel::IsMenuItemAnItem;
using VexoPlayer::DataModel::MainMenuItemId;
using Id = MainMenuItemId;
using Leaf = DotMatrix::Model::TypedMenuItem<Id>;
using SubMenu = DotMatrix::Model::ItemTypedMenu<Id>;

// Builds menu trees out of leaves and submenus, drives them from the root and checks what the root
// answers after each operation. The two helpers give a child its menu as parent and then put it
// into that menu's list, so the tree is linked in both directions. A script is a row of operations
// with expected results; the runner applies it to one root in order, so a step starts from the
// state the step before it left. The remaining tests cover auto-entered children, empty menus,
// comparison of nodes, the name tables and the JSON of the level that is open.
std::shared_ptr<Leaf> AddLeaf(SubMenu& menu, Id id, bool autoEnter = false) {
    auto leaf = std::make_shared<Leaf>(id, &menu, std::wstring(), autoEnter);
    menu.AddItem(leaf);
    return leaf;
}

// The submenu joins its parent while still empty; the caller fills it afterwards through the
// returned pointer. autoEnter is true here, while AddLeaf leaves it false by default, and the
// scripts depend on that difference.
std::shared_ptr<SubMenu> AddMenu(SubMenu& menu, Id id) {
    auto sub = std::make_shared<SubMenu>(id, &menu, std::wstring(), true);
    menu.AddItem(sub);
    return sub;
}

// The player's tree: menus with autoEnter, leaves without, no callbacks.
struct PlayerTree {
    // The root has a null parent. Children hold the plain address of their menu, which stays valid
    // because each menu is its own heap object held by a shared pointer.
    std::shared_ptr<SubMenu> root = std::make_shared<SubMenu>(Id::MainMenu, nullptr, std::wstring(), true);
    std::shared_ptr<SubMenu> settings;
    std::shared_ptr<SubMenu> reset;

    // The order of the calls fixes the indexes the scripts expect: in the root, PflItem is 0 and
    // the settings are 1; in the settings, frequencies, network, device and reset are 0 to 3.
    // Inserting an item anywhere but at the end shifts the numbers in the scripts and in the JSON.
    PlayerTree() {
        AddLeaf(*root, Id::PflItem);
        settings = AddMenu(*root, Id::SettingsSubmenu);
        for (Id id : {Id::SettingsFrequenciesItem, Id::SettingsNetworkItem, Id::SettingsDeviceItem})
            AddLeaf(*settings, id);
        reset = AddMenu(*settings, Id::SettingsResetSubmenu);
        AddLeaf(*reset, Id::SettingsResetConfirmItem);
    }
};

enum class Op { Next, Prev, Enter, Exit, DropAndOpen };

// The enumerator's value is the index into the table, so the names must stay in the order of Op,
// and a new operation needs a name at the same position.
const char* OpName(Op op) {
    static const char* const names[] = {"next", "prev", "enter", "exit", "drop+open"};
    return names[static_cast<int>(op)];
}

// What the root answers after a step.
struct Step {
    Op op;
    bool answer;   // of the step itself (DropAndOpen: ignored)
    Id current;    // GetCurrentItem()->GetId()
    Id currentId;  // GetCurrentItemId()
    // The index within the list that is open. Entering a leaf does not change it: with the network
    // leaf (index 1 of the settings) entered, it is still 1.
    size_t selected;
    // True in the rows where the root itself is current, false in those where something below it
    // has been entered.
    bool willExit;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

// The checks are EXPECT, so a wrong step is reported and the script goes on. Since the state
// carries over, later failures of the same script may merely follow from the first one.
void RunScript(SubMenu& root, const Script& script) {
    for (size_t i = 0; i < script.steps.size(); ++i) {
        const Step& s = script.steps[i];
        // Starts as the expected value, so DropAndOpen, which assigns nothing, passes the
        // comparison of answers below.
        bool answer = s.answer;
        switch (s.op) {
            case Op::Next:
                answer = root.MoveToNextItem();
                break;
            case Op::Prev:
                answer = root.MoveToPrevItem();
                break;
            case Op::Enter:
                answer = root.EnterItem();
                break;
            case Op::Exit:
                answer = root.ExitItem();
                break;
            // Both calls make one step, so the row describes the menu after it has been opened
            // again, not the state between them.
            case Op::DropAndOpen:
                root.DropMenuState();
                root.OpenMenu();
                break;
        }
        const std::string where =
            std::string(script.name) + " step " + std::to_string(i) + " " + OpName(s.op);
        EXPECT_EQ(answer, s.answer) << where;
        // The current item is dereferenced with no null test. This holds because a menu with
        // nothing entered answers itself, as the empty-menu test checks.
        EXPECT_EQ(root.GetCurrentItem()->GetId(), static_cast<uint64_t>(s.current)) << where;
        EXPECT_EQ(root.GetCurrentItemId(), static_cast<uint64_t>(s.currentId)) << where;
        EXPECT_EQ(root.GetSelectedItemIndex(), s.selected) << where;
        EXPECT_EQ(root.WillExitMenuOnNextExit(), s.willExit) << where;
    }
}

TEST(MenuModel, PlayerTreeFollowsTheButtonScripts) {
    const Id M = Id::MainMenu, S = Id::SettingsSubmenu, R = Id::SettingsResetSubmenu;
    // In the settings, Prev from index 0 wraps to 3, the reset submenu. Its only child has no
    // autoEnter, so the first Enter stops at R and a second one is needed to reach the confirm
    // leaf. Exit from that leaf skips R and lands on S with selection 3, whereas the network leaf,
    // which has siblings, goes back to its own list first.
    const std::vector<Script> scripts = {
        {"root list wraps both ways",
         {{Op::Next, true, M, M, 1, true}, {Op::Next, true, M, M, 0, true}, {Op::Prev, true, M, M, 1, true}}},
        {"settings opened and left",
         {{Op::Next, true, M, M, 1, true},
          {Op::Enter, true, S, S, 0, false},
          {Op::Next, true, S, S, 1, false},
          {Op::Exit, true, M, M, 1, true},      // the root's selection stays on the settings
          {Op::Enter, true, S, S, 0, false}}},  // whose own selection went back to the first
        {"leaf entered",
         {{Op::Next, true, M, M, 1, true},
          {Op::Enter, true, S, S, 0, false},
          {Op::Next, true, S, S, 1, false},
          {Op::Enter, true, Id::SettingsNetworkItem, Id::SettingsNetworkItem, 1, false},
          {Op::Next, false, Id::SettingsNetworkItem, Id::SettingsNetworkItem, 1, false},
          {Op::Prev, false, Id::SettingsNetworkItem, Id::SettingsNetworkItem, 1, false},
          {Op::Exit, true, S, S, 1, false},
          {Op::Exit, true, M, M, 1, true}}},
        {"reset submenu with its single item",
         {{Op::Prev, true, M, M, 1, true},
          {Op::Enter, true, S, S, 0, false},
          {Op::Prev, true, S, S, 3, false},
          {Op::Enter, true, R, R, 0, false},
          {Op::Enter, true, Id::SettingsResetConfirmItem, Id::SettingsResetConfirmItem, 0, false},
          {Op::Exit, true, S, S, 3, false},  // the item and its single-item menu are left at once
          {Op::Enter, true, R, R, 0, false},
          {Op::Exit, true, S, S, 3, false},
          {Op::Exit, true, M, M, 1, true}}},
        {"drop and open from deep inside",
         {{Op::Next, true, M, M, 1, true},
          {Op::Enter, true, S, S, 0, false},
          {Op::Prev, true, S, S, 3, false},
          {Op::Enter, true, R, R, 0, false},
          {Op::Enter, true, Id::SettingsResetConfirmItem, Id::SettingsResetConfirmItem, 0, false},
          {Op::DropAndOpen, true, M, M, 0, true},
          {Op::Enter, true, Id::PflItem, Id::PflItem, 0, false},
          {Op::Exit, true, M, M, 0, true},
          {Op::Next, true, M, M, 1, true},
          {Op::Enter, true, S, S, 0, false}}},  // every list below was reset too
    };
    for (const Script& script : scripts) {
        // A new tree for each script, so that no selection or open level carries over from the one
        // before.
        PlayerTree tree;
        RunScript(*tree.root, script);
    }
}

TEST(MenuModel, SingleAutoEnterChildIsEnteredWithItsMenuAndLeftWithIt) {
    SubMenu root(Id::MainMenu, nullptr, std::wstring(), true);
    AddLeaf(root, Id::PflItem);
    auto sub = AddMenu(root, Id::SettingsResetSubmenu);
    // autoEnter on this leaf is what differs from PlayerTree: one Enter on the submenu goes
    // through it into the leaf, and one Exit returns to the root with selection 1.
    auto confirm = AddLeaf(*sub, Id::SettingsResetConfirmItem, true);
    int subEntered = 0, subExited = 0, confirmEntered = 0, confirmExited = 0;
    // The submenu never shows up as the current item in the script, so only these counters prove
    // that it was entered on the way to its child.
    sub->SetOnEnteredCallback([&] { ++subEntered; });
    sub->SetOnExitedCallback([&] { ++subExited; });
    confirm->SetOnEnteredCallback([&] { ++confirmEntered; });
    confirm->SetOnExitedCallback([&] { ++confirmExited; });

    const Id C = Id::SettingsResetConfirmItem, M = Id::MainMenu;
    RunScript(root, {"auto-entered child",
                     {{Op::Next, true, M, M, 1, true},
                      {Op::Enter, true, C, C, 0, false},
                      {Op::Next, false, C, C, 0, false},
                      {Op::Exit, true, M, M, 1, true}}});
    EXPECT_EQ(subEntered, 1);
    EXPECT_EQ(confirmEntered, 1);
    EXPECT_EQ(confirmExited, 1);
    EXPECT_EQ(subExited, 0);  // a menu's own onExited is kept, not run

    // A root whose single child has autoEnter opens straight into it.
    SubMenu single(Id::MainMenu, nullptr, std::wstring(), true);
    AddLeaf(single, Id::PflItem, true);
    single.OpenMenu();
    EXPECT_EQ(single.GetCurrentItemId(), static_cast<uint64_t>(Id::PflItem));
}

TEST(MenuModel, EmptyMenuAnswersFalseAndStaysItsOwnCurrentItem) {
    SubMenu empty(Id::SettingsSubmenu);
    EXPECT_FALSE(empty.EnterItem());
    EXPECT_FALSE(empty.ExitItem());
    EXPECT_FALSE(empty.MoveToNextItem());
    EXPECT_FALSE(empty.MoveToPrevItem());
    EXPECT_FALSE(empty.IsActionItem());
    EXPECT_EQ(empty.GetCurrentItem(), &empty);
    // A null item is dropped without being counted, so navigation does not come upon an empty slot
    // in the list.
    empty.AddItem(nullptr);
    EXPECT_EQ(empty.GetItemsCount(), 0u);
}

TEST(MenuModel, NodesCompareByKindIdAndMenuStateAndActionsShowThroughTheOpenPath) {
    SubMenu root(Id::MainMenu);
    auto action = std::make_shared<Leaf>(Id::PflItem, &root, std::wstring(), false, true);
    root.AddItem(action);
    AddLeaf(root, Id::SettingsNetworkItem);
    // No parent and another text, yet equal to the action leaf below: neither takes part in the
    // comparison, and nor does the action flag, which only the other leaf sets.
    const Leaf same(Id::PflItem, nullptr, L"other text");
    const Leaf other(Id::SettingsNetworkItem);
    const SubMenu menuOfSameId(Id::PflItem);
    // The reference to the interface makes the comparison work on what the nodes really are, so a
    // leaf and a menu with the same id can be told apart.
    const DotMatrix::Model::IMenuItem& node = *action;  // compared as the navigation does
    EXPECT_TRUE(node == same);
    EXPECT_FALSE(node != same);
    EXPECT_TRUE(node != other);
    EXPECT_TRUE(node != menuOfSameId);

    SubMenu twin(Id::MainMenu);
    // The same leaf object sits in several menus here. The twin has only this one, while the root
    // also has the network leaf, and that makes them differ.
    twin.AddItem(action);
    const DotMatrix::Model::IMenuItem& rootNode = root;
    EXPECT_TRUE(rootNode != twin);  // other children
    SubMenu copy(Id::MainMenu);
    copy.AddItem(action);
    const DotMatrix::Model::IMenuItem& copyNode = copy;
    EXPECT_TRUE(copyNode == twin);
    const auto second = std::make_shared<Leaf>(Id::SettingsNetworkItem);
    twin.AddItem(second);
    copy.AddItem(second);
    // Both menus now hold the same two children, so the move from index 0 to 1 is the only
    // difference left between them.
    twin.MoveToNextItem();
    EXPECT_TRUE(copyNode != twin);  // another selection

    // The action leaf is already selected at index 0, but selection alone is not enough; the
    // answer turns true only while that leaf is entered.
    EXPECT_FALSE(root.IsActionItem());  // not entered
    root.EnterItem();
    EXPECT_TRUE(root.IsActionItem());
    root.ExitItem();
    root.MoveToNextItem();
    root.EnterItem();
    EXPECT_FALSE(root.IsActionItem());
}

TEST(MenuModel, NameTablesAndItemKinds) {
    using DotMatrix::Model::GetItemFriendlyName;
    using DotMatrix::Model::GetItemIdFromStr;
    using DotMatrix::Model::GetStrFromItemId;
    // The value is a plain number, so that rows 8 and 9 can go past the ids that have a name and
    // check that the lookups cope with them.
    struct Row {
        uint64_t value;
        const wchar_t* key;
        const wchar_t* display;
        bool item;
    };
    const Row rows[] = {
        {0, L"Меню", L"Меню", false},
        {1, L"PflItem", L"PFL - подслушка", true},
        {2, L"SettingsSubmenu", L"Настройки", false},
        {3, L"SettingsFrequenciesItem", L"Частоты FM", true},
        {4, L"SettingsNetworkItem", L"Сеть", true},
        {5, L"SettingsDeviceItem", L"Устройство", true},
        {6, L"SettingsResetSubmenu", L"Сброс настроек", false},
        {7, L"SettingsResetConfirmItem", L"Подтвердить", true},
        {8, L"", L"", false},
        {9, L"", L"", false},
    };
    for (const Row& r : rows) {
        const Id id = static_cast<Id>(r.value);
        EXPECT_EQ(GetStrFromItemId(id), r.key) << r.value;
        EXPECT_EQ(GetItemFriendlyName(id), r.display) << r.value;
        EXPECT_EQ(IsMenuItemAnItem(id), r.item) << r.value;
        // A row without a key cannot be found by name, so the way back is tried only for the
        // others.
        if (*r.key != 0) {
            EXPECT_EQ(GetItemIdFromStr<Id>(r.key), id) << r.value;
        }
    }
    // The lookup takes the whole key exactly: another case, a trailing space or a display name is
    // a miss. A miss gives MainMenu, the same result as the root's own key, so a caller cannot
    // tell the two apart by the id.
    for (const wchar_t* miss : {L"pflitem", L"PflItem ", L"", L"Настройки", L"PFL - подслушка"})
        EXPECT_EQ(GetItemIdFromStr<Id>(miss), Id::MainMenu);

    // Without a text of its own a node shows the display name of its id; a given text takes
    // precedence, for leaves and menus alike.
    EXPECT_EQ(Leaf(Id::SettingsNetworkItem).GetTextRepresentation(), L"Сеть");
    EXPECT_EQ(Leaf(Id::SettingsNetworkItem, nullptr, L"LAN").GetTextRepresentation(), L"LAN");
    EXPECT_EQ(SubMenu(Id::SettingsSubmenu).GetTextRepresentation(), L"Настройки");
    EXPECT_EQ(SubMenu(Id::SettingsSubmenu, nullptr, L"Setup").GetTextRepresentation(), L"Setup");
}

// Compares parsed trees, not strings, so the line breaks and indentation of the expected documents
// do not matter. If the expected text does not parse, ASSERT leaves only this function and the
// calling test goes on.
void ExpectJson(const DotMatrix::Model::IMenuItem& node, const char* expectedUtf8) {
    JSON::Value expected, actual;
    ASSERT_TRUE(JSON::Value::Parse(std::string_view(expectedUtf8), expected));
    node.Serialize(actual);
    EXPECT_TRUE(json_test::Equal(actual, expected)) << actual.GetStringUtf8() << "\nexpected\n"
                                                    << expected.GetStringUtf8();
}

TEST(MenuModel, SerializesTheOpenLevel) {
    PlayerTree tree;
    ExpectJson(*tree.root, R"({"Id": "Меню", "SelectedItem": 0, "IsEnteredItem": false, "Items": [
        {"Id": "PflItem", "Text": "PFL - подслушка", "ParentItemId": "Меню"},
        {"Id": "SettingsSubmenu", "Text": "Настройки", "ParentItemId": "Меню"}]})");

    // Next selects the settings at index 1, Enter opens them and Prev wraps from 0 to 3, hence the
    // SelectedItem of 3 in the document below.
    tree.root->MoveToNextItem();
    tree.root->EnterItem();
    tree.root->MoveToPrevItem();
    const char* settingsList = R"({"Id": "SettingsSubmenu", "SelectedItem": 3, "IsEnteredItem": false,
        "ParentItemId": "Меню", "Items": [
        {"Id": "SettingsFrequenciesItem", "Text": "Частоты FM", "ParentItemId": "SettingsSubmenu"},
        {"Id": "SettingsNetworkItem", "Text": "Сеть", "ParentItemId": "SettingsSubmenu"},
        {"Id": "SettingsDeviceItem", "Text": "Устройство", "ParentItemId": "SettingsSubmenu"},
        {"Id": "SettingsResetSubmenu", "Text": "Сброс настроек", "ParentItemId": "SettingsSubmenu"}]})";
    ExpectJson(*tree.settings, settingsList);
    ExpectJson(*tree.root, settingsList);  // the root writes its open level

    // The first Enter opens the reset submenu, the second its leaf. An entered leaf is written
    // with its id and parent only; the Text member appears where a leaf is listed among a menu's
    // Items.
    tree.root->EnterItem();
    tree.root->EnterItem();
    ExpectJson(*tree.root, R"({"Id": "SettingsResetConfirmItem", "ParentItemId": "SettingsResetSubmenu"})");
}

}  // namespace menu_model_test
