#pragma once

// The front-panel controller (id 13) as the service has it without its panel link: no thread,
// no screens. What it is told (hardware parameters, tuner frequencies, channel levels, the
// about-to-stop event 1) and the reset request each write one record to the debug stream
// "FrontPanelController". The panel link and its screens come behind this
// same surface.

#include <string>

#include "StereoLevels.h"
#include "VexoPlayerController.h"
#include "errors/LogStream.h"

namespace Core {
class BaseBrain;
}
namespace MelvarDbServiceCommon::QM100 {
struct HardwareFrequency;
struct HardwareParameters;
}  // namespace MelvarDbServiceCommon::QM100

namespace VexoPlayer {

class FrontPanelController : public Controller {
public:
    explicit FrontPanelController(Core::BaseBrain& brain);
    ~FrontPanelController() override;

    void OnHardwareParamsUpdate(const MelvarDbServiceCommon::QM100::HardwareParameters& params);
    void OnFrequencyUpdate(const MelvarDbServiceCommon::QM100::HardwareFrequency& frequency);
    // Any thread (the web data sender's, ten times a second).
    void OnChannelLevelsUpdate(const std::wstring& sourceId, const Core::StereoLevels& levels);
    // The panel's request to return the network settings to the factory's.
    void ResetDeviceSettingsToDefault();

private:
    Dbg::LogHolder _log;
};

}  // namespace VexoPlayer
