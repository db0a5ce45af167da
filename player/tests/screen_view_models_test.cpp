// The player's front-panel screens: each view model drawn on fixed models and right after
// construction, compared with screen fixtures; what their change flags draw; their layout at
// 128 × 64; clearing; and the process's glyph sheets (shared, or missing).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "RecordingDebugLog.h"
#include "fs_test_util.h"
#include "panel/FirstGenScreen.h"
#include "panel/ScreenDataModel.h"
#include "panel/ScreenResources.h"
#include "panel/viewmodels/DeviceInfoSettingsViewModel.h"
#include "panel/viewmodels/FrequenciesSettingsViewModel.h"
#include "panel/viewmodels/MainViewModel.h"
#include "panel/viewmodels/NetworkViewModel.h"
#include "panel/viewmodels/PflViewModel.h"
#include "panel_screen_test_util.h"
#include "screen_png.h"
#include "screen_test_models.h"

namespace screen_view_models_test {

using DotMatrix::Graphics::Rectangle;
using VexoPlayer::DataModel::ScreenDataModel;
using VexoPlayer::Screen::FirstGenScreen;
namespace vm = VexoPlayer::ViewModel;

// Takes the places of the requests in their order and leaves out the pixel data; comparing the
// result checks that nothing else was redrawn.
std::vector<Rectangle> TakeRequests(DotMatrix::Graphics::QmScreen& screen) {
    std::vector<Rectangle> rects;
    for (const auto& request : screen.GetRedrawRequests())
        rects.push_back(request->rect);
    return rects;
}

// Returns the first widget with this name. An unknown name is recorded as a failure and gives an
// empty rectangle, because a fatal assertion cannot be used in a function that returns a value.
Rectangle RectOf(const std::vector<vm::WidgetRect>& rects, const std::string& name) {
    for (const auto& r : rects)
        if (r.name == name)
            return r.rect;
    ADD_FAILURE() << "no widget " << name;
    return {};
}

class ScreenViewModels : public ::testing::Test {
protected:
    // Runs before each test, ahead of the first FirstGenScreen that a test body builds.
    void SetUp() override { panel_screen_test_util::EnsurePanelResources(); }
};

// One screen drawn forcibly on a model (null: right after construction).
struct Golden {
    // Names the fixture to compare with and also labels the row in a failure message.
    const char* fixture;
    // Hides the view model's type behind one signature, so one table can hold screens drawn by
    // different classes.
    std::function<void(FirstGenScreen&, const ScreenDataModel*)> draw;
};

// The view model lives only inside the call. What it drew stays in the screen, which the caller
// then compares. SetModel is skipped for a null model, so the drawing shows the values a view
// model starts with.
template <class ViewModel>
std::function<void(FirstGenScreen&, const ScreenDataModel*)> Draw() {
    return [](FirstGenScreen& screen, const ScreenDataModel* model) {
        ViewModel viewModel(screen);
        if (model != nullptr)
            viewModel.SetModel(*model);
        viewModel.RenderForcibly();
    };
}

TEST_F(ScreenViewModels, EveryScreenMatchesItsFixture) {
    // The "-new" rows are drawn without a model; the two "pfl" rows with one differ only in
    // whether listening is on.
    const struct {
        Golden golden;
        bool withModel;
        bool pflOn;
    } rows[] = {
        {{"main", Draw<vm::Main>()}, true, false},
        {{"network", Draw<vm::Network>()}, true, false},
        {{"frequencies", Draw<vm::FrequenciesSettings>()}, true, false},
        {{"device", Draw<vm::DeviceInfoSettings>()}, true, false},
        {{"pfl-on", Draw<vm::Pfl>()}, true, true},
        {{"pfl-off", Draw<vm::Pfl>()}, true, false},
        // Empty values, "Нет" for the link, empty bars under the scales.
        {{"main-new", Draw<vm::Main>()}, false, false},
        {{"network-new", Draw<vm::Network>()}, false, false},
        {{"frequencies-new", Draw<vm::FrequenciesSettings>()}, false, false},
        {{"device-new", Draw<vm::DeviceInfoSettings>()}, false, false},
        {{"pfl-new", Draw<vm::Pfl>()}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.golden.fixture);
        ScreenDataModel model;
        screen_test_models::FillScreenModel(model, row.pflOn);
        // A new screen for each row, so no dots of the row before can show up in the comparison.
        FirstGenScreen screen;
        row.golden.draw(screen, row.withModel ? &model : nullptr);
        panel_screen_test_util::ExpectWholeScreen(screen, row.golden.fixture);
    }
}

TEST_F(ScreenViewModels, ChangeFlagsDrawOnlyWhatChanged) {
    // The four blocks share this screen. The first three drop or take their requests before they
    // end, and the last one clears them after its forced drawing, so no block counts another's.
    FirstGenScreen screen;
    {
        SCOPED_TRACE("main: the first finite levels set both level flags, a NaN every time");
        ScreenDataModel model;
        model.SetMainIndicatorValues(-6.0f, -20.0f);
        vm::Main main(screen);
        // Nothing was drawn forcibly here: the levels are all that differs from a new view model,
        // so only the two meters are expected below.
        EXPECT_TRUE(main.SetModel(model));
        main.Render();
        const auto rects = main.GetWidgetRects();
        // Requests cover the rounded rectangle of a widget, not the widget's own, so each expected
        // place goes through GetRoundRect() too. The left meter is drawn before the right one.
        EXPECT_EQ(TakeRequests(screen), (std::vector<Rectangle>{RectOf(rects, "leftMeter").GetRoundRect(),
                                                                 RectOf(rects, "rightMeter").GetRoundRect()}));
        EXPECT_FALSE(main.IsRedrawRequired());
        // NaN is unequal to everything, itself included, so comparing the old level with the new
        // one reports a change even when the model stays the same.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        model.SetMainIndicatorValues(nan, -20.0f);
        // The first pass could be explained by the step from -6 to NaN; only the second shows that
        // an unchanged NaN still counts as a change. Render() has to clear the flag each time
        // nevertheless.
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(main.SetModel(model));
            main.Render();
            EXPECT_FALSE(main.IsRedrawRequired());
        }
        screen.ClearRedrawRequests();
    }
    {
        SCOPED_TRACE("frequencies: 101.74 then 101.66 show the same text");
        ScreenDataModel model;
        model.SetFrequency1(101.74f);
        vm::FrequenciesSettings frequencies(screen);
        EXPECT_TRUE(frequencies.SetModel(model));
        frequencies.Render();
        // Rounded to one decimal both numbers are 101.7. The comparison is made on the text shown,
        // so a change too small to see draws nothing.
        model.SetFrequency1(101.66f);
        EXPECT_FALSE(frequencies.SetModel(model));
        model.SetFrequency2(87.46f);
        // The second frequency is treated alike: 87.46 leaves its label's text as it stood, so
        // SetModel reports no change.
        EXPECT_FALSE(frequencies.SetModel(model));
        screen.ClearRedrawRequests();
    }
    {
        SCOPED_TRACE("network: the link up, then down");
        ScreenDataModel model;
        screen_test_models::IfaceModel eth0 = screen_test_models::Named("eth0", true);
        model.SetNetState(screen_test_models::MakeNetState({eth0}));
        vm::Network network(screen);
        // Drawn before any model is set, which gives the picture of the label without a link; it
        // is kept as the reference for the last step of this block.
        network.RenderForcibly();
        const Rectangle link = RectOf(network.GetWidgetRects(), "linkLabel");
        const std::string down = screen_test_support::ScreenText(screen, link.x, link.y, link.width, link.height);
        EXPECT_TRUE(network.SetModel(model));
        network.Render();
        EXPECT_FALSE(network.IsRedrawRequired());
        const std::string up = screen_test_support::ScreenText(screen, link.x, link.y, link.width, link.height);
        // Proves that the two pictures differ at all, without which the comparisons below would
        // mean little.
        EXPECT_NE(up, down);
        // The word is drawn directly on a second screen, in the same place, font and alignment, so
        // the label is checked for what it says and not just for having changed.
        FirstGenScreen reference;
        reference.DrawText(L"Есть", link, reference.GetFont(L"small"), DotMatrix::Graphics::Color::White,
                           DotMatrix::Graphics::Alignment::Center, DotMatrix::Graphics::Alignment::Center,
                           DotMatrix::Graphics::TextLineSplit::None, 4, false);
        EXPECT_EQ(up, screen_test_support::ScreenText(reference, link.x, link.y, link.width, link.height));
        eth0.up = false;
        // A new state value has to be built and set: MakeNetState copies the interface's fields,
        // so changing eth0 does not reach the value the model already holds.
        model.SetNetState(screen_test_models::MakeNetState({eth0}));
        screen.ClearRedrawRequests();
        EXPECT_TRUE(network.SetModel(model));
        network.Render();
        // Name and addresses are the same as before, so the link label is the one widget redrawn.
        EXPECT_EQ(TakeRequests(screen), std::vector<Rectangle>{link.GetRoundRect()});
        EXPECT_EQ(screen_test_support::ScreenText(screen, link.x, link.y, link.width, link.height), down);
        EXPECT_FALSE(network.IsRedrawRequired());
    }
    {
        SCOPED_TRACE("pfl: on, then off with the same source redraws the source label alone");
        ScreenDataModel model;
        screen_test_models::FillScreenModel(model, true);
        vm::Pfl pfl(screen);
        pfl.SetModel(model);
        pfl.RenderForcibly();
        // The forced drawing covered every widget; dropping its requests leaves the model's next
        // change as the only source of new ones.
        screen.ClearRedrawRequests();
        model.SetPflState(false);
        // Only the listening flag differs. The levels stay at -12 and -3, so the meters must not
        // be drawn again.
        EXPECT_TRUE(pfl.SetModel(model));
        pfl.Render();
        EXPECT_EQ(TakeRequests(screen),
                  std::vector<Rectangle>{RectOf(pfl.GetWidgetRects(), "sourceLabel").GetRoundRect()});
    }
}

