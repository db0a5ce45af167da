#pragma once

// The gap-filler settings as the player keeps them (type id "GapFillerSettings", under the key
// "GapFillerSettings" in the schedule storage): the database service's record with the time
// stamp of its settings item, and the lookups of the window that covers a gap.

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "Filler/GapFillerSettings.h"
#include "storage/StorageValue.h"

namespace media {
class MediaElem;
}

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

// One filler element of the gap filler's own storage (type id "GapFillerItem"), kept under the
// element's database id in decimal. The stored form is the element's own JSON object.
class GapFillerItem {
public:
    // An item without element writes nothing.
    void GetToJson(JSON::Value& json) const;
    // A new element read from the object; the result is the element's.
    bool SetFromJson(const JSON::Value& json);

    std::shared_ptr<media::MediaElem> Elem;
};

extern const wchar_t* const GapFillerItemTypeId;
using GapFillerItemValue = Storage::Value<GapFillerItem, &GapFillerItemTypeId, true>;

// When each candidate element was last chosen (Unix seconds; 0: a candidate never chosen).
class GapFillerHistory {
public:
    bool IsElemExists(uint32_t dbId) const { return Times.count(dbId) != 0; }
    int64_t GetElemPlayTime(uint32_t dbId) const;
    void Update(uint32_t dbId, int64_t playTime) { Times[dbId] = playTime; }
    // An array of {"DbId", "PlayTime"} in ascending "DbId".
    void GetToJson(JSON::Value& array) const;
    // Entries of the array added (a repeated "DbId" takes the later one; a missing or mistyped
    // member reads 0); anything but an array adds nothing.
    void SetFromJson(const JSON::Value& array);

    std::map<uint32_t, int64_t> Times;
};

// Per content-filler window (its id), the position of the category the next choice uses.
class ContentFillerHistory {
public:
    bool IsElemExists(int64_t windowId) const { return Positions.count(windowId) != 0; }
    uint32_t GetCategoryIndex(int64_t windowId) const;
    void Update(int64_t windowId, uint32_t index) { Positions[windowId] = index; }
    // An array of {"GapId", "CategoryIndex"} in ascending "GapId"; read as GapFillerHistory.
    void GetToJson(JSON::Value& array) const;
    void SetFromJson(const JSON::Value& array);

    std::map<int64_t, uint32_t> Positions;
};

// Both histories of the gap filler's choice (type id "GapFillerChoiceHistory", under the key
// "GapFillerChoiceHistory"): "GapFillerHistory" and "ContentFillerHistory". An absent array
// leaves its map as it is; reading always succeeds.
class GapFillerChoiceHistory {
public:
    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);

    GapFillerHistory GapFiller;
    ContentFillerHistory ContentFiller;
};

extern const wchar_t* const GapFillerChoiceHistoryTypeId;
using GapFillerChoiceHistoryValue = Storage::Value<GapFillerChoiceHistory, &GapFillerChoiceHistoryTypeId, true>;

}  // namespace VexoPlayer
