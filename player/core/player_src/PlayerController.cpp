#include "PlayerController.h"

#include "CoreBaseBrain.h"
#include "PlayerEvents.h"

namespace VexoPlayer {

namespace {

const wchar_t* const kAutoMode = L"Auto";

const wchar_t* PlayerAnswer(bool value) {
    return value ? L"true" : L"false";
}

// The brain events the player controller takes on the brain thread.
constexpr uint32_t kPlayerBrainEvents[] = {EventIds::AboutToStop,      EventIds::RemoteCommand,
                                           EventIds::RetrSignalChanged, EventIds::ScheduleSwitched,
                                           EventIds::ScheduleSwitching, EventIds::RebuildRender,
                                           EventIds::NewBlockCreatedOnServer};

}  // namespace

PlayerController::PlayerController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::Player), _log(L"PlayerController", true, 1) {
    for (uint32_t id : kPlayerBrainEvents)
        _brain.AddEventHandler(id, [this, id](const Sync::Event&) { _Record("OnEvent", std::to_wstring(id)); });
    _Record("PlayerController", L"no playback engine");
}

PlayerController::~PlayerController() {
    _Record("~PlayerController", L"");
}

void PlayerController::_Record(const char* method, std::wstring_view text) const {
    _log.LogRecord(method, text);
}

bool PlayerController::StartPlay() {
    _Record(__func__, L"Player in auto mode");
    return false;
}

bool PlayerController::StopPlay() {
    _Record(__func__, L"Player in auto mode");
    return false;
}

bool PlayerController::IsPlayStarted() const {
    _Record(__func__, PlayerAnswer(false));
    return false;
}

bool PlayerController::SetRetrOn(uint32_t channelNumber) {
    _Record(__func__, L"Player in auto mode; channel " + std::to_wstring(channelNumber));
    return false;
}

bool PlayerController::SetRetrOff() {
    _Record(__func__, L"Player in auto mode");
    return false;
}

bool PlayerController::SetPlayMode(const std::wstring& mode) {
    _Record(__func__, mode + L" refused; stays " + kAutoMode);
    return false;
}

std::wstring PlayerController::GetPlayMode() const {
    _Record(__func__, kAutoMode);
    return kAutoMode;
}

bool PlayerController::SetNext(uint64_t blockId, uint32_t elemId) {
    _Record(__func__, L"PreloadNext failed; block " + std::to_wstring(blockId) + L" elem " + std::to_wstring(elemId));
    return false;
}

void PlayerController::SetManualLoad(uint64_t blockId, uint32_t elemId, bool manual) {
    _Record(__func__, L"block " + std::to_wstring(blockId) + L" elem " + std::to_wstring(elemId) + L" manual " +
                          PlayerAnswer(manual));
}

bool PlayerController::IsAudioProcessorPresent() const {
    _Record(__func__, PlayerAnswer(false));
    return false;
}

std::wstring PlayerController::GetCurrentAudioProcessorPreset() const {
    _Record(__func__, L"");
    return std::wstring();
}

std::vector<std::wstring> PlayerController::GetAudioProcPresetsList() const {
    _Record(__func__, L"");
    return {};
}

bool PlayerController::SwitchAudioProcPreset(const std::wstring& name, bool flag) {
    _Record(__func__, name + L" " + PlayerAnswer(flag) + L": no audio processor");
    return false;
}

ErrInfo PlayerController::CreateAndLoadPresetFromJson(const JSON::Value&) {
    _Record(__func__, L"no audio processor");
    ErrInfo err(ERR_LOCATION);
    err.StrError(L"no audio processor in the player's graph");
    return err;
}

ErrInfo PlayerController::SaveAudioProcPreset(const std::wstring& name) {
    _Record(__func__, name + L": no audio processor");
    ErrInfo err(ERR_LOCATION);
    err.StrError(L"no audio processor in the player's graph; preset not saved: " + name);
    return err;
}

std::shared_ptr<media::IKarbisWrapper> PlayerController::GetKarbisProcessor() const {
    _Record(__func__, L"none");
    return nullptr;
}

void PlayerController::SetOutputGainCommon(double gain) {
    _Record(__func__, std::to_wstring(gain));
}

void PlayerController::SetOutputGain(const std::wstring& deviceId, double gain) {
    _Record(__func__, deviceId + L" " + std::to_wstring(gain));
}

std::map<std::wstring, PflSourceState> PlayerController::GetPflStates(bool web) const {
    _Record(__func__, PlayerAnswer(web));
    return {};
}

bool PlayerController::SetPflOn(const std::wstring& sourceId, bool on, bool web) {
    _Record(__func__, sourceId + L" " + PlayerAnswer(on) + L" " + PlayerAnswer(web) + L": no render");
    return false;
}

std::wstring PlayerController::GetPlayerId() const {
    _Record(__func__, L"");
    return std::wstring();
}

Core::StereoLevels PlayerController::GetOutputLevel() const {
    _Record(__func__, L"0 0");
    return Core::StereoLevels{};
}

std::shared_ptr<media::IMpxEncoder> PlayerController::GetMpxEncoderNodePtr() const {
    _Record(__func__, L"none");
    return nullptr;
}

std::shared_ptr<Core::LevelMeter> PlayerController::GetMpxLevelMeterPtr() const {
    _Record(__func__, L"none");
    return nullptr;
}

bool PlayerController::GetFlagRenderHasBeenReset() {
    _Record(__func__, PlayerAnswer(false));
    return false;
}

}  // namespace VexoPlayer
