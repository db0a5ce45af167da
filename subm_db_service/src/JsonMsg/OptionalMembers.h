#pragma once

// Optional members of the database-service records: written only when they hold a value (no
// key, no null otherwise), and read strictly. A present member of another JSON type leaves the
// member empty and lets the JSON layer's type-mismatch exception out of the reader, so that the
// receiving link drops the whole message rather than acting on half of it.

#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace MelvarDbServiceCommon {

// Writes `value` under `key` when it holds one; otherwise leaves the object unchanged.
template <class T>
void GetOptional(const std::optional<T>& value, JSON::Value& object, std::wstring_view key) {
    if (value.has_value())
        object[key] = *value;
}

// Present: emptied, then set from the member converted to T (JSON::Exception on another type
// or a value out of range, the member staying empty). Absent: emptied. Throws as well when
// `object` is not a JSON object.
template <class T>
void SetOptional(std::optional<T>& value, const JSON::Value& object, std::wstring_view key) {
    const JSON::Value* member = object.Find(key);
    value.reset();
    if (member == nullptr)
        return;
    if constexpr (std::is_same_v<T, std::wstring>)
        value.emplace(static_cast<const std::wstring&>(*member));
    else
        value.emplace(static_cast<T>(*member));
}

// The same rule under the name the block records use.
template <class T>
void DeserializeOptField(std::optional<T>& value, std::wstring_view key, const JSON::Value& object) {
    SetOptional(value, object, key);
}

}  // namespace MelvarDbServiceCommon