// After a forced drawing, the same model again draws nothing.
template <class ViewModel>
void ExpectQuietRender(FirstGenScreen& screen, const ScreenDataModel& model) {
    // Each call makes its own view model on the shared screen, and the forced drawing below
    // replaces what the previous one left there.
    ViewModel viewModel(screen);
    viewModel.SetModel(model);
    viewModel.RenderForcibly();
    screen.ClearRedrawRequests();
    EXPECT_FALSE(viewModel.SetModel(model));
    viewModel.Render();
    // Looks at the pending requests themselves, as a redraw that changed no dot would still show
    // up here.
    EXPECT_TRUE(screen.PendingRequests().empty());
    // Clearing turns the whole screen dark with one full-screen request.
    viewModel.RenderAsClear();
    EXPECT_EQ(TakeRequests(screen), std::vector<Rectangle>{Rectangle(0, 0, 128, 64)});
    // A lit dot appears as '#' in the text form, so finding none means the whole area is dark.
    EXPECT_EQ(screen_test_support::ScreenText(screen, 0, 0, 128, 64).find('#'), std::string::npos);
}

TEST_F(ScreenViewModels, UnchangedModelDrawsNothingAndClearDarkensAll) {
    ScreenDataModel model;
    screen_test_models::FillScreenModel(model, true);
    FirstGenScreen screen;
    ExpectQuietRender<vm::Main>(screen, model);
    ExpectQuietRender<vm::Network>(screen, model);
    ExpectQuietRender<vm::FrequenciesSettings>(screen, model);
    ExpectQuietRender<vm::DeviceInfoSettings>(screen, model);
    ExpectQuietRender<vm::Pfl>(screen, model);
}

