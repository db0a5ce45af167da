// The player's default records, written by the brain before any controller exists: what is
// missing is created, a few known gaps of stored records are repaired, the DTMF statistics are
// cleared, and on the QM100 device the serial number is learned from its hardware service.

#include <chrono>
#include <memory>
#include <thread>

#include "PlayerDefaultFormats.h"
#include "QM100/QM100Records.h"
#include "audio-format.h"
#include "brain/VexoPlayerBrain.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerRecordUpdate.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "web/AuthBase.h"
#include "web/HardwareCheck.h"
#include "web/RestClient.h"

namespace VexoPlayer {

namespace {

// Block and buffer are counted in samples. The callers here keep the buffer at ten times the
// block, for example 480 and 4800.
std::shared_ptr<SoundCardDeviceParameters> SoundCardDevice(const wchar_t* name, const wchar_t* userName,
                                                           DeviceRole role, uint32_t block, uint32_t buffer,
                                                           std::shared_ptr<media::AudioFormat> format) {
    auto device = std::make_shared<SoundCardDeviceParameters>();
    device->AudioDeviceName = name;
    device->UserName = userName;
    device->Role = role;
    device->SoundCardParams.AudioBlockSizeSmpl = block;
    device->SoundCardParams.AudioBufferSizeSmpl = buffer;
    device->SoundCardParams.AudioDeviceFormat = std::move(format);
    return device;
}

// The web device is the same for both hardware variants, so both first-start device sets take it
// from here.
std::shared_ptr<WebSocketDeviceParameters> WebPflDevice() {
    auto device = std::make_shared<WebSocketDeviceParameters>();
    device->AudioDeviceName = L"web_pfl";
    device->UserName = L"WEB PFL";
    device->Role = DeviceRole::WebPfl;
    media::StreamAudioFormat& format = device->WebSocketDeviceParams.AudioFormat;
    format.AudioCodecType = media::AudioCodecType::MP3;
    format.SampleRate = 48000;
    format.Channels = 2;
    format.Bitrate = 256;
    // One portion of audio every 100 ms, that is ten a second.
    device->WebSocketDeviceParams.SendAudioDataPeriodMs = 100;
    return device;
}

// The key is the device's own id, the same value the callers put into MasterRenderId, so the
// master can be found in the map. A second device with an equal id would replace the first.
void AddDevice(PlayerInternalParameters& params, std::shared_ptr<RenderDeviceParameters> device) {
    const std::wstring id = device->Id;
    params.RenderDevices[id] = std::move(device);
}

// False for a device of another class as well as for a sound card without a format, so a caller
// that needs to tell the two apart has to check the type itself.
bool HasSoundCardFormat(const RenderDeviceParameters& device) {
    const auto* soundCard = dynamic_cast<const SoundCardDeviceParameters*>(&device);
    return soundCard != nullptr && soundCard->SoundCardParams.AudioDeviceFormat != nullptr;
}

// Without a debug log in the environment the text is dropped.
void LogText(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring_view(text));
}

}  // namespace

