#pragma once

// Settings of a connected client that may be changed from outside, through the database
// service. Every member is optional: a member without value is not written, and a member whose
// key is absent keeps its value when read.

#include <cstdint>
#include <optional>
#include <string>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

class CustomizableParams {
public:
    virtual ~CustomizableParams() = default;

    // Only members with a value; always succeeds.
    virtual ErrInfo Serialize(JSON::Value& json) const;
    // Each present key sets its member; a present member of another JSON type is an error.
    virtual ErrInfo Deserialize(const JSON::Value& json);

    // A change of the schedule alone: the schedule id is given, neither the player name nor
    // can-schedule-changed is (the schedule name does not matter).
    bool IsCustomizableOnlySchedule() const;

    std::optional<uint32_t> ScheduleId;
    std::optional<std::wstring> ScheduleName;
    std::optional<bool> CanScheduleChanged;
    std::optional<std::wstring> PlayerName;
};

}  // namespace MelvarDbServiceCommon
