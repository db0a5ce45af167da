/*
 * Builds, reads and writes the login record of a client, with a richer record for players. The
 * factory picks the class from the client type in the JSON, then lets the virtual Deserialize fill
 * it; the player's versions run the base part first and add their own members. Connection figures
 * sit behind a lock, while the other members are accessed without one and must be settled before
 * threads share the record.
 */
#include "JsonMsg/CustomLoginParameters.h"

#include "JsonMsg/CustomizableParams.h"
#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

namespace {

// Used both to choose the class and to fill Type, so the two cannot disagree. An absent type reads
// as the empty name, which gives None.
ClientType ReadLoginClientType(const JSON::Value& json) {
    const std::wstring name = dbjson::ReadOr<std::wstring>(json, L"client_type", std::wstring());
    return ClientTypeString.FromStr(name);
}

}  // namespace

ErrInfo CustomLoginParameters::Serialize(JSON::Value& json) const {
    ErrInfo ei(ERR_LOCATION);
    json[L"db_id"] = DbId;
    json[L"app_user_name"] = AppUserName;
    json[L"client_type"] = ClientTypeString.ToStr(Type);
    return ei;
}

ErrInfo CustomLoginParameters::Deserialize(const JSON::Value& json) {
    ErrInfo ei(ERR_LOCATION);
    if (json.Type() != JSON::ObjectType_Object)
        return ei.StrError(L"Login parameters are not a JSON object");
    DbId = dbjson::ReadOr<uint32_t>(json, L"db_id", DbId);
    ClientId = dbjson::ReadOr<std::wstring>(json, L"client_id", std::wstring());
    Type = ReadLoginClientType(json);
    AppUserName = dbjson::ReadOr<std::wstring>(json, L"app_user_name", std::wstring());
    return ei;
}

ErrInfo CustomPlayerLoginParameters::Serialize(JSON::Value& json) const {
    ErrInfo ei = CustomLoginParameters::Serialize(json);
    if (!ei.IsOk())
        return ei;
    json[L"client_id"] = ClientId;
    json[L"serial_number"] = SerialNumber;
    json[L"schedule_id"] = ScheduleId;
    json[L"schedule_name"] = ScheduleName;
    json[L"can_schedule_changed"] = CanScheduleChanged;
    // Works on a copy, so the lock is not held while JSON is written. Without a held record,
    // "dynamic_params" is not written.
    std::optional<DynamicConnectionParams> dynamicParams = GetDynamicParams();
    if (dynamicParams) {
        ErrInfo dynErr = dynamicParams->Serialize(json[L"dynamic_params"]);
        if (!dynErr.IsOk())
            return dynErr;
    }
    return ei;
}

ErrInfo CustomPlayerLoginParameters::Deserialize(const JSON::Value& json) {
    // The base part rejects anything but an object, which the direct Find further down relies on.
    ErrInfo ei = CustomLoginParameters::Deserialize(json);
    if (!ei.IsOk())
        return ei;
    SerialNumber = dbjson::ReadOr<std::wstring>(json, L"serial_number", std::wstring());
    ScheduleId = dbjson::ReadOr<uint32_t>(json, L"schedule_id", 0u);
    ScheduleName = dbjson::ReadOr<std::wstring>(json, L"schedule_name", std::wstring());
    CanScheduleChanged = dbjson::ReadOr<bool>(json, L"can_schedule_changed", CanScheduleChanged);
    const JSON::Value* dynamicJson = json.Find(L"dynamic_params");
    if (dynamicJson != nullptr) {
        // Read aside first, so a failure leaves the held figures alone and the lock covers only
        // the swap. The plain members above have already been replaced by then.
        DynamicConnectionParams fresh;
        ErrInfo dynErr = fresh.Deserialize(*dynamicJson);
        if (!dynErr.IsOk())
            return dynErr;
        std::lock_guard<std::mutex> lock(_dynamicLock);
        _dynamicParams = std::move(fresh);
    }
    return ei;
}

void CustomPlayerLoginParameters::UpdateStatistics() {
    // One lock spans the test, the creation and the update, so two threads cannot both create the
    // record and lose an update.
    std::lock_guard<std::mutex> lock(_dynamicLock);
    if (!_dynamicParams)
        _dynamicParams.emplace();
    _dynamicParams->UpdateStatistics();
}

void CustomPlayerLoginParameters::ApplyDynamicParams(const DynamicConnectionParams& params) {
    // std::mutex is not recursive: code below must use _dynamicParams directly, since calling
    // GetDynamicParams here would lock it twice.
    std::lock_guard<std::mutex> lock(_dynamicLock);
    if (!_dynamicParams) {
        _dynamicParams = params;
        return;
    }
    if (params.IsPlaying)
        _dynamicParams->IsPlaying = params.IsPlaying;
    if (params.PostMessagesCount)
        _dynamicParams->PostMessagesCount = params.PostMessagesCount;
    if (params.LastPostedMsgTime)
        _dynamicParams->LastPostedMsgTime = params.LastPostedMsgTime;
}

// Each test asks whether a value is present, not what it is, so a present false for
// CanScheduleChanged is applied. No lock is taken, so this belongs before the record is shared.
void CustomPlayerLoginParameters::ApplyCustomizableParams(const CustomizableParams& params) {
    if (params.PlayerName)
        AppUserName = *params.PlayerName;
    if (params.ScheduleId)
        ScheduleId = *params.ScheduleId;
    if (params.ScheduleName)
        ScheduleName = *params.ScheduleName;
    if (params.CanScheduleChanged)
        CanScheduleChanged = *params.CanScheduleChanged;
}

std::optional<DynamicConnectionParams> CustomPlayerLoginParameters::GetDynamicParams() const {
    std::lock_guard<std::mutex> lock(_dynamicLock);
    return _dynamicParams;
}

std::shared_ptr<CustomLoginParameters> CreateDefaultLoginParameters(const std::wstring& appUserName,
                                                                    ClientType clientType) {
    auto params = std::make_shared<CustomLoginParameters>();
    params->AppUserName = appUserName;
    params->Type = clientType;
    return params;
}

std::shared_ptr<CustomLoginParameters> CreateLoginParametersFromJson(const JSON::Value& json) {
    std::shared_ptr<CustomLoginParameters> params;
    // The type has to be known before the object exists, because its class cannot change
    // afterwards.
    if (ReadLoginClientType(json) == ClientType::VuvaveZiredo)
        params = std::make_shared<CustomPlayerLoginParameters>();
    else
        params = std::make_shared<CustomLoginParameters>();
    ErrInfo ei = params->Deserialize(json);
    if (!ei.IsOk()) {
        // The caller learns of the failure only from the null pointer, so it must test the result
        // before use.
        ei.Silent();
        return nullptr;
    }
    return params;
}

}  // namespace MelvarDbServiceCommon
