/*
 * Converts play-log records to and from JSON and wraps them in a notification message. The two
 * play times pass through the local wall-clock helpers, while other times are copied as integers.
 * The event puts the base's subscriber id and the record's members into one flat object, so their
 * keys must stay distinct.
 */
#include "JsonMsg/ElemPlayLogInfo.h"

#include <chrono>

#include "JsonMsg/DbJsonRead.h"
#include "JsonMsg/JsonMsgPlayLog.h"
#include "JsonMsg/OptionalMembers.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

using dbjson::ReadOr;

// In a zone three hours ahead of UTC, the instant 1970-01-01 00:00 UTC gives 10800000. When clocks
// go back, two instants an hour apart give the same number, so the conversion cannot always be
// reversed exactly.
int64_t PlayLogLocalMillisec(DateTime::Time instant) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(instant.Local().time_since_epoch()).count();
}

DateTime::Time PlayLogInstant(uint64_t localMillisec) {
    return DateTime::Time::FromLocalMillisec(localMillisec);
}

ErrInfo ElemPlayLogInfo::Serialize(JSON::Value& out) const {
    out[L"id"] = Id;
    out[L"play_time"] = PlayLogLocalMillisec(PlayTime);
    out[L"play_finished"] = PlayLogLocalMillisec(PlayFinished);
    out[L"is_background_video"] = IsBackgroundVideo;
    // Several optional members, such as PhId and PlayerId, start as 0 rather than unset, so a
    // freshly constructed record writes them as 0.
    GetOptional(PhId, out, L"ph_id");
    GetOptional(ScheduleId, out, L"schedule_id");
    GetOptional(BlockDbId, out, L"block_db_id");
    GetOptional(MediaplanPosId, out, L"mediaplan_pos_id");
    GetOptional(MagPaketId, out, L"mag_paket_id");
    GetOptional(BookingId, out, L"booking_id");
    GetOptional(BlockTime, out, L"block_time");
    GetOptional(ElemPlanStartTime, out, L"elem_plan_start_time");
    GetOptional(RasGuid, out, L"ras_guid");
    GetOptional(RasBlockPos, out, L"ras_block_pos");
    GetOptional(RasPosInBlock, out, L"ras_pos_in_block");
    GetOptional(PlaySize, out, L"play_size");
    GetOptional(BlockId, out, L"block_id");
    GetOptional(ElemInBlockId, out, L"elem_in_block_id");
    GetOptional(PlayerId, out, L"player_id");
    GetOptional(PlayBlockId, out, L"play_block_id");
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ElemPlayLogInfo::Deserialize(const JSON::Value& in) {
    Id = ReadOr<uint32_t>(in, L"id", 0);
    // A missing time reads as 0, which stands for local midnight of 1970-01-01, not for an unset
    // value.
    PlayTime = PlayLogInstant(ReadOr<uint64_t>(in, L"play_time", 0));
    PlayFinished = PlayLogInstant(ReadOr<uint64_t>(in, L"play_finished", 0));
    // The fallback is the current flag, unlike the id and times above, so a reused record can
    // carry its old flag over.
    IsBackgroundVideo = ReadOr<bool>(in, L"is_background_video", IsBackgroundVideo);
    SetOptional(PhId, in, L"ph_id");
    SetOptional(ScheduleId, in, L"schedule_id");
    SetOptional(BlockDbId, in, L"block_db_id");
    SetOptional(MediaplanPosId, in, L"mediaplan_pos_id");
    SetOptional(MagPaketId, in, L"mag_paket_id");
    SetOptional(BookingId, in, L"booking_id");
    SetOptional(BlockTime, in, L"block_time");
    SetOptional(ElemPlanStartTime, in, L"elem_plan_start_time");
    SetOptional(RasGuid, in, L"ras_guid");
    SetOptional(RasBlockPos, in, L"ras_block_pos");
    SetOptional(RasPosInBlock, in, L"ras_pos_in_block");
    SetOptional(PlaySize, in, L"play_size");
    SetOptional(BlockId, in, L"block_id");
    SetOptional(ElemInBlockId, in, L"elem_in_block_id");
    SetOptional(PlayerId, in, L"player_id");
    SetOptional(PlayBlockId, in, L"play_block_id");
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ElemPlayLogInfoEvent::Serialize(JSON::Value& out) const {
    ErrInfo ei = DbServiceEvent::Serialize(out);
    if (!ei.IsOk())
        return ei;
    return Info.Serialize(out);
}

ErrInfo ElemPlayLogInfoEvent::Deserialize(const JSON::Value& in) {
    ErrInfo ei = DbServiceEvent::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // An unfitting optional member throws from here, after the subscriber id has already been
    // replaced.
    return Info.Deserialize(in);
}

std::shared_ptr<Network::JsonMsg> ElemPlayLogInfoEvent::GetJsonMsg(bool) const {
    auto msg = std::make_shared<Network::JsonMsgElemPlayInfoEvent>();
    // Copies the whole event, subscriber id included, so later changes to this object don't reach
    // the message.
    msg->Record = *this;
    return msg;
}

}  // namespace MelvarDbServiceCommon
