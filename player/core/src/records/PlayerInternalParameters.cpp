/*
 * Converts the player's internal settings to and from JSON and decides whether a newer set can
 * replace the current one immediately. The top record holds the render devices by id and the
 * advanced settings, which pass each call on to their nested groups. Reading changes the record in
 * place, mostly keeping values whose names are missing, so a false result can leave it partly
 * read. The immediate-apply checks compare only selected settings; a difference in the others
 * doesn't prevent the change.
 */
#include "records/PlayerInternalParameters.h"

#include <algorithm>
#include <vector>

#include "audio-format.h"
#include "json/json_value.h"
#include "levels/level_helpers.h"
#include "records/PlayerRecordJson.h"
#include "records/RenderDeviceParameters.h"

namespace VexoPlayer {

using namespace record_json;

namespace {

// Leaves the record untouched when the key is missing, so its defaults or earlier values survive.
// The record's own result is dropped: a nested group that refuses its data doesn't fail the whole
// read.
template <class Record>
void ReadIfPresent(const JSON::Value& json, const wchar_t* key, Record& record) {
    if (const JSON::Value* member = Member(json, key))
        record.SetFromJson(*member);
}

// The device of that kind with its class defaults, or null for a kind no list holds. An entry
// with video members is a video device, so a stored video window keeps its format.
std::shared_ptr<RenderDeviceParameters> MakeDevice(AudioDeviceType type, const JSON::Value& entry) {
    switch (type) {
        case AudioDeviceType::SoundCardChannel:
            // Either member alone is enough to choose the video class.
            if (Member(entry, L"VideoDeviceFormat") != nullptr || Member(entry, L"FullScreenVideo") != nullptr)
                return std::make_shared<VideoDeviceParameters>();
            return std::make_shared<SoundCardDeviceParameters>();
        case AudioDeviceType::InternetChannel:
            return std::make_shared<InternetDeviceParameters>();
        case AudioDeviceType::WebSocketChannel:
            return std::make_shared<WebSocketDeviceParameters>();
        default:
            return {};
    }
}

// The sound card is the fallback kind, so an entry that names no device kind still yields a
// device.
AudioDeviceType ReadDeviceType(const JSON::Value& entry) {
    return ReadEnum(entry, L"DeviceType", AUDIO_DEVICE_TYPE_CONV, AudioDeviceType::SoundCardChannel);
}

}  // namespace

// ---- mixer

void MixerParameters::GetToJson(JSON::Value& json) const {
    if (AudioFormat)
        WriteObject(json, L"AudioFormat", *AudioFormat);
    json[L"MixerBlockSizeSmpl"] = MixerBlockSizeSmpl;
}

// Unlike the block size, a missing format isn't kept but cleared. A format that isn't PCM returns
// false before anything is assigned, so both the earlier format and the earlier block size stay.
bool MixerParameters::SetFromJson(const JSON::Value& json) {
    if (const JSON::Value* member = Member(json, L"AudioFormat")) {
        auto format = std::make_shared<media::AudioFormat>();
        format->SetFromJson(*member);
        if (!format->IsPcmAudioFormat())
            return false;
        AudioFormat = std::move(format);
    } else {
        AudioFormat.reset();
    }
    ReadKeep(json, L"MixerBlockSizeSmpl", MixerBlockSizeSmpl);
    return true;
}

// Only the block size counts here; a changed audio format doesn't make this false.
bool MixerParameters::CanApplyParamsImmediately(const MixerParameters& newer) const {
    return MixerBlockSizeSmpl == newer.MixerBlockSizeSmpl;
}

// ---- gap filler

void GapFillerParameters::GetToJson(JSON::Value& json) const {
    json[L"FillGapWithMusicOn"] = FillGapWithMusicOn;
    json[L"FillGapWithRetrOn"] = FillGapWithRetrOn;
    // Stored counting from one, while the field counts from zero: channel 2 is written as 3.
    json[L"FillGapWithRetrChan"] = static_cast<unsigned int>(FillGapWithRetrChan + 1);
}

bool GapFillerParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"FillGapWithMusicOn", FillGapWithMusicOn);
    ReadKeep(json, L"FillGapWithRetrOn", FillGapWithRetrOn);
    const int chan = json.TryGet(L"FillGapWithRetrChan", 0);
    // Undoes the shift made on writing, so 3 reads as 2. Both a missing value and a stored 0 give
    // channel 0, which keeps the subtraction from wrapping below zero.
    FillGapWithRetrChan = chan == 0 ? 0 : static_cast<uint32_t>(chan) - 1u;
    return true;
}

