#pragma once

// Quoting of texts as JSON strings; the writer of whole values is JSON::Value::GetString.
//
// Escaped: quotation mark, backslash, slash, and the control characters below U+0020 (the
// usual one-letter escapes, else \u00XX with upper-case digits). Everything else is written as
// it is: non-ASCII characters, U+007F, surrogate units, and characters above U+FFFF, which stay
// whole so that their UTF-8 form is that of the code point. A value above U+10FFFF, which no
// JSON text can carry, becomes "?".

#include <string>
#include <string_view>

namespace JSON {

// Appends the quoted, escaped text to out and returns out.
std::wstring& PutJsonString(std::wstring& out, std::wstring_view text);
// The quoted, escaped text.
std::wstring PutJsonString(std::wstring_view text);

}  // namespace JSON
