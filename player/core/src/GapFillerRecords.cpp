/*
 * Finds the filler window for a gap and carries the settings to and from JSON. The length of the
 * gap selects the content or the gap map; its ends become local times of day, and the windows of
 * its week day are searched before those for any day. Windows are returned as copies, so a result
 * stays valid when the settings change.
 */
#include "GapFillerRecords.h"

#include <ctime>

#include "json/json_value.h"

namespace VexoPlayer {

const wchar_t* const GapFillerSettingsTypeId = L"GapFillerSettings";

namespace gap_filler_records {

GapFillerSettingsValue::AutoRegister GapFillerSettingsRegistration;

// Milliseconds of the local time of day and the week day (Sunday 7) of a Unix time.
struct LocalDayTime {
    int64_t ms = 0;
    uint32_t weekDay = 0;
};

// 07:30:15 local time gives 25200000 + 1800000 + 15000 = 27015000 ms. localtime_r fills the
// caller's own tm, so lookups on several threads do not share a buffer.
LocalDayTime ToLocalDayTime(int64_t unixSec) {
    const std::time_t t = static_cast<std::time_t>(unixSec);
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalDayTime out;
    out.ms = int64_t(tm.tm_hour) * 3600000 + int64_t(tm.tm_min) * 60000 + int64_t(tm.tm_sec) * 1000;
    out.weekDay = tm.tm_wday == 0 ? 7u : static_cast<uint32_t>(tm.tm_wday);
    return out;
}

// A window at 36000000 with size 600000 still matches a gap starting at 36600000, but not one
// starting at 36601000. List order decides between several matches. The pointer refers into the
// list, so callers copy the element at once.
const MelvarDbServiceCommon::GapElem* FirstOverlapping(const std::list<MelvarDbServiceCommon::GapElem>& list,
                                                        int64_t start, int64_t finish) {
    for (const auto& window : list) {
        const int64_t windowStart = window.Time;
        if (windowStart <= finish && windowStart + int64_t(window.Size) >= start)
            return &window;
    }
    return nullptr;
}

}  // namespace gap_filler_records

void GapFillerSettings::GetToJson(JSON::Value& json) const {
    Settings.Serialize(json).Silent();
    json[L"TimeStamp"] = TimeStamp;
}

bool GapFillerSettings::SetFromJson(const JSON::Value& json) {
    // Set before the record is read, so TimeStamp has changed even when the result is false.
    TimeStamp = json.TryGet(L"TimeStamp", int64_t(0));
    return Settings.Deserialize(json).Silent().IsOk();
}

bool GapFillerSettings::IsContentFiller(int64_t begin, int64_t end) const {
    const auto& common = Settings.GetCommonSettings();
    // The comparison is strict: with a limit of 60 a gap of 60 seconds is not a content gap, one
    // of 61 is.
    return common.ContentCrop && int64_t(common.UseContentIfGapMoreThanSecs) < end - begin;
}

MelvarDbServiceCommon::GapElem GapFillerSettings::GetGapElem(const MelvarDbServiceCommon::GapFillerMap& windows,
                                                             int64_t begin, int64_t end) {
    using MelvarDbServiceCommon::WeekDayType;
    const auto from = gap_filler_records::ToLocalDayTime(begin);
    const int64_t finish = gap_filler_records::ToLocalDayTime(end).ms;
    const auto day = windows.find(static_cast<WeekDayType>(from.weekDay));
    if (day != windows.end()) {
        if (const auto* found = gap_filler_records::FirstOverlapping(day->second, from.ms, finish))
            return *found;
    }
    // Also reached when the week day has windows but none of them overlaps the gap.
    if (!windows.empty() && windows.begin()->first == WeekDayType::AnyDay) {
        if (const auto* found = gap_filler_records::FirstOverlapping(windows.begin()->second, from.ms, finish))
            return *found;
    }
    return MelvarDbServiceCommon::GapElem();
}

MelvarDbServiceCommon::GapElem GapFillerSettings::GetGapElem(int64_t begin, int64_t end) const {
    return GetGapElem(IsContentFiller(begin, end) ? Settings.GetContentFillerSettings() : Settings.GetGapFillerSettings(),
                      begin, end);
}

std::set<MelvarDbServiceCommon::GapCategory> GapFillerSettings::GetUniqueCategories() const {
    std::set<MelvarDbServiceCommon::GapCategory> categories;
    // Iterates over pointers, because an initializer list of the maps themselves would copy both.
    for (const auto* map : {&Settings.GetContentFillerSettings(), &Settings.GetGapFillerSettings()})
        for (const auto& [day, list] : *map)
            for (const auto& window : list)
                for (const auto& category : window.Categories)
                    categories.insert(category);
    return categories;
}

}  // namespace VexoPlayer
