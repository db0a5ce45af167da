#pragma once

// REST bodies of the player's state: play mode and playing flag, the retransmission state with
// its channels, the items of the player's queue, and all three in one reply. Plain values; the
// player service API and the player fill them.

#include <cstdint>
#include <string>
#include <vector>

namespace JSON {
class Value;
}
namespace VexoPlayer {
enum class PlayMode : uint32_t;  // PlayerEnums.h
}

namespace RestApi {

struct PlayerState {
    VexoPlayer::PlayMode Mode{};  // Manual
    bool IsPlaying = false;

    // "Mode" by its name in the play-mode table, "IsPlaying".
    void GetToJson(JSON::Value& json) const;
    // A missing, mistyped or unknown "Mode" reads as Manual.
    bool SetFromJson(const JSON::Value& json);
};

struct RetrChannelState {
    uint32_t RetrChanNum = 0;
    bool IsRetrSignal = false;

    void GetToJson(JSON::Value& json) const;
};

struct RetrState {
    std::wstring RetrMode;     // the retransmission mode's name
    uint32_t RetrChanNum = 0;  // the channel now retransmitted
    bool IsRetrSignal = false;
    std::vector<RetrChannelState> Channels;

    void GetToJson(JSON::Value& json) const;
};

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

struct PlayerStateAndQueue {
    PlayerState State;
    RestApi::RetrState RetrState;
    std::vector<PlayerQueueItem> Queue;  // in queue order

    // "State", "RetrState" and "Queue" (an empty queue is written as []).
    void GetToJson(JSON::Value& json) const;
};

}  // namespace RestApi