// ---- schedule window

void ScheduleParameters::GetToJson(JSON::Value& json) const {
    json[L"SchedulePeriodOffset"] = SchedulePeriodOffset;
    json[L"UseLocalNetwork"] = UseLocalNetwork;
}

bool ScheduleParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"SchedulePeriodOffset", SchedulePeriodOffset);
    ReadKeep(json, L"UseLocalNetwork", UseLocalNetwork);
    return true;
}

bool ScheduleParameters::CanApplyParamsImmediately(const ScheduleParameters& newer) const {
    return SchedulePeriodOffset == newer.SchedulePeriodOffset && UseLocalNetwork == newer.UseLocalNetwork;
}

// ---- fades

void PlayerAudioTransitionParameters::GetToJson(JSON::Value& json) const {
    json[L"FadeGainMinDb"] = FadeGainMinDb;
    json[L"FadeOutDurationSec"] = FadeOutDurationSec;
    json[L"RetrFadeInDurationSec"] = RetrFadeInDurationSec;
    json[L"RetrFadeOutDurationSec"] = RetrFadeOutDurationSec;
}

bool PlayerAudioTransitionParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"FadeGainMinDb", FadeGainMinDb);
    ReadKeep(json, L"FadeOutDurationSec", FadeOutDurationSec);
    ReadKeep(json, L"RetrFadeInDurationSec", RetrFadeInDurationSec);
    ReadKeep(json, L"RetrFadeOutDurationSec", RetrFadeOutDurationSec);
    return true;
}

// Converted on each call from the decibel field, so no second value has to be kept in step with
// it.
double PlayerAudioTransitionParameters::FadeGainMinMult() const { return dsp::DbToValue(FadeGainMinDb); }

// ---- advanced

PlayerInternalAdvancedParameters::PlayerInternalAdvancedParameters() {
    // Set here because the default belongs to this use of the disk space record; it holds until a
    // stored DiskSpaceParameters object replaces it.
    DiskSpaceParameters.FreeSpaceAvailable = 1024;
}

void PlayerInternalAdvancedParameters::GetToJson(JSON::Value& json) const {
    json[L"PreloadTimeMs"] = PreloadTimeMs;
    json[L"PreloadPeriodMs"] = PreloadPeriodMs;
    json[L"OutputGain"] = OutputGain;
    json[L"MpxThreadEnable"] = MpxThreadEnable;
    json[L"MpxThreadBufferMs"] = static_cast<double>(MpxThreadBufferMs);
    WriteObject(json, L"MixerParameters", MixerParameters);
    WriteObject(json, L"GapFillerParameters", GapFillerParameters);
    WriteObject(json, L"ScheduleParameters", ScheduleParameters);
    WriteObject(json, L"CrossfadeParameters", CrossfadeParameters);
    WriteObject(json, L"DiskSpaceParameters", DiskSpaceParameters);
}

bool PlayerInternalAdvancedParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"PreloadTimeMs", PreloadTimeMs);
    ReadKeep(json, L"PreloadPeriodMs", PreloadPeriodMs);
    ReadKeep(json, L"OutputGain", OutputGain);
    ReadKeep(json, L"MpxThreadEnable", MpxThreadEnable);
    ReadKeep(json, L"MpxThreadBufferMs", MpxThreadBufferMs);
    // A compressed mixer format is left out; the other settings are still taken.
    ReadIfPresent(json, L"MixerParameters", MixerParameters);
    ReadIfPresent(json, L"GapFillerParameters", GapFillerParameters);
    ReadIfPresent(json, L"ScheduleParameters", ScheduleParameters);
    ReadIfPresent(json, L"CrossfadeParameters", CrossfadeParameters);
    ReadIfPresent(json, L"DiskSpaceParameters", DiskSpaceParameters);
    return true;
}