// Builds the layout shared by the settings screens: a title 16 high, then rows of 16 with a
// caption 30 wide and a value 98 wide, together 128. Three rows start at 16, 32 and 48, and the
// last ends at 64, the bottom edge, so there is no room for a fourth.
std::vector<vm::WidgetRect> GridRects(std::vector<std::pair<const char*, const char*>> rows) {
    // The title goes first and each caption before its value, because ExpectRects compares by
    // position.
    std::vector<vm::WidgetRect> rects{{"titleLabel", {0, 0, 128, 16}}};
    int32_t y = 16;
    for (const auto& [caption, value] : rows) {
        rects.push_back({caption, {0, y, 30, 16}});
        rects.push_back({value, {30, y, 98, 16}});
        y += 16;
    }
    return rects;
}

void ExpectRects(const std::vector<vm::WidgetRect>& actual, const std::vector<vm::WidgetRect>& expected) {
    // Stops this helper before the loop could index past the shorter list; the test itself goes on
    // to the next screen.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].rect, expected[i].rect) << expected[i].name;
    }
}

TEST_F(ScreenViewModels, WidgetsLieWhereTheLayoutPutsThem) {
    FirstGenScreen screen;
    // The captions end where the meters begin, 5 + 14 = 19. Only the layout is read here, so the
    // view model needs no model and draws nothing.
    ExpectRects(vm::Main(screen).GetWidgetRects(), {{"nameLabel", {0, 0, 128, 16}},
                                                     {"leftMeter", {19, 26, 104, 12}},
                                                     {"rightMeter", {19, 43, 104, 12}},
                                                     {"leftCaption", {5, 26, 14, 12}},
                                                     {"rightCaption", {5, 43, 14, 12}}});
    // The source row splits the width into two halves of 64. The lower meter ends at 49 + 12 = 61,
    // inside the 64 rows of the screen.
    ExpectRects(vm::Pfl(screen).GetWidgetRects(), {{"titleLabel", {0, 0, 128, 16}},
                                                    {"sourceCaption", {0, 16, 64, 14}},
                                                    {"sourceLabel", {64, 16, 64, 14}},
                                                    {"leftMeter", {20, 33, 104, 12}},
                                                    {"rightMeter", {20, 49, 104, 12}},
                                                    {"leftCaption", {4, 33, 16, 12}},
                                                    {"rightCaption", {4, 49, 16, 12}}});
    ExpectRects(vm::Network(screen).GetWidgetRects(),
                GridRects({{"nameCaption", "nameLabel"}, {"ipCaption", "ipLabel"}, {"linkCaption", "linkLabel"}}));
    ExpectRects(vm::FrequenciesSettings(screen).GetWidgetRects(),
                GridRects({{"freq1Caption", "freq1Label"}, {"freq2Caption", "freq2Label"}}));
    ExpectRects(vm::DeviceInfoSettings(screen).GetWidgetRects(),
                GridRects({{"idCaption", "idLabel"}, {"nameCaption", "nameLabel"}}));
}

