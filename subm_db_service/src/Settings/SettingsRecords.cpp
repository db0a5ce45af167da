/*
 * Converts settings records, key filters and change events to and from JSON, and moves record
 * content between memory and disk files. The binary and text record classes hold no logic of their
 * own: they forward to one shared template, which a small content policy tells which optional
 * member to use and how to encode it. Reading starts with the common fields and goes on to the
 * content only if that step succeeded; malformed content is reported by a JSON::Exception rather
 * than by the returned ErrInfo. Filters are tried in list order against a key, and an event builds
 * the message that reports a change to a subscriber.
 */
#include "Settings/SettingsRecords.h"

// GCC 12 reports a maybe-uninitialized std::function inside <regex> itself at -O1; the
// header is fine, the warning is a known false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "JsonMsg/DbJsonRead.h"
#include "Settings/JsonMsgSettings.h"
#include "fs/binary_files.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "json/json_exception.h"
#include "json/json_value.h"
#include "text/text_conv.h"

namespace MelvarDbServiceCommon {

namespace {

// Both tables come from the X lists in the header that also declare the enums, so an entry added
// there is picked up here without a second edit.
const cmn::EnumConvert kSettingTypeNames(CMN_ENUM_NAMES(DB_SETTING_TYPES_LIST));
const cmn::EnumConvert kSettingStorageNames(CMN_ENUM_NAMES(DB_SETTING_STORAGE_TYPES_LIST));

// `present` tells missing content from empty content: a record without content is refused, while
// one holding zero bytes goes on to write an empty file. The existence check comes first, so a
// record with neither permission to replace nor content reports FailIfExists.
ErrInfo SettingsSave(const std::wstring& path, bool failIfExists, const void* data, size_t size, bool present) {
    ErrInfo ei(ERR_LOCATION);
    if (failIfExists && fs::IsFileSystemPathExists(std::wstring_view(path)))
        return ei.StrError(L"FailIfExists");
    if (!present)
        return ei.StrError(L"No data to save");
    return fs::WriteWholeFile(path.c_str(), data, size);
}

ErrInfo SettingsAppend(const std::wstring& path, const void* data, size_t size, bool present) {
    ErrInfo ei(ERR_LOCATION);
    if (!present)
        return ei.StrError(L"No data to append");
    return fs::WriteToFile(path.c_str(), data, size, false, true);
}

}  // namespace

// The tables above are local to this file; these references are what makes them reachable from
// elsewhere through the header.
const cmn::EnumConvert& SETTINGS_TYPE_CONV = kSettingTypeNames;
const cmn::EnumConvert& SETTINGS_STORAGE_TYPE_CONV = kSettingStorageNames;

const std::wstring& SettingTypesToStr(SettingTypes value) {
    return kSettingTypeNames.ToName(value);
}
const std::wstring& SettingStorageTypesToStr(SettingStorageTypes value) {
    return kSettingStorageNames.ToName(value);
}
SettingTypes StrToSettingTypes(std::wstring_view name) {
    return kSettingTypeNames.ToValue(name, SettingTypes::Undefined);
}
// An unknown name falls back to DbStorage, so a record whose JSON lacks "storage_type" is treated
// as one kept in the database.
SettingStorageTypes StrToSettingStorageTypes(std::wstring_view name) {
    return kSettingStorageNames.ToValue(name, SettingStorageTypes::DbStorage);
}

namespace settingsjson {

void ReadBinaryData(const JSON::Value& in, std::optional<std::vector<uint8_t>>& out) {
    const JSON::Value* data = in.Find(L"binary_data");
    if (data == nullptr)
        return;
    if (data->Type() != JSON::ObjectType_Array)
        throw JSON::Exception("\"binary_data\" is not an array");
    // Bytes are gathered in a local vector, so an exception thrown by an element halfway through
    // leaves `out` as it was.
    std::vector<uint8_t> bytes;
    const size_t count = data->ArraySize();
    bytes.reserve(count);
    // The mask wraps values outside a byte instead of rejecting them: 300 becomes 44 and -1
    // becomes 255.
    for (size_t i = 0; i < count; ++i)
        bytes.push_back(static_cast<uint8_t>(static_cast<long>((*data)[i]) & 0xff));
    if (!bytes.empty())
        out = std::move(bytes);
}

void WriteBinaryData(JSON::Value& out, const std::vector<uint8_t>& bytes) {
    JSON::Value& data = out[L"binary_data"];
    // Setting the type before the loop makes an empty vector come out as [] and not as a value
    // without a type.
    data.SetTypeArray();
    for (size_t i = 0; i < bytes.size(); ++i)
        data[i] = static_cast<unsigned int>(bytes[i]);
}

// Unlike the binary reader, an absent member clears `out`, so text from an earlier read into the
// same record does not survive.
void ReadTextData(const JSON::Value& in, std::optional<std::wstring>& out) {
    const JSON::Value* data = in.Find(L"text_data");
    if (data == nullptr) {
        out.reset();
        return;
    }
    const std::wstring& text = *data;
    out = text;
}

}  // namespace settingsjson

ErrInfo RootSettings::Serialize(JSON::Value& out) const {
    out[L"type"] = SettingTypesToStr(Type);
    out[L"storage_type"] = SettingStorageTypesToStr(StorageType);
    out[L"key"] = Key;
    out[L"time_stamp"] = TimeStamp;
    out[L"fail_if_exists"] = FailIfExists;
    return ErrInfo();
}

ErrInfo RootSettings::Deserialize(const JSON::Value& in) {
    // The JSON decides Type even though the constructor has already set it: reading a document
    // without "type" into a TextSettings leaves Undefined there.
    Type = StrToSettingTypes(dbjson::ReadOr<std::wstring>(in, L"type", L""));
    StorageType = StrToSettingStorageTypes(dbjson::ReadOr<std::wstring>(in, L"storage_type", L""));
    Key = dbjson::ReadOr<std::wstring>(in, L"key", L"");
    TimeStamp = dbjson::ReadOr<uint64_t>(in, L"time_stamp", 0);
    FailIfExists = dbjson::ReadOr<bool>(in, L"fail_if_exists", false);
    return ErrInfo();
}

namespace {

// What tells the binary and the text records apart: where their content lives, and how it is
// written to and read from JSON and files. Everything else is one path for both, below.
struct SettingsBinaryContent {
    // A pointer to member lets the shared template reach the right optional through
    // `record.*kMember`, without knowing which of the two it handles.
    static constexpr auto kMember = &RootSettings::BinaryData;
    using Type = std::vector<uint8_t>;
    static void Write(JSON::Value& out, const Type& bytes) { settingsjson::WriteBinaryData(out, bytes); }
    static void Read(const JSON::Value& in, std::optional<Type>& bytes) {
        settingsjson::ReadBinaryData(in, bytes);
    }
    // Returns a view into the record's own vector, with no copy; it is valid only while that
    // content stays unchanged, which holds for the immediate writes below.
    static std::string_view FileBytes(const std::optional<Type>& bytes) {
        if (!bytes)
            return {};
        return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    }
    static Type FromFileBytes(const std::string& bytes) { return Type(bytes.begin(), bytes.end()); }
};

struct SettingsTextContent {
    static constexpr auto kMember = &RootSettings::TextData;
    using Type = std::wstring;
    static void Write(JSON::Value& out, const Type& text) { out[L"text_data"] = text; }
    static void Read(const JSON::Value& in, std::optional<Type>& text) {
        settingsjson::ReadTextData(in, text);
    }
    // Files hold text as UTF-8.
    static std::string FileBytes(const std::optional<Type>& text) {
        // The conversion creates new bytes, so this policy returns an owning string where the
        // binary one returns a view. Callers keep it in a local until the write is done.
        return text ? text::UTF16_UTF8(*text) : std::string();
    }
    static Type FromFileBytes(const std::string& bytes) { return text::UTF8_UTF16(bytes); }
};

template <class Content>
struct SettingsWithContent {
    static ErrInfo Serialize(const RootSettings& record, JSON::Value& out) {
        // The qualified name switches off virtual dispatch. A plain record.Serialize(out) would
        // land in the derived override, which calls this function again, and recurse without end.
        ErrInfo ei = record.RootSettings::Serialize(out);
        if (ei.IsOk() && record.*Content::kMember)
            Content::Write(out, *(record.*Content::kMember));
        return ei;
    }

