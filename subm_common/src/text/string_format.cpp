#include "text/string_format.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace string_format_detail {

std::wstring FormatWide(const wchar_t* format, ...) {
    // 2047 characters with the NUL; a longer text makes the call fail and gives an empty result.
    wchar_t buf[2047];
    va_list ap;
    va_start(ap, format);
    const int n = std::vswprintf(buf, sizeof(buf) / sizeof(buf[0]), format, ap);
    va_end(ap);
    if (n <= 0) {
        return {};
    }
    return std::wstring(buf, std::wcslen(buf));
}

std::string FormatNarrow(const char* format, ...) {
    // Only 2047 of the 2048 bytes are offered to the call: a longer text is cut to 2046 bytes.
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof(buf) - 1, format, ap);
    va_end(ap);
    if (n <= 0) {
        return {};
    }
    return std::string(buf);
}

}  // namespace string_format_detail
