/*
 * Converts integers to and from decimal and hexadecimal text. The public overloads are thin
 * wrappers around templates over the character type, so the char and wchar_t forms run the same
 * code. Formatters write into the caller's buffer and return its start, while the bool parsers go
 * through ParseDecimal or HexToUInt, which check for overflow before taking each digit. The
 * decimal parsers start from zero, whereas the hexadecimal ones continue from what the target
 * already holds. No state is kept between calls.
 */
#include "text/int_conv.h"

namespace cmn {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Value of a hexadecimal digit, or -1. Works on the full character value, so wide characters
// outside ASCII never alias a digit.
template <typename C>
inline int HexValue(C c) {
    // The terminating NUL is no digit either and gives -1, which HexToByte relies on to stop at
    // the end of a text.
    if (c >= C('0') && c <= C('9'))
        return int(c - C('0'));
    if (c >= C('A') && c <= C('F'))
        return int(c - C('A')) + 10;
    if (c >= C('a') && c <= C('f'))
        return int(c - C('a')) + 10;
    return -1;
}

// recurse_digit returns the position after the last digit, which is where the NUL goes. Zero gives
// "0".
template <typename T, typename C>
C* UIntToText(T value, C* buf) {
    *recurse_digit<T, C>(value, buf) = C(0);
    return buf;
}

template <typename S, typename C>
C* IntToText(S value, C* buf) {
    using U = std::make_unsigned_t<S>;
    C* p = buf;
    // Negating in the unsigned type avoids signed overflow: -5 is first 4294967291, and 0 minus
    // that wraps to 5.
    U magnitude = static_cast<U>(value);
    if (value < 0) {
        *p++ = C('-');
        magnitude = static_cast<U>(U(0) - magnitude);  // whole even for the most negative value
    }
    *recurse_digit<U, C>(magnitude, p) = C(0);
    return buf;
}

template <typename T, typename C>
C* FixedHex(T value, C* buf) {
    // The width follows from the argument's type, so leading zeros are kept: a 16-bit 0x1AF gives
    // "01AF".
    constexpr int kDigits = int(sizeof(T) * 2);
    for (int i = 0; i < kDigits; ++i)
        buf[i] = C(kHexDigits[(value >> (4 * (kDigits - 1 - i))) & 0xF]);
    buf[kDigits] = C(0);
    return buf;
}

template <typename C>
C* BytesToHex(const void* data, uint32_t count, C* buf, uint32_t bufSize) {
    if (data == nullptr || buf == nullptr)
        return buf;
    // Keeps one place for the NUL and never splits a byte: a bufSize of 8 allows 3 bytes, six
    // digits and the NUL, and a bufSize of 1 yields an empty text.
    if (bufSize != 0 && count > (bufSize - 1) / 2)
        count = (bufSize - 1) / 2;
    const auto* bytes = static_cast<const uint8_t*>(data);
    C* p = buf;
    for (uint32_t i = 0; i < count; ++i) {
        *p++ = C(kHexDigits[bytes[i] >> 4]);
        *p++ = C(kHexDigits[bytes[i] & 0xF]);
    }
    *p = C(0);
    return buf;
}

// Decimal digits into an unsigned 32-bit value; the value is stored in the target after each
// accepted digit, so on failure the target holds the digits read so far.
template <typename C>
bool ParseDecimal(uint32_t& target, const C* text) {
    // An empty text passes with the target unchanged.
    for (; *text != C(0); ++text) {
        const C c = *text;
        if (c < C('0') || c > C('9'))
            return false;
        const uint32_t digit = uint32_t(c - C('0'));
        // Tested before multiplying, because the product could wrap: 429496729 * 10 + 5 is
        // 4294967295, the largest 32-bit value.
        if (target > 429496729u || (target == 429496729u && digit > 5))
            return false;
        target = target * 10 + digit;
    }
    return true;
}

template <typename C>
bool ChToUInt(uint32_t& target, const C* text) {
    if (text == nullptr)
        return false;
    target = 0;
    return ParseDecimal(target, text);
}

template <typename C>
bool ChToInt(int32_t& target, const C* text) {
    if (text == nullptr)
        return false;
    bool negative = false;
    if (*text == C('+')) {
        ++text;
    } else if (*text == C('-')) {
        negative = true;
        ++text;
    }
    // Digits collect in a local, so the caller's target changes only after the whole text and its
    // range have been accepted.
    uint32_t magnitude = 0;
    if (!ParseDecimal(magnitude, text))
        return false;
    if (negative) {
        // The negative side reaches one further than the positive one: 2147483648 is accepted here
        // and becomes -2147483648.
        if (magnitude > 2147483648u)
            return false;
        target = static_cast<int32_t>(0u - magnitude);
    } else {
        if (magnitude > 2147483647u)
            return false;
        target = static_cast<int32_t>(magnitude);
    }
    return true;
}

// Appends hexadecimal digits to the target's current bits.
template <typename C>
bool HexToUInt(uint32_t& target, const C* text) {
    if (text == nullptr)
        return false;
    for (; *text != C(0); ++text) {
        // The top four bits must be free before the shift, and bits already in the target count
        // too. Appending "3F" to 0x12 gives 0x123F; leading zeros on a zero target use up no room.
        if (target > 0x0FFFFFFFu)
            return false;
        const int digit = HexValue(*text);
        if (digit < 0)
            return false;
        target = (target << 4) | uint32_t(digit);
    }
    return true;
}

template <typename C>
bool HexToInt(int32_t& target, const C* text) {
    if (text == nullptr)
        return false;
    // Works on the bit pattern, so "FFFFFFFF" on a zero target gives -1. The bits are written back
    // even after a failure, to match the unsigned form.
    uint32_t bits = static_cast<uint32_t>(target);
    const bool ok = HexToUInt(bits, text);
    target = static_cast<int32_t>(bits);
    return ok;
}

template <typename C>
inline bool HasHexPrefix(const C* text) {
    // The second character is read only when the first is '0', so an empty text is not read past
    // its NUL.
    return text[0] == C('0') && (text[1] == C('x') || text[1] == C('X'));
}

template <typename C>
uint8_t HexToByte(const C* text) {
    if (text == nullptr)
        return 0;
    const int high = HexValue(text[0]);
    if (high < 0)
        return 0;  // also covers the empty text
    // A valid first digit means the text had not ended, so the next character may be read; if it
    // is no digit, the first one alone is the value.
    const int low = HexValue(text[1]);
    return static_cast<uint8_t>(low < 0 ? high : high * 16 + low);
}

template <typename C>
uint32_t HexToByte4(const C* text) {
    if (text == nullptr)
        return 0;
    uint32_t result = 0;
    for (int pair = 0; pair < 4; ++pair) {
        // "01020304" gives 0x04030201. A pair without a valid first digit adds 0 and does not stop
        // the loop, so "ZZ01" gives 0x0100.
        result |= uint32_t(HexToByte(text)) << (8 * pair);
        // Step to the next pair only over characters that exist.
        for (int i = 0; i < 2; ++i) {
            if (*text == C(0))
                return result;
            ++text;
        }
    }
    return result;
}

}  // namespace

