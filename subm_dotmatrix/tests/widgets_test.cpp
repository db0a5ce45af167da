// The simple widgets and the menu, drawn on the one-bit screen and compared as text screens with
// the redraw requests they leave. Texts use a glyph sheet whose glyph of code c holds c in its
// bottom row, so a row's text can be read back from the pixels; icons come from BMP files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/Buttons.h"
#include "graphics/Menu.h"
#include "graphics/QmScreen.h"
#include "screen_png.h"
#include "text/text_conv.h"

namespace widgets_test {

using namespace DotMatrix::Graphics;
using screen_test_support::ExpectScreen;

std::wstring DataFile(const char* name) {
    return text::UTF8_UTF16(std::string(KARBIS_TEST_DATA_DIR) + "/" + name);
}

// Windows-1251 agrees with ASCII below 128, so the glyph for 'A' carries 65 in its bottom row and
// ReadText can turn the pixels straight back into a char.
std::shared_ptr<Font> CodeFont() {
    return FontFactory::CreateFont_(L"code", DataFile("font-code.bmp"), 8, 8, 8, FontEncoding::Windows1251);
}

// Gives a widget a lit background, so that both the pixels it must darken and those it must leave
// alone show. The patch's own redraw request is dropped, or it would mix with the widget's.
void Light(QmScreen& screen, const Rectangle& rect) {
    screen.DrawRect(rect, Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    screen.ClearRedrawRequests();
}

// The text of code glyphs whose bottom row is `y`, from x on; a bit is ink where the pixel
// differs from the background, so black text on a lit row reads too. The cell's left column (the
// code's top bit) is left out: at x 0 it lies on a label's dark border, and the texts are ASCII.
// Ends at the first blank cell.
std::string ReadText(const QmScreen& screen, int x, int y, bool litBackground) {
    std::string text;
    // Reads whole cells: from x 60 on a 128-pixel screen the last one starts at 116, and the four
    // columns left over are not read.
    for (; x + 8 <= static_cast<int>(screen.GetWidth()); x += 8) {
        int code = 0;
        // Seven bits, the leftmost the highest: 'A' reads 1000001, which is 65. A space gives 32,
        // not 0, so it does not end the text.
        for (int b = 1; b < 8; ++b)
            code = (code << 1) | (screen.GetPixel(x + b, y) != litBackground ? 1 : 0);
        if (code == 0)
            break;
        text.push_back(static_cast<char>(code));
    }
    return text;
}

// The lit 3 × 3 block tells no fill from a dark fill: the first draw must keep it, the second must
// wipe it. Frame dots fall where x + y is even. Both draws leave one request between them, the 7 ×
// 5 area widened to 8 × 8.
TEST(RectangleArea, PaintsWithItsStyleAndLeavesTheInsideUnfilled) {
    QmScreen screen(128, 64);
    Light(screen, {2, 1, 3, 3});
    RectangleArea area =
        screen.CreateRectangleArea({0, 0, 7, 5}, Color::White, Color::Black, LineStyle::Dotted, FillStyle::None);
    EXPECT_EQ(area.GetRect(), Rectangle(0, 0, 7, 5));
    area.Draw();
    ExpectScreen(screen, 0, 0, 8, 5, "#.#.#.#.\n..###...\n#.###.#.\n..###...\n#.#.#.#.\n", "area-dotted");
    area.SetBackgroundFilled(FillStyle::Solid);
    area.SetBorderStyle(LineStyle::Solid);
    area.Draw();
    ExpectScreen(screen, 0, 0, 8, 5, "#######.\n#.....#.\n#.....#.\n#.....#.\n#######.\n", "area-filled");
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 8, 8)});
}

