#pragma once

// Reading helpers shared by the database-service records: the partial records read a present
// member strictly (another JSON type is an error that names the member), the plain records read
// leniently (absent or another type keeps a default). Internal to the library.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "errors/ErrInfo.h"
#include "json/json_value.h"

namespace MelvarDbServiceCommon::dbjson {

// The member converted by the JSON layer's own conversions; throws JSON::Exception on another
// type or a value out of range.
template <class T>
T ConvertMember(const JSON::Value& member) {
    if constexpr (std::is_same_v<T, std::wstring>) {
        const std::wstring& text = member;
        return text;
    } else {
        return static_cast<T>(member);
    }
}

// Sets `out` from the member `key` when it is present; an absent member leaves `out` as it was.
// A present member of another JSON type turns `err` into an error naming the member and
// the record, leaves `out` unchanged and returns false.
template <class T>
bool ReadPresentMember(const JSON::Value& object, std::wstring_view key, std::optional<T>& out, ErrInfo& err,
                       std::wstring_view record) {
    const JSON::Value* member = object.Find(key);
    if (member == nullptr)
        return true;
    try {
        out = ConvertMember<T>(*member);
        return true;
    } catch (const JSON::Exception& e) {
        std::wstring text(record);
        text += L": member \"";
        text += key;
        text += L"\" cannot be read: ";
        for (const char* p = e.what(); *p != '\0'; ++p)
            text += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        err.StrError(std::move(text));
        return false;
    }
}

// The member converted to T, or `fallback` when it is null (absent) or has another JSON type.
// Never throws.
template <class T>
T ConvertOr(const JSON::Value* member, const T& fallback) {
    if (member == nullptr)
        return fallback;
    try {
        return ConvertMember<T>(*member);
    } catch (const JSON::Exception&) {
        return fallback;
    }
}

// The member converted to T, or `fallback` when the object has no such member or it has
// another JSON type. Never throws.
template <class T>
T ReadOr(const JSON::Value& object, std::wstring_view key, const T& fallback) {
    if (object.Type() != JSON::ObjectType_Object)
        return fallback;
    return ConvertOr<T>(object.Find(key), fallback);
}

// Reads a record with read() from an object that is dropped afterwards: the text member `key`,
// when it is a string, is moved out before and into `text` after, instead of being copied; the
// record is the one read() makes of the untouched object. The object keeps an empty string.
template <class ReadFn>
ErrInfo ReadTakingText(JSON::Value& in, std::wstring_view key, std::wstring& text, ReadFn read) {
    JSON::Value* member = in.Type() == JSON::ObjectType_Object ? in.Find(key) : nullptr;
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return read();
    std::wstring taken = member->TakeString();
    ErrInfo ei = read();
    text = std::move(taken);
    return ei;
}

}  // namespace MelvarDbServiceCommon::dbjson
