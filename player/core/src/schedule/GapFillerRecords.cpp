/*
 * Converts the gap-filler settings, the stored filler elements and the choice history to and from
 * JSON, and finds the settings window that covers a gap in the schedule. A lookup picks one of the
 * two window maps by the length of the gap, turns both ends into local time of day, and scans the
 * windows of the week day before those kept for any day. Both histories go through one pair of
 * templates, which write a map as an array of two-member objects and merge such an array back.
 * Reading settings or an element passes on the result of the wrapped object.
 */
#include "schedule/GapFillerRecords.h"

#include <ctime>

#include "json/json_value.h"
#include "media-elem.h"

namespace VexoPlayer {

// The header's extern declarations give these constants external linkage; without them each would
// be private to its translation unit, and the value templates take their addresses as arguments.
const wchar_t* const GapFillerSettingsTypeId = L"GapFillerSettings";
const wchar_t* const GapFillerItemTypeId = L"GapFillerItem";
const wchar_t* const GapFillerChoiceHistoryTypeId = L"GapFillerChoiceHistory";

namespace gap_filler_records {

GapFillerSettingsValue::AutoRegister GapFillerSettingsRegistration;
GapFillerItemValue::AutoRegister GapFillerItemRegistration;
GapFillerChoiceHistoryValue::AutoRegister GapFillerChoiceHistoryRegistration;

// An array of {keyName: key, valueName: value} in ascending key, and back.
template <class Key, class Val>
void WriteHistory(JSON::Value& array, const std::map<Key, Val>& entries, const wchar_t* keyName,
                  const wchar_t* valueName) {
    // Set before the loop, so that an empty map still leaves an array.
    array.SetTypeArray();
    size_t i = 0;
    for (const auto& [key, value] : entries) {
        JSON::Value& entry = array[i++];
        entry[keyName] = key;
        entry[valueName] = value;
    }
}

// Merges rather than replaces: with {5: 100} in the map, entries for 5 with 200 and for 7 without
// a value give {5: 200, 7: 0}. Array entries that are not objects are skipped.
template <class Key, class Val>
void ReadHistory(const JSON::Value& array, std::map<Key, Val>& entries, const wchar_t* keyName,
                 const wchar_t* valueName) {
    if (array.Type() != JSON::ObjectType_Array)
        return;
    for (size_t i = 0; i < array.ArraySize(); ++i) {
        const JSON::Value& entry = array[i];
        if (entry.Type() == JSON::ObjectType_Object)
            entries[entry.TryGet(keyName, Key(0))] = entry.TryGet(valueName, Val(0));
    }
}

// Milliseconds of the local time of day and the week day (Sunday 7) of a Unix time.
struct LocalDayTime {
    int64_t ms = 0;
    uint32_t weekDay = 0;
};

// Uses the time zone of the process. 01:02:03 gives 3600000 + 120000 + 3000 = 3723000 ms.
LocalDayTime ToLocalDayTime(int64_t unixSec) {
    const std::time_t t = static_cast<std::time_t>(unixSec);
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalDayTime out;
    out.ms = int64_t(tm.tm_hour) * 3600000 + int64_t(tm.tm_min) * 60000 + int64_t(tm.tm_sec) * 1000;
    // tm_wday counts Sunday as 0; moving it to 7 keeps 0 free for the windows of any day.
    out.weekDay = tm.tm_wday == 0 ? 7u : static_cast<uint32_t>(tm.tm_wday);
    return out;
}

// The first match in list order wins, even if a later window overlaps more. The pointer leads into
// the list and is good only as long as the list is unchanged.
const MelvarDbServiceCommon::GapElem* FirstOverlapping(const std::list<MelvarDbServiceCommon::GapElem>& list,
                                                        int64_t start, int64_t finish) {
    for (const auto& window : list) {
        const int64_t windowStart = window.Time;
        // Both bounds count: a window at 36000000 with size 3600000 still matches a gap that
        // starts at 39600000. The size is widened before the addition, so the sum is made in 64
        // bits.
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

// The time stamp is replaced even when the record then fails to read.
bool GapFillerSettings::SetFromJson(const JSON::Value& json) {
    TimeStamp = json.TryGet(L"TimeStamp", int64_t(0));
    return Settings.Deserialize(json).Silent().IsOk();
}

bool GapFillerSettings::IsContentFiller(int64_t begin, int64_t end) const {
    const auto& common = Settings.GetCommonSettings();
    // The comparison is strict: with a limit of 600, a gap of 600 seconds is not a content gap and
    // one of 601 is.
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
    // Reached also when the week day has windows but none overlaps. Looking only at the first key
    // works because AnyDay sorts before the week days.
    if (!windows.empty() && windows.begin()->first == WeekDayType::AnyDay) {
        if (const auto* found = gap_filler_records::FirstOverlapping(windows.begin()->second, from.ms, finish))
            return *found;
    }
    return MelvarDbServiceCommon::GapElem();
}

// Only the chosen map is searched: a content gap without a matching content window gives the empty
// window and does not turn to the gap-filler map.
MelvarDbServiceCommon::GapElem GapFillerSettings::GetGapElem(int64_t begin, int64_t end) const {
    return GetGapElem(IsContentFiller(begin, end) ? Settings.GetContentFillerSettings() : Settings.GetGapFillerSettings(),
                      begin, end);
}

std::set<MelvarDbServiceCommon::GapCategory> GapFillerSettings::GetUniqueCategories() const {
    std::set<MelvarDbServiceCommon::GapCategory> categories;
    for (const auto* map : {&Settings.GetContentFillerSettings(), &Settings.GetGapFillerSettings()})
        for (const auto& [day, list] : *map)
            for (const auto& window : list)
                for (const auto& category : window.Categories)
                    categories.insert(category);
    return categories;
}

void GapFillerItem::GetToJson(JSON::Value& json) const {
    if (Elem)
        Elem->GetToJson(json);
}

bool GapFillerItem::SetFromJson(const JSON::Value& json) {
    // A new object each time, so holders of the earlier element keep it unchanged. It stays in
    // place even when reading fails.
    Elem = media::CreateMediaElemObject();
    return Elem->SetFromJson(json);
}

// 0 stands both for an unknown element and for one never chosen; IsElemExists tells them apart.
int64_t GapFillerHistory::GetElemPlayTime(uint32_t dbId) const {
    const auto it = Times.find(dbId);
    return it == Times.end() ? 0 : it->second;
}

void GapFillerHistory::GetToJson(JSON::Value& array) const {
    gap_filler_records::WriteHistory(array, Times, L"DbId", L"PlayTime");
}

void GapFillerHistory::SetFromJson(const JSON::Value& array) {
    gap_filler_records::ReadHistory(array, Times, L"DbId", L"PlayTime");
}

uint32_t ContentFillerHistory::GetCategoryIndex(int64_t windowId) const {
    const auto it = Positions.find(windowId);
    // A window without an entry starts at its first category.
    return it == Positions.end() ? 0 : it->second;
}

void ContentFillerHistory::GetToJson(JSON::Value& array) const {
    gap_filler_records::WriteHistory(array, Positions, L"GapId", L"CategoryIndex");
}

void ContentFillerHistory::SetFromJson(const JSON::Value& array) {
    gap_filler_records::ReadHistory(array, Positions, L"GapId", L"CategoryIndex");
}

void GapFillerChoiceHistory::GetToJson(JSON::Value& json) const {
    json.SetTypeObject();
    GapFiller.GetToJson(json[L"GapFillerHistory"]);
    ContentFiller.GetToJson(json[L"ContentFillerHistory"]);
}

bool GapFillerChoiceHistory::SetFromJson(const JSON::Value& json) {
    if (const JSON::Value* array = json.FindEx(L"GapFillerHistory").second)
        GapFiller.SetFromJson(*array);
    if (const JSON::Value* array = json.FindEx(L"ContentFillerHistory").second)
        ContentFiller.SetFromJson(*array);
    return true;
}

}  // namespace VexoPlayer
