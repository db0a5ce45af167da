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

// One list makes an enumeration and its name table, so that neither restates the other. The list
// is a macro of one argument X that names each enumerator as X(Name, value), written as the
// enumerator's own name, or X(Name, value, "text") for another text:
//
//     #define PLAY_MODE_LIST(X) X(Manual, 0) X(Live, 1) X(Auto, 2)
//     CMN_ENUM_CLASS(PlayMode, uint32_t, PLAY_MODE_LIST);                 // in the header
//     const cmn::EnumConvert PLAY_MODE_CONV(CMN_ENUM_NAMES(PLAY_MODE_LIST));  // in one source
#define CMN_ENUM_CLASS(Type, Base, LIST) enum class Type : Base { LIST(CMN_ENUM_ENUMERATOR_) }
#define CMN_ENUM_NAMES(LIST) cmn::EnumConvert::NameMap({LIST(CMN_ENUM_NAME_ENTRY_)})

#define CMN_ENUM_ENUMERATOR_(name, value, ...) name = value,
#define CMN_ENUM_NAME_ENTRY_(name, value, ...) \
    {static_cast<int64_t>(value), L"" CMN_ENUM_TEXT_(#name __VA_OPT__(, ) __VA_ARGS__)},
// The given text when there is one, the enumerator's name otherwise.
#define CMN_ENUM_TEXT_(name, ...) CMN_ENUM_SECOND_(name __VA_OPT__(, ) __VA_ARGS__, name)
#define CMN_ENUM_SECOND_(first, second, ...) second
