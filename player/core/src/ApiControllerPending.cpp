// The API controller's operations whose administration (audio device lists,
// device creation) is not part of the service yet: each answers as failed, with nothing changed.

#include "ApiController.h"
#include "audiodevs/audio-device-ref.h"

namespace VexoPlayer {

JSON::Value ApiController::CreateDevice(const JSON::Value&) { return JSON::Value(); }
std::vector<media::AudioDeviceRef> ApiController::GetPlaybackAudioDevices() const { return {}; }
bool ApiController::SetPlaybackAudioDevice(const std::wstring&) { return false; }
std::vector<media::AudioDeviceRef> ApiController::GetCaptureAudioDevices() const { return {}; }
}  // namespace VexoPlayer
