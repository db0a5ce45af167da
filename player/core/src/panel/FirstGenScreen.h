#pragma once

// The panel screens are drawn on: a one-bit screen that knows its fonts (and pictures) by name.
// FirstGenScreen is the panel's 128 × 64 display with the process's three fonts.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/QmScreen.h"

namespace VexoPlayer::Screen {

class BaseScreen : public DotMatrix::Graphics::QmScreen {
public:
    BaseScreen(uint32_t width, uint32_t height, const std::vector<std::shared_ptr<DotMatrix::Graphics::Font>>& fonts,
               const std::vector<std::shared_ptr<DotMatrix::Graphics::Image>>& images);
};

class FirstGenScreen : public BaseScreen {
public:
    // Reads the glyph sheets on the process's first screen (RPtr).
    FirstGenScreen();
};

}  // namespace VexoPlayer::Screen
