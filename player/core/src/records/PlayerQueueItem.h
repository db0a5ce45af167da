#pragma once

// One item of the player's queue as the REST API answers it: the player fills it, the API
// facade hands it on, and the REST bodies write it
// (rest/replies/RestApiPlayerState.h).

#include <cstdint>
#include <string>

namespace JSON {
class Value;
}

namespace RestApi {

// One element of the player's queue; times of day are local "%H:%M:%S.mmm" texts, positions
// and durations seconds.
struct PlayerQueueItem {
    uint32_t DbId = 0;
    uint64_t BlockDbId = 0;
    std::wstring BlockName;
    std::wstring BlockTime;
    std::wstring Artist;
    std::wstring Title;
    std::wstring Start;
    std::wstring Stop;
    double TimelineCurPos = 0.0;
    double StartOnTimeline = 0.0;
    double StopOnTimeline = 0.0;
    double Duration = 0.0;
    double Position = 0.0;
    bool IsPlaying = false;
    uint32_t BlockElemId = 0;
    uint32_t BlockElemPos = 0;
    bool IsManualLoad = false;

    void GetToJson(JSON::Value& json) const;
};

}  // namespace RestApi
