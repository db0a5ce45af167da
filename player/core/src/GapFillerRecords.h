#pragma once

// The gap-filler settings as the player keeps them (type id "GapFillerSettings", under the key
// "GapFillerSettings" in the schedule storage): the database service's record with the time
// stamp of its settings item, and the lookups of the window that covers a gap.

#include <cstdint>
#include <set>

#include "Filler/GapFillerSettings.h"
#include "storage/StorageValue.h"

namespace VexoPlayer {

class GapFillerSettings {
public:
    // "TimeStamp" beside the record's own members.
    void GetToJson(JSON::Value& json) const;
    // "TimeStamp" 0 when absent or not a number; the result is the record's ("CommonSettings"
    // is required there).
    bool SetFromJson(const JSON::Value& json);

    // Begin and end of a gap in Unix seconds: a content gap when "ContentCrop" is set and the gap
    // is longer than "UseContentIfGapMoreThanSecs".
    bool IsContentFiller(int64_t begin, int64_t end) const;
    // The first window of the gap's local week day (Sunday 7) that overlaps the gap, bounds
    // included; else the same among the windows of key 0 when that is the map's smallest key;
    // else the empty window. Times are Unix seconds, read as local time once each.
    static MelvarDbServiceCommon::GapElem GetGapElem(const MelvarDbServiceCommon::GapFillerMap& windows, int64_t begin,
                                                     int64_t end);
    // On the content-filler map for a content gap, else on the gap-filler map.
    MelvarDbServiceCommon::GapElem GetGapElem(int64_t begin, int64_t end) const;
    // Content filler first, then gap filler: the first category of each id is kept.
    std::set<MelvarDbServiceCommon::GapCategory> GetUniqueCategories() const;

    int64_t TimeStamp = 0;
    MelvarDbServiceCommon::GapFillerSettings Settings;
};

extern const wchar_t* const GapFillerSettingsTypeId;
using GapFillerSettingsValue = Storage::Value<GapFillerSettings, &GapFillerSettingsTypeId, true>;

}  // namespace VexoPlayer
