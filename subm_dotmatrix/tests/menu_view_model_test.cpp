// The menu view models over a small menu tree on a real screen: what a Render draws (the redraw
// requests it leaves), what reaches the widget, and the drawn menu as a text screen. Texts use
// the glyph sheet that writes each code in the glyph's bottom row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "graphics/QmScreen.h"
#include "model/ItemTypedMenu.h"
#include "screen_png.h"
#include "text/text_conv.h"
#include "viewmodel/MenuViewModel.h"

namespace menu_view_model_test {

// Leaf matches the 10 that MakeList numbers its options from, which keeps option ids clear of the
// list ids 0 to 2.
enum class PanelId : uint64_t { Root = 0, Other = 1, Choice = 2, Leaf = 10 };

}  // namespace menu_view_model_test

namespace DotMatrix::Model {

using menu_view_model_test::PanelId;

// These specializations belong to the template's namespace and must be declared before the first
// use that would instantiate them for PanelId, so they stand ahead of the List alias.
template <>
std::wstring GetStrFromItemId(PanelId id) {
    return std::to_wstring(static_cast<uint64_t>(id));
}
// Inverse of GetStrFromItemId: Choice becomes "2" and "2" becomes Choice. Text that does not start
// with a number makes std::stoull throw.
template <>
PanelId GetItemIdFromStr(const std::wstring& text) {
    return static_cast<PanelId>(std::stoull(text));
}
template <>
std::wstring GetItemFriendlyName(PanelId) {
    return std::wstring();
}

}  // namespace DotMatrix::Model

