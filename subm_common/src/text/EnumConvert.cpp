#include "text/EnumConvert.h"

namespace cmn {

EnumConvert::EnumConvert(NameMap&& names) : _names(std::move(names)) {
    // The map walks in ascending value order and emplace keeps the first entry of a name.
    for (const auto& [value, name] : _names)
        _values.emplace(name, value);
}

const std::wstring& EnumConvert::ValueToName(int64_t value) const {
    auto it = _names.find(value);
    return it == _names.end() ? _defaultName : it->second;
}

bool EnumConvert::NameToValue(std::wstring_view name, int64_t& value) const {
    auto it = _values.find(name);
    if (it == _values.end())
        return false;
    value = it->second;
    return true;
}

}  // namespace cmn
