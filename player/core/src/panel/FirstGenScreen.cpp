/*
 * Registers the fonts and pictures given to the constructor with the screen, in list order, so
 * that a finished screen is ready to draw; the 128 by 64 one takes three shared fonts and no
 * pictures.
 */
#include "panel/FirstGenScreen.h"

#include "panel/ScreenResources.h"

namespace VexoPlayer::Screen {

BaseScreen::BaseScreen(uint32_t width, uint32_t height,
                       const std::vector<std::shared_ptr<DotMatrix::Graphics::Font>>& fonts,
                       const std::vector<std::shared_ptr<DotMatrix::Graphics::Image>>& images)
    : QmScreen(width, height) {
    for (const auto& font : fonts)
        AddFont(font);
    for (const auto& image : images)
        AddImage(image);
}

FirstGenScreen::FirstGenScreen()
    : BaseScreen(128, 64, {RPtr::Get().bigFont, RPtr::Get().midFont, RPtr::Get().smallFont}, {}) {}

}  // namespace VexoPlayer::Screen
