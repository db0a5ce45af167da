/*
 * Reads and writes the replies that list networks or schedules, using one template whose array key
 * and error text are given at construction, and the request that names the network. The template
 * bodies are in this source, so they serve just the record types instantiated here.
 */
#include "JsonMsg/JsonMsgSchedules.h"

#include "JsonMsg/DbRecordArrays.h"
#include "json/json_value.h"

namespace Network {

template <class R>
ErrInfo JsonMsgRecordVector<R>::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    return MelvarDbServiceCommon::dbjson::WriteRecordsStopOnError(out[_key], Records);
}

template <class R>
ErrInfo JsonMsgRecordVector<R>::Deserialize(const JSON::Value& in) {
    // Emptied before the envelope is read, so an envelope error or an absent array leaves no
    // records of an earlier message behind.
    Records.clear();
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* records = in.Find(_key);
    if (records == nullptr)
        return ei.StrError(_missing);
    Records.reserve(records->ArraySize());
    return MelvarDbServiceCommon::dbjson::ReadRecordsStopOnError<R>(
        *records, [this](R&& record) { Records.push_back(std::move(record)); });
}

// The header declares these two instantiations extern, so a further record type needs a line in
// both places.
template class JsonMsgRecordVector<MelvarDbServiceCommon::ScheduleNetwork>;
template class JsonMsgRecordVector<MelvarDbServiceCommon::Schedule>;

ErrInfo JsonMsgSelectSchedules::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"network_id"] = NetworkId;
    return ei;
}

ErrInfo JsonMsgSelectSchedules::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (ei.IsOk())
        NetworkId = MelvarDbServiceCommon::dbjson::ReadOr<uint32_t>(in, L"network_id", 0);
    return ei;
}

}  // namespace Network
