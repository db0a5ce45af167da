#pragma once

// The PFL screen: the selected source, dark on a lit field while it is listened to, over its two
// level meters.

#include <string>
#include <vector>

#include "panel/viewmodels/ViewModelParts.h"

namespace VexoPlayer::DataModel {
class ScreenDataModel;
}

namespace VexoPlayer::ViewModel {

class Pfl : public parts::ScreenViewModel {
public:
    explicit Pfl(DotMatrix::Graphics::QmScreen& screen);

    // Without a selected channel the source name stays the last one shown; the PFL switch
    // counts as a change of the source label.
    bool SetModel(const DataModel::ScreenDataModel& model);
    bool IsRedrawRequired() const;
    void Render() override;
    void RenderForcibly() override;
    std::vector<WidgetRect> GetWidgetRects() const;

private:
    void DrawSrc();
    void DrawLeftChanMeter(bool forced) { _levels.DrawLeft(forced); }
    void DrawRightChanMeter(bool forced) { _levels.DrawRight(forced); }

    DotMatrix::Graphics::TextLabel _titleLabel;
    DotMatrix::Graphics::TextLabel _sourceCaption;
    DotMatrix::Graphics::TextLabel _sourceLabel;
    parts::LevelPair _levels;
    std::wstring _sourceName;
    bool _pflOn = false;
    bool _sourceChanged = false;
};

}  // namespace VexoPlayer::ViewModel