// The lit patch is two columns wider and one row taller than the label, so columns 24 and 25 and
// row 10 must stay lit through each draw.
TEST(TextLabel, ClearsItsRectangleAndInvertsBackAndForth) {
    QmScreen screen(128, 64);
    Light(screen, {0, 0, 26, 11});
    TextLabel label = screen.CreateTextLabel(L"A", {0, 0, 24, 10}, CodeFont(), Alignment::Center,
                                             Alignment::Center, TextLineSplit::None, 0);
    const std::string plain =  // 'A' is 01000001, centred at x 8, its bottom row in row 8
        "........................##\n"
        "........................##\n"
        "........................##\n"
        "........................##\n"
        "........................##\n"
        "........................##\n"
        "........................##\n"
        "........................##\n"
        ".........#.....#........##\n"
        "........................##\n"
        "##########################\n";
    // Inverting swaps text and background but keeps a dark one-pixel edge, so the lit part is
    // columns 1 to 22 and rows 1 to 8, with text pixels dark at 9 and 15.
    const std::string inverted =
        "........................##\n"
        ".######################.##\n"
        ".######################.##\n"
        ".######################.##\n"
        ".######################.##\n"
        ".######################.##\n"
        ".######################.##\n"
        ".######################.##\n"
        ".########.#####.#######.##\n"
        "........................##\n"
        "##########################\n";
    const char* names[] = {"label", "label-inverted", "label-inverted-twice"};
    // The second inversion must give the plain picture again. Requests are cleared each round, so
    // each draw has to ask for its own redraw; the label's 10 rows are reported as 16.
    for (int step = 0; step < 3; ++step) {
        if (step > 0)
            label.Invert();
        label.Draw();
        ExpectScreen(screen, 0, 0, 26, 11, step == 1 ? inverted : plain, names[step]);
        EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 24, 16)}) << names[step];
        screen.ClearRedrawRequests();
    }
    label.SetRect({30, 20, 16, 8});
    EXPECT_EQ(label.GetRect(), Rectangle(30, 20, 16, 8));
}

// A button's GetRect gives the content's rectangle, two pixels in from each side: 40 × 16 becomes
// 36 × 12 at (2, 2). The lit border is two pixels thick, and its inner ring lies on the edge of
// that rectangle.
TEST(Buttons, DottedFrameThenLitBorderInsideThenTheContentCentred) {
    QmScreen screen(128, 64);
    Light(screen, {0, 0, 40, 16});
    TextButton button = screen.CreateTextButton(L"A", {0, 0, 40, 16}, CodeFont());
    EXPECT_EQ(button.GetRect(), Rectangle(2, 2, 36, 12));
    button.Draw();  // 'A' centred: x 16, bottom row 11
    // Dots are counted along each side, with the odd pixels lit. The right column follows the row
    // number, so the top right corner is dark although column 39 is odd.
    ExpectScreen(screen, 0, 0, 40, 16,
                 ".#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#..\n"
                 "########################################\n"
                 ".######################################.\n"
                 "###..................................###\n"
                 ".##..................................##.\n"
                 "###..................................###\n"
                 ".##..................................##.\n"
                 "###..................................###\n"
                 ".##..................................##.\n"
                 "###..................................###\n"
                 ".##..................................##.\n"
                 "###..............#.....#.............###\n"
                 ".##..................................##.\n"
                 "########################################\n"
                 ".######################################.\n"
                 ".#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#\n",
                 "text-button");
    EXPECT_EQ(screen.PendingRequests(), (std::vector<Rectangle>{Rectangle(0, 0, 40, 16)}));

    QmScreen icons(128, 64);
    Light(icons, {0, 0, 12, 12});
    IconButton iconButton =
        icons.CreateIconButton({0, 0, 12, 12}, Image::FromFile(L"square", DataFile("icon-8x8.bmp")));
    EXPECT_EQ(iconButton.GetRect(), Rectangle(2, 2, 8, 8));
    iconButton.Draw();
    // Dark picture pixels leave the border as it is: column 2 at row 6 lies inside the 8 × 8
    // picture and is still lit.
    ExpectScreen(icons, 0, 0, 12, 12,  // the picture's lit 4 × 4 corner over the lit border
                 ".#.#.#.#.#..\n"
                 "############\n"
                 ".##########.\n"
                 "######...###\n"
                 ".#####...##.\n"
                 "######...###\n"
                 ".##......##.\n"
                 "###......###\n"
                 ".##......##.\n"
                 "############\n"
                 ".##########.\n"
                 ".#.#.#.#.#.#\n",
                 "icon-button");
}

