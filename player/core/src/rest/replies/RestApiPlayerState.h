#pragma once

// REST bodies of the player's state: play mode and playing flag, the retransmission state with
// its channels, and all three with the items of the player's queue (records/PlayerQueueItem.h)
// in one reply. Plain values; the player service API and the player fill them.

#include <cstdint>
#include <string>
#include <vector>

#include "records/PlayerQueueItem.h"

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

struct PlayerStateAndQueue {
    PlayerState State;
    RestApi::RetrState RetrState;
    std::vector<PlayerQueueItem> Queue;  // in queue order

    // "State", "RetrState" and "Queue" (an empty queue is written as []).
    void GetToJson(JSON::Value& json) const;
};

}  // namespace RestApi
