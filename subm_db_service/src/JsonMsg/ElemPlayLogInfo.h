#pragma once

// The play-log record of one played element as the player reports it to the database service,
// and the notification that distributes play logs to subscribers.
//
// "play_time" and "play_finished" travel as local wall-clock milliseconds: the milliseconds
// from 1970-01-01 00:00 to the local date and time of the instant, counted as if that were UTC
// (plain Unix milliseconds in a UTC zone). Every other time is carried as the integer it is.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "JsonMsg/DbServiceEvent.h"
#include "errors/ErrInfo.h"
#include "time/DateTime.h"

namespace MelvarDbServiceCommon {

class ElemPlayLogInfo {
public:
    // Always succeeds; optional members only when present.
    ErrInfo Serialize(JSON::Value& out) const;
    // "id", the times and "is_background_video" leniently (the flag keeps its value when
    // absent or unreadable); each optional member present exactly when the JSON has it, an
    // unfitting one throwing JSON::Exception.
    ErrInfo Deserialize(const JSON::Value& in);

    uint32_t Id = 0;                                 // "id"
    std::optional<uint32_t> PhId = 0;                // "ph_id"
    DateTime::Time PlayTime;                         // "play_time"
    DateTime::Time PlayFinished;                     // "play_finished"
    std::optional<int64_t> ElemPlanStartTime;        // "elem_plan_start_time"
    std::optional<uint32_t> ScheduleId;              // "schedule_id"
    std::optional<uint64_t> BlockDbId;               // "block_db_id"
    std::optional<uint32_t> MediaplanPosId;          // "mediaplan_pos_id"
    std::optional<uint32_t> MagPaketId;              // "mag_paket_id"
    std::optional<uint32_t> BookingId;               // "booking_id"
    std::optional<int64_t> BlockTime = 0;            // "block_time", ms since 1970 UTC
    std::optional<std::wstring> RasGuid;             // "ras_guid"
    std::optional<uint32_t> RasBlockPos;             // "ras_block_pos"
    std::optional<uint32_t> RasPosInBlock;           // "ras_pos_in_block"
    std::optional<uint32_t> PlaySize = 0;            // "play_size", ms
    std::optional<std::wstring> BlockId;             // "block_id"
    std::optional<uint32_t> ElemInBlockId = 0;       // "elem_in_block_id"
    std::optional<uint32_t> PlayerId = 0;            // "player_id"
    std::optional<uint32_t> PlayBlockId = 0;         // "play_block_id"
    bool IsBackgroundVideo = false;                  // "is_background_video"

    bool operator==(const ElemPlayLogInfo&) const = default;
};

// The local wall-clock milliseconds of an instant, and back.
int64_t PlayLogLocalMillisec(DateTime::Time instant);
DateTime::Time PlayLogInstant(uint64_t localMillisec);

class ElemPlayLogInfoEvent : public DbServiceEvent {
public:
    // "subscriber_id" and the record's members side by side.
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
    // A new "elem_play_info_event" carrying a copy of the event; the flag is not used.
    std::shared_ptr<Network::JsonMsg> GetJsonMsg(bool withData) const override;

    ElemPlayLogInfo Info;

    bool operator==(const ElemPlayLogInfoEvent& other) const {
        return SubscriberId == other.SubscriberId && Info == other.Info;
    }
};

}  // namespace MelvarDbServiceCommon