// A picture with the right width but the wrong height is refused and the source stays null;
// drawing in that state must still work and light nothing.
TEST(Icon, TakesOnlyAnImageOfItsOwnSize) {
    QmScreen screen(128, 64);
    Icon icon = screen.CreateIcon({0, 0, 16, 16}, nullptr, Alignment::Begin, Alignment::Begin);
    icon.SetSource(Image::FromFile(L"half", DataFile("icon-16x8.bmp")));
    EXPECT_EQ(icon.GetSource(), nullptr);
    icon.Draw();
    std::string dark;
    for (int row = 0; row < 16; ++row)
        dark += std::string(16, '.') + "\n";
    ExpectScreen(screen, 0, 0, 16, 16, dark, "icon-kept");
    const auto diagonal = Image::FromFile(L"diagonal", DataFile("icon-16x16.bmp"));
    icon.SetSource(diagonal);
    EXPECT_EQ(icon.GetSource(), diagonal);
    icon.Draw();
    std::string expected;
    // Row r is lit at column r alone, so a picture read upside down or mirrored would show the
    // other diagonal.
    for (int row = 0; row < 16; ++row)
        expected += std::string(row, '.') + "#" + std::string(15 - row, '.') + "\n";
    ExpectScreen(screen, 0, 0, 16, 16, expected, "icon-replaced");
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 16, 16)});
}

// A menu of three rows on the whole screen: the title in rows 0–15 (text centred), the option
// rows below, 16 pixels each (text from the left, bottom glyph row at 11 within the row).
MenuStyle ThreeRows(uint32_t rows = 3) {
    // The title and the option rows share the height equally: 64 / (3 + 1) = 16 pixels each.
    return MenuStyle{rows, {0, 0, 128, 64}, L"T", CodeFont(), Color::Black, Color::Black, LineStyle::Solid};
}

struct Shown {
    std::string title;
    std::vector<std::string> rows;
    int selectedRow = -1;  // the lit one
    bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
    out << "title '" << s.title << "' rows";
    for (const std::string& r : s.rows)
        out << " '" << r << "'";
    return out << " selected " << s.selectedRow;
}

// Reads at fixed places, so it fits three rows and a title of one letter: an 8-pixel glyph centred
// in 128 starts at x 60. With no row lit, selectedRow stays -1.
Shown Look(const QmScreen& screen) {
    Shown shown;
    shown.title = ReadText(screen, 60, 11, false);
    for (int r = 0; r < 3; ++r) {
        const int top = 16 * (r + 1);
        // Column 100 lies beyond the short texts used here, so it shows the row's background,
        // which ReadText needs to tell ink from ground.
        const bool lit = screen.GetPixel(100, top + 8);
        if (lit)
            shown.selectedRow = r;
        shown.rows.push_back(ReadText(screen, 0, top + 11, lit));
    }
    return shown;
}

const std::vector<std::wstring> kFive = {L"a", L"b", L"c", L"d", L"e"};

TEST(Menu, WindowFollowsTheSelection) {
    QmScreen screen(128, 64);
    Menu menu(screen, ThreeRows());
    menu.SetOptions(kFive);
    menu.SetId(1);
    // The steps run on one menu, each from the state the last one left, so their order matters.
    // The window is half-open, and the lit row is the selection minus the first index: 3 in [1, 4)
    // is row 2.
    struct Step {
        size_t select;
        uint64_t first, end, selected;
        Shown shown;
    } steps[] = {
        {0, 0, 3, 0, {"T", {"a", "b", "c"}, 0}},
        {1, 0, 3, 1, {"T", {"a", "b", "c"}, 1}},
        {2, 0, 3, 2, {"T", {"a", "b", "c"}, 2}},
        {3, 1, 4, 3, {"T", {"b", "c", "d"}, 2}},  // the selection becomes the bottom row
        {5, 1, 4, 3, {"T", {"b", "c", "d"}, 2}},  // past the options: ignored
        {0, 0, 3, 0, {"T", {"a", "b", "c"}, 0}},  // the selection becomes the top row
        {4, 2, 5, 4, {"T", {"c", "d", "e"}, 2}},
        {3, 2, 5, 3, {"T", {"c", "d", "e"}, 1}},  // inside the window: no scrolling
    };
    for (const Step& step : steps) {
        menu.SelectOption(step.select);
        ASSERT_NE(menu.Current(), nullptr);
        EXPECT_EQ(menu.Current()->firstVisible, step.first) << step.select;
        EXPECT_EQ(menu.Current()->endVisible, step.end) << step.select;
        EXPECT_EQ(menu.Current()->selectedIndex, step.selected) << step.select;
        // Leaves the requests of Draw alone to compare: the title and three rows, each redrawn
        // even where the step changed nothing.
        screen.ClearRedrawRequests();
        menu.Draw();
        EXPECT_EQ(Look(screen), step.shown) << step.select;
        EXPECT_EQ(
            screen.PendingRequests(),
            (std::vector<Rectangle>{{0, 0, 128, 16}, {0, 16, 128, 16}, {0, 32, 128, 16}, {0, 48, 128, 16}}));
    }
}