// Each record is looked up first, so values kept from an earlier start survive. The DTMF
// statistics are the exception: they are emptied and stored again on each call. The service
// secrets have to be settled before the last step, which takes the administrator's initial
// password from them.
void Brain::CheckKeyStorage() {
    Storage::IKeyStorage& storage = *GetKeyStorage();

    if (!ReadSingleRecord<ServerConfigValue>(storage)) {
        // With a null source there is nothing to copy, so the record begins with its type's own
        // defaults and only the fields set here differ from them.
        auto config = CopyForUpdate<ServerConfigValue>(nullptr);
        config->ClientParams.ServerA.ServerAddress = L"127.0.0.1";
        config->ClientParams.ServerA.ServerPort = 9345;
        StoreSingleRecord(storage, std::move(config), L"CreateDefaultServerConfig");
    }

    if (!ReadSingleRecord<PlayerCustomParametersValue>(storage)) {
        auto custom = CopyForUpdate<PlayerCustomParametersValue>(nullptr);
        if (_processorMode)
            custom->ApplicationName = L"Karbis processor";
        StoreSingleRecord(storage, std::move(custom), L"CreateDefaultPlayerCustomParameters");
    }

    if (const auto dtmf = ReadSingleRecord<DtmfRecognitionStatisticsValue>(storage)) {
        // The record that was read is not changed in place; a copy is cleared and then stored over
        // it, as in the other updates here.
        auto cleared = CopyForUpdate<DtmfRecognitionStatisticsValue>(dtmf);
        cleared->Clear();
        StoreSingleRecord(storage, std::move(cleared), L"ClearDtmfRecognitionStatistics");
    } else {
        StoreSingleRecord(storage, CopyForUpdate<DtmfRecognitionStatisticsValue>(nullptr),
                          L"CreateDtmfRecognitionStatistics");
    }

    if (!ReadSingleRecord<ServiceStateValue>(storage))
        StoreSingleRecord(storage, CopyForUpdate<ServiceStateValue>(nullptr), L"CreateServiceState");

    if (Core::HardwareCheck::IsQM100Hardware())
        CheckKeyStorageInternalQM100();
    else
        CheckKeyStorageInternalDefault();

    // The installer may have changed the password before the first start; once the local-user
    // record exists it has no effect.
    // The token signing key is made once, with the record or for an older record without one;
    // a new key ends the sessions signed with the old one.
    auto secrets = ReadSingleRecord<ServiceSecretsValue>(storage);
    // A record that already has a key is left alone. A missing record is created even if no key
    // could be made, because the password below is read from it. An existing record without a key
    // is stored again only if the key was made, since otherwise nothing in it has changed.
    if (!secrets || !secrets->SigningKey()) {
        const bool created = !secrets;
        auto fresh = CopyForUpdate<ServiceSecretsValue>(secrets);
        ErrInfo made = fresh->MakeSigningKey();
        if (!made.IsOk())
            LogText(L"Can`t make the REST signing key; logins issue no token. Err: " + made.GetErrorText());
        made.Silent();
        if (created || fresh->SigningKey()) {
            // Kept before fresh is moved away. On a first start secrets is still null here, and
            // the dereference in the processor-mode step below relies on this assignment.
            secrets = fresh;
            StoreSingleRecord(storage, std::move(fresh), created ? L"CreateServiceSecrets" : L"CreateRestSigningKey");
        }
    }
    if (_processorMode)
        Core::CreateDefaultAuth(storage, L"admin", secrets->InitialAdminPassword, _adminHashIterations);
}

// Without stored internal parameters this writes a complete default set and returns. With them it
// only fills in missing formats, and it stores the record only if something was filled in, so a
// complete record is not rewritten at each start.
void Brain::CheckKeyStorageInternalDefault() {
    Storage::IKeyStorage& storage = *GetKeyStorage();

    if (!ReadSingleRecord<PlayerParametersValue>(storage)) {
        auto params = CopyForUpdate<PlayerParametersValue>(nullptr);
        params->AppType = _processorMode ? ApplicationType::KarbisProcessor : ApplicationType::Player;
        StoreSingleRecord(storage, std::move(params), L"CreateDefaultPlayerParameters");
    }

    const auto stored = ReadSingleRecord<PlayerInternalParametersValue>(storage);
    if (!stored) {
        auto internal = CopyForUpdate<PlayerInternalParametersValue>(nullptr);
        internal->PlayerType = PlayerType::AudioPlayer;
        auto soundCard = SoundCardDevice(L"default", L"Dev 1", DeviceRole::Program, 480, 4800,
                                         CreateDefaultAudioDeviceFormat());
        // The id has to be taken before the next line, which moves the device into the map and
        // leaves soundCard null.
        internal->MasterRenderId = soundCard->Id;
        AddDevice(*internal, std::move(soundCard));
        AddDevice(*internal, WebPflDevice());
        internal->Advanced.MixerParameters.AudioFormat = CreateDefaultAudioDeviceFormat();
        StoreSingleRecord(storage, std::move(internal), L"CreateDefaultPlayerInternalParameters");
        return;
    }

    // The devices are shared with the stored record: a repaired one is replaced, never changed.
    auto repaired = CopyForUpdate<PlayerInternalParametersValue>(stored);
    bool changed = false;
    // Null entries and devices of other types stay as stored. The loop assigns only mapped
    // pointers and neither adds nor removes entries, so the iteration stays valid.
    for (auto& [key, device] : repaired->RenderDevices) {
        if (!device || device->GetDeviceType() != AudioDeviceType::SoundCardChannel)
            continue;
        if (repaired->PlayerType == PlayerType::AudioPlayer && !HasSoundCardFormat(*device)) {
            auto fresh = std::make_shared<SoundCardDeviceParameters>();
            fresh->SoundCardParams.AudioDeviceFormat = CreateDefaultAudioDeviceFormat();
            device = std::move(fresh);
            changed = true;
        } else if (repaired->PlayerType == PlayerType::VideoPlayer) {
            const auto* video = dynamic_cast<const VideoDeviceParameters*>(device.get());
            if (video != nullptr && video->VideoDeviceFormat == nullptr) {
                auto fresh = std::make_shared<VideoDeviceParameters>();
                fresh->VideoDeviceFormat = CreateDefaultVideoDeviceFormat();
                device = std::move(fresh);
                changed = true;
            }
        }
    }
    // Checked apart from the devices, because a record can lack this format alone. The pointer
    // belongs to the copied record itself, so it can be set directly, with no replacement object
    // as for a device.
    if (!repaired->Advanced.MixerParameters.AudioFormat) {
        repaired->Advanced.MixerParameters.AudioFormat = CreateDefaultAudioDeviceFormat();
        changed = true;
    }
    if (changed)
        StoreSingleRecord(storage, std::move(repaired), L"SetDefaultAudioDeviceFormat");
}

