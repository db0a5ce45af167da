#pragma once
// Internal: the lenient member readers of the element and block JSON objects. A member counts
// only when it is of its kind and in the field's range; anything else reads as the default.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace media::impl {

inline const JSON::Value* ElemJsonInteger(const JSON::Value& object, std::wstring_view key) {
    const JSON::Value* member = object.Find(key);
    return member && member->Type() == JSON::ObjectType_Integer ? member : nullptr;
}

// 0 to 4294967295.
inline uint32_t ElemJsonU32(const JSON::Value& object, std::wstring_view key, uint32_t def = 0) {
    const JSON::Value* member = ElemJsonInteger(object, key);
    if (!member)
        return def;
    const long v = static_cast<long>(*member);
    return v >= 0 && v <= long(std::numeric_limits<uint32_t>::max()) ? static_cast<uint32_t>(v) : def;
}

// The int32 range.
inline int32_t ElemJsonI32(const JSON::Value& object, std::wstring_view key, int32_t def = 0) {
    const JSON::Value* member = ElemJsonInteger(object, key);
    if (!member)
        return def;
    const long v = static_cast<long>(*member);
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()
               ? static_cast<int32_t>(v)
               : def;
}

// Any integer; a member of another kind reads as the default.
inline int64_t ElemJsonI64(const JSON::Value& object, std::wstring_view key, int64_t def = 0) {
    const JSON::Value* member = ElemJsonInteger(object, key);
    return member ? static_cast<long>(*member) : def;
}

inline std::wstring ElemJsonText(const JSON::Value& object, std::wstring_view key) {
    const JSON::Value* member = object.Find(key);
    if (!member || member->Type() != JSON::ObjectType_String)
        return {};
    return static_cast<const std::wstring&>(*member);
}

}  // namespace media::impl
