#pragma once

// Named settings that the database service keeps for its clients, in its database or as files
// on its disk; the subscription filters on their keys; and the change notification.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JsonMsg/DbServiceEvent.h"
#include "errors/ErrInfo.h"
#include "text/EnumConvert.h"

namespace MelvarDbServiceCommon {

#define DB_SETTING_TYPES_LIST(X) \
    X(Undefined, 0) X(BinarySettings, 1) X(TextSettings, 2) X(CmnSettings, 3) X(DecroSettings, 4)
CMN_ENUM_CLASS(SettingTypes, uint32_t, DB_SETTING_TYPES_LIST);

#define DB_SETTING_STORAGE_TYPES_LIST(X) X(DbStorage, 0) X(DiskStorage, 1)
CMN_ENUM_CLASS(SettingStorageTypes, uint32_t, DB_SETTING_STORAGE_TYPES_LIST);

extern const cmn::EnumConvert& SETTINGS_TYPE_CONV;
extern const cmn::EnumConvert& SETTINGS_STORAGE_TYPE_CONV;
const std::wstring& SettingTypesToStr(SettingTypes value);
const std::wstring& SettingStorageTypesToStr(SettingStorageTypes value);
SettingTypes StrToSettingTypes(std::wstring_view name);
SettingStorageTypes StrToSettingStorageTypes(std::wstring_view name);

class RootSettings {
public:
    virtual ~RootSettings() = default;
    // "type", "storage_type", "key", "time_stamp", "fail_if_exists"; always succeeds.
    virtual ErrInfo Serialize(JSON::Value& out) const;
    // Lenient: absent or mistyped members take their defaults.
    virtual ErrInfo Deserialize(const JSON::Value& in);
    virtual ErrInfo ReadFromFile(const std::wstring& path) = 0;
    // Replaces the whole file through a temporary file and a rename.
    virtual ErrInfo SaveToFile(const std::wstring& path) = 0;
    virtual ErrInfo AppendToFile(const std::wstring& path) = 0;

    SettingTypes Type = SettingTypes::Undefined;
    std::wstring Key;
    uint64_t TimeStamp = 0;
    SettingStorageTypes StorageType = SettingStorageTypes::DbStorage;
    std::optional<std::wstring> TextData;
    std::optional<std::vector<uint8_t>> BinaryData;
    bool FailIfExists = false;

protected:
    explicit RootSettings(SettingTypes type) : Type(type) {}
};

class BinarySettings : public RootSettings {
public:
    BinarySettings() : RootSettings(SettingTypes::BinarySettings) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    // A non-empty "binary_data" replaces the content (low 8 bits of each number); [] keeps it.
    ErrInfo Deserialize(const JSON::Value& in) override;
    ErrInfo ReadFromFile(const std::wstring& path) override;
    ErrInfo SaveToFile(const std::wstring& path) override;
    ErrInfo AppendToFile(const std::wstring& path) override;

protected:
    explicit BinarySettings(SettingTypes type) : RootSettings(type) {}
};

class TextSettings : public RootSettings {
public:
    TextSettings() : RootSettings(SettingTypes::TextSettings) {}
    ErrInfo Serialize(JSON::Value& out) const override;
    // "text_data" present gives text, absent none.
    ErrInfo Deserialize(const JSON::Value& in) override;
    ErrInfo ReadFromFile(const std::wstring& path) override;
    ErrInfo SaveToFile(const std::wstring& path) override;
    ErrInfo AppendToFile(const std::wstring& path) override;

protected:
    explicit TextSettings(SettingTypes type) : RootSettings(type) {}
};

class CommonSettings : public TextSettings {
public:
    CommonSettings() : TextSettings(SettingTypes::CmnSettings) {}
};

class DecroSettings : public BinarySettings {
public:
    DecroSettings() : BinarySettings(SettingTypes::DecroSettings) {}
};

// A new record of the type's class; empty for Undefined and values outside the table.
std::shared_ptr<RootSettings> CreateSettingsByType(SettingTypes type);

struct SettingsFilter {
    std::wstring Str;           // "str": the key, or an ECMAScript expression for the whole key
    bool IsRegExpStr = false;   // "is_reg_exp_str"
    bool WithData = false;      // "with_data"

    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);
    // Empty text matches nothing. An expression that does not compile is false with
    // "Regexp exception. Expr: <text> for text: <key>" in `err`.
    bool Check(const std::wstring& key, ErrInfo& err) const;
};

class SettingsFilters {
public:
    void Add(const SettingsFilter& filter) { _filters.push_back(filter); }
    bool IsEmpty() const { return _filters.empty(); }
    const std::vector<SettingsFilter>& Items() const { return _filters; }
    // No "filters" member for an empty list.
    ErrInfo Serialize(JSON::Value& out) const;
    ErrInfo Deserialize(const JSON::Value& in);
    // The first matching filter; errors of the filters tried are added to `err`.
    const SettingsFilter* Find(const std::wstring& key, ErrInfo& err) const;
    bool Check(const std::wstring& key, ErrInfo& err) const { return Find(key, err) != nullptr; }

private:
    std::vector<SettingsFilter> _filters;
};

class SettingsEvent : public DbServiceEvent {
public:
    ErrInfo Serialize(JSON::Value& out) const override;
    ErrInfo Deserialize(const JSON::Value& in) override;
    // A new "settings_changed_event"; the content only when `withData`.
    std::shared_ptr<Network::JsonMsg> GetJsonMsg(bool withData) const override;

    std::wstring Key;
    std::optional<std::wstring> TextData;
    std::optional<std::vector<uint8_t>> BinaryData;
    uint64_t TimeStamp = 0;
};

namespace settingsjson {
// "binary_data": each number's low 8 bits; only a non-empty array replaces `out`. Throws
// JSON::Exception on another JSON type.
void ReadBinaryData(const JSON::Value& in, std::optional<std::vector<uint8_t>>& out);
void WriteBinaryData(JSON::Value& out, const std::vector<uint8_t>& bytes);
// "text_data": present gives the text, absent none. Throws JSON::Exception on another type.
void ReadTextData(const JSON::Value& in, std::optional<std::wstring>& out);
}  // namespace settingsjson

}  // namespace MelvarDbServiceCommon
