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

std::wstring DataFile(const char* name) { return text::UTF8_UTF16(std::string(KARBIS_TEST_DATA_DIR) + "/" + name); }

std::shared_ptr<Font> CodeFont() {
    return FontFactory::CreateFont_(L"code", DataFile("font-code.bmp"), 8, 8, 8, FontEncoding::Windows1251);
}

void Light(QmScreen& screen, const Rectangle& rect) {
    screen.DrawRect(rect, Color::White, Color::White, LineStyle::Solid, FillStyle::Solid);
    screen.ClearRedrawRequests();
}

// The text of code glyphs whose bottom row is `y`, from x on; a bit is ink where the pixel
// differs from the background, so black text on a lit row reads too. Ends at the first blank cell.
std::string ReadText(const QmScreen& screen, int x, int y, bool litBackground) {
    std::string text;
    for (; x + 8 <= static_cast<int>(screen.GetWidth()); x += 8) {
        int code = 0;
        for (int b = 0; b < 8; ++b)
            code = (code << 1) | (screen.GetPixel(x + b, y) != litBackground ? 1 : 0);
        if (code == 0)
            break;
        text.push_back(static_cast<char>(code));
    }
    return text;
}

TEST(TextLabel, ClearsItsRectangleAndInvertsBackAndForth) {
    QmScreen screen(128, 64);
    Light(screen, {0, 0, 26, 11});
    TextLabel label = screen.CreateTextLabel(L"A", {0, 0, 24, 10}, CodeFont(), Alignment::Center, Alignment::Center,
                                             TextLineSplit::None, 0);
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

TEST(Buttons, DottedFrameThenLitBorderInsideThenTheContentCentred) {
    QmScreen screen(128, 64);
    Light(screen, {0, 0, 40, 16});
    TextButton button = screen.CreateTextButton(L"A", {0, 0, 40, 16}, CodeFont());
    EXPECT_EQ(button.GetRect(), Rectangle(2, 2, 36, 12));
    button.Draw();  // 'A' centred: x 16, bottom row 11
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
    IconButton iconButton = icons.CreateIconButton({0, 0, 12, 12}, Image::FromFile(L"square", DataFile("icon-8x8.bmp")));
    EXPECT_EQ(iconButton.GetRect(), Rectangle(2, 2, 8, 8));
    iconButton.Draw();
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
    for (int row = 0; row < 16; ++row)
        expected += std::string(row, '.') + "#" + std::string(15 - row, '.') + "\n";
    ExpectScreen(screen, 0, 0, 16, 16, expected, "icon-replaced");
    EXPECT_EQ(screen.PendingRequests(), std::vector<Rectangle>{Rectangle(0, 0, 16, 16)});
}

}  // namespace widgets_test
