/*
 * Turns hexadecimal text into bytes and back. HexPiecesToBytes cuts the text and hands each piece
 * to HexTextPieceToByte, which reports no errors: a piece without digits simply gives 0.
 */
#include "hex-text.h"

#include <algorithm>

#include "_libmediaelem-init.h"

namespace media::impl {

namespace {

const LibraryInitTerm hex_text_library_holder;

unsigned char HexTextPieceToByte(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-'))
        negative = piece[i++] == '-';
    long value = 0;
    for (; i < piece.size() && HexDigitValue(piece[i]) >= 0; ++i)
        value = value * 16 + HexDigitValue(piece[i]);
    // A piece has at most two characters, so value stays within 255 and a negated one wraps modulo
    // 256: "-1" gives 255.
    return static_cast<unsigned char>(negative ? -value : value);
}

}  // namespace

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::vector<unsigned char> HexPiecesToBytes(std::string_view text, size_t maxBytes) {
    std::vector<unsigned char> bytes;
    bytes.reserve(std::min(text.size() / 2 + 1, maxBytes));
    for (size_t pos = 0; pos < text.size() && bytes.size() < maxBytes; pos += 2) {
        std::string_view piece = text.substr(pos, 2);
        // The skipped prefix does not count towards maxBytes. Only the lower-case form matches:
        // "0x1f" gives 31, while "0X1f" gives 0 and then 31, as reading "0X" stops at the X.
        if (pos == 0 && piece == "0x")
            continue;
        bytes.push_back(HexTextPieceToByte(piece));
    }
    return bytes;
}

void AppendLowerHex(std::string& out, const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
}

}  // namespace media::impl
