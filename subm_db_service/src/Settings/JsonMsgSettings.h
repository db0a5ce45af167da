#pragma once

// The messages with which a client reads, writes, deletes and watches the database service's
// settings, and appends logs to files on its disk. The three messages that carry one record
// send its binary content as the message's attachment, not inside the JSON.

#include <memory>
#include <string>
#include <vector>

#include "JsonMsg/JsonMsgBase.h"
#include "Settings/SettingsRecords.h"

namespace Network {

// A message carrying one settings record at its top level, its bytes as the attachment.
class JsonMsgOneSettings : public JsonMsgBase {
public:
    // Takes the record; its binary content moves to the attachment (the caller's shared record
    // loses it too). An empty pointer changes nothing.
    void SetSettings(std::shared_ptr<MelvarDbServiceCommon::RootSettings> settings);
    // The record with the attachment restored as its binary content; empty when none is held.
    std::shared_ptr<MelvarDbServiceCommon::RootSettings> GetSettings();

    std::shared_ptr<MelvarDbServiceCommon::RootSettings> Settings;

protected:
    explicit JsonMsgOneSettings(std::wstring kind) : JsonMsgBase(std::move(kind)) {}
    // `required`: a message without a record fails to write and to read.
    ErrInfo SerializeOne(JSON::Value& out, bool required) const;
    ErrInfo DeserializeOne(const JSON::Value& in, bool required);
};

class JsonMsgUpdateSettings : public JsonMsgOneSettings {
public:
    JsonMsgUpdateSettings() : JsonMsgOneSettings(L"insert_or_update_settings_msg") {}
    ErrInfo Serialize(JSON::Value& out) const override { return SerializeOne(out, true); }
    ErrInfo Deserialize(const JSON::Value& in) override { return DeserializeOne(in, true); }
};

class JsonMsgAppendSettings : public JsonMsgOneSettings {
public:
    JsonMsgAppendSettings() : JsonMsgOneSettings(L"append_settings_msg") {}
    ErrInfo Serialize(JSON::Value& out) const override { return SerializeOne(out, true); }
    ErrInfo Deserialize(const JSON::Value& in) override { return DeserializeOne(in, true); }
};

class JsonMsgSelectSettingsByKeyResult : public JsonMsgOneSettings {
public:
    JsonMsgSelectSettingsByKeyResult() : JsonMsgOneSettings(L"select_settings_by_key_result") {}
    // No record is how the service says nothing was found.
    ErrInfo Serialize(JSON::Value& out) const override { return SerializeOne(out, false); }
    ErrInfo Deserialize(const JSON::Value& in) override { return DeserializeOne(in, false); }
};

// "time_stamp" and "result" of a write.
class JsonMsgSettingsWriteResult : public JsonMsgBase {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint64_t TimeStamp = 0;
    bool Result = false;

protected:
    explicit JsonMsgSettingsWriteResult(std::wstring kind) : JsonMsgBase(std::move(kind)) {}
};

class JsonMsgUpdateSettingsResult : public JsonMsgSettingsWriteResult {
public:
    JsonMsgUpdateSettingsResult() : JsonMsgSettingsWriteResult(L"insert_or_update_settings_result") {}
};

class JsonMsgAppendSettingsResult : public JsonMsgSettingsWriteResult {
public:
    JsonMsgAppendSettingsResult() : JsonMsgSettingsWriteResult(L"append_settings_result") {}
};

class JsonMsgAppendLogsHandle : public JsonMsgBase {
public:
    JsonMsgAppendLogsHandle() : JsonMsgBase(L"append_logs_msg") {}
    // "setting_items", the bytes inside the JSON.
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::vector<std::shared_ptr<MelvarDbServiceCommon::RootSettings>> Settings;
};

// "key" and "storage_type" of one entry.
class JsonMsgSettingsEntry : public JsonMsgBase {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::wstring Key;
    MelvarDbServiceCommon::SettingStorageTypes StorageType = MelvarDbServiceCommon::SettingStorageTypes::DbStorage;

protected:
    explicit JsonMsgSettingsEntry(std::wstring kind) : JsonMsgBase(std::move(kind)) {}
};

class JsonMsgSelectSettingsByKey : public JsonMsgSettingsEntry {
public:
    JsonMsgSelectSettingsByKey() : JsonMsgSettingsEntry(L"select_settings_by_key") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    bool IsTextData = true;  // "is_text_data"
};

class JsonMsgSettingsDelete : public JsonMsgSettingsEntry {
public:
    JsonMsgSettingsDelete() : JsonMsgSettingsEntry(L"delete_settings") {}
};

class JsonMsgGetTimeModify : public JsonMsgSettingsEntry {
public:
    JsonMsgGetTimeModify() : JsonMsgSettingsEntry(L"get_settings_time_modify") {}
};

// One unsigned 64-bit member under a fixed key.
class JsonMsgSettingsNumber : public JsonMsgBase {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    uint64_t Value = 0;

protected:
    JsonMsgSettingsNumber(std::wstring kind, const wchar_t* key) : JsonMsgBase(std::move(kind)), _key(key) {}

private:
    const wchar_t* _key;
};

class JsonMsgGetTimeModifyResult : public JsonMsgSettingsNumber {
public:
    JsonMsgGetTimeModifyResult() : JsonMsgSettingsNumber(L"get_settings_time_modify_result", L"TimeStamp") {}
};

class JsonMsgSettingsSubscribeResult : public JsonMsgSettingsNumber {
public:
    JsonMsgSettingsSubscribeResult() : JsonMsgSettingsNumber(L"subscribe_settings_changes_result", L"handle_id") {}
};

class JsonMsgSettingsUnSubscribe : public JsonMsgSettingsNumber {
public:
    JsonMsgSettingsUnSubscribe() : JsonMsgSettingsNumber(L"unsubscribe_settings_changes_request", L"handle_id") {}
};

class JsonMsgIsSyncMaster : public JsonMsgBase {
public:
    JsonMsgIsSyncMaster() : JsonMsgBase(L"is_mync_master_request") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    std::wstring Key;      // "Key"
    std::wstring OwnerId;  // "OwnerId"
    bool Force = false;    // "Force"
};

class JsonMsgIsSyncMasterResult : public JsonMsgBase {
public:
    JsonMsgIsSyncMasterResult() : JsonMsgBase(L"is_mync_master_result") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    bool IsResourceOwner = false;  // "IsResourceOwner"
};

class JsonMsgSettingsSubscribe : public JsonMsgBase {
public:
    JsonMsgSettingsSubscribe() : JsonMsgBase(L"subscribe_settings_changes_request") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    MelvarDbServiceCommon::SettingsFilters Filters;
};

class JsonMsgSettingsChangedEvent : public JsonMsgBase {
public:
    JsonMsgSettingsChangedEvent() : JsonMsgBase(L"settings_changed_event") {}
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;

    MelvarDbServiceCommon::SettingsEvent Event;
};

}  // namespace Network
