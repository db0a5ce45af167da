#include "Language.h"

#include "text/EnumConvert.h"

namespace Core {

namespace {
// Made on first use, so that callers in other static initialisers find it ready.
const cmn::EnumConvert& LanguageNames() {
    static const cmn::EnumConvert names({{0, L"ru"}, {1, L"en"}});
    return names;
}
}  // namespace

Language LanguageNameToEnum(std::wstring_view name) {
    return LanguageNames().ToValue(name, Language::Russian);
}

const std::wstring& LanguageEnumToName(Language language) {
    return LanguageNames().ToName(language);
}

}  // namespace Core
