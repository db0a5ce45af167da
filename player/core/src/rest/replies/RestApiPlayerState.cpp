/*
 * Writes the player's state, the retransmission state with its channels, and both together with
 * the queue as JSON; only PlayerState is also read back. The combined reply nests its parts under
 * their own members, so equal names in them cannot collide.
 */
#include "rest/replies/RestApiPlayerState.h"

#include "json/json_value.h"
#include "records/PlayerEnums.h"
#include "records/PlayerRecordJson.h"

namespace RestApi {

using namespace VexoPlayer::record_json;

void PlayerState::GetToJson(JSON::Value& json) const {
    WriteEnum(json, L"Mode", VexoPlayer::PLAY_MODE_TYPE_CONV, Mode);
    json[L"IsPlaying"] = IsPlaying;
}

bool PlayerState::SetFromJson(const JSON::Value& json) {
    // The default name is the empty one, which the play-mode table reads as Manual.
    Mode = ReadEnum(json, L"Mode", VexoPlayer::PLAY_MODE_TYPE_CONV, VexoPlayer::PlayMode::Manual);
    // A missing flag reads as not playing, whatever the record held before.
    Read(json, L"IsPlaying", IsPlaying, false);
    return true;
}

void RetrChannelState::GetToJson(JSON::Value& json) const {
    json[L"RetrChanNum"] = RetrChanNum;
    json[L"IsRetrSignal"] = IsRetrSignal;
}

void RetrState::GetToJson(JSON::Value& json) const {
    json[L"RetrMode"] = RetrMode;
    // The entries of "Channels" use this name and the next one too; at this level they belong to
    // the channel now retransmitted.
    json[L"RetrChanNum"] = RetrChanNum;
    json[L"IsRetrSignal"] = IsRetrSignal;
    WriteRecordArray(json[L"Channels"], Channels);
}

void PlayerStateAndQueue::GetToJson(JSON::Value& json) const {
    WriteObject(json, L"State", State);
    WriteObject(json, L"RetrState", RetrState);
    WriteRecordArray(json[L"Queue"], Queue);
}

}  // namespace RestApi