// The player parameters come first because _LearnSerialNumber takes the address and port of the
// hardware service from them. On a first start it would otherwise find no record and fall back to
// the type's defaults. The audio devices and input channels do not depend on its result, so they
// are written even if the serial number could not be learned.
void Brain::CheckKeyStorageInternalQM100() {
    Storage::IKeyStorage& storage = *GetKeyStorage();

    if (!ReadSingleRecord<PlayerParametersValue>(storage)) {
        auto params = CopyForUpdate<PlayerParametersValue>(nullptr);
        params->AppType = _processorMode ? ApplicationType::KarbisProcessor : ApplicationType::Qm100Player;
        params->HardwareRestIpAddr = L"127.0.0.1";
        params->HardwareRestPort = 10919;
        StoreSingleRecord(storage, std::move(params), L"CreateDefaultQM100PlayerParameters");
    }

    _LearnSerialNumber();

    const auto stored = ReadSingleRecord<PlayerInternalParametersValue>(storage);
    if (!stored) {
        auto internal = CopyForUpdate<PlayerInternalParametersValue>(nullptr);
        internal->PlayerType = PlayerType::AudioPlayer;
        internal->Advanced.MixerParameters.AudioFormat = CreateDefaultAudioDeviceFormat();
        internal->Advanced.MixerParameters.MixerBlockSizeSmpl = 960;
        internal->Advanced.ScheduleParameters.UseLocalNetwork = false;
        internal->Advanced.DiskSpaceParameters.DiskAnalyzeName = L"/dev/sda1";
        // At 192000 samples a second the block of 3840 lasts 20 ms and the buffer of 38400 lasts
        // 200 ms. The device is built ahead of the others and held in a variable because its id
        // becomes MasterRenderId before it is moved into the map.
        auto mpx = SoundCardDevice(L"out_mpx1", L"MPX", DeviceRole::Mpx, 3840, 38400,
                                   std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, 192000, 1));
        internal->MasterRenderId = mpx->Id;
        AddDevice(*internal, SoundCardDevice(L"out_analog1", L"A1 Out", DeviceRole::Program, 960, 9600,
                                             CreateDefaultAudioDeviceFormat()));
        AddDevice(*internal, SoundCardDevice(L"out_digital1", L"D1 Out", DeviceRole::Program, 960, 9600,
                                             CreateDefaultAudioDeviceFormat()));
        AddDevice(*internal, std::move(mpx));
        AddDevice(*internal, SoundCardDevice(L"out_pfl", L"PFL", DeviceRole::Pfl, 960, 9600,
                                             CreateDefaultAudioDeviceFormat()));
        AddDevice(*internal, WebPflDevice());
        StoreSingleRecord(storage, std::move(internal), L"CreateDefaultQM100InternalParameters");
    } else if (stored->Advanced.DiskSpaceParameters.DiskAnalyzeName.empty()) {
        // Only this one field of a stored record is filled in. A name that is already set is kept,
        // whatever it is, and then nothing is written.
        auto updated = CopyForUpdate<PlayerInternalParametersValue>(stored);
        updated->Advanced.DiskSpaceParameters.DiskAnalyzeName = L"/dev/sda1";
        StoreSingleRecord(storage, std::move(updated), L"UpdateQM100InternalParameters");
    }

    // The test is for the record, not for its contents: once it exists, even with an empty list,
    // the inputs are not added again at a later start.
    if (!ReadSingleRecord<RetransmissionChannelsValue>(storage)) {
        struct Input {
            const wchar_t* Device;
            const wchar_t* UserName;
            int32_t Number;
        };
        // Four rows give four channels, numbered -1 to -4 in table order, so Number has to stay a
        // signed type.
        constexpr Input kInputs[] = {
            {L"in_analog1", L"A1 In", -1}, {L"in_digital1", L"D1 In", -2}, {L"FM1", L"FM1", -3}, {L"FM2", L"FM2", -4}};
        auto channels = CopyForUpdate<RetransmissionChannelsValue>(nullptr);
        for (const Input& input : kInputs) {
            // A new object for each row, because the list holds pointers and a shared one would
            // end up with the values of the last row in all places.
            auto channel = std::make_shared<RetransmissionChannel>();
            channel->Type = AudioDeviceType::SoundCardChannel;
            // The record lists the inputs, but each one starts out inactive.
            channel->IsActive = false;
            channel->AudioBlockSizeSmpl = 960;
            channel->AudioBufferSizeSmpl = 9600;
            channel->Device = input.Device;
            channel->UserName = input.UserName;
            channel->Number = input.Number;
            channels->Channels.push_back(std::move(channel));
        }
        StoreSingleRecord(storage, std::move(channels), L"CreateDefaultQM100RetransmissionParameters");
    }
}

