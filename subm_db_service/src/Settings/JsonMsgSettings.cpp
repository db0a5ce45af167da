/*
 * Converts the settings messages to and from JSON. The methods run the base class conversion
 * before their own members, hand its error back unchanged, and put their members into the same
 * JSON object. Settings records differ in type, so a helper creates the right one from the "type"
 * member and the record then reads itself. In a message with one record, binary data travels as an
 * attachment: SetSettings moves it out of the record before sending, and GetSettings puts it back
 * after receiving.
 */
#include "Settings/JsonMsgSettings.h"

#include "JsonMsg/DbJsonRead.h"
#include "json/json_value.h"

namespace Network {

namespace dbj = MelvarDbServiceCommon::dbjson;
using MelvarDbServiceCommon::CreateSettingsByType;
using MelvarDbServiceCommon::RootSettings;
using MelvarDbServiceCommon::SettingStorageTypes;
using MelvarDbServiceCommon::StrToSettingStorageTypes;
using MelvarDbServiceCommon::StrToSettingTypes;

namespace {

// The result can be null, so callers test it before reading the record.
std::shared_ptr<RootSettings> SettingsFromTypeMember(const JSON::Value& in) {
    return CreateSettingsByType(StrToSettingTypes(dbj::ReadOr<std::wstring>(in, L"type", L"")));
}

}  // namespace

void JsonMsgOneSettings::SetSettings(std::shared_ptr<RootSettings> settings) {
    // A null record changes nothing: the earlier record and attachment stay.
    if (!settings)
        return;
    // Reset first, so that a record without binary data does not go out with the previous
    // attachment or its length.
    Attachment.clear();
    Att = 0;
    if (settings->BinaryData) {
        Attachment = *settings->BinaryData;
        Att = Attachment.size();
        // Keeps the bytes from being written into the JSON as well. The record is shared, so other
        // holders of the pointer also see BinaryData emptied.
        settings->BinaryData.reset();
    }
    Settings = std::move(settings);
}

std::shared_ptr<RootSettings> JsonMsgOneSettings::GetSettings() {
    // Copies the bytes, so repeated calls give the same result. The record then holds them again,
    // and needs another SetSettings before it is sent with an attachment. An empty attachment
    // leaves BinaryData untouched.
    if (Settings && !Attachment.empty())
        Settings->BinaryData = Attachment;
    return Settings;
}

ErrInfo JsonMsgOneSettings::SerializeOne(JSON::Value& out, bool required) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    // Without `required`, a message holding no record is valid and carries the base members alone.
    if (!Settings) {
        if (required)
            return ei.StrError(Msg + L": no settings record to send");
        return ei;
    }
    return Settings->Serialize(out);
}

ErrInfo JsonMsgOneSettings::DeserializeOne(const JSON::Value& in, bool required) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    // Replaces the old record before reading, so it does not survive a failure. If the new
    // record's own read fails, Settings still points to it.
    Settings = SettingsFromTypeMember(in);
    if (Settings)
        return Settings->Deserialize(in);
    if (required)
        return ei.StrError(L"Can`t create settings by type");
    // Success with a null Settings is possible here, so callers of the optional form must test the
    // pointer.
    return ei;
}

ErrInfo JsonMsgSettingsWriteResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"time_stamp"] = TimeStamp;
    out[L"result"] = Result;
    return ei;
}

ErrInfo JsonMsgSettingsWriteResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    TimeStamp = dbj::ReadOr<uint64_t>(in, L"time_stamp", 0);
    Result = dbj::ReadOr<bool>(in, L"result", false);
    return ei;
}

ErrInfo JsonMsgAppendLogsHandle::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    JSON::Value& items = out[L"setting_items"];
    items.SetTypeArray();
    size_t n = 0;
    for (const auto& settings : Settings) {
        // The index counts from 0: a null third record is reported as item 2. The first two are
        // already in `out` by then, so a failed message must not be sent.
        if (!settings)
            return ei.StrError(L"append_logs_msg: settings item " + std::to_wstring(n) + L" is not set");
        JSON::Value& element = items[n++];
        element.SetTypeObject();
        // Binary records carry their bytes inside the JSON here, not as an attachment.
        settings->Serialize(element).Silent();
    }
    return ei;
}

