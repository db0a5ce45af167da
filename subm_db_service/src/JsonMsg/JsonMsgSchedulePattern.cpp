/*
 * Converts the schedule-pattern messages to and from JSON. Each method lets JsonMsgBase handle the
 * envelope first and goes on to its own members only when that succeeded, so an envelope error is
 * returned with those members as they were. Single numbers are read leniently through ReadOr,
 * while the pattern list goes through the shared record-array helpers and can fail by itself.
 */
#include "JsonMsg/JsonMsgSchedulePattern.h"

#include "JsonMsg/DbRecordArrays.h"
#include "json/json_value.h"

namespace Network {

using MelvarDbServiceCommon::dbjson::ReadOr;

ErrInfo JsonMsgSchedulePatternCreateResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"pattern_id"] = PatternId;
    out[L"time_stamp"] = TimeStamp;
    return ei;
}

ErrInfo JsonMsgSchedulePatternCreateResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // An id of 0 may stand for an absent or mistyped member as well as for a written 0. The call
    // succeeds in each case, so a caller that needs a real id has to test for 0.
    PatternId = ReadOr<uint32_t>(in, L"pattern_id", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    return ei;
}

ErrInfo JsonMsgSchedulePatternUpdateResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"time_stamp"] = TimeStamp;
    return ei;
}

ErrInfo JsonMsgSchedulePatternUpdateResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (ei.IsOk())
        TimeStamp = ReadOr<uint64_t>(in, L"time_stamp", 0);
    return ei;
}

ErrInfo JsonMsgSchedulePatternDelete::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"pattern_id"] = PatternId;
    return ei;
}

ErrInfo JsonMsgSchedulePatternDelete::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (ei.IsOk())
        PatternId = ReadOr<uint32_t>(in, L"pattern_id", 0);
    return ei;
}

ErrInfo JsonMsgSelectSchedulePatterns::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"schedule_id"] = ScheduleId;
    return ei;
}

ErrInfo JsonMsgSelectSchedulePatterns::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (ei.IsOk())
        ScheduleId = ReadOr<uint32_t>(in, L"schedule_id", 0);
    return ei;
}

ErrInfo JsonMsgSchedulePatternSelectResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    // The returned status is the envelope's alone; nothing from WriteRecords is merged into it.
    if (ei.IsOk())
        MelvarDbServiceCommon::dbjson::WriteRecords(out[L"patterns"], Patterns);
    return ei;
}

ErrInfo JsonMsgSchedulePatternSelectResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Emptied because the helper appends: a message object that is read twice would otherwise keep
    // the first patterns in front of the new ones.
    Patterns.clear();
    return MelvarDbServiceCommon::dbjson::AppendRecordList(in, L"patterns", Patterns, L"Selected patterns not found");
}

}  // namespace Network
