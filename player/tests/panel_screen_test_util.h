#pragma once

// Support of the front-panel screen tests: the glyph sheets the build put beside the test
// program, copied into "resources/" under the tests' working path before the process's first
// screen reads them; and screen fixtures ('#' lit, '.' dark) under data/screens, compared with
// the dot-matrix tests' ExpectScreen (a mismatch writes both pictures). With
// KARBIS_WRITE_SCREEN_FIXTURES=1 in the environment a comparison writes the fixture instead, for
// making new ones (to be reviewed as pictures before they are committed).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "RecordingDebugLog.h"
#include "graphics/QmScreen.h"
#include "screen_png.h"
#include "text/text_conv.h"

namespace panel_screen_test_util {

inline void EnsurePanelResources() {
    static const bool copied = [] {
        namespace fs = std::filesystem;
        const fs::path from = fs::read_symlink("/proc/self/exe").parent_path() / "resources";
        const fs::path to = fs::path(text::UTF16_UTF8(karbis_test::TempRoot())) / "resources";
        fs::create_directories(to);
        for (const char* name : {"font-small.bmp", "font-mid.bmp", "font-big.bmp"})
            fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
        return true;
    }();
    (void)copied;
}

inline std::string FixturePath(const std::string& name) {
    return std::string(KARBIS_TEST_DATA_DIR) + "/screens/" + name + ".txt";
}

inline void ExpectWholeScreen(const DotMatrix::Graphics::QmScreen& screen, const std::string& name) {
    const int w = static_cast<int>(screen.GetWidth());
    const int h = static_cast<int>(screen.GetHeight());
    const char* write = std::getenv("KARBIS_WRITE_SCREEN_FIXTURES");
    if (write != nullptr && std::string(write) == "1") {
        std::ofstream(FixturePath(name), std::ios::binary) << screen_test_support::ScreenText(screen, 0, 0, w, h);
        return;
    }
    std::ifstream in(FixturePath(name), std::ios::binary);
    ASSERT_TRUE(in) << "no fixture " << FixturePath(name);
    std::ostringstream text;
    text << in.rdbuf();
    screen_test_support::ExpectScreen(screen, 0, 0, w, h, text.str(), name.c_str());
}

}  // namespace panel_screen_test_util
