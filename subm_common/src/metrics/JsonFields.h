#pragma once

// Member reads and writes shared by the JSON forms of the metrics records (internal).
//
// Non-finite doubles: the text writer renders NaN and the infinities as null, so a member that
// holds null where a double is expected stands for a non-finite value and reads as the caller's
// nullValue (NaN, or +infinity for a bucket bound).

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/json_value.h"
#include "text/text_conv.h"

namespace metrics::json_fields {

inline bool IsNull(const JSON::Value& v) {
    return v.Type() == JSON::ObjectType_Literal && v.GetString() == L"null";
}

// The member as a double (an integer member is converted); the default when absent or of
// another kind, nullValue when it is null.
inline double ReadDouble(const JSON::Value& obj, std::wstring_view key, double def = 0.0,
                         double nullValue = std::numeric_limits<double>::quiet_NaN()) {
    const JSON::Value* member = obj.FindEx(key).second;
    if (member == nullptr)
        return def;
    if (IsNull(*member))
        return nullValue;
    try {
        return static_cast<double>(*member);
    } catch (const JSON::Exception&) {
        return def;
    }
}

// The member at the width of T (an integer type, or float/double through ReadDouble); 0 when
// absent, of another kind or out of T's range.
template <typename T>
T ReadNumber(const JSON::Value& obj, std::wstring_view key) {
    if constexpr (std::is_same_v<T, float>) {
        double d = ReadDouble(obj, key);
        // Beyond float's range the value becomes an infinity of its sign.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        return static_cast<float>(d);
    } else if constexpr (std::is_floating_point_v<T>) {
        return ReadDouble(obj, key);
    } else {
        return obj.TryGet<T>(key, T(0));
    }
}

// A time in microseconds since 1970 as nanoseconds, held at the int64 limits.
inline int64_t MicrosToNanos(int64_t us) {
    int64_t ns;
    if (__builtin_mul_overflow(us, int64_t(1000), &ns))
        return us < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return ns;
}

inline std::string ReadText(const JSON::Value& obj, std::wstring_view key) {
    const JSON::Value* member = obj.FindEx(key).second;
    if (member == nullptr || member->Type() != JSON::ObjectType_String)
        return std::string();
    return text::UTF16_UTF8(static_cast<std::wstring_view>(*member));
}

inline void WriteText(JSON::Value& obj, std::wstring_view key, const std::string& utf8) {
    obj[key] = text::UTF8_UTF16(utf8);
}

// Sizes the member as an array of count elements and returns it.
inline JSON::Value& WriteArray(JSON::Value& obj, std::wstring_view key, size_t count) {
    JSON::Value& arr = obj[key];
    arr.SetTypeArray();
    arr.SetArraySize(count);
    return arr;
}

// Integers of every width keep their 64-bit pattern; floating values are written as doubles.
template <typename T>
void WriteNumber(JSON::Value& obj, std::wstring_view key, T value) {
    if constexpr (std::is_floating_point_v<T>)
        obj[key] = static_cast<double>(value);
    else
        obj[key] = value;
}

}  // namespace metrics::json_fields
