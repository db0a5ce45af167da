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
    return parser.ParseAscii(utf8, true);
}

}  // namespace JSON
