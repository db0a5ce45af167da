#pragma once

// Structural equality of JSON trees, shared by the JSON tests and the fuzz target: equal kinds
// and payloads, doubles compared by bit pattern, object members by key.

#include <cmath>
#include <cstring>
#include <string>

#include "json/json_value.h"

namespace json_test {

// The writer puts non-finite doubles out as null: with kNonFiniteIsNull a non-finite double on
// the left equals the literal null on the right (what a written-and-read-back tree holds).
enum class JsonTreeCompare { kExact, kNonFiniteIsNull };

inline bool Equal(const JSON::Value& a, const JSON::Value& b, JsonTreeCompare mode = JsonTreeCompare::kExact) {
    if (mode == JsonTreeCompare::kNonFiniteIsNull && a.Type() == JSON::ObjectType_Double &&
        b.Type() == JSON::ObjectType_Literal)
        return !std::isfinite(static_cast<double>(a)) && b.GetString() == L"null";
    if (a.Type() != b.Type())
        return false;
    switch (a.Type()) {
        case JSON::ObjectType_Undefined:
            return true;
        case JSON::ObjectType_Literal:
            return a.GetString() == b.GetString();
        case JSON::ObjectType_Integer:
            // The text tells a large unsigned value from the negative one of the same bits.
            return static_cast<long>(a) == static_cast<long>(b) && a.GetString() == b.GetString();
        case JSON::ObjectType_Double: {
            double x = a, y = b;
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case JSON::ObjectType_String:
            return static_cast<const std::wstring&>(a) == static_cast<const std::wstring&>(b);
        case JSON::ObjectType_Array:
            if (a.ArraySize() != b.ArraySize())
                return false;
            for (size_t i = 0; i < a.ArraySize(); ++i)
                if (!Equal(a[i], b[i], mode))
                    return false;
            return true;
        case JSON::ObjectType_Object: {
            if (a.ObjectSize() != b.ObjectSize())
                return false;
            bool same = true;
            a.EnumSubObjects([&](const std::wstring& key, const JSON::Value& member) {
                const JSON::Value* other = b.Find(key);
                same = same && other != nullptr && Equal(member, *other, mode);
            });
            return same;
        }
        default:
            return false;
    }
}

}  // namespace json_test
