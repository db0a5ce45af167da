#pragma once

// Quoting of texts as JSON strings and the forms of numbers; the writer of whole values is
// JSON::Value::GetString, which writes every string and number through these.
//
// Escaped: quotation mark, backslash, slash, and the control characters below U+0020 (the
// usual one-letter escapes, else \u00XX with upper-case digits), and a lone surrogate unit (one
// that is not half of a pair) as its \uXXXX escape, upper-case too, since no UTF-8 or UTF-16 text
// can carry it as it is and the parser reads the escape back as that unit. Everything else is
// written as it is: non-ASCII characters, U+007F, surrogate pairs, and characters above U+FFFF,
// which stay whole so that their UTF-8 form is that of the code point. A value above U+10FFFF,
// which no JSON text can carry, becomes "?".

#include <string>
#include <string_view>

namespace JSON {

// Appends the quoted, escaped text to out and returns out.
std::wstring& PutJsonString(std::wstring& out, std::wstring_view text);
// The quoted, escaped text.
std::wstring PutJsonString(std::wstring_view text);

// Appends the decimal text of the integer to out and returns out.
std::wstring& PutJsonInteger(std::wstring& out, long value);
// The same for an unsigned integer.
std::wstring& PutJsonUnsigned(std::wstring& out, unsigned long value);
// Appends the shortest decimal text that reads back as the value (cmn::float2ch), or null for
// NaN and the infinities, which JSON has no form for; returns out.
std::wstring& PutJsonDouble(std::wstring& out, double value);

}  // namespace JSON