// Blocks the caller until an attempt ends the loop or all ten have failed. A failed request or an
// unreadable reply is tried again; a readable reply ends the loop whatever serial number it holds.
// Nothing is returned, so Init continues in every case, and without a usable number the stored
// PlayerId stays as it was.
void Brain::_LearnSerialNumber() {
    Storage::IKeyStorage& storage = *GetKeyStorage();
    constexpr int kAttempts = 10;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const auto params = ReadSingleRecord<PlayerParametersValue>(storage);
        // A copy of the plain parameters, so the lines below need no null check: a missing record
        // gives the default address, port and PlayerId. The record can be missing here if the
        // caller's attempt to store it failed.
        const PlayerParameters current = params ? static_cast<const PlayerParameters&>(*params) : PlayerParameters();
        Core::RestClient client(current.HardwareRestIpAddr, current.HardwareRestPort);
        Core::QueryBehavior query;
        query.Path = L"/api/hardware/device_info";
        query.ParseJsonReply = true;
        JSON::Value reply;
        const bool answered = client.ExecQuery(query, reply);
        MelvarDbServiceCommon::QM100::DeviceInfo info;
        // Stays null when the reply was read successfully. Parsing is tried only after an answered
        // request, so each attempt reports exactly one of the two texts.
        const wchar_t* failure = nullptr;
        if (!answered)
            failure = L"Can not get device info. Request error.";
        else if (!info.SetFromJson(reply))
            failure = L"Can not get device info. Parse error.";
        if (failure != nullptr) {
            ErrInfo err("CheckKeyStorageInternalQM100", __FILE__, __LINE__);
            err.StrError(failure);  // written to the debug log as it goes
            // No pause follows the last attempt: ten attempts make nine pauses, which is 9 seconds
            // at the default of 1000 ms, plus the time of the requests themselves.
            if (attempt < kAttempts)
                std::this_thread::sleep_for(_deviceInfoRetryPause);
            continue;
        }
        // The service has answered properly, so this counts as a final result and is not tried
        // again. Returning here also keeps an empty number from replacing a stored PlayerId.
        if (info.SerialNumber.empty()) {
            ErrInfo err("CheckKeyStorageInternalQM100", __FILE__, __LINE__);
            err.StrError(L"Can not get device info. Bad device serial number.");
            return;
        }
        std::wstring playerId = current.PlayerId;
        // Stored only when the number differs. With an empty PlayerId and a reported number of
        // "A17", the record is updated and the log shows ID=A17; at the next start the two are
        // equal, so only the log line is written.
        if (info.SerialNumber != current.PlayerId) {
            // Uses params and not current, so that the other fields of the stored record are
            // carried over; if params is null, a new record is made.
            auto updated = CopyForUpdate<PlayerParametersValue>(params);
            updated->PlayerId = info.SerialNumber;
            playerId = info.SerialNumber;
            StoreSingleRecord(storage, std::move(updated), L"UpdateSerialNumber");
        }
        LogText(L"Device info Ok. ID=" + playerId);
        return;
    }
}

}  // namespace VexoPlayer
