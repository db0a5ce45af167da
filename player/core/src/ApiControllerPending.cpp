// The API controller's operations whose administration (processor, schedule views, MPX/RDS,
// PFL, self status, network, NTP, uploads, updates, device creation) is not part of the
// service yet: each answers as failed, with nothing changed.

#include "ApiController.h"
#include "audiodevs/audio-device-ref.h"
#include "time/DateTime.h"

namespace VexoPlayer {

namespace {

const wchar_t* const kNotAvailable = L"Not available in this service";

ErrInfo NotAvailable(const char* method) {
    ErrInfo err(method, __FILE__, __LINE__);
    err.StrError(kNotAvailable);
    return err;
}

ApiDocumentAndError NoDocument() {
    return ApiDocumentAndError{JSON::Value(), kNotAvailable};
}

template <class T>
JSON::Value Scalar(const T& value) {
    JSON::Value json;
    json = value;
    return json;
}

JSON::Value EmptyArray() {
    JSON::Value list;
    list.SetTypeArray();
    return list;
}

}  // namespace


ServerVersion ApiController::GetApiVersion() const { return ServerVersion(); }
std::shared_ptr<Core::SelfCheckData> ApiController::CheckSelfStatus() const { return nullptr; }
JSON::Value ApiController::CreateDevice(const JSON::Value&) { return JSON::Value(); }
std::vector<media::AudioDeviceRef> ApiController::GetPlaybackAudioDevices() const { return {}; }
bool ApiController::SetPlaybackAudioDevice(const std::wstring&) { return false; }
std::vector<media::AudioDeviceRef> ApiController::GetCaptureAudioDevices() const { return {}; }
JSON::Value ApiController::IsAudioProcessorPresent() const { return Scalar(false); }
JSON::Value ApiController::GetAudioProcessorPresetsList() const { return EmptyArray(); }
JSON::Value ApiController::GetCurrentAudioProcessorPreset() const { return Scalar(std::wstring()); }
bool ApiController::SwitchAudioProcessorPreset(const JSON::Value&, bool) { return false; }
ApiJsonResult ApiController::GetCurrentAudioProcessorInfo() const { return {}; }
bool ApiController::AudioProcessorConnectOutputTo(const JSON::Value&) { return false; }
ApiJsonResult ApiController::SaveAudioProcessorToJson() { return {}; }
bool ApiController::LoadAudioProcessorFromJson(const JSON::Value&) { return false; }
bool ApiController::SaveAudioProcessorToFile(const JSON::Value&) { return false; }
bool ApiController::DeleteAudioProcessorPreset(const JSON::Value&) { return false; }
bool ApiController::AudioProcessorDefaultElement(unsigned) { return false; }
bool ApiController::LoadAudioProcessorElementFromJson(unsigned, const JSON::Value&) { return false; }
ApiJsonResult ApiController::SaveAudioProcessorElementToJson(unsigned) { return {}; }
ApiJsonResult ApiController::GetAudioProcessorElementPresetsList(unsigned) { return {}; }
bool ApiController::DeleteAudioProcessorElementPreset(unsigned, const JSON::Value&) { return false; }
bool ApiController::LoadAudioProcessorElementFromFile(unsigned, const JSON::Value&) { return false; }
bool ApiController::SaveAudioProcessorElementToFile(unsigned, const JSON::Value&) { return false; }
ApiJsonResult ApiController::GetAudioProcessorElemParameterValues(unsigned) const { return {}; }
ApiJsonResult ApiController::GetAllAudioProcessorParameterValues() const { return {}; }
ApiJsonResult ApiController::SetAudioProcessorParameterGetElemParams(const JSON::Value&) { return {}; }
std::vector<RestApi::ClockSizeInfo> ApiController::GetClockSizeInfos(const std::wstring&) const { return {}; }
std::vector<RestApi::Clock> ApiController::GetClocks(const std::wstring&, const std::set<unsigned>&) const {
    return {};
}
std::vector<RestApi::Network> ApiController::GetNetworks() { return {}; }
std::vector<RestApi::Schedule> ApiController::GetSchedules(unsigned) { return {}; }
bool ApiController::GetStartTimes(const DateTime::Time&, JSON::Value&) const { return false; }
bool ApiController::SetSchedule(unsigned) { return false; }
bool ApiController::SetPflOn(const JSON::Value&) { return false; }
JSON::Value ApiController::GetPflStates() const { return EmptyArray(); }
JSON::Value ApiController::GetDataArrayForProxy() const { return EmptyArray(); }
ApiDocumentAndError ApiController::GetRdsData() { return NoDocument(); }
ApiDocumentAndError ApiController::GetRdsPars() { return NoDocument(); }
ApiDocumentAndError ApiController::GetMpxPars() { return NoDocument(); }
ApiDocumentAndError ApiController::SetRdsData(const JSON::Value&) { return NoDocument(); }
ApiDocumentAndError ApiController::SetRdsPars(const JSON::Value&) { return NoDocument(); }
ApiDocumentAndError ApiController::SetMpxPars(const JSON::Value&) { return NoDocument(); }
ErrInfo ApiController::GetNetplan(JSON::Value&) const { return NotAvailable(__func__); }
ErrInfo ApiController::SetNetplan(const JSON::Value&) { return NotAvailable(__func__); }
ErrInfo ApiController::GetNtpServers(JSON::Value&) const { return NotAvailable(__func__); }
ErrInfo ApiController::SetNtpServers(const JSON::Value&) { return NotAvailable(__func__); }
std::wstring ApiController::CreateFileUploadSession(const std::wstring&, unsigned) { return std::wstring(); }
bool ApiController::DeleteFileUploadSession(const std::wstring&) { return false; }
bool ApiController::SaveUploadedBytes(const std::wstring&, const char*, size_t) { return false; }
ErrInfo ApiController::UpdateOsStart(const std::wstring&) { return NotAvailable(__func__); }
ErrInfo ApiController::UpdateSoftwareStart(const std::wstring&) { return NotAvailable(__func__); }

}  // namespace VexoPlayer
