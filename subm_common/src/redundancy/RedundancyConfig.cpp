/*
 * Converts the redundancy configuration and the operation state to and from JSON and defines the
 * objects that register both types with the storage. Reading goes through two helpers that turn a
 * missing or mistyped member into an empty result, so one bad member does not stop the rest from
 * being read. Changes of the operation state come in pairs, where InitConfig and ClearConfig reset
 * the running state and leave the GUID and generation to their KeepState partners.
 */
#include "redundancy/RedundancyConfig.h"

#include <array>
#include <string_view>

#include "json/json_value.h"

namespace Redundancy {

// These pointers are constants set before any dynamic initialisation, so the key strings and
// registration objects below can rely on them.
const wchar_t* const ServerRedundancyConfigTypeId = L"ServerRedundancyConfig";
const wchar_t* const ServerOperationStateTypeId = L"ServerOperationState";

namespace {

// Indexed by the number of ServerRunningState, so the order must follow the enum.
const std::array<std::wstring, 5> kRunningStateNames{L"Stopped", L"Selection", L"Standby", L"Active", L"Failure"};
const std::wstring kRunningStateInvalidName = L"Invalid";
const std::wstring kRedundancyConfigKey = ServerRedundancyConfigTypeId;
const std::wstring kOperationStateKey = ServerOperationStateTypeId;
constexpr uint32_t kDefaultRedundancyPort = 15355;

// The member read as T; nothing when it is missing or of another kind.
template <class T>
std::optional<T> RedundancyMember(const JSON::Value& json, std::wstring_view name) {
    // Find is called on objects only; any other kind of value counts as having no members.
    if (json.Type() != JSON::ObjectType_Object)
        return std::nullopt;
    const JSON::Value* member = json.Find(name);
    if (member == nullptr)
        return std::nullopt;
    try {
        // A JSON::Exception from the conversion means the same as a missing member. Any other
        // exception passes on to the caller.
        return static_cast<T>(*member);
    } catch (const JSON::Exception&) {
        return std::nullopt;
    }
}

// Tests for a string instead of converting, so the number 5 reads as empty and not as "5". A
// missing member and an empty string look the same to the caller.
std::wstring RedundancyText(const JSON::Value& json, std::wstring_view name) {
    if (json.Type() != JSON::ObjectType_Object)
        return {};
    const JSON::Value* member = json.Find(name);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return {};
    return static_cast<const std::wstring&>(*member);
}

}  // namespace

// The template arguments must match those of the Value aliases in the header, or a different type
// would be registered from the one callers use.
Storage::Value<ServerRedundancyConfig, &ServerRedundancyConfigTypeId, true>::AutoRegister ServerRedundancyConfigReg;
Storage::Value<ServerOperationState, &ServerOperationStateTypeId, true>::AutoRegister ServerOperationStateReg;

const std::wstring& ServerOpState2Str(ServerRunningState value) {
    const auto index = static_cast<uint32_t>(value);
    return index < kRunningStateNames.size() ? kRunningStateNames[index] : kRunningStateInvalidName;
}

// Not a full inverse of ServerOpState2Str: a value of 9 is written as "Invalid" and reads back as
// Failure.
ServerRunningState Str2ServerOpState(const std::wstring& text) {
    // "Failure" itself is the fallback, never compared.
    for (uint32_t i = 0; i < 4; ++i)
        if (kRunningStateNames[i] == text)
            return static_cast<ServerRunningState>(i);
    return ServerRunningState::Failure;
}

const std::wstring& GetRedundancyConfigStorageKey() {
    return kRedundancyConfigKey;
}

const std::wstring& GetServerOperationStateStorageKey() {
    return kOperationStateKey;
}

void ServerRedundancyConfig::GetToJson(JSON::Value& json) const {
    // Removes whatever the value held before, so no foreign or outdated member stays in the
    // record.
    json.Clear();
    json[L"RedundancyIpAddrA0"] = RedundancyIpAddrA0;
    json[L"RedundancyIpAddrA1"] = RedundancyIpAddrA1;
    json[L"RedundancyIpAddrB0"] = RedundancyIpAddrB0;
    json[L"RedundancyIpAddrB1"] = RedundancyIpAddrB1;
    json[L"RedundancyServerPort"] = static_cast<unsigned int>(RedundancyServerPort);
    json[L"RedundancySecureTCP"] = RedundancySecureTCP;
    // Role and mode are stored by name, not by number, and must stay readable by the matching Str2
    // functions in SetFromJson.
    json[L"RedundancyRole"] = RedundancyRole2Str(RedundancyRole);
    json[L"OperationMode"] = ServerOpMode2Str(OperationMode);
}

bool ServerRedundancyConfig::SetFromJson(const JSON::Value& json) {
    RedundancyIpAddrA0 = RedundancyText(json, L"RedundancyIpAddrA0");
    RedundancyIpAddrA1 = RedundancyText(json, L"RedundancyIpAddrA1");
    RedundancyIpAddrB0 = RedundancyText(json, L"RedundancyIpAddrB0");
    RedundancyIpAddrB1 = RedundancyText(json, L"RedundancyIpAddrB1");
    // A number that is no TCP port reads as the default, as a missing one does.
    const int port = RedundancyMember<int>(json, L"RedundancyServerPort").value_or(kDefaultRedundancyPort);
    // The range is tested while the number is still signed: -1 and 70000 both give 15355, and 443
    // stays 443.
    RedundancyServerPort = port >= 1 && port <= 65535 ? static_cast<uint32_t>(port) : kDefaultRedundancyPort;
    // A missing switch leaves the member alone: true in a new object, the earlier value in one
    // that is read into again.
    if (const std::optional<bool> secure = RedundancyMember<bool>(json, L"RedundancySecureTCP"))
        RedundancySecureTCP = *secure;
    RedundancyRole = Str2RedundancyRole(RedundancyText(json, L"RedundancyRole"));
    // A missing mode arrives as empty text and gives Offline, not the Standalone that a new object
    // starts with.
    OperationMode = Str2ServerOpMode(RedundancyText(json, L"OperationMode"));
    return true;
}

std::wstring ServerRedundancyConfig::GetRedundancyLinkAddress(uint32_t link) const {
    // Inside the class RedundancyRole names the member, so the enum has to be reached through its
    // namespace. Role B with link 1 gives RedundancyIpAddrB1.
    const bool b = RedundancyRole == Redundancy::RedundancyRole::B;
    if (link == 0)
        return b ? RedundancyIpAddrB0 : RedundancyIpAddrA0;
    if (link == 1)
        return b ? RedundancyIpAddrB1 : RedundancyIpAddrA1;
    return {};
}

void ServerOperationState::GetToJson(JSON::Value& json) const {
    json.Clear();
    json[L"RunningState"] = ServerOpState2Str(RunningState);
    // The extra element is for the terminating zero, which the conversion to std::wstring below
    // needs to find the end.
    wchar_t guid[Random::UUIDdata::GetFormattedGuidSize() + 1];
    ConfigGUID.FormatGUID(guid);
    json[L"ConfigGUID"] = std::wstring(guid);
    json[L"Generation"] = static_cast<unsigned long>(Generation);
}

bool ServerOperationState::SetFromJson(const JSON::Value& json) {
    RunningState = Str2ServerOpState(RedundancyText(json, L"RunningState"));
    Generation = RedundancyMember<unsigned long>(json, L"Generation").value_or(0);
    const std::wstring guid = RedundancyText(json, L"ConfigGUID");
    // Without text the reader is not called and ConfigGUID keeps its value, unlike the running
    // state and the generation, which get fallbacks.
    if (!guid.empty()) {
        // A text that does not read leaves what the reader made of it, as it always has.
        [[maybe_unused]] const bool read = ConfigGUID.ReadGUID(guid.c_str());
    }
    return true;
}

bool ServerOperationState::operator==(const ServerOperationState& other) const {
    return RunningState == other.RunningState && ConfigGUID == other.ConfigGUID && Generation == other.Generation;
}

void ServerOperationState::InitConfig() {
    RunningState = ServerRunningState::Stopped;
    InitConfigKeepState();
}

// Each call makes a new GUID, so the host counts as having a different configuration from before;
// the running state is left to the caller.
void ServerOperationState::InitConfigKeepState() {
    ConfigGUID.Generate();
    Generation = 1;
}

void ServerOperationState::ClearConfig() {
    RunningState = ServerRunningState::Stopped;
    ClearConfigKeepState();
}

// Leaves the default GUID that marks a missing configuration. RunningState may still say Active,
// but GetServicesControlStateInRedundancyMode then answers Inactive.
void ServerOperationState::ClearConfigKeepState() {
    ConfigGUID = Random::UUIDdata();
    Generation = 0;
}

ServicesControl ServerOperationState::GetServicesControlStateInRedundancyMode() const {
    // Tested before the running state, because without a configuration no state may start
    // services.
    if (ConfigGUID == Random::UUIDdata())
        return ServicesControl::Inactive;
    switch (RunningState) {
        case ServerRunningState::Standby:
            return ServicesControl::Standby;
        case ServerRunningState::Active:
            return ServicesControl::Active;
        // Covers Stopped, Selection and Failure, and also a number outside the enum.
        default:
            return ServicesControl::Inactive;
    }
}

}  // namespace Redundancy