TEST_F(ScreenViewModels, ScreensShareTheSheetsReadOnce) {
    const auto log = karbis_test::ProcessLog();
    FirstGenScreen first;
    FirstGenScreen second;
    const VexoPlayer::Screen::Resources& resources = VexoPlayer::Screen::RPtr::Get();
    // The same address twice means one object for the process, not an equal copy.
    EXPECT_EQ(&resources, &VexoPlayer::Screen::RPtr::Get());
    EXPECT_TRUE(resources.folder.ends_with(L"/resources/"));
    const std::pair<const wchar_t*, std::shared_ptr<DotMatrix::Graphics::Font>> fonts[] = {
        {L"small", resources.smallFont}, {L"mid", resources.midFont}, {L"big", resources.bigFont}};
    for (const auto& [name, font] : fonts) {
        ASSERT_NE(font, nullptr);
        // Pointers are compared, so a screen that read its own copy of a sheet would fail even
        // with identical glyphs.
        EXPECT_EQ(first.GetFont(name), font);
        EXPECT_EQ(second.GetFont(name), font);
        // A sheet is one row of 256 cells, each cellStride wide, and just one glyph high; an image
        // of another size would put the glyphs in the wrong cells.
        EXPECT_EQ(font->sheet.Width(), 256 * font->cellStride) << "sheet of " << text::UTF16_UTF8(name);
        EXPECT_EQ(font->sheet.Height(), font->glyphHeight);
    }
    // A sheet that cannot be read is logged by file name, so no record may mention the resource
    // folder if all three were read.
    for (const std::wstring& record : log->Texts())
        EXPECT_EQ(record.find(resources.folder), std::wstring::npos) << text::UTF16_UTF8(record);
}

TEST_F(ScreenViewModels, MissingSheetStillGivesAScreenWithBlankText) {
    fs_test::TempDir folder;
    const std::filesystem::path from = std::filesystem::path(text::UTF16_UTF8(karbis_test::TempRoot())) / "resources";
    // The "mid" sheet is left out on purpose, while the other two are there to show that one
    // missing sheet does not affect them.
    for (const char* name : {"font-small.bmp", "font-big.bmp"})
        std::filesystem::copy_file(from / name, folder / name);
    const auto log = karbis_test::ProcessLog();
    // The log belongs to the whole process, so it is emptied first and the single record expected
    // below can come only from this loading.
    log->Clear();
    // The folder is passed with its closing slash, like the path the shared resources keep.
    VexoPlayer::Screen::Resources resources(fs_test::W(folder.path() + "/"));
    // A font object exists even without its sheet, so screens and view models can use it without a
    // null check.
    ASSERT_NE(resources.midFont, nullptr);
    const auto texts = log->Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(L"font-mid.bmp"), std::wstring::npos) << text::UTF16_UTF8(texts[0]);

    // Built from the fonts loaded just above and not from the process's shared ones, which have
    // all their sheets.
    VexoPlayer::Screen::BaseScreen screen(128, 64, {resources.bigFont, resources.midFont, resources.smallFont}, {});
    ScreenDataModel model;
    screen_test_models::FillScreenModel(model, false);
    vm::Main main(screen);
    main.SetModel(model);
    main.RenderForcibly();
    // The name (in "mid") is blank; the meters still draw.
    EXPECT_EQ(screen_test_support::ScreenText(screen, 0, 0, 128, 16).find('#'), std::string::npos);
    // The name label fills rows 0 to 15; this area is the remaining 48 rows, down to 64, where the
    // captions and meters lie.
    EXPECT_NE(screen_test_support::ScreenText(screen, 0, 16, 128, 48).find('#'), std::string::npos);
}

}  // namespace screen_view_models_test
