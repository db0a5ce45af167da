/*
 * Turns one schedule pattern into members of a JSON object and back, using the same ten keys in
 * both directions. Plain members are written even when 0 or empty, while the two dates go through
 * the optional-member helpers, which keep an unset date distinct from 0.
 */
#include "JsonMsg/SchedulePattern.h"

#include "JsonMsg/DbJsonRead.h"
#include "JsonMsg/OptionalMembers.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

using dbjson::ReadOr;

ErrInfo SchedulePattern::Serialize(JSON::Value& out) const {
    out[L"id"] = Id;
    out[L"schedule_id"] = ScheduleId;
    out[L"name"] = Name;
    GetOptional(StartDate, out, L"start_date");
    GetOptional(EndDate, out, L"end_date");
    out[L"month_num"] = MonthNum;
    out[L"week_num"] = WeekNum;
    out[L"week_day"] = WeekDay;
    out[L"day_or_month_num"] = DayOrMonthNum;
    out[L"time_stamp"] = TimeStamp;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo SchedulePattern::Deserialize(const JSON::Value& in) {
    Id = ReadOr<uint32_t>(in, L"id", 0);
    ScheduleId = ReadOr<uint32_t>(in, L"schedule_id", 0);
    Name = ReadOr<std::wstring>(in, L"name", std::wstring());
    // If a date throws here, Id, ScheduleId and Name are already replaced, while the five numbers
    // below still hold their old values.
    SetOptional(StartDate, in, L"start_date");
    SetOptional(EndDate, in, L"end_date");
    MonthNum = ReadOr<uint32_t>(in, L"month_num", 0);
    WeekNum = ReadOr<uint32_t>(in, L"week_num", 0);
    WeekDay = ReadOr<uint32_t>(in, L"week_day", 0);
    DayOrMonthNum = ReadOr<uint32_t>(in, L"day_or_month_num", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    return ErrInfo(ERR_LOCATION);
}

}  // namespace MelvarDbServiceCommon
