#pragma once
// Conversions between the program's wide strings and byte encodings.
//
// In these names "UTF16" means the program's wide string: 32-bit wchar_t, one code point per
// character. "UTF8", "ASCII", "W1251" (Windows-1251) and "CP866" (code page 866) are byte
// encodings; X_Y converts from X to Y. Nothing here reports an error: a character that cannot be
// represented becomes one "?".

#include <iosfwd>
#include <locale>
#include <string>
#include <string_view>

namespace text {

// Standard UTF-8 in one to four bytes per code point, no byte-order mark. A high/low surrogate
// pair held in two wide characters becomes the one 4-byte sequence of its code point; a lone
// surrogate and a value above U+10FFFF become "?".
std::string UTF16_UTF8(std::wstring_view s);

// Well-formed UTF-8 gives one wide character per code point (a leading byte-order mark is kept
// as U+FEFF). Ill-formed input gives ASCII_UTF16 of the whole input; a multi-byte sequence cut
// off by the end of the input is dropped.
std::wstring UTF8_UTF16(std::string_view s);

// Bytes 0x00-0x7F keep their value, bytes 0x80-0xFF become "?".
std::wstring ASCII_UTF16(std::string_view s);
void ASCII_UTF16(std::string_view s, std::wstring& append_to);
void ASCII_UTF16(std::string_view s, std::wostringstream& out);

std::string UTF16_W1251(std::wstring_view s);
std::wstring W1251_UTF16(std::string_view s);
std::string UTF16_CP866(std::wstring_view s);
std::wstring CP866_UTF16(std::string_view s);

// Cyrillic letters (А-я, Ё, ё) to Latin letters; every other character is kept.
std::wstring RussianTranslit(std::wstring_view s);

// Case mapping through the process UTF-8 locale; one character to one character.
void TransformToLower(std::wstring& s);
void TransformToUpper(std::wstring& s);
std::wstring ToLower(std::wstring_view s);
std::wstring ToUpper(std::wstring_view s);
std::string ToLowerUtf8(std::string_view s);
std::string ToUpperUtf8(std::string_view s);

// The process-wide locale used for case mapping, chosen once on first use.
struct UtfLocale {
    bool found = false;   // "C.UTF-8" could be created
    std::locale locale;   // used for all case mapping
    std::string message;  // which locale was chosen, for the start-up log
};

const UtfLocale& GetUtfLocale();
const std::locale& GetStdUtf8Locale();
// Returns the found flag; copies the initialisation message into *message when not null.
bool CheckUtf8Locale(std::string* message);

}  // namespace text