// Options set before a menu is open are kept, but a selection or check made then is lost: after
// SetId row 0 is lit and "b" has no mark.
TEST(Menu, NothingIsSelectedOrCheckedBeforeAMenuIsOpen) {
    QmScreen screen(128, 64);
    Menu menu(screen, ThreeRows());
    menu.SetOptions(kFive);
    menu.SelectOption(2);
    menu.CheckByIndex(1);
    EXPECT_EQ(menu.Current(), nullptr);
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"T", {"", "", ""}, -1}));
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 128, 16)});
    menu.SetId(1);
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"T", {"a", "b", "c"}, 0}));
}

TEST(Menu, EmptyRowsAndCheckMarks) {
    QmScreen screen(128, 64);
    // With the whole screen lit beforehand, the third row comes out dark only if Draw also paints
    // a row without an option.
    Light(screen, {0, 0, 128, 64});
    Menu menu(screen, ThreeRows());
    menu.SetOptions({L"a", L"b"});
    menu.SetId(1);
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"T", {"a", "b", ""}, 0}));
    ExpectScreen(
        screen, 0, 48, 128, 16,
        [] {
            std::string dark;
            for (int row = 0; row < 16; ++row)
                dark += std::string(128, '.') + "\n";
            return dark;
        }(),
        "menu-empty-row");

    menu.CheckByIndex(1);
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"T", {"a", "b *", ""}, 0}));
    // A menu holds one checked index, so the mark moves from "b" to the empty row; the selection
    // stays on row 0.
    menu.CheckByIndex(2);  // in the window, past the options
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"T", {"a", "b", " *"}, 0}));
    menu.SetTitle(L"U");
    // Selection and check mark belong to the open menu, not to the options, so new texts leave
    // both in place.
    menu.SetOptions({L"x", L"y"});
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"U", {"x", "y", " *"}, 0}));
}

// Going back from 20 to 10 drops 20 with its selection 2, while 10 still has selection 3, window
// [1, 4) and check 4.
TEST(Menu, EachMenuIdKeepsItsStateUntilAParentIsOpenedAgain) {
    QmScreen screen(128, 64);
    Menu menu(screen, ThreeRows());
    menu.SetOptions(kFive);
    menu.SetId(10);
    menu.SelectOption(3);
    menu.CheckByIndex(4);
    menu.SetId(20);
    EXPECT_EQ(menu.Current()->selectedIndex, 0u);
    EXPECT_FALSE(menu.Current()->hasChecked);
    menu.SelectOption(2);
    menu.SetId(10);
    ASSERT_NE(menu.Current(), nullptr);
    EXPECT_EQ(menu.Current()->menuId, 10u);
    EXPECT_EQ(menu.Current()->firstVisible, 1u);
    EXPECT_EQ(menu.Current()->selectedIndex, 3u);
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"T", {"b", "c", "d"}, 2}));
    menu.SelectOption(4);
    menu.Draw();
    EXPECT_EQ(Look(screen), (Shown{"T", {"c", "d", "e *"}, 2}));
    menu.SetId(20);  // forgotten: starts again
    EXPECT_EQ(menu.Current()->selectedIndex, 0u);
    EXPECT_EQ(menu.Current()->firstVisible, 0u);
    EXPECT_EQ(menu.Current()->endVisible, 3u);
}

TEST(Menu, RowsWithoutHeightLeaveOnlyTheTitle) {
    // Integer division gives 64 / 65 = 0 pixels per row, and 0xFFFFFFFF + 1 wraps to 0 in 32 bits,
    // which must not become a divisor. With 0 rows the title takes the full height.
    for (uint32_t rows : {0u, 64u, 100u, 0xFFFFFFFFu}) {
        QmScreen screen(128, 64);
        Menu menu(screen, ThreeRows(rows));
        menu.SetOptions(kFive);
        menu.SetId(1);
        menu.SelectOption(4);
        menu.CheckByIndex(4);
        screen.ClearRedrawRequests();
        menu.Draw();
        EXPECT_EQ(ReadText(screen, 60, 35, false), "T") << rows;  // centred in the whole rectangle
        EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 128, 64)}) << rows;
    }
}

}  // namespace widgets_test
