#include "json/json_utf8.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "json/json_push_parser.h"
#include "text/text_conv.h"

namespace JSON {

namespace {

bool IsAscii(std::string_view bytes) {
    const char* p = bytes.data();
    size_t n = bytes.size();
    uint64_t any = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        any |= word;
    }
    for (; i < n; ++i)
        any |= static_cast<unsigned char>(p[i]);
    return (any & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool ParseUtf8(Parser& parser, std::string_view utf8) {
    if (!IsAscii(utf8)) {
        std::wstring wide = text::UTF8_UTF16(utf8);
        return parser.Parse(std::wstring_view(wide), true);
    }
    // ASCII bytes are their own code points, and the text ends at its first NUL as the wide
    // form would.
    utf8 = utf8.substr(0, utf8.find('\0'));
    constexpr size_t kBlock = 4096;
    wchar_t block[kBlock];
    for (size_t at = 0; at < utf8.size();) {
        size_t n = utf8.size() - at < kBlock ? utf8.size() - at : kBlock;
        const unsigned char* src = reinterpret_cast<const unsigned char*>(utf8.data() + at);
        for (size_t i = 0; i < n; ++i)
            block[i] = static_cast<wchar_t>(src[i]);
        at += n;
        if (!parser.Parse(std::wstring_view(block, n), false))
            return false;
        if (parser.IsFinalState())
            return true;
    }
    return parser.Parse(std::wstring_view(), true);
}

}  // namespace JSON
