// The API controller's operations whose administration (schedule views, network, NTP,
// uploads, updates, device creation) is not part of the service yet: each answers as failed, with nothing changed.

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

}  // namespace


JSON::Value ApiController::CreateDevice(const JSON::Value&) { return JSON::Value(); }
std::vector<media::AudioDeviceRef> ApiController::GetPlaybackAudioDevices() const { return {}; }
bool ApiController::SetPlaybackAudioDevice(const std::wstring&) { return false; }
std::vector<media::AudioDeviceRef> ApiController::GetCaptureAudioDevices() const { return {}; }
std::vector<RestApi::ClockSizeInfo> ApiController::GetClockSizeInfos(const std::wstring&) const { return {}; }
std::vector<RestApi::Clock> ApiController::GetClocks(const std::wstring&, const std::set<unsigned>&) const {
    return {};
}
std::vector<RestApi::Network> ApiController::GetNetworks() { return {}; }
std::vector<RestApi::Schedule> ApiController::GetSchedules(unsigned) { return {}; }
bool ApiController::GetStartTimes(const DateTime::Time&, JSON::Value&) const { return false; }
bool ApiController::SetSchedule(unsigned) { return false; }
ErrInfo ApiController::UpdateOsStart(const std::wstring&) { return NotAvailable(__func__); }
ErrInfo ApiController::UpdateSoftwareStart(const std::wstring&) { return NotAvailable(__func__); }

}  // namespace VexoPlayer
