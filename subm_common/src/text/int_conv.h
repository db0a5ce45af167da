#pragma once
// Allocation-free, locale-free conversions between integers and text in caller buffers.
//
// Every operation has a byte (char) and a wide (wchar_t) form that behave the same, character
// for character. Formatters do not know the buffer size (except bytes2hex); the caller provides
// room for, NUL included:
//   unsigned 32-bit decimal 11, signed 32-bit decimal 12, 64-bit decimal 21,
//   byte2hex 3, short2hex 5, int2hex 9, bytes2hex 2 per byte + 1.
// Hexadecimal output uses upper-case digits; input accepts either case.
//
// Parsers take NUL-terminated text, accept no white space, separators or suffixes, and report
// failure only through their result. What the target holds after a failure differs:
//   ch2uint           cleared first, then holds the value of the digits before the rejected one;
//   ch2int            untouched;
//   hex2uint/hex2int  digits are appended to the target's current value (set it to 0 first),
//                     so after a failure it holds what was accumulated on top of the old value;
//   str2uint/str2int  as the hexadecimal form after a "0x"/"0X" prefix, else as the decimal form.
// A null text pointer is rejected (false) without touching the target.

#include <cstdint>
#include <type_traits>

namespace cmn {

// Writes the decimal digits of an unsigned value, most significant first, without a terminator;
// returns the position after the last digit.
template <typename T, typename C>
C* recurse_digit(T value, C* pos) {
    static_assert(std::is_unsigned_v<T>, "recurse_digit takes an unsigned value");
    if (value > 9)
        pos = recurse_digit<T, C>(static_cast<T>(value / 10), pos);
    *pos++ = static_cast<C>('0' + static_cast<int>(value % 10));
    return pos;
}

char* uint2ch(uint32_t value, char* buf);
wchar_t* uint2ch(uint32_t value, wchar_t* buf);
char* uint2ch(uint64_t value, char* buf);
wchar_t* uint2ch(uint64_t value, wchar_t* buf);

char* int2ch(int32_t value, char* buf);
wchar_t* int2ch(int32_t value, wchar_t* buf);
char* int2ch(int64_t value, char* buf);
wchar_t* int2ch(int64_t value, wchar_t* buf);

// uint64_t/int64_t are (unsigned) long here; let (unsigned) long long arguments resolve too.
static_assert(std::is_same_v<int64_t, long> && std::is_same_v<uint64_t, unsigned long>);
inline char* uint2ch(unsigned long long value, char* buf) {
    return uint2ch(uint64_t(value), buf);
}
inline wchar_t* uint2ch(unsigned long long value, wchar_t* buf) {
    return uint2ch(uint64_t(value), buf);
}
inline char* int2ch(long long value, char* buf) {
    return int2ch(int64_t(value), buf);
}
inline wchar_t* int2ch(long long value, wchar_t* buf) {
    return int2ch(int64_t(value), buf);
}

char* byte2hex(uint8_t value, char* buf);
wchar_t* byte2hex(uint8_t value, wchar_t* buf);
char* short2hex(uint16_t value, char* buf);
wchar_t* short2hex(uint16_t value, wchar_t* buf);
char* int2hex(uint32_t value, char* buf);
wchar_t* int2hex(uint32_t value, wchar_t* buf);

// Two digits per byte, in memory order, then NUL. bufSize is in characters; 0 means the caller
// guarantees room for all bytes, otherwise only (bufSize - 1) / 2 bytes are written. A null data
// pointer leaves the buffer untouched; a null buffer is returned as is.
char* bytes2hex(const void* data, uint32_t count, char* buf, uint32_t bufSize);
wchar_t* bytes2hex(const void* data, uint32_t count, wchar_t* buf, uint32_t bufSize);

bool ch2uint(uint32_t& target, const char* text);
bool ch2uint(uint32_t& target, const wchar_t* text);
bool ch2int(int32_t& target, const char* text);
bool ch2int(int32_t& target, const wchar_t* text);
bool hex2uint(uint32_t& target, const char* text);
bool hex2uint(uint32_t& target, const wchar_t* text);
bool hex2int(int32_t& target, const char* text);
bool hex2int(int32_t& target, const wchar_t* text);
bool str2uint(uint32_t& target, const char* text);
bool str2uint(uint32_t& target, const wchar_t* text);
bool str2int(int32_t& target, const char* text);
bool str2int(int32_t& target, const wchar_t* text);

// One byte from up to two hexadecimal characters: "A" and "AZ" give 10, "ZA" and "" give 0.
uint8_t hex2byte(const char* text);
uint8_t hex2byte(const wchar_t* text);
// Four such bytes from the pairs at offsets 0, 2, 4, 6; the first pair is the lowest byte.
// Never reads past the NUL of a shorter text (missing pairs give 0).
uint32_t hex2byte4(const char* text);
uint32_t hex2byte4(const wchar_t* text);

}  // namespace cmn