// Preload times, output gain, gap filler, crossfade and disk space settings aren't compared, so
// they may differ. A setting added later counts as immediately applicable unless it is compared
// here.
bool PlayerInternalAdvancedParameters::CanApplyParamsImmediately(const PlayerInternalAdvancedParameters& newer) const {
    return MpxThreadEnable == newer.MpxThreadEnable && MpxThreadBufferMs == newer.MpxThreadBufferMs &&
           MixerParameters.CanApplyParamsImmediately(newer.MixerParameters) &&
           ScheduleParameters.CanApplyParamsImmediately(newer.ScheduleParameters);
}

// ---- the record

void PlayerInternalParameters::GetToJson(JSON::Value& json) const {
    json[L"MasterRenderId"] = MasterRenderId;
    WriteEnum(json, L"PlayerType", PLAYER_TYPE_CONV, PlayerType);
    WriteObject(json, L"Advanced", Advanced);

    // Borrowed pointers into RenderDevices, used only within this call; empty entries are left
    // out.
    std::vector<const RenderDeviceParameters*> devices;
    for (const auto& [id, device] : RenderDevices)
        if (device)
            devices.push_back(device.get());
    // Devices are written in user name order rather than by id. The stable sort leaves devices
    // with equal names in the order the container gave them.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const RenderDeviceParameters* a, const RenderDeviceParameters* b) {
                         return a->UserName < b->UserName;
                     });
    WriteObjectArray(json, L"RenderDevices", devices);
}

bool PlayerInternalParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"MasterRenderId", MasterRenderId);
    PlayerType = ReadEnum(json, L"PlayerType", PLAYER_TYPE_CONV, VexoPlayer::PlayerType::AudioPlayer);
    ReadIfPresent(json, L"Advanced", Advanced);
    // Cleared before the list is checked, so devices from an earlier read never mix with the new
    // ones, and a rejected list leaves none behind.
    RenderDevices.clear();

    const JSON::Value* list = Member(json, L"RenderDevices");
    if (list == nullptr) {
        // The older form: one device whose members stand at the top level.
        const AudioDeviceType type = ReadDeviceType(json);
        // Only these two kinds are accepted in the older form. Any other kind reads successfully
        // with no devices, and it also keeps a null device from reaching the read below.
        if (type != AudioDeviceType::SoundCardChannel && type != AudioDeviceType::InternetChannel)
            return true;
        std::shared_ptr<RenderDeviceParameters> device = MakeDevice(type, json);
        device->SetFromJson(json);
        // Taken after the device has been read, so the master id and the map key both follow the
        // device's own id. This replaces the MasterRenderId read above, as the single device has
        // to be the master.
        MasterRenderId = device->Id;
        RenderDevices.emplace(device->Id, std::move(device));
        return true;
    }
    // The size is checked before any device is created, so an oversized list is refused as a whole
    // and not cut short.
    if (list->Type() != JSON::ObjectType_Array || list->ArraySize() > kMaxRenderDevices)
        return false;
    for (size_t i = 0; i < list->ArraySize(); ++i) {
        const JSON::Value& entry = (*list)[static_cast<unsigned long>(i)];
        std::shared_ptr<RenderDeviceParameters> device = MakeDevice(ReadDeviceType(entry), entry);
        // An entry of a kind without a device class is skipped, and the rest of the list is still
        // read.
        if (!device)
            continue;
        device->SetFromJson(entry);
        // A repeated id replaces the earlier device: of two entries with id 5, the later one
        // remains.
        RenderDevices[device->Id] = std::move(device);
    }
    // The master must be among the devices that were kept. If its entry was skipped above, the
    // read fails even though other devices were found.
    return !RenderDevices.empty() && RenderDevices.count(MasterRenderId) != 0;
}

// Equal counts plus finding each id in the newer set prove that both hold the same ids: {1, 2}
// against {1, 3} passes the count but fails at 2. An empty device on either side gives false.
// MasterRenderId isn't compared, so changing only the master still counts as immediately
// applicable.
bool PlayerInternalParameters::CanApplyParamsImmediately(const PlayerInternalParameters& newer) const {
    if (PlayerType != newer.PlayerType || !Advanced.CanApplyParamsImmediately(newer.Advanced) ||
        RenderDevices.size() != newer.RenderDevices.size())
        return false;
    for (const auto& [id, device] : RenderDevices) {
        auto found = newer.RenderDevices.find(id);
        if (found == newer.RenderDevices.end() || !device || !found->second ||
            !device->CanApplyParamsImmediately(*found->second))
            return false;
    }
    return true;
}

}  // namespace VexoPlayer
