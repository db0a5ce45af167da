/*
 * Formats two frequencies as text and shows them in a two-row grid. SetModel compares the new
 * texts with the stored ones and flags the differences, Render draws the flagged rows, and
 * RenderForcibly draws the title, the captions and both values whatever the flags say.
 */
#include "panel/viewmodels/FrequenciesSettingsViewModel.h"

#include "panel/ScreenDataModel.h"
#include "text/string_format.h"

namespace VexoPlayer::ViewModel {

FrequenciesSettings::FrequenciesSettings(DotMatrix::Graphics::QmScreen& screen)
    : ScreenViewModel(screen),
      _grid(screen, L"Частоты", {{L"FM 1", L"0.0"}, {L"FM 2", L"0.0"}}) {}

bool FrequenciesSettings::SetModel(const DataModel::ScreenDataModel& model) {
    // For example, 101.72 and 101.74 both give "101.7" and raise no flag between them, while
    // 101.76 gives "101.8" and does.
    parts::StoreText(_freq1Text, wstring_format(L"%.1f", static_cast<double>(model.GetFrequency1())), _freq1Changed);
    parts::StoreText(_freq2Text, wstring_format(L"%.1f", static_cast<double>(model.GetFrequency2())), _freq2Changed);
    return IsRedrawRequired();
}

void FrequenciesSettings::Render() {
    if (_freq1Changed)
        DrawFreq1();
    if (_freq2Changed)
        DrawFreq2();
}

void FrequenciesSettings::RenderForcibly() {
    _grid.DrawFixed();
    DrawFreq1();
    DrawFreq2();
}

std::vector<WidgetRect> FrequenciesSettings::GetWidgetRects() const {
    std::vector<WidgetRect> rects;
    _grid.AppendRects(rects, "titleLabel", {{"freq1Caption", "freq1Label"}, {"freq2Caption", "freq2Label"}});
    return rects;
}

// Row 0 is the "FM 1" row of the constructor's list; the numbers here and in DrawFreq2 must follow
// that order.
void FrequenciesSettings::DrawFreq1() {
    _grid.DrawValue(0, _freq1Text);
    _freq1Changed = false;
}

void FrequenciesSettings::DrawFreq2() {
    _grid.DrawValue(1, _freq2Text);
    _freq2Changed = false;
}

}  // namespace VexoPlayer::ViewModel