namespace menu_view_model_test {

using namespace DotMatrix::Graphics;
using DotMatrix::Model::ICheckMenu;
using DotMatrix::Model::ItemTypedMenu;
using DotMatrix::Model::TypedMenuItem;
using screen_test_support::ExpectScreen;
using List = ItemTypedMenu<PanelId>;

// A check menu of the tests' own: keeps the index given for its own id.
class CheckList : public List, public ICheckMenu {
public:
    using List::List;
    // The index is stored without a range check. Any other id goes to the base class, so a check
    // menu can still pass the call on to menus below it.
    void SetCheckedItemIndex(uint64_t id, size_t index) override {
        if (id == GetId())
            _checked = index;
        else
            List::SetCheckedItemIndex(id, index);
    }
    size_t GetCheckedItemIndex() const override { return _checked; }

private:
    // Until an index is set, the first row counts as checked.
    size_t _checked = 0;
};

// Options get the ids 10, 11, 12 and so on in every list, so two lists with equal texts also have
// equal option ids. Each item receives its list as a raw pointer and does not keep it alive; the
// caller must hold the returned pointer while the items are in use.
template <class M = List>
std::shared_ptr<M> MakeList(PanelId id, const wchar_t* title, const std::vector<std::wstring>& options) {
    auto list = std::make_shared<M>(id, nullptr, title, true);
    for (size_t i = 0; i < options.size(); ++i)
        list->AddItem(
            std::make_shared<TypedMenuItem<PanelId>>(static_cast<PanelId>(10 + i), list.get(), options[i]));
    return list;
}

// Title in rows 0–9, three option rows of 10 pixels below, on a 48 × 40 screen; a glyph's
// bottom row (its code) lies in the row's 9th line, above the row's border.
MenuStyle SmallMenu() {
    const std::wstring sheet = text::UTF8_UTF16(std::string(KARBIS_TEST_DATA_DIR) + "/font-code.bmp");
    return MenuStyle{3,
                     {0, 0, 48, 40},
                     L"",
                     FontFactory::CreateFont_(L"code", sheet, 8, 8, 8, FontEncoding::Windows1251),
                     Color::Black,
                     Color::Black,
                     LineStyle::Solid};
}

// Old requests are cleared first, so whatever is pending afterwards came from this Render alone.
bool Drew(QmScreen& screen, DotMatrix::ViewModel::Menu& view) {
    screen.ClearRedrawRequests();
    view.Render();
    return !screen.PendingRequests().empty();
}

TEST(MenuViewModel, RendersOnlyWhenWhatItShowsChanged) {
    const std::vector<std::wstring> four = {L"a", L"b", L"c", L"d"};
    struct Change {
        const char* what;
        std::shared_ptr<List> model;
    };
    // Kept in a variable because the selection of this same list is moved after the loop.
    auto moved = MakeList(PanelId::Other, L"N", {L"a", L"b", L"c"});
    // Each model differs from the one before it in a single respect: title M to N, id Root to
    // Other, then four options to three. The order matters, since a redraw can then be put down to
    // that one change.
    const Change changes[] = {
        {"first model", MakeList(PanelId::Root, L"M", four)},
        {"title", MakeList(PanelId::Root, L"N", four)},
        {"id", MakeList(PanelId::Other, L"N", four)},
        {"options", moved},
    };
    QmScreen screen(48, 40);
    DotMatrix::ViewModel::Menu view(screen, SmallMenu());
    for (const Change& c : changes) {
        view.SetModel(*c.model);
        EXPECT_TRUE(view.IsChanged()) << c.what;
        EXPECT_TRUE(Drew(screen, view)) << c.what;
        // Setting an unchanged model again must not cause another drawing.
        view.SetModel(*c.model);
        EXPECT_FALSE(Drew(screen, view)) << c.what << ", again";
    }
    // Title, id and options stay the same here, so only the selection can account for the redraw.
    moved->MoveToNextItem();
    view.SetModel(*moved);
    EXPECT_TRUE(Drew(screen, view)) << "selection";
    EXPECT_FALSE(Drew(screen, view));
    view.ClearModel();
    EXPECT_TRUE(Drew(screen, view)) << "after ClearModel";
    // The drawing after ClearModel left requests behind; without this line they would be taken for
    // those of RenderAsClear.
    screen.ClearRedrawRequests();
    view.RenderAsClear();
    EXPECT_TRUE(screen.PendingRequests().empty());
}

TEST(MenuViewModel, OnlyANewOptionListReachesTheWidgetBeforeDrawing) {
    QmScreen screen(48, 40);
    DotMatrix::ViewModel::Menu view(screen, SmallMenu());
    auto model = MakeList(PanelId::Root, L"M", {L"a", L"b"});
    view.SetModel(*model);
    EXPECT_EQ(view.Widget().GetOptions(), (std::vector<std::wstring>{L"a", L"b"}));
    // A marker put into the widget behind the view's back: as long as "z" is there, the view has
    // not written its options again.
    view.Widget().SetOptions({L"z"});
    // Only the selection changes, so SetModel has no new option list to hand over and the marker
    // survives until Render.
    model->MoveToNextItem();
    view.SetModel(*model);
    EXPECT_EQ(view.Widget().GetOptions(), std::vector<std::wstring>{L"z"});
    view.Render();
    EXPECT_EQ(view.Widget().GetOptions(), (std::vector<std::wstring>{L"a", L"b"}));
}

TEST(MenuViewModel, DrawsTheOpenListScrolledToItsSelection) {
    QmScreen screen(48, 40);
    DotMatrix::ViewModel::Menu view(screen, SmallMenu());
    auto model = MakeList(PanelId::Root, L"M", {L"a", L"b", L"c", L"d"});
    // Three moves from "a" reach "d", the fourth option. With three rows visible the list has to
    // scroll by one, showing "b", "c" and "d".
    for (int i = 0; i < 3; ++i)
        model->MoveToNextItem();
    view.SetModel(*model);
    // Each glyph's last line is its character code in binary, highest bit on the left: "M" is 4D,
    // drawn as .#..##.# from column 20, which is (48 - 8) / 2. The selected row is lit from column
    // 1 to 46 with its text dark, so "d", 64 or .##..#.., appears inverted as #..##.##, its first
    // pixel falling on the unlit column 0.
    const char* const fixture =
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        ".....................#..##.#....................\n"  // "M" centred
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        ".##...#.........................................\n"  // "b"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        "................................................\n"
        ".##...##........................................\n"  // "c"
        "................................................\n"
        "................................................\n"
        ".##############################################.\n"
        ".##############################################.\n"
        ".##############################################.\n"
        ".##############################################.\n"
        ".##############################################.\n"
        ".##############################################.\n"
        ".##############################################.\n"
        "...##.#########################################.\n"  // "d", selected
        "................................................\n";
    view.Render();
    ExpectScreen(screen, 0, 0, 48, 40, fixture, "menu-view-model");
}

// Implements the check interface without being a menu list, for the failing cast at the end of the
// next test.
struct OnlyChecks : ICheckMenu {
    size_t GetCheckedItemIndex() const override { return 0; }
};

TEST(CheckMenuViewModel, MarksTheCheckedRowAndRedrawsWhenTheCheckMoves) {
    QmScreen screen(48, 40);
    DotMatrix::ViewModel::CheckMenu view(screen, SmallMenu());
    auto root = MakeList(PanelId::Root, L"M", {L"x"});
    auto choice = MakeList<CheckList>(PanelId::Choice, L"C", {L"a", L"b", L"c"});
    root->AddItem(choice);
    // Index 1 checks "b" while the selection stays on "a", so the test can tell the check mark
    // from the selection.
    root->SetCheckedItemIndex(static_cast<uint64_t>(PanelId::Choice), 1);  // passed down to the check menu
    view.SetModel(*choice);
    EXPECT_TRUE(Drew(screen, view));
    // Fills the rest of a row holding three glyphs: 48 - 3 * 8 = 24 columns.
    const std::string dark24(24, '.');
    // The code rows of the three option rows: "a" selected (dark ink on the lit row), "b *", "c".
    ExpectScreen(screen, 0, 18, 48, 1, "...####." + std::string(39, '#') + ".\n", "check-row-a");
    // Three codes side by side: "b" is 62, the space is 20 and "*" is 2A. The line is 28 because
    // the second option row starts at 20 and the code lies 8 lines below.
    ExpectScreen(screen, 0, 28, 48, 1, ".##...#...#.......#.#.#." + dark24 + "\n", "check-row-b");
    ExpectScreen(screen, 0, 38, 48, 1, ".##...##" + std::string(40, '.') + "\n", "check-row-c");

    // Called on the check menu itself this time, so its own id matches and the index is stored
    // directly.
    choice->SetCheckedItemIndex(static_cast<uint64_t>(PanelId::Choice), 2);
    view.SetModel(*choice);
    EXPECT_TRUE(Drew(screen, view));
    EXPECT_FALSE(Drew(screen, view));
    // The old mark must be erased as well as the new one drawn: "b" stands alone again, with 40
    // dark columns after it.
    ExpectScreen(screen, 0, 28, 48, 1, ".##...#." + std::string(40, '.') + "\n", "check-moved-b");
    ExpectScreen(screen, 0, 38, 48, 1, ".##...##..#.......#.#.#." + dark24 + "\n", "check-moved-c");

    OnlyChecks noMenu;
    // The view needs a menu as well as the check interface. A reference cast has no null result to
    // return, so a model that is no menu shows up as std::bad_cast.
    EXPECT_THROW(view.SetModel(noMenu), std::bad_cast);
}

}  // namespace menu_view_model_test
