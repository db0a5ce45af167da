/*
 * Reads and writes a set of optional player settings in which absence has a meaning: a setting
 * without a value is left out of the JSON, and one missing from the JSON is not treated as an
 * error.
 */
#include "JsonMsg/CustomizableParams.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

ErrInfo CustomizableParams::Serialize(JSON::Value& json) const {
    ErrInfo ei(ERR_LOCATION);
    // Makes the value an object even when nothing is set, because Deserialize refuses any other
    // type.
    json.SetTypeObject();
    if (ScheduleId)
        json[L"schedule_id"] = *ScheduleId;
    if (ScheduleName)
        json[L"schedule_name"] = *ScheduleName;
    if (CanScheduleChanged)
        json[L"can_schedule_changed"] = *CanScheduleChanged;
    if (PlayerName)
        json[L"player_name"] = *PlayerName;
    return ei;
}

ErrInfo CustomizableParams::Deserialize(const JSON::Value& json) {
    ErrInfo ei(ERR_LOCATION);
    if (json.Type() != JSON::ObjectType_Object)
        return ei.StrError(L"CustomizableParams: the parameters are not a JSON object");
    constexpr std::wstring_view record = L"CustomizableParams";
    // The chain stops at the first member that cannot be read, so later ones are not looked at.
    dbjson::ReadPresentMember(json, L"schedule_id", ScheduleId, ei, record) &&
        dbjson::ReadPresentMember(json, L"schedule_name", ScheduleName, ei, record) &&
        dbjson::ReadPresentMember(json, L"can_schedule_changed", CanScheduleChanged, ei, record) &&
        dbjson::ReadPresentMember(json, L"player_name", PlayerName, ei, record);
    return ei;
}

// ScheduleName is not consulted: an id with a name still counts, a name alone does not.
bool CustomizableParams::IsCustomizableOnlySchedule() const {
    return ScheduleId.has_value() && !CanScheduleChanged.has_value() && !PlayerName.has_value();
}

}  // namespace MelvarDbServiceCommon
