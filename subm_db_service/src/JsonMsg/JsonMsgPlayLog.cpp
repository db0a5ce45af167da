/*
 * Writes and reads the list form of play-log records, each time after the envelope has succeeded.
 */
#include "JsonMsg/JsonMsgPlayLog.h"

#include "JsonMsg/DbRecordArrays.h"
#include "json/json_value.h"

namespace Network {

ErrInfo JsonMsgMultElemPlayInfoMsg::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        MelvarDbServiceCommon::dbjson::WriteRecords(out[L"play_log_info_items"], Items);
    return ei;
}

ErrInfo JsonMsgMultElemPlayInfoMsg::Deserialize(const JSON::Value& in) {
    // Cleared before the envelope is read, so even a failed envelope leaves no records of an
    // earlier reading.
    Items.clear();
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    return MelvarDbServiceCommon::dbjson::AppendRecordList(in, L"play_log_info_items", Items,
                                                          L"Play log items not found");
}

}  // namespace Network
