// Draws every front-panel screen on fixed models and writes one PNG per screen (each pixel a
// 4 × 4 dot) into the folder it is given, for people to review the panel's screens; then walks
// the panel as its buttons drive it, from the main screen through the menu to each settings
// screen, the PFL screen and back, one PNG a step ("walk-NN-<step>.png").
//
// usage: fp_gallery OUTPUT_FOLDER
// The glyph sheets are read from "resources/" beside the program.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "env/Environment.h"
#include "graphics/Menu.h"
#include "panel/FirstGenScreen.h"
#include "panel/ScreenDataModel.h"
#include "panel/viewmodels/DeviceInfoSettingsViewModel.h"
#include "panel/viewmodels/FrequenciesSettingsViewModel.h"
#include "panel/viewmodels/MainViewModel.h"
#include "panel/viewmodels/NetworkViewModel.h"
#include "panel/viewmodels/PflViewModel.h"
#include "screen_png.h"
#include "screen_state_test_context.h"
#include "screen_test_models.h"
#include "viewmodel/MenuViewModel.h"

namespace fp_gallery {

using VexoPlayer::DataModel::ScreenDataModel;

// One gallery picture: the file name without its extension, and the function that draws it on a
// screen passed in by Run.
struct Shot {
    const char* name;
    std::function<void(VexoPlayer::Screen::FirstGenScreen&)> draw;
};

template <class ViewModel>
Shot ViewModelShot(const char* name, bool pflOn) {
    // Runs after ViewModelShot has returned, so pflOn is captured by value. The model and view
    // model live only for this call; what remains is the pixels in the screen, which the caller
    // owns.
    return {name, [pflOn](VexoPlayer::Screen::FirstGenScreen& screen) {
                ScreenDataModel model;
                screen_test_models::FillScreenModel(model, pflOn);
                ViewModel viewModel(screen);
                viewModel.SetModel(model);
                viewModel.RenderForcibly();
            }};
}

void DrawMenu(VexoPlayer::Screen::FirstGenScreen& screen) {
    // Unlike the other shots, this uses the model as constructed, without the test data, since
    // only its menu is drawn.
    ScreenDataModel model;
    DotMatrix::Graphics::MenuStyle style;
    style.visibleRows = 3;
    style.rect = DotMatrix::Graphics::Rectangle(0u, 0u, screen.GetWidth(), screen.GetHeight());
    style.font = screen.GetFont(L"small");
    DotMatrix::ViewModel::Menu menu(screen, style);
    menu.SetModel(*model.GetMenu());
    menu.RenderForcibly();
}

// Returns false on failure instead of stopping, so callers count the failures and go on with the
// remaining pictures. Written paths go to stdout, errors to stderr.
bool Write(const VexoPlayer::Screen::FirstGenScreen& screen, const std::string& folder, const std::string& name) {
    const std::string path = (std::filesystem::path(folder) / (name + ".png")).string();
    if (!screen_test_support::DumpScreenPng(screen, path)) {
        std::fprintf(stderr, "fp_gallery: cannot write %s\n", path.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

// The buttons of the walk, each with the name of what it shows.
struct Press {
    VexoPlayer::Direction direction;
    const char* shows;
};

// Returns the number of pictures that could not be written, out of 24: the starting screen and one
// for each of the 23 presses.
int Walk(const std::string& folder) {
    using D = VexoPlayer::Direction;
    // Each press acts on the state the previous one left, so inserting or removing an entry
    // changes what all later ones show. The names are only labels for the files; nothing here
    // checks them against the screen reached.
    const Press presses[] = {
        {D::Enter, "menu"},         {D::Next, "settings-item"},   {D::Enter, "settings"},
        {D::Enter, "frequencies"},  {D::Back, "settings"},        {D::Next, "network-item"},
        {D::Enter, "network"},      {D::Next, "network-next"},    {D::Back, "settings"},
        {D::Next, "device-item"},   {D::Enter, "device"},         {D::Back, "settings"},
        {D::Next, "reset-item"},    {D::Enter, "reset-confirm"},  {D::Back, "settings"},
        {D::Back, "menu"},          {D::Previous, "pfl-item"},    {D::Enter, "pfl"},
        {D::Next, "pfl-next"},      {D::Enter, "pfl-on"},         {D::Back, "pfl-off"},
        {D::Back, "menu"},          {D::Back, "main"},
    };
    ScreenDataModel model;
    screen_test_models::FillScreenModel(model, false);
    screen_state_test_context::PanelWalk walk(model);
    int failed = Write(walk.manager.GetScreen(), folder, "walk-00-main") ? 0 : 1;
    int step = 0;
    for (const Press& press : presses) {
        walk.Press(press.direction);
        char name[64];
        // The step number keeps repeated names such as "settings" from overwriting each other. It
        // is raised before use, so the first press gives walk-01-menu and the last walk-23-main.
        std::snprintf(name, sizeof name, "walk-%02d-%s", ++step, press.shows);
        failed += Write(walk.manager.GetScreen(), folder, name) ? 0 : 1;
    }
    return failed;
}

int Run(const std::string& folder) {
    std::error_code ec;
    // With the error code overload a failure does not throw. The code is not looked at here, so a
    // missing folder shows up when the pictures are written.
    std::filesystem::create_directories(folder, ec);
    // Names must differ, as each becomes a file in the same folder; the "walk-" prefix keeps the
    // walk's files apart from these.
    const Shot shots[] = {
        ViewModelShot<VexoPlayer::ViewModel::Main>("main", false),
        ViewModelShot<VexoPlayer::ViewModel::Network>("network", false),
        ViewModelShot<VexoPlayer::ViewModel::FrequenciesSettings>("frequencies", false),
        ViewModelShot<VexoPlayer::ViewModel::DeviceInfoSettings>("device", false),
        ViewModelShot<VexoPlayer::ViewModel::Pfl>("pfl-on", true),
        ViewModelShot<VexoPlayer::ViewModel::Pfl>("pfl-off", false),
        {"menu", DrawMenu},
    };
    VexoPlayer::Screen::FirstGenScreen screen;
    int failed = 0;
    for (const Shot& shot : shots) {
        // All shots share one screen, so what the last one drew must go first.
        screen.Clear();
        shot.draw(screen);
        failed += Write(screen, folder, shot.name) ? 0 : 1;
    }
    failed += Walk(folder);
    // A single failed picture is enough for exit status 1, though the others are still written.
    // Wrong usage gives 2 in main.
    return failed == 0 ? 0 : 1;
}

}  // namespace fp_gallery

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    Environment::InitWithWorkingPath(nullptr);
    // The screens and models are local to Run, so they are destroyed before the environment is
    // finalized.
    const int status = fp_gallery::Run(argv[1]);
    Environment::Finalize();
    return status;
}
