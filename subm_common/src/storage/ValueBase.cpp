/*
 * Turns stored values into JSON text and back, and finds the builder for a type id. Reading runs
 * from text to JSON to the "type" member, which picks a builder; the new value then fills itself
 * through SetJsonValue. Failures on the way, parser and record exceptions included, come back as
 * false or null. Look-ups and registrations share one unlocked map, so registration has to be
 * finished before threads start looking up.
 */
#include "storage/ValueBase.h"

#include <map>
#include <mutex>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace Storage {

namespace {

// Created on the first registration and never freed, so that AutoRegister objects of any
// translation unit may run in any order, before main and at exit.
std::map<std::wstring, ValueBase::ValueBuilder>* g_valueBuilders = nullptr;
std::once_flag g_builtInBuildersOnce;

// The text of a member, or empty when json is not an object, the member is missing or it is
// not a text.
std::wstring ValueBaseMemberText(const JSON::Value& json, std::wstring_view name) {
    if (json.Type() != JSON::ObjectType_Object)
        return std::wstring();
    const JSON::Value* member = json.Find(name);
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return std::wstring();
    return static_cast<const std::wstring&>(*member);
}

}  // namespace

void ValueBase::GetJsonValue(JSON::Value& out, const std::wstring* key) const {
    out.Clear();
    out[L"type"] = _typeId;
    if (key != nullptr)
        out[L"key"] = *key;
    _GetUserJsonValue(out[L"value"]);
}

bool ValueBase::SetJsonValue(const JSON::Value& json) {
    if (json.Type() != JSON::ObjectType_Object)
        return false;
    // A missing or non-text "type" reads as empty and so fails this comparison too.
    if (ValueBaseMemberText(json, L"type") != _typeId)
        return false;
    // An exception becomes false, but whatever the record had already assigned before throwing is
    // not rolled back.
    try {
        const JSON::Value* value = json.Find(L"value");
        if (value == nullptr)
            return false;
        return _SetUserJsonValue(*value);
    } catch (...) {
        return false;
    }
}

std::string ValueBase::Serialize(const std::wstring* key) const {
    std::wstring text;
    try {
        JSON::Value json;
        GetJsonValue(json, key);
        json.GetString(text);
    } catch (...) {
        // Text written before the failure is dropped, so a caller gets the whole form or nothing.
        return std::string();
    }
    return text::UTF16_UTF8(text);
}

bool ValueBase::Deserialize(const std::string& text) {
    JSON::Value json;
    if (!_StringToJsonValue(text, json))
        return false;
    return SetJsonValue(json);
}

std::unique_ptr<ValueBase> ValueBase::CreateNewValue(const wchar_t* typeId) {
    // Concurrent first callers wait here until the built-in types are in the map. The registration
    // must not call CreateNewValue itself, as it would wait on its own once flag.
    std::call_once(g_builtInBuildersOnce, &ValueBase::_RegisterBuiltInValueBuilders);
    // The null test has to precede find, which builds a std::wstring from the pointer.
    if (g_valueBuilders == nullptr || typeId == nullptr)
        return nullptr;
    auto it = g_valueBuilders->find(typeId);
    if (it == g_valueBuilders->end() || it->second == nullptr)
        return nullptr;
    return std::unique_ptr<ValueBase>(it->second());
}

std::unique_ptr<ValueBase> ValueBase::CreateNewValueFromJson(const JSON::Value& json, std::wstring* key) {
    const std::wstring typeId = ValueBaseMemberText(json, L"type");
    if (typeId.empty())
        return nullptr;
    std::unique_ptr<ValueBase> value = CreateNewValue(typeId.c_str());
    if (!value || !value->SetJsonValue(json))
        return nullptr;
    // Assigned only after the record has accepted the form: {"type":"PlayerState","value":{}} sets
    // key to an empty text on success, while a refused form leaves the caller's text alone.
    if (key != nullptr)
        *key = ValueBaseMemberText(json, L"key");
    return value;
}

std::unique_ptr<ValueBase> ValueBase::CreateNewValueFromString(const std::string& text, std::wstring* key) {
    JSON::Value json;
    if (!_StringToJsonValue(text, json))
        return nullptr;
    return CreateNewValueFromJson(json, key);
}

void ValueBase::GetEmptyJsonValue(JSON::Value& out, const std::wstring& typeId, const std::wstring& key) {
    out.Clear();
    out[L"type"] = typeId;
    out[L"key"] = key;
}

bool ValueBase::IsValueEmpty(const JSON::Value& json) {
    if (json.Type() != JSON::ObjectType_Object)
        return true;
    // Only the member's presence counts, so a form from GetEmptyJsonValue is empty.
    return json.Find(L"value") == nullptr;
}

void ValueBase::GetTypeIdAndKey(const JSON::Value& json, std::wstring& typeId, std::wstring& key) {
    typeId = ValueBaseMemberText(json, L"type");
    key = ValueBaseMemberText(json, L"key");
}

void ValueBase::_RegisterValueBuilder(const wchar_t* typeId, ValueBuilder builder) {
    if (typeId == nullptr)
        return;
    if (g_valueBuilders == nullptr)
        g_valueBuilders = new std::map<std::wstring, ValueBuilder>();
    (*g_valueBuilders)[typeId] = builder;
}

bool ValueBase::_HasValueBuilder(const wchar_t* typeId) {
    // An entry registered with a null builder counts as present, although CreateNewValue answers
    // null for it.
    return g_valueBuilders != nullptr && typeId != nullptr && g_valueBuilders->count(typeId) != 0;
}

void ValueBase::_UnregisterValueBuilder(const wchar_t* typeId) {
    if (g_valueBuilders == nullptr || typeId == nullptr)
        return;
    // Removes the entry whichever registration wrote it; the map itself stays allocated, so later
    // calls still find a valid pointer.
    g_valueBuilders->erase(typeId);
}

bool ValueBase::_StringToJsonValue(const std::string& text, JSON::Value& out) {
    try {
        return JSON::Value::Parse(std::string_view(text), out);
    } catch (...) {
        // After a failure out may hold anything; the callers here discard it.
        return false;
    }
}

}  // namespace Storage
