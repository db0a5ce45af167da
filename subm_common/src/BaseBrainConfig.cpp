/*
 * Turns the brain's settings into a JSON object and back, and defines the type id and registration
 * object of their storage value. Writing goes through the effective getters; reading goes through
 * one helper that yields an unset optional on failure. A write followed by a read therefore turns
 * defaults into stored settings, which a later change of the defaults no longer affects.
 */
#include "BaseBrainConfig.h"

#include <string_view>

#include "json/json_value.h"

namespace Core {

const wchar_t* const BaseBrainConfigTypeId = L"BaseBrainConfig";
BaseBrainConfigValue::AutoRegister BaseBrainConfigReg;

namespace {

// The member converted to T, or nothing when json is not an object, the member is missing or
// it does not convert.
template <class T>
std::optional<T> BrainConfigSetting(const JSON::Value& json, std::wstring_view name) {
    // Tested first, so that Find is asked only of an object.
    if (json.Type() != JSON::ObjectType_Object)
        return std::nullopt;
    const JSON::Value* member = json.Find(name);
    if (member == nullptr)
        return std::nullopt;
    try {
        return static_cast<T>(*member);
    } catch (const JSON::Exception&) {
        return std::nullopt;
    }
}

}  // namespace

void BaseBrainConfig::GetToJson(JSON::Value& json) const {
    json[L"OperationLogEnabled"] = GetOperationLogEnabled();
    json[L"OperationLogRetentionDays"] = static_cast<unsigned int>(GetOperationLogRetentionDays());
    json[L"OperationLogTotalBytesLimit"] = static_cast<unsigned long>(GetOperationLogTotalBytesLimit());
    json[L"WatchDogTimeoutSec"] = static_cast<unsigned int>(GetWatchDogTimeoutSec());
    json[L"IgnoreStorageReadFailure"] = GetIgnoreStorageReadFailure();
    json[L"NetworkMonitorEnabled"] = GetNetworkMonitorEnabled();
}

bool BaseBrainConfig::SetFromJson(const JSON::Value& json) {
    // All six are assigned, so a setting absent from json loses its earlier value instead of
    // keeping it; _defaults is left alone.
    _operationLogEnabled = BrainConfigSetting<bool>(json, L"OperationLogEnabled");
    _operationLogRetentionDays = BrainConfigSetting<unsigned int>(json, L"OperationLogRetentionDays");
    _operationLogTotalBytesLimit = BrainConfigSetting<unsigned long>(json, L"OperationLogTotalBytesLimit");
    _watchDogTimeoutSec = BrainConfigSetting<unsigned int>(json, L"WatchDogTimeoutSec");
    _ignoreStorageReadFailure = BrainConfigSetting<bool>(json, L"IgnoreStorageReadFailure");
    _networkMonitorEnabled = BrainConfigSetting<bool>(json, L"NetworkMonitorEnabled");
    return true;
}

}  // namespace Core
