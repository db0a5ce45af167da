#include "RetransmissionController.h"

#include "CoreBaseBrain.h"
#include "RetransmissionChannels.h"

namespace VexoPlayer {

std::wstring ERetrModeToStr(ERetrMode mode) {
    switch (mode) {
    case ERetrMode::Off:
        return L"Off";
    case ERetrMode::Scheduled:
        return L"Scheduled";
    case ERetrMode::Manual:
        return L"Manual";
    case ERetrMode::Filler:
        return L"Filler";
    }
    return std::wstring();
}

RetransmissionController::RetransmissionController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::Retransmission), _log(L"RetransmissionController", true, 1) {
    _log.LogRecord("RetransmissionController", L"no live inputs");
}

RetransmissionController::~RetransmissionController() {
    _log.LogRecord("~RetransmissionController", L"");
}

bool RetransmissionController::SetOutputGain(int32_t channelNumber, double gain) {
    _log.LogRecord(__func__, L"Channel not found: " + std::to_wstring(channelNumber) + L" " + std::to_wstring(gain));
    return false;
}

bool RetransmissionController::SetThresholds(int32_t channelNumber, const Core::SilenceAnalyzerThresholds&) {
    _log.LogRecord(__func__, L"Channel not found: " + std::to_wstring(channelNumber));
    return false;
}

bool RetransmissionController::IsSignal(int32_t channelNumber) const {
    _log.LogRecord(__func__, L"Channel not found: " + std::to_wstring(channelNumber));
    return false;
}

void RetransmissionController::OnRemoteCmd(const RemoteCmd& command) {
    _log.LogRecord(__func__, L"Channel not found: " + command.ToString());
}

RetrControllerState RetransmissionController::GetRetrState() const {
    _log.LogRecord(__func__, L"Off; no channels");
    return RetrControllerState();
}

void RetransmissionController::EnumerateLevelsOfChannels(
    const std::function<void(const std::wstring&, const Core::StereoLevels&)>&) const {
    _log.LogRecord(__func__, L"no channels");
}

}  // namespace VexoPlayer
