#pragma once
// Short, locale-free decimal text of a double that reads back (strtod) as the same double.
//
// Layout: plain decimal with at least one digit after the point ("1.0", "0.1", "123.456",
// "1000000000000000.0", "0.000001") while the decimal point lies within 16 places left of the
// first digit and 5 zeros right of the point; otherwise exponent form without "+" and without
// leading exponent zeros ("1e16", "1.5e-7", "5e-324"). Zero is "0.0", negative zero "-0.0".
// Digits are those of Grisu2: at most 17, usually but not always the shortest that read back.
//
// Infinities and NaNs are not singled out: they come out, with their sign, as numbers just above
// the largest double (1.797693134862316e308 for infinity, more for NaNs) that read back as
// infinity, so the text stays a valid number wherever it is written.

#include <cstdint>
#include <string>

namespace cmn {

// The byte form writes at most 26 characters (NUL included); the wide form needs the same.
char* float2ch(double value, char* buf);
wchar_t* float2ch(double value, wchar_t* buf);
std::string float2str(double value);
std::wstring float2wstr(double value);

namespace impl {
// Powers of ten 10^(-348 + 8*i), i = 0..86: 64-bit significand with the top bit set (rounded to
// nearest) and the matching binary exponent.
inline constexpr int kCachedPowersCount = 87;
extern const uint64_t kCachedPowers_F[kCachedPowersCount];
extern const int16_t kCachedPowers_E[kCachedPowersCount];
}  // namespace impl

}  // namespace cmn
