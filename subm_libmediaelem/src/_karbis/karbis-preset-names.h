#pragma once

// The checks every preset name passes before it becomes part of a file name.

#include <string_view>

namespace media::karbis {

// Holds one of the characters a preset name may not contain: \ | / : ; * % ? & ^ @ ! [ ] { } < > " ' ` ~
bool HasForbiddenPresetCharacter(std::wstring_view name);

// A name that stays inside its folder: not empty, not "." or "..", no forbidden character and no
// control character.
bool IsSafePresetName(std::wstring_view name);

}  // namespace media::karbis
