#pragma once

// The language of the user interface, with its two-way name table.

#include <cstdint>
#include <string>
#include <string_view>

namespace Core {

enum class Language : uint32_t {
    Russian = 0,  // "ru"
    English = 1,  // "en"
};

// The language of that name; a name outside the table gives Russian.
Language LanguageNameToEnum(std::wstring_view name);
// The name of the language; the empty text for a value outside the table.
const std::wstring& LanguageEnumToName(Language language);

}  // namespace Core
