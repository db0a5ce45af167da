#include "JsonMsg/JsonMsgSchedules.h"

#include "JsonMsg/DbRecordArrays.h"
#include "json/json_value.h"

namespace Network {

template <class R>
ErrInfo JsonMsgRecordVector<R>::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& records = out[_key];
    records.SetTypeArray();
    records.SetArraySize(Records.size(), JSON::ObjectType_Object);
    for (size_t i = 0; i < Records.size(); ++i) {
        ErrInfo written = Records[i].Serialize(records[i]);
        if (!written.IsOk())
            return written;
    }
    return ei;
}

template <class R>
ErrInfo JsonMsgRecordVector<R>::Deserialize(const JSON::Value& in) {
    Records.clear();
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* records = in.Find(_key);
    if (records == nullptr)
        return ei.StrError(_missing);
    const size_t count = records->ArraySize();
    Records.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        R record;
        ErrInfo read = record.Deserialize((*records)[i]);
        if (!read.IsOk())
            return read;
        Records.push_back(std::move(record));
    }
    return ei;
}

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
