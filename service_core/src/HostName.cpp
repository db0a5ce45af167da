/*
 * Checks a host name by walking it label by label from dot to dot, and rejects it at the first
 * label that breaks a rule.
 */
#include "HostName.h"

#include <cstddef>

namespace Core {

namespace {

constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool IsAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool IsHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostNameLength)
        return false;
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!IsAsciiAlnum(c) && c != '-')
                return false;
        if (dot == std::string_view::npos)
            return true;
        // For "a." start becomes 2, the size of the name, so the next label is empty and the
        // trailing dot is rejected.
        start = dot + 1;
    }
}

}  // namespace Core
