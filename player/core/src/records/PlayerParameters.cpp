/*
 * Turns the player's general records into JSON and back, one member at a time. Reading follows two
 * policies: ReadKeep leaves a field as it was when its member is missing or does not convert,
 * while Read and ReadEnum put a default in its place, so reading into a used record can give
 * another result than reading into a fresh one. ServerConfig is the one record here whose reading
 * can answer false. ServerConfig and ServerVersion empty the target before writing; the others add
 * to what it holds.
 */
#include "records/PlayerParameters.h"

#include "json/json_value.h"
#include "os/sys_error_text.h"
#include "random/Random.h"
#include "records/PlayerRecordJson.h"

namespace VexoPlayer {

using namespace record_json;

// Two default records differ in their identifier. A stored "PlayerId" replaces the one made here,
// while a record read without that member goes on with the new one.
PlayerParameters::PlayerParameters()
    : PlayerId(Random::UUIDdata::MakeNewUuid(nullptr)), ComputerName(os::GetMyComputerName()) {}

void PlayerParameters::GetToJson(JSON::Value& json) const {
    json[L"PlayerId"] = PlayerId;
    json[L"AppUserName"] = AppUserName;
    WriteEnum(json, L"ApplicationType", APPLICATION_TYPE_CONV, AppType);
    json[L"ScheduleId"] = ScheduleId;
    json[L"ScheduleName"] = ScheduleName;
    json[L"CanScheduleChanged"] = CanScheduleChanged;
    json[L"ComputerName"] = ComputerName;
    json[L"RestIpAddr"] = RestIpAddr;
    json[L"RestPort"] = RestPort;
    json[L"VpnIfName"] = VpnIfName;
    json[L"NetplanName"] = NetplanName;
    json[L"MacNetplanName"] = MacNetplanName;
    json[L"UnpackArchiveSoftwareUpdatePath"] = UnpackArchiveSoftwareUpdatePath;
    json[L"SoftwareUpdateShellCmd"] = SoftwareUpdateShellCmd;
    json[L"UnpackArchiveOsUpdatePath"] = UnpackArchiveOsUpdatePath;
    json[L"OsUpdateShellCmd"] = OsUpdateShellCmd;
    json[L"HardwareRestIpAddr"] = HardwareRestIpAddr;
    json[L"HardwareRestPort"] = HardwareRestPort;
    json[L"FrontPanelListenAddress"] = FrontPanelListenAddress;
    json[L"FrontPanelEmuPort"] = FrontPanelEmuPort;
    json[L"FrontPanelUartBaudeRate"] = FrontPanelUartBaudeRate;
    json[L"FrontPanelUartPath"] = FrontPanelUartPath;
    // Setting the type first makes an empty list go out as an array instead of an untyped member.
    JSON::Value& origins = json[L"RestAllowedOrigins"];
    origins.SetTypeArray();
    origins.SetArraySize(RestAllowedOrigins.size());
    for (size_t i = 0; i < RestAllowedOrigins.size(); ++i)
        origins[i] = RestAllowedOrigins[i];
    json[L"RestTls"] = RestTls;
}

bool PlayerParameters::SetFromJson(const JSON::Value& json) {
    ReadKeep(json, L"PlayerId", PlayerId);
    ReadKeep(json, L"AppUserName", AppUserName);
    // The one member here that is not kept: a name outside the table gives the enumeration's value
    // 0, whatever fallback is passed.
    AppType = ReadEnum(json, L"ApplicationType", APPLICATION_TYPE_CONV, ApplicationType::Player);
    ReadKeep(json, L"ScheduleId", ScheduleId);
    ReadKeep(json, L"ScheduleName", ScheduleName);
    ReadKeep(json, L"CanScheduleChanged", CanScheduleChanged);
    ReadKeep(json, L"ComputerName", ComputerName);
    ReadKeep(json, L"RestIpAddr", RestIpAddr);
    ReadKeep(json, L"RestPort", RestPort);
    ReadKeep(json, L"VpnIfName", VpnIfName);
    ReadKeep(json, L"NetplanName", NetplanName);
    ReadKeep(json, L"MacNetplanName", MacNetplanName);
    ReadKeep(json, L"UnpackArchiveSoftwareUpdatePath", UnpackArchiveSoftwareUpdatePath);
    ReadKeep(json, L"SoftwareUpdateShellCmd", SoftwareUpdateShellCmd);
    ReadKeep(json, L"UnpackArchiveOsUpdatePath", UnpackArchiveOsUpdatePath);
    ReadKeep(json, L"OsUpdateShellCmd", OsUpdateShellCmd);
    ReadKeep(json, L"HardwareRestIpAddr", HardwareRestIpAddr);
    ReadKeep(json, L"HardwareRestPort", HardwareRestPort);
    ReadKeep(json, L"FrontPanelListenAddress", FrontPanelListenAddress);
    ReadKeep(json, L"FrontPanelEmuPort", FrontPanelEmuPort);
    ReadKeep(json, L"FrontPanelUartBaudeRate", FrontPanelUartBaudeRate);
    ReadKeep(json, L"FrontPanelUartPath", FrontPanelUartPath);
    // Find throws on anything but an object, hence the type check before it. The list is read into
    // a local and moved over only when the whole conversion succeeds, so a failed read leaves the
    // previous origins, and a good one replaces them rather than adding to them.
    if (const JSON::Value* origins = json.Type() == JSON::ObjectType_Object ? json.Find(L"RestAllowedOrigins") : nullptr) {
        std::vector<std::wstring> read;
        if (origins->TryGetArray(read))
            RestAllowedOrigins = std::move(read);
    }
    ReadKeep(json, L"RestTls", RestTls);
    return true;
}

void PlayerCustomParameters::GetToJson(JSON::Value& json) const {
    if (ApplicationName)
        json[L"ApplicationName"] = *ApplicationName;
    json[L"Language"] = Core::LanguageEnumToName(Language);
}

bool PlayerCustomParameters::SetFromJson(const JSON::Value& json) {
    std::wstring name;
    Read(json, L"ApplicationName", name, std::wstring());
    if (!name.empty())
        ApplicationName = std::move(name);
    std::wstring language;
    // Unlike the name above, a missing language does not keep the old value: it passes through the
    // conversion as "ru".
    Read(json, L"Language", language, std::wstring(L"ru"));
    Language = Core::LanguageNameToEnum(language);
    return true;
}

void ServerConfig::GetToJson(JSON::Value& json) const {
    json.Clear();
    json.SetTypeObject();
    ClientParams.Serialize(json[L"ClientParams"]).Silent();
}

bool ServerConfig::SetFromJson(const JSON::Value& json) {
    // Member also gives null when the value is no object, so an array or a text is refused like a
    // missing member.
    const JSON::Value* member = Member(json, L"ClientParams");
    if (member == nullptr)
        return false;
    return ClientParams.Deserialize(*member).IsOk();
}

void PlayerAudioProcessorPreset::GetToJson(JSON::Value& json) const {
    json[L"CurrentPresetName"] = CurrentPresetName;
}

// A missing name clears the current preset name instead of keeping it.
bool PlayerAudioProcessorPreset::SetFromJson(const JSON::Value& json) {
    Read(json, L"CurrentPresetName", CurrentPresetName, std::wstring());
    return true;
}

void ServerVersion::GetToJson(JSON::Value& json) const {
    json.Clear();
    json.SetTypeObject();
    json[L"BuildVersion"] = BuildVersion;
    json[L"BuildDate"] = BuildDate;
    // A reader has to take this member as optional: without a value it is left out, not written
    // empty.
    if (ImageVersion)
        json[L"ImageVersion"] = *ImageVersion;
}

}  // namespace VexoPlayer
