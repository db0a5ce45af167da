#pragma once

// Two-way table between the values of an enumeration and texts, with a default answer each way
// for what the table does not hold. Filled once (before the service's main code runs) and only
// read afterwards, so any thread may look up without a lock.

#include <map>
#include <utility>

namespace cmn {

template <class T, class Text>
class Bimap {
public:
    using Forward = std::map<T, Text>;

    // The reverse map is filled in ascending value order and keeps the first value of a text
    // that occurs twice.
    Bimap(Forward entries, T defaultValue, Text defaultText)
        : _forward(std::move(entries)),
          _defaultValue(std::move(defaultValue)),
          _defaultText(std::move(defaultText)) {
        for (const auto& [value, text] : _forward)
            _reverse.emplace(text, value);
    }
    Bimap(const Bimap&) = delete;
    Bimap& operator=(const Bimap&) = delete;

    const Text& GetText(const T& value) const {
        auto it = _forward.find(value);
        return it == _forward.end() ? _defaultText : it->second;
    }
    // Exact comparison of the whole text.
    const T& GetValue(const Text& text) const {
        auto it = _reverse.find(text);
        return it == _reverse.end() ? _defaultValue : it->second;
    }

    const Forward& Entries() const { return _forward; }

private:
    Forward _forward;
    std::map<Text, T> _reverse;
    T _defaultValue;
    Text _defaultText;
};

}  // namespace cmn
