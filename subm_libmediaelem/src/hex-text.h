#pragma once

// Internal: the hexadecimal byte texts of element records (remote-control commands, rotation
// restriction tables).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace media::impl {

// The value of a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c);

// Cuts the text into pieces of two characters (the last may have one), skips a first piece that
// is exactly "0x", and reads every other piece as strtol with base 16 would (blanks, a sign,
// the leading hexadecimal digits; 0 without any), keeping its low 8 bits. Stops after maxBytes.
std::vector<unsigned char> HexPiecesToBytes(std::string_view text, size_t maxBytes = std::string_view::npos);

// Two lower-case hexadecimal digits per byte, high nibble first.
void AppendLowerHex(std::string& out, const unsigned char* bytes, size_t count);

}  // namespace media::impl