    static ErrInfo Deserialize(RootSettings& record, const JSON::Value& in) {
        ErrInfo ei = record.RootSettings::Deserialize(in);
        // The common fields have already been overwritten by now, so if Read throws, the record is
        // left with new fields and its former content.
        if (ei.IsOk())
            Content::Read(in, record.*Content::kMember);
        return ei;
    }

    static ErrInfo ReadFromFile(RootSettings& record, const std::wstring& path) {
        std::string bytes;
        ErrInfo ei = fs::ReadWholeFile(path.c_str(), bytes);
        // An empty file gives content that is present with zero length, which can be saved again;
        // a failed read keeps the former content.
        if (ei.IsOk())
            record.*Content::kMember = Content::FromFileBytes(bytes);
        return ei;
    }

    static ErrInfo SaveToFile(const RootSettings& record, const std::wstring& path) {
        const auto& content = record.*Content::kMember;
        // `auto` covers both policies: a view for binary content, an owned string for text. Either
        // way the bytes outlive the call that writes them.
        const auto bytes = Content::FileBytes(content);
        return SettingsSave(path, record.FailIfExists, bytes.data(), bytes.size(), content.has_value());
    }

    static ErrInfo AppendToFile(const RootSettings& record, const std::wstring& path) {
        const auto& content = record.*Content::kMember;
        const auto bytes = Content::FileBytes(content);
        return SettingsAppend(path, bytes.data(), bytes.size(), content.has_value());
    }
};

using SettingsBinaryRecord = SettingsWithContent<SettingsBinaryContent>;
using SettingsTextRecord = SettingsWithContent<SettingsTextContent>;

}  // namespace

ErrInfo BinarySettings::Serialize(JSON::Value& out) const {
    return SettingsBinaryRecord::Serialize(*this, out);
}
ErrInfo BinarySettings::Deserialize(const JSON::Value& in) {
    return SettingsBinaryRecord::Deserialize(*this, in);
}
ErrInfo BinarySettings::ReadFromFile(const std::wstring& path) {
    return SettingsBinaryRecord::ReadFromFile(*this, path);
}
ErrInfo BinarySettings::SaveToFile(const std::wstring& path) {
    return SettingsBinaryRecord::SaveToFile(*this, path);
}
ErrInfo BinarySettings::AppendToFile(const std::wstring& path) {
    return SettingsBinaryRecord::AppendToFile(*this, path);
}

ErrInfo TextSettings::Serialize(JSON::Value& out) const {
    return SettingsTextRecord::Serialize(*this, out);
}
ErrInfo TextSettings::Deserialize(const JSON::Value& in) {
    return SettingsTextRecord::Deserialize(*this, in);
}
ErrInfo TextSettings::ReadFromFile(const std::wstring& path) {
    return SettingsTextRecord::ReadFromFile(*this, path);
}
ErrInfo TextSettings::SaveToFile(const std::wstring& path) {
    return SettingsTextRecord::SaveToFile(*this, path);
}
ErrInfo TextSettings::AppendToFile(const std::wstring& path) {
    return SettingsTextRecord::AppendToFile(*this, path);
}

// CmnSettings is a text record and DecroSettings a binary one, by inheritance. The result can be
// null, so check it before use when the type came from a client.
std::shared_ptr<RootSettings> CreateSettingsByType(SettingTypes type) {
    switch (type) {
        case SettingTypes::BinarySettings:
            return std::make_shared<BinarySettings>();
        case SettingTypes::TextSettings:
            return std::make_shared<TextSettings>();
        case SettingTypes::CmnSettings:
            return std::make_shared<CommonSettings>();
        case SettingTypes::DecroSettings:
            return std::make_shared<DecroSettings>();
        default:
            return nullptr;
    }
}

ErrInfo SettingsFilter::Serialize(JSON::Value& out) const {
    out[L"str"] = Str;
    out[L"is_reg_exp_str"] = IsRegExpStr;
    out[L"with_data"] = WithData;
    return ErrInfo();
}

ErrInfo SettingsFilter::Deserialize(const JSON::Value& in) {
    Str = dbjson::ReadOr<std::wstring>(in, L"str", L"");
    IsRegExpStr = dbjson::ReadOr<bool>(in, L"is_reg_exp_str", false);
    WithData = dbjson::ReadOr<bool>(in, L"with_data", false);
    return ErrInfo();
}

// Without the expression flag the key must equal Str exactly. The expression is compiled anew on
// each call, so its cost is paid per key and filter.
bool SettingsFilter::Check(const std::wstring& key, ErrInfo& err) const {
    if (Str.empty())
        return false;
    if (!IsRegExpStr)
        return key == Str;
    try {
        const std::wregex expression(Str, std::regex_constants::ECMAScript);
        // regex_match needs the whole key to fit, not just a part: `net.*` accepts "network" but
        // refuses "my.network".
        return std::regex_match(key, expression);
    } catch (const std::exception&) {
        // Reached both for an expression that does not compile and for one that fails while
        // matching; the result is then the same as no match, and only `err` tells them apart.
        err.StrError(L"Regexp exception. Expr: " + Str + L" for text: " + key);
        return false;
    }
}

ErrInfo SettingsFilters::Serialize(JSON::Value& out) const {
    if (_filters.empty())
        return ErrInfo();
    JSON::Value& filters = out[L"filters"];
    filters.SetTypeArray();
    for (size_t i = 0; i < _filters.size(); ++i) {
        JSON::Value& element = filters[i];
        element.SetTypeObject();
        _filters[i].Serialize(element).Silent();
    }
    return ErrInfo();
}

ErrInfo SettingsFilters::Deserialize(const JSON::Value& in) {
    // Clearing first means a document without "filters" gives an empty list, which matches no key,
    // rather than keeping the former filters.
    _filters.clear();
    const JSON::Value* filters = in.Find(L"filters");
    if (filters == nullptr)
        return ErrInfo();
    if (filters->Type() != JSON::ObjectType_Array)
        throw JSON::Exception("\"filters\" is not an array");
    const size_t count = filters->ArraySize();
    for (size_t i = 0; i < count; ++i) {
        SettingsFilter filter;
        filter.Deserialize((*filters)[i]).Silent();
        _filters.push_back(std::move(filter));
    }
    return ErrInfo();
}

// The returned pointer refers to an element of _filters, so a later Add or Deserialize can leave
// it dangling.
const SettingsFilter* SettingsFilters::Find(const std::wstring& key, ErrInfo& err) const {
    for (const SettingsFilter& filter : _filters) {
        // Each filter gets its own error object, so a broken expression is recorded without ending
        // the search. With an expression filter "(" followed by a plain filter "a", the key "a"
        // returns the second filter and still leaves an error in `err`; a non-null result
        // therefore does not mean `err` is empty.
        ErrInfo fresh(ERR_LOCATION);
        const bool match = filter.Check(key, fresh);
        if (!fresh.IsOk())
            err += fresh;
        fresh.Silent();
        if (match)
            return &filter;
    }
    return nullptr;
}

ErrInfo SettingsEvent::Serialize(JSON::Value& out) const {
    ErrInfo ei = DbServiceEvent::Serialize(out);
    if (!ei.IsOk())
        return ei;
    out[L"key"] = Key;
    if (TextData)
        out[L"text_data"] = *TextData;
    if (BinaryData)
        settingsjson::WriteBinaryData(out, *BinaryData);
    out[L"time_stamp"] = TimeStamp;
    return ei;
}

ErrInfo SettingsEvent::Deserialize(const JSON::Value& in) {
    ErrInfo ei = DbServiceEvent::Deserialize(in);
    if (!ei.IsOk())
        return ei;
    Key = dbjson::ReadOr<std::wstring>(in, L"key", L"");
    settingsjson::ReadTextData(in, TextData);
    // Absent or empty "binary_data" leaves BinaryData alone, while the line above resets TextData.
    // Read into a new event if old bytes must not remain.
    settingsjson::ReadBinaryData(in, BinaryData);
    TimeStamp = dbjson::ReadOr<uint64_t>(in, L"time_stamp", 0);
    return ei;
}

// Builds a separate message per call and copies the fields, so the event can serve several
// subscribers. Without data both optionals stay empty, and Serialize then omits their members: the
// receiver learns the key and time stamp only.
std::shared_ptr<Network::JsonMsg> SettingsEvent::GetJsonMsg(bool withData) const {
    auto msg = std::make_shared<Network::JsonMsgSettingsChangedEvent>();
    msg->Event.SubscriberId = SubscriberId;
    msg->Event.Key = Key;
    msg->Event.TimeStamp = TimeStamp;
    if (withData) {
        msg->Event.TextData = TextData;
        msg->Event.BinaryData = BinaryData;
    }
    return msg;
}

}  // namespace MelvarDbServiceCommon
