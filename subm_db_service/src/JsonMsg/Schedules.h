#pragma once

// Networks of schedules and the schedules of a network, as the database service lists them.
// Every member reads leniently: absent, of another JSON type or (32-bit members) out of range
// gives 0 or empty; reading never fails.

#include <cstdint>
#include <string>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

class ScheduleNetwork {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t Id = 0;     // "id"
    std::wstring Name;   // "name"
    uint64_t Stamp = 0;  // "stamp"

    bool operator==(const ScheduleNetwork&) const = default;
};

class Schedule {
public:
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t Id = 0;         // "id"
    std::wstring Name;       // "name"
    std::wstring UserName;   // "user_name"
    uint32_t NetworkId = 0;  // "network_id"
    uint64_t Stamp = 0;      // "stamp"

    bool operator==(const Schedule&) const = default;
};

}  // namespace MelvarDbServiceCommon
