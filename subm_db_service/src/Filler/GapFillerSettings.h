#pragma once

// The gap-filler rules that the database service defines per week day: common switches, the
// time windows in which gaps are filled and those of planned content, each window naming the
// media categories to draw from.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace MelvarDbServiceCommon {

// 1 Monday ... 7 Sunday; 0 a window for every day (the fallback when the day has none).
enum class WeekDayType : uint32_t {
    AnyDay = 0,
    Monday = 1,
    Tuesday = 2,
    Wednesday = 3,
    Thursday = 4,
    Friday = 5,
    Saturday = 6,
    Sunday = 7,
};

// A media category of the database service. Sets of categories are ordered by id alone: two
// categories with the same id are one element whatever their names and types.
class GapCategory {
public:
    GapCategory() = default;
    GapCategory(uint32_t id, std::wstring name, uint32_t type) : Id(id), Name(std::move(name)), Type(type) {}

    // "Id", "Name", "Type"; always succeeds.
    ErrInfo Serialize(JSON::Value& out) const;
    // Absent or mistyped members read as 0 and empty; always succeeds.
    ErrInfo Deserialize(const JSON::Value& in);

    bool operator<(const GapCategory& other) const { return Id < other.Id; }

    uint32_t Id = 0;    // "Id"
    std::wstring Name;  // "Name"
    uint32_t Type = 0;  // "Type"
};

// One time window of one week day.
class GapElem {
public:
    // "Time", "Size", "Day", then "Categories" as an array (also when empty).
    ErrInfo Serialize(JSON::Value& out) const;
    // Numbers 0 when absent or not a number. "Categories" that is not an array, or holds an
    // element that is not an object, fails.
    ErrInfo Deserialize(const JSON::Value& in);

    // Day (bits 32-35), start hour, start minute, end hour, end minute (8 bits each, in that
    // order downwards); seconds do not count, so windows within the same minutes share an id.
    uint64_t GetId() const;

    WeekDayType Day = WeekDayType::AnyDay;  // "Day"
    uint32_t Time = 0;                      // "Time": ms from local midnight
    uint32_t Size = 0;                      // "Size": ms
    std::list<GapCategory> Categories;      // "Categories", in the order given
};

// Windows by day, ascending; the windows of a day in the order read.
using GapFillerMap = std::map<WeekDayType, std::list<GapElem>>;

class CommonGapFillerSettings {
public:
    // Always succeeds.
    ErrInfo Serialize(JSON::Value& out) const;
    // Absent or mistyped members take the defaults below; always succeeds.
    ErrInfo Deserialize(const JSON::Value& in);

    int32_t UseContentIfGapMoreThanSecs = 90;  // "UseContentIfGapMoreThanSecs"
    bool FillPlannedTimeOnly = false;          // "FillPlannedTimeOnly"
    bool FillRetr = true;                      // "FillRetr"
    bool GapCrop = true;                       // "GapCrop"
    bool ContentCrop = true;                   // "ContentCrop"
};

class GapFillerSettings {
public:
    const CommonGapFillerSettings& GetCommonSettings() const { return _common; }
    CommonGapFillerSettings& GetCommonSettings() { return _common; }
    const GapFillerMap& GetGapFillerSettings() const { return _gapFiller; }
    GapFillerMap& GetGapFillerSettings() { return _gapFiller; }
    const GapFillerMap& GetContentFillerSettings() const { return _contentFiller; }
    GapFillerMap& GetContentFillerSettings() { return _contentFiller; }

    // "CommonSettings", then "GapFiller" and "ContentFiller" as arrays (also when empty).
    ErrInfo Serialize(JSON::Value& out) const;
    // Requires "CommonSettings" ("CommonSettings not found", nothing changed). A present
    // "GapFiller" or "ContentFiller" replaces its map; an absent one keeps it. A malformed
    // window list fails and leaves that map as it was.
    ErrInfo Deserialize(const JSON::Value& in);

    // Every window of the map into consecutive elements: days ascending, a day's windows in
    // list order.
    static void SerializeFiller(JSON::Value& array, const GapFillerMap& filler);
    // Replaces the map by the windows of the array, each appended to its day's list.
    static ErrInfo DeserializeFiller(const JSON::Value& array, GapFillerMap& filler);

private:
    CommonGapFillerSettings _common;
    GapFillerMap _gapFiller;
    GapFillerMap _contentFiller;
};

}  // namespace MelvarDbServiceCommon
