// The API controller's operations whose administration (schedule views, audio device lists,
// device creation) is not part of the service yet: each answers as failed, with nothing changed.

#include "ApiController.h"
#include "audiodevs/audio-device-ref.h"
#include "time/DateTime.h"

namespace VexoPlayer {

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

}  // namespace VexoPlayer
