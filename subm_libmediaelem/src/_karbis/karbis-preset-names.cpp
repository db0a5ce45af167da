/*
 * Vets preset names by plain string tests, with no file access and no change to the name.
 */
#include "_karbis/karbis-preset-names.h"

namespace media::karbis {

bool HasForbiddenPresetCharacter(std::wstring_view name) {
    static constexpr std::wstring_view kForbidden = L"\\|/:;*%?&^@![]{}<>\"'`~";
    return name.find_first_of(kForbidden) != std::wstring_view::npos;
}

bool IsSafePresetName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L".." || HasForbiddenPresetCharacter(name))
        return false;
    // 0x7F to 0x9F are DEL and the C1 controls; U+00A0 and above pass.
    for (const wchar_t c : name)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return false;
    return true;
}

}  // namespace media::karbis