ErrInfo JsonMsgAppendLogsHandle::Deserialize(const JSON::Value& in) {
    // Emptied ahead of the base read, so no records of an earlier message remain even when that
    // read fails.
    Settings.clear();
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    const JSON::Value* items = in.Find(L"setting_items");
    if (items == nullptr)
        return ei.StrError(L"Settings not found");
    // A missing array is returned as an error while one of the wrong type throws, so callers have
    // to handle both.
    if (items->Type() != JSON::ObjectType_Array)
        throw JSON::Exception("\"setting_items\" is not an array");
    const size_t count = items->ArraySize();
    for (size_t i = 0; i < count; ++i) {
        const JSON::Value& element = (*items)[i];
        auto settings = SettingsFromTypeMember(element);
        // One unknown type ends the whole read; the records before it stay in Settings.
        if (!settings)
            return ei.StrError(L"Can`t create settings by type");
        // The record's own error is dropped and the record is still appended, so one bad entry
        // does not cost the rest of the batch.
        settings->Deserialize(element).Silent();
        Settings.push_back(std::move(settings));
    }
    return ei;
}

ErrInfo JsonMsgSettingsEntry::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"key"] = Key;
    out[L"storage_type"] = MelvarDbServiceCommon::SettingStorageTypesToStr(StorageType);
    return ei;
}

ErrInfo JsonMsgSettingsEntry::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Key = dbj::ReadOr<std::wstring>(in, L"key", L"");
    StorageType = StrToSettingStorageTypes(dbj::ReadOr<std::wstring>(in, L"storage_type", L""));
    return ei;
}

ErrInfo JsonMsgSelectSettingsByKey::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgSettingsEntry::Serialize(out);
    if (ei.IsOk())
        out[L"is_text_data"] = IsTextData;
    return ei;
}

ErrInfo JsonMsgSelectSettingsByKey::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgSettingsEntry::Deserialize(in);
    // A request without the flag asks for text data.
    if (ei.IsOk())
        IsTextData = dbj::ReadOr<bool>(in, L"is_text_data", true);
    return ei;
}

ErrInfo JsonMsgSettingsNumber::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    // The member name comes from `_key`, so one class can serve messages that differ only in what
    // their number is called. Both ends need the same `_key`, otherwise Value reads as 0.
    if (ei.IsOk())
        out[_key] = Value;
    return ei;
}

ErrInfo JsonMsgSettingsNumber::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (ei.IsOk())
        Value = dbj::ReadOr<uint64_t>(in, _key, 0);
    return ei;
}

ErrInfo JsonMsgIsSyncMaster::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"Key"] = Key;
    out[L"OwnerId"] = OwnerId;
    out[L"Force"] = Force;
    return ei;
}

ErrInfo JsonMsgIsSyncMaster::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Key = dbj::ReadOr<std::wstring>(in, L"Key", L"");
    OwnerId = dbj::ReadOr<std::wstring>(in, L"OwnerId", L"");
    // Key and OwnerId are emptied when absent, but Force keeps its value, so a reused message can
    // carry over an earlier true.
    Force = dbj::ReadOr<bool>(in, L"Force", Force);
    return ei;
}

ErrInfo JsonMsgIsSyncMasterResult::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (ei.IsOk())
        out[L"IsResourceOwner"] = IsResourceOwner;
    return ei;
}

ErrInfo JsonMsgIsSyncMasterResult::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    // An absent answer leaves the member as it was before the read.
    if (ei.IsOk())
        IsResourceOwner = dbj::ReadOr<bool>(in, L"IsResourceOwner", IsResourceOwner);
    return ei;
}

ErrInfo JsonMsgSettingsSubscribe::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    // The filters are written beside the base members, not in a nested object, so their keys must
    // not collide with the base's.
    return Filters.Serialize(out);
}

ErrInfo JsonMsgSettingsSubscribe::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    return Filters.Deserialize(in);
}

ErrInfo JsonMsgSettingsChangedEvent::Serialize(JSON::Value& out) const {
    ErrInfo ei = JsonMsgBase::Serialize(out);
    if (!ei.IsOk())
        return ei;
    // The event is flattened into the message object in the same way as the filters.
    return Event.Serialize(out);
}

ErrInfo JsonMsgSettingsChangedEvent::Deserialize(const JSON::Value& in) {
    ErrInfo ei = JsonMsgBase::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    return Event.Deserialize(in);
}

}  // namespace Network
