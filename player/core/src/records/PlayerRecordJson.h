#pragma once

// Reading helpers shared by the player's stored records: a member that is missing or of a type
// that does not convert takes the default given, an enumerated member is read by its name.

#include <string>
#include <string_view>

#include "json/json_value.h"
#include "text/EnumConvert.h"

namespace VexoPlayer::record_json {

// The member, or null when it is absent or `json` is no object.
inline const JSON::Value* Member(const JSON::Value& json, std::wstring_view key) {
    if (json.Type() != JSON::ObjectType_Object)
        return nullptr;
    return json.FindEx(key).second;
}

inline bool IsPresentObject(const JSON::Value* member) {
    return member != nullptr && member->Type() == JSON::ObjectType_Object;
}

// The member converted to the field's type, or `def`.
template <class T>
void Read(const JSON::Value& json, std::wstring_view key, T& field, const T& def) {
    field = json.TryGet(key, def);
}

// The member converted to the field's type; the field keeps its value otherwise.
template <class T>
void ReadKeep(const JSON::Value& json, std::wstring_view key, T& field) {
    json.GetTry(field, key);
}

// A text member by its name in the table (a name outside it gives the value 0); a missing or
// non-text member gives `def`.
template <class E>
E ReadEnum(const JSON::Value& json, std::wstring_view key, const cmn::EnumConvert& table, E def) {
    const JSON::Value* member = Member(json, key);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return def;
    return table.ToValue(static_cast<std::wstring_view>(*member), static_cast<E>(0));
}

// The member as an object, made when missing.
inline JSON::Value& ObjectMember(JSON::Value& json, std::wstring_view key) {
    JSON::Value& member = json[key];
    member.SetTypeObject();
    return member;
}

// The record's own JSON as the object member `key`.
template <class Record>
void WriteObject(JSON::Value& json, std::wstring_view key, const Record& record) {
    record.GetToJson(ObjectMember(json, key));
}

// The member `key` replaced by an array of objects, one per record the items point to (null
// pointers left out).
template <class Items>
void WriteObjectArray(JSON::Value& json, std::wstring_view key, const Items& items) {
    JSON::Value& list = json[key];
    list.Clear();
    list.SetTypeArray();
    unsigned long index = 0;
    for (const auto& item : items) {
        if (!item)
            continue;
        JSON::Value& element = list[index++];
        element.SetTypeObject();
        item->GetToJson(element);
    }
}

template <class E>
void WriteEnum(JSON::Value& json, std::wstring_view key, const cmn::EnumConvert& table, E value) {
    json[key] = table.ToName(value);
}

}  // namespace VexoPlayer::record_json

namespace VexoPlayer::record_json {

// The list member `key`, or null when it is absent or no array. Throws JSON::Exception when
// `json` is no object, so that a list read from anything else is refused rather than empty.
inline const JSON::Value* ListMember(const JSON::Value& json, std::wstring_view key) {
    const JSON::Value* member = json.Find(key);
    return member != nullptr && member->Type() == JSON::ObjectType_Array ? member : nullptr;
}

// `list` replaced by an array with one object per record, in order; no records give [].
template <class Records>
void WriteRecordArray(JSON::Value& list, const Records& records) {
    list.Clear();
    list.SetTypeArray();
    unsigned long index = 0;
    for (const auto& record : records) {
        JSON::Value& element = list[index++];
        element.SetTypeObject();
        record.GetToJson(element);
    }
}

}  // namespace VexoPlayer::record_json
