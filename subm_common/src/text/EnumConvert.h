#pragma once

// Two-way name table of one enumeration: value to name for JSON and logs, name to value for
// reading them back. Built once from a map that it takes over and read-only afterwards, so any
// thread may look names up without a lock.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace cmn {

class EnumConvert {
public:
    using NameMap = std::map<int64_t, std::wstring>;

    // When two values share a name, the name reads back as the lower value.
    explicit EnumConvert(NameMap&& names);
    EnumConvert(const EnumConvert&) = delete;
    EnumConvert& operator=(const EnumConvert&) = delete;

    // The value's name, or the default name (the empty text) for a value without one.
    const std::wstring& ValueToName(int64_t value) const;
    // Exact, case-sensitive match of the whole name. False (value unchanged) for any other text.
    bool NameToValue(std::wstring_view name, int64_t& value) const;

    template <class E>
    const std::wstring& ToName(E value) const {
        return ValueToName(static_cast<int64_t>(value));
    }
    // The value named, or `fallback` when the text is no name.
    template <class E>
    E ToValue(std::wstring_view name, E fallback) const {
        int64_t v = 0;
        return NameToValue(name, v) ? static_cast<E>(v) : fallback;
    }

    const std::wstring& DefaultName() const { return _defaultName; }
    const NameMap& Names() const { return _names; }

private:
    NameMap _names;
    std::map<std::wstring, int64_t, std::less<>> _values;
    std::wstring _defaultName;
};

}  // namespace cmn
