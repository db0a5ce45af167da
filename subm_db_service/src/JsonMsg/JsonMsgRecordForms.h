#pragma once

// The two forms in which a database-service message carries one record: flat, its members
// written straight into the message object beside the envelope, or under one key as a nested
// object. Each message kind of these forms is a small class over one of the templates here.

#include "JsonMsg/JsonMsgBase.h"
#include "json/json_value.h"

namespace Network {

// The record's members side by side with the envelope's: the base first (its error returned
// unchanged), then the record's own Serialize and Deserialize on the same object.
template <class R>
class JsonMsgFlatRecord : public JsonMsgBase {
public:
    using JsonMsgBase::JsonMsgBase;

    ErrInfo Serialize(JSON::Value& out) const override {
        ErrInfo ei = JsonMsgBase::Serialize(out);
        if (!ei.IsOk())
            return ei;
        return Record.Serialize(out);
    }
    ErrInfo Deserialize(const JSON::Value& in) override {
        ErrInfo ei = JsonMsgBase::Deserialize(in);
        if (!ei.IsOk())
            return ei;
        return Record.Deserialize(in);
    }

    R Record;
};

// The record as the object of one member. Reading fails with the kind's own text when the
// member is absent; otherwise the record's reading is the message's. Writing gives the member
// no value when the record writes nothing (an empty filter): such a message cannot be turned
// into text, and the writer of the transport reports it.
template <class R>
class JsonMsgRecordUnderKey : public JsonMsgBase {
public:
    JsonMsgRecordUnderKey(std::wstring kind, const wchar_t* key, const wchar_t* missing)
        : JsonMsgBase(std::move(kind)), _key(key), _missing(missing) {}

    ErrInfo Serialize(JSON::Value& out) const override {
        ErrInfo ei = JsonMsgBase::Serialize(out);
        if (!ei.IsOk())
            return ei;
        return Record.Serialize(out[_key]);
    }
    ErrInfo Deserialize(const JSON::Value& in) override {
        ErrInfo ei = JsonMsgBase::Deserialize(in);
        if (!ei.IsOk())
            return ei;
        const JSON::Value* member = in.Find(_key);
        if (member == nullptr)
            return ei.StrError(_missing);
        return Record.Deserialize(*member);
    }

    R Record;

protected:
    const wchar_t* _key;
    const wchar_t* _missing;
};

}  // namespace Network
