/*
 * Turns each notification or request into one log record and does nothing more: no value is kept,
 * and no call returns a result or reports an error.
 */
#include "FrontPanelController.h"

#include "CoreBaseBrain.h"
#include "PlayerEvents.h"
#include "QM100/QM100Records.h"

namespace VexoPlayer {

FrontPanelController::FrontPanelController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::FrontPanel), _log(L"FrontPanelController", true, 1) {
    // The event's content is not used; the record holds only the event id.
    _brain.AddEventHandler(EventIds::AboutToStop, [this](const Sync::Event&) {
        _log.LogRecord("OnEvent", std::to_wstring(EventIds::AboutToStop));
    });
    _log.LogRecord("FrontPanelController", L"no front panel");
}

FrontPanelController::~FrontPanelController() {
    _log.LogRecord("~FrontPanelController", L"");
}

void FrontPanelController::OnHardwareParamsUpdate(const MelvarDbServiceCommon::QM100::HardwareParameters& params) {
    _log.LogRecord(__func__, params.DeviceName);
}

void FrontPanelController::OnFrequencyUpdate(const MelvarDbServiceCommon::QM100::HardwareFrequency& frequency) {
    _log.LogRecord(__func__, std::to_wstring(frequency.FrequencyFM1) + L" " + std::to_wstring(frequency.FrequencyFM2));
}

// Writes on each call without thinning out: two sources reported ten times a second make twenty
// records a second, each with the source id, then the left and right level.
void FrontPanelController::OnChannelLevelsUpdate(const std::wstring& sourceId, const Core::StereoLevels& levels) {
    _log.LogRecord(__func__, sourceId + L" " + std::to_wstring(levels.Left) + L" " + std::to_wstring(levels.Right));
}

void FrontPanelController::ResetDeviceSettingsToDefault() {
    _log.LogRecord(__func__, L"no API object");
}

}  // namespace VexoPlayer
