#pragma once

#include <string_view>

namespace Core {

// An RFC 1123 host name: labels of 1 to 63 ASCII letters, digits and '-', neither starting nor
// ending with '-', joined by '.', at most 253 characters in all.
bool IsHostName(std::string_view name);

}  // namespace Core
