#pragma once
// Internal: the lenient member readers of the element and block JSON objects. A member counts
// only when it is of its kind and in the field's range; anything else reads as the default.
//
// A reader that takes many members of one object names them in a key table and finds them all
// in one walk over the object (ElemJsonFound) rather than searching for each in turn.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace media::impl {

// Member keys in the order of the object's members, checked when compiled.
template <size_t N>
struct ElemJsonKeys {
    std::array<std::wstring_view, N> keys;

    // The position of a key of the table, worked out when compiled: an unknown key does not
    // compile.
    consteval size_t operator()(std::wstring_view key) const {
        for (size_t i = 0; i < N; ++i)
            if (keys[i] == key)
                return i;
        throw "the key is not in the table";
    }
};

template <typename... Keys>
consteval auto ElemJsonKeyTable(const Keys&... keys) {
    ElemJsonKeys<sizeof...(Keys)> table{{std::wstring_view(keys)...}};
    for (size_t i = 1; i < table.keys.size(); ++i)
        if (!JSON::KeyLess()(table.keys[i - 1], table.keys[i]))
            throw "the keys are not in member order";
    return table;
}

// The members of one object that a table names, each null when absent (all when the value is
// no object).
template <size_t N>
class ElemJsonFound {
public:
    ElemJsonFound(const JSON::Value& object, const ElemJsonKeys<N>& table) {
        object.FindSorted(table.keys.data(), N, _members);
    }
    const JSON::Value* operator[](size_t index) const { return _members[index]; }

private:
    const JSON::Value* _members[N];
};

inline const JSON::Value* ElemJsonInteger(const JSON::Value* member) {
    return member && member->Type() == JSON::ObjectType_Integer ? member : nullptr;
}

// 0 to 4294967295.
inline uint32_t ElemJsonU32(const JSON::Value* member, uint32_t def = 0) {
    member = ElemJsonInteger(member);
    if (!member)
        return def;
    const long v = static_cast<long>(*member);
    return v >= 0 && v <= long(std::numeric_limits<uint32_t>::max()) ? static_cast<uint32_t>(v) : def;
}

// The int32 range.
inline int32_t ElemJsonI32(const JSON::Value* member, int32_t def = 0) {
    member = ElemJsonInteger(member);
    if (!member)
        return def;
    const long v = static_cast<long>(*member);
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()
               ? static_cast<int32_t>(v)
               : def;
}

// Any integer; a member of another kind reads as the default.
inline int64_t ElemJsonI64(const JSON::Value* member, int64_t def = 0) {
    member = ElemJsonInteger(member);
    return member ? static_cast<long>(*member) : def;
}

inline std::wstring ElemJsonText(const JSON::Value* member) {
    if (!member || member->Type() != JSON::ObjectType_String)
        return {};
    return static_cast<const std::wstring&>(*member);
}

// The same by key; an object's Find throws when it is no object.

inline uint32_t ElemJsonU32(const JSON::Value& object, std::wstring_view key, uint32_t def = 0) {
    return ElemJsonU32(object.Find(key), def);
}

inline int32_t ElemJsonI32(const JSON::Value& object, std::wstring_view key, int32_t def = 0) {
    return ElemJsonI32(object.Find(key), def);
}

inline int64_t ElemJsonI64(const JSON::Value& object, std::wstring_view key, int64_t def = 0) {
    return ElemJsonI64(object.Find(key), def);
}

inline std::wstring ElemJsonText(const JSON::Value& object, std::wstring_view key) {
    return ElemJsonText(object.Find(key));
}

// The member converted to T, or the default when it is absent or the conversion throws, as
// JSON::Value::TryGet.
template <typename T>
T ElemJsonTryAs(const JSON::Value* member, const T& def) {
    if (!member)
        return def;
    try {
        return static_cast<T>(*member);
    } catch (const JSON::Exception&) {
        return def;
    }
}

}  // namespace media::impl
