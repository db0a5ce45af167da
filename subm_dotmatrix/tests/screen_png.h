#pragma once

// Test support: a picture of the panel's screen for people, made from the screen's own packed
// region bytes (so it also shows the packing): each pixel a 4 × 4 dot with a dark 1-pixel gap.

#include <string>

namespace DotMatrix::Graphics {
class QmScreen;
}

namespace screen_test_support {

bool DumpScreenPng(const DotMatrix::Graphics::QmScreen& screen, const std::string& path, unsigned scale = 4);

// The screen's pixels in a rectangle as text: '#' lit, '.' dark, one line a row.
std::string ScreenText(const DotMatrix::Graphics::QmScreen& screen, int x, int y, int width, int height);

// Compares a part of the screen with a text fixture (as ScreenText gives it); on a mismatch the
// test fails and both pictures are written to the temporary folder under `name`.
void ExpectScreen(const DotMatrix::Graphics::QmScreen& screen, int x, int y, int w, int h, const std::string& expected,
                  const char* name);

}  // namespace screen_test_support
