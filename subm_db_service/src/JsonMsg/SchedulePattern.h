#pragma once

// A schedule pattern: a named rule of the database service attached to one schedule, with an
// optional validity period and four calendar numbers that the service interprets.

#include <cstdint>
#include <optional>
#include <string>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

class SchedulePattern {
public:
    // The dates only when present; always succeeds.
    ErrInfo Serialize(JSON::Value& out) const;
    // Lenient for every member but the two dates: a present date that is not an integer
    // leaves it empty and throws JSON::Exception (as does an `in` that is not an object).
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t Id = 0;                      // "id"
    uint32_t ScheduleId = 0;              // "schedule_id"
    std::wstring Name;                    // "name"
    std::optional<uint64_t> StartDate;    // "start_date"
    std::optional<uint64_t> EndDate;      // "end_date"
    uint32_t MonthNum = 0;                // "month_num"
    uint32_t WeekNum = 0;                 // "week_num"
    uint32_t WeekDay = 0;                 // "week_day"
    uint32_t DayOrMonthNum = 0;           // "day_or_month_num"
    uint64_t TimeStamp = 0;               // "time_stamp"

    bool operator==(const SchedulePattern&) const = default;
};

}  // namespace MelvarDbServiceCommon
