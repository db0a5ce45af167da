/*
 * Converts the block filter, one owner's blocks and the block stamps to and from JSON. The filter
 * passes its members through the optional helpers, so that a condition not given is not confused
 * with 0, false or empty text. The two list types share one pattern: plain members first, then the
 * array through the shared record-list helpers, whose result becomes the result of the read.
 */
#include "JsonMsg/ZyrBlockRecords.h"

#include "JsonMsg/DbRecordArrays.h"
#include "JsonMsg/OptionalMembers.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon {

using dbjson::ReadOr;

ErrInfo BlockZyrFilter::Serialize(JSON::Value& out) const {
    GetOptional(ScheduleId, out, L"schedule_id");
    GetOptional(ZyrId, out, L"zyr_id");
    GetOptional(ZyrOwner, out, L"zyr_owner");
    GetOptional(ScheduleName, out, L"schedule_name");
    // Three states matter here: unset is left out, while false is written as a condition of its
    // own.
    GetOptional(ScheduleByDefault, out, L"schedule_by_default");
    GetOptional(DateTimeFrom, out, L"date_time_from");
    GetOptional(DateTimeTo, out, L"date_time_to");
    GetOptional(TimeStampFrom, out, L"time_stamp_from");
    return ErrInfo(ERR_LOCATION);
}

// A throw partway leaves the earlier members replaced and the later ones unchanged, so a caller
// that catches it must not use the filter.
ErrInfo BlockZyrFilter::Deserialize(const JSON::Value& in) {
    DeserializeOptField(ScheduleId, L"schedule_id", in);
    DeserializeOptField(ZyrId, L"zyr_id", in);
    DeserializeOptField(ZyrOwner, L"zyr_owner", in);
    DeserializeOptField(ScheduleName, L"schedule_name", in);
    DeserializeOptField(ScheduleByDefault, L"schedule_by_default", in);
    DeserializeOptField(DateTimeFrom, L"date_time_from", in);
    DeserializeOptField(DateTimeTo, L"date_time_to", in);
    DeserializeOptField(TimeStampFrom, L"time_stamp_from", in);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrBlocks::Serialize(JSON::Value& out) const {
    out[L"zyr_owner"] = ZyrOwner;
    dbjson::WriteRecords(out[L"blocks"], Blocks);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrBlocks::Deserialize(const JSON::Value& in) {
    ZyrOwner = ReadOr<std::wstring>(in, L"zyr_owner", std::wstring());
    // The helper appends, so without this a reused object would keep its earlier blocks in front
    // of the new ones.
    Blocks.clear();
    return dbjson::AppendRecordList(in, L"blocks", Blocks, L"Blocks not found");
}

ErrInfo ZyrBlockStamp::Serialize(JSON::Value& out) const {
    out[L"block_id"] = BlockId;
    out[L"timestamp"] = TimeStamp;
    out[L"zyr_owner"] = ZyrOwner;
    out[L"zyr_id"] = ZyrId;
    out[L"zyr_timestamp"] = ZyrTimeStamp;
    out[L"deleted"] = Deleted;
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrBlockStamp::Deserialize(const JSON::Value& in) {
    BlockId = ReadOr<uint32_t>(in, L"block_id", 0);
    TimeStamp = ReadOr<uint64_t>(in, L"timestamp", 0);
    ZyrOwner = ReadOr<std::wstring>(in, L"zyr_owner", std::wstring());
    ZyrId = ReadOr<uint32_t>(in, L"zyr_id", 0);
    ZyrTimeStamp = ReadOr<uint64_t>(in, L"zyr_timestamp", 0);
    // A stamp without the mark counts as a live block.
    Deleted = ReadOr<bool>(in, L"deleted", false);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrBlockStamps::Serialize(JSON::Value& out) const {
    out[L"schedule_id"] = ScheduleId;
    out[L"zyr_owner"] = ZyrOwner;
    dbjson::WriteRecords(out[L"block_stamps"], BlockStamps);
    return ErrInfo(ERR_LOCATION);
}

ErrInfo ZyrBlockStamps::Deserialize(const JSON::Value& in) {
    ScheduleId = ReadOr<uint32_t>(in, L"schedule_id", 0);
    ZyrOwner = ReadOr<std::wstring>(in, L"zyr_owner", std::wstring());
    // Cleared before the read, so a missing array does not leave old stamps beside the new
    // ScheduleId and ZyrOwner.
    BlockStamps.clear();
    return dbjson::AppendRecordList(in, L"block_stamps", BlockStamps, L"BlockStamps not found");
}

}  // namespace MelvarDbServiceCommon
