// The screen comparison of the tests, apart from the picture writer so that programs without
// GoogleTest can write pictures too.

#include <gtest/gtest.h>

#include <filesystem>

#include "graphics/QmScreen.h"
#include "screen_png.h"

namespace screen_test_support {

// Compares a part of the screen with text and, on a difference, records a failure that leaves the
// test running. The expected text is first drawn onto a second screen of the same size, so both
// states can be saved as pictures in the temporary directory, under the given name.
void ExpectScreen(const DotMatrix::Graphics::QmScreen& screen, int x, int y, int w, int h, const std::string& expected,
                  const char* name) {
    using namespace DotMatrix::Graphics;
    const std::string actual = ScreenText(screen, x, y, w, h);
    if (actual == expected)
        return;
    const std::string base = (std::filesystem::temp_directory_path() / (std::string("karbis-screen-") + name)).string();
    QmScreen wanted(screen.GetWidth(), screen.GetHeight());
    size_t at = 0;
    // The outer step skips the line break after each row. A text that is too short simply leaves
    // the remaining pixels dark.
    for (int row = 0; row < h; ++row, ++at)
        for (int col = 0; col < w && at < expected.size(); ++col, ++at)
            if (expected[at] == '#')
                wanted.DrawRect(Rectangle(x + col, y + row, 1, 1), Color::White, Color::White, LineStyle::Solid,
                                FillStyle::None);
    DumpScreenPng(screen, base + "-actual.png");
    DumpScreenPng(wanted, base + "-expected.png");
    ADD_FAILURE() << name << ": expected\n" << expected << "actual\n" << actual << "pictures: " << base << "-*.png";
}

}  // namespace screen_test_support
