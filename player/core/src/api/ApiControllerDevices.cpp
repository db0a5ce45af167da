// The API controller's device operations: the audio system's playback and capture devices, and
// the template of a new output device that the web interface fills in before it stores it.

#include <memory>
#include <string>
#include <vector>

#include "MetaManager.h"
#include "api/ApiController.h"
#include "audio-codec-type.h"
#include "audio-format.h"
#include "audiodevs/audio-device-ref.h"
#include "audiodevs/i-audio-system.h"
#include "playdevs/inet-audio-connect-info.h"
#include "records/PlayerEnums.h"
#include "records/PlayerInternalParameters.h"
#include "records/RenderDeviceParameters.h"

namespace VexoPlayer {

namespace {

// Every driver family, in the order the lists show them.
const media::AudioDriverList kListedAudioDrivers = {
    media::AudioDriverType::NullDevice, media::AudioDriverType::Platform, media::AudioDriverType::ASIO,
    media::AudioDriverType::Rovalink,   media::AudioDriverType::Router,   media::AudioDriverType::Emulation,
    media::AudioDriverType::Internet};

std::shared_ptr<RenderDeviceParameters> NewDeviceTemplate(AudioDeviceType type) {
    switch (type) {
        case AudioDeviceType::SoundCardChannel: {
            auto card = std::make_shared<SoundCardDeviceParameters>();
            card->SoundCardParams.AudioDeviceFormat =
                std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 44100, 2);
            return card;
        }
        case AudioDeviceType::InternetChannel: {
            auto stream = std::make_shared<media::IcecastStreamConnectInfo>();
            stream->AudioFormat = {media::AudioCodecType::MP3, 44100, 2, 256};
            auto connect = std::make_shared<media::InetAudioConnectInfo>();
            connect->Streams.push_back(stream);
            auto internet = std::make_shared<InternetDeviceParameters>();
            internet->ConnectInfo = connect;
            return internet;
        }
        default:
            return nullptr;
    }
}

}  // namespace

std::vector<media::AudioDeviceRef> ApiController::GetPlaybackAudioDevices() const {
    std::vector<media::AudioDeviceRef> devices;
    media::IAudioSystemPtr system;
    system->EnumeratePlaybackAudioDevices(devices, kListedAudioDrivers, true);
    return devices;
}

std::vector<media::AudioDeviceRef> ApiController::GetCaptureAudioDevices() const {
    std::vector<media::AudioDeviceRef> devices;
    media::IAudioSystemPtr system;
    system->EnumerateCaptureAudioDevices(devices, kListedAudioDrivers, true);
    return devices;
}

// The output devices are chosen in the stored parameters, never by this call.
bool ApiController::SetPlaybackAudioDevice(const std::wstring&) {
    return false;
}

JSON::Value ApiController::CreateDevice(const JSON::Value& request) {
    std::wstring typeName = AudioDeviceTypeToName(AudioDeviceType::Undefined);
    if (request.Type() == JSON::ObjectType_Object)
        typeName = request.TryGet<std::wstring>(L"DeviceType", typeName);
    const std::shared_ptr<RenderDeviceParameters> device = NewDeviceTemplate(AudioDeviceTypeToEnum(typeName));
    if (!device)
        return JSON::Value();
    device->UserName = _metaManager->GetLocalizationByKey(
        static_cast<const IVexoServerApi&>(*this).GetPlayerCustomParams().Language, L"DefaultNewAudioDeviceName");
    // The device's JSON form as the parameters document carries it, with the UI metadata.
    PlayerInternalParameters parameters;
    parameters.RenderDevices[device->Id] = device;
    JSON::Value document;
    JSON::Value& internal = document[L"InternalParameters"];
    internal.SetTypeObject();
    parameters.GetToJson(internal);
    _ConfigureWithMeta(document);
    const JSON::Value* devices = document[L"InternalParameters"].Find(L"RenderDevices");
    if (devices == nullptr || devices->Type() != JSON::ObjectType_Array || devices->ArraySize() == 0)
        return JSON::Value();
    return (*devices)[0];
}

}  // namespace VexoPlayer