char* uint2ch(uint32_t value, char* buf) {
    return UIntToText(value, buf);
}
wchar_t* uint2ch(uint32_t value, wchar_t* buf) {
    return UIntToText(value, buf);
}
char* uint2ch(uint64_t value, char* buf) {
    return UIntToText(value, buf);
}
wchar_t* uint2ch(uint64_t value, wchar_t* buf) {
    return UIntToText(value, buf);
}

char* int2ch(int32_t value, char* buf) {
    return IntToText(value, buf);
}
wchar_t* int2ch(int32_t value, wchar_t* buf) {
    return IntToText(value, buf);
}
char* int2ch(int64_t value, char* buf) {
    return IntToText(value, buf);
}
wchar_t* int2ch(int64_t value, wchar_t* buf) {
    return IntToText(value, buf);
}

// The parameter type of each overload fixes the digit count: two here, four for short2hex and
// eight for int2hex.
char* byte2hex(uint8_t value, char* buf) {
    return FixedHex(value, buf);
}
wchar_t* byte2hex(uint8_t value, wchar_t* buf) {
    return FixedHex(value, buf);
}
char* short2hex(uint16_t value, char* buf) {
    return FixedHex(value, buf);
}
wchar_t* short2hex(uint16_t value, wchar_t* buf) {
    return FixedHex(value, buf);
}
char* int2hex(uint32_t value, char* buf) {
    return FixedHex(value, buf);
}
wchar_t* int2hex(uint32_t value, wchar_t* buf) {
    return FixedHex(value, buf);
}

char* bytes2hex(const void* data, uint32_t count, char* buf, uint32_t bufSize) {
    return BytesToHex(data, count, buf, bufSize);
}
wchar_t* bytes2hex(const void* data, uint32_t count, wchar_t* buf, uint32_t bufSize) {
    return BytesToHex(data, count, buf, bufSize);
}

bool ch2uint(uint32_t& target, const char* text) {
    return ChToUInt(target, text);
}
bool ch2uint(uint32_t& target, const wchar_t* text) {
    return ChToUInt(target, text);
}
bool ch2int(int32_t& target, const char* text) {
    return ChToInt(target, text);
}
bool ch2int(int32_t& target, const wchar_t* text) {
    return ChToInt(target, text);
}
bool hex2uint(uint32_t& target, const char* text) {
    return HexToUInt(target, text);
}
bool hex2uint(uint32_t& target, const wchar_t* text) {
    return HexToUInt(target, text);
}
bool hex2int(int32_t& target, const char* text) {
    return HexToInt(target, text);
}
bool hex2int(int32_t& target, const wchar_t* text) {
    return HexToInt(target, text);
}

bool str2uint(uint32_t& target, const char* text) {
    // The null test has to come first, because HasHexPrefix reads the text.
    if (text == nullptr)
        return false;
    // The two branches treat the old target differently: with 1 in it, "0x10" gives 0x110, while
    // "10" replaces it with 10.
    return HasHexPrefix(text) ? HexToUInt(target, text + 2) : ChToUInt(target, text);
}
bool str2uint(uint32_t& target, const wchar_t* text) {
    if (text == nullptr)
        return false;
    return HasHexPrefix(text) ? HexToUInt(target, text + 2) : ChToUInt(target, text);
}
bool str2int(int32_t& target, const char* text) {
    if (text == nullptr)
        return false;
    // A sign is accepted only in the decimal form: "-0x10" has no prefix at its start, goes to
    // ChToInt and fails at the 'x'.
    return HasHexPrefix(text) ? HexToInt(target, text + 2) : ChToInt(target, text);
}
bool str2int(int32_t& target, const wchar_t* text) {
    if (text == nullptr)
        return false;
    return HasHexPrefix(text) ? HexToInt(target, text + 2) : ChToInt(target, text);
}

// The result cannot tell bad input from a real zero: null, "" and "00" all give 0.
uint8_t hex2byte(const char* text) {
    return HexToByte(text);
}
uint8_t hex2byte(const wchar_t* text) {
    return HexToByte(text);
}
uint32_t hex2byte4(const char* text) {
    return HexToByte4(text);
}
uint32_t hex2byte4(const wchar_t* text) {
    return HexToByte4(text);
}

}  // namespace cmn
