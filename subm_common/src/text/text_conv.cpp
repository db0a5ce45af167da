/*
 * Converts between wide strings, UTF-8 and two single-byte code pages, transliterates Russian
 * letters and maps letter case. The UTF-8 encoder measures the text first and then writes through
 * a raw pointer, while the decoder sizes its output for the worst case and trims it at the end;
 * both hand ASCII runs to SSE2 helpers where available. The code pages use compile-time tables for
 * decoding and range checks for encoding, and the two directions must stay in step. Case mapping
 * of UTF-8 text goes through wide strings and depends on one locale object, created on first use
 * and shared by the whole process.
 */
#include "text/text_conv.h"

#include <array>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace text {
namespace {

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

bool IsHighSurrogate(uint32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// ---- UTF-8 encoding -------------------------------------------------------------------------

// Bytes needed for the whole text, so the output is allocated once at its exact size.
size_t Utf8Length(const wchar_t* p, const wchar_t* end) {
    // The branches here must give the same sizes as the writing loop in EncodeUtf8, which does no
    // bounds checks: a count that is too small would let it write past the string, one too large
    // would leave NUL bytes at the end.
    size_t n = 0;
    while (p < end) {
        // The cast turns a negative wchar_t into a huge value, so it lands in the last branch
        // instead of passing as ASCII.
        const uint32_t c = static_cast<uint32_t>(*p++);
        if (c < 0x80) {
            n += 1;
        } else if (c < 0x800) {
            n += 2;
        } else if (c < 0xD800 || (c > 0xDFFF && c < 0x10000)) {
            n += 3;
        } else if (c <= 0xDFFF) {
            // Only 0xD800-0xDFFF reaches this branch. A pair consumes both wide characters and
            // counts 4 bytes; a high surrogate followed by anything else counts 1 and leaves the
            // next character to be measured on its own.
            if (IsHighSurrogate(c) && p < end && IsLowSurrogate(static_cast<uint32_t>(*p))) {
                ++p;
                n += 4;
            } else {
                n += 1;  // lone surrogate: "?"
            }
        } else if (c <= kMaxCodePoint) {
            n += 4;
        } else {
            n += 1;  // beyond Unicode: "?"
        }
    }
    return n;
}

// Writes one code point and returns the position after it; the caller must have provided the room
// and already replaced surrogates and values above 0x10FFFF. For example 0x20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
char* PutUtf8(char* o, uint32_t c) {
    if (c < 0x80) {
        *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *o++ = static_cast<char>(0xC0 | (c >> 6));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *o++ = static_cast<char>(0xE0 | (c >> 12));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *o++ = static_cast<char>(0xF0 | (c >> 18));
        *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return o;
}

// Writes the run of ASCII characters that starts at p (at least one), advancing both pointers.
// The output has exactly the room the rest of the text needs, at least one byte per character.
inline void PackAsciiRun(const wchar_t*& p, const wchar_t* end, char*& o) {
#if defined(__SSE2__)
    // Each 128-bit load below is taken as four characters, which holds only for a 32-bit wchar_t.
    static_assert(sizeof(wchar_t) == 4);
    // A character is ASCII exactly when no bit above the low seven is set, so ANDing with this
    // mask must give zero.
    const __m128i non_ascii = _mm_set1_epi32(~0x7F);
    const __m128i zero = _mm_setzero_si128();
    // Eight characters left in the input mean at least eight bytes left in the output, so the full
    // 8-byte store below stays in bounds even when only part of it is kept.
    while (end - p >= 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
        // Eight bytes are stored; only the ASCII ones are kept (o advances by their count).
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), zero);
        // Both packing steps saturate, which leaves values up to 0x7F exact. Larger ones may be
        // stored as garbage, but o does not move past them and the bytes are written again later.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o), bytes);
        // The mask holds four bits per character, a in the low half and b in the high half, all
        // set for an ASCII character.
        const unsigned ascii =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(a, non_ascii), zero))) |
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(b, non_ascii), zero)))
                << 16;
        if (ascii != 0xFFFFFFFFu) {
            // The lowest clear bit of the mask belongs to the first non-ASCII character. If that
            // is the third one, the bit is number 8 and 8 / 4 = 2 characters are kept. In a later
            // round k can be 0, which just ends the run.
            const int k = __builtin_ctz(~ascii) / 4;
            p += k;
            o += k;
            return;
        }
        p += 8;
        o += 8;
    }
#endif
    // Finishes the last few characters one by one, or the whole run when SSE2 is not available.
    while (p < end && static_cast<uint32_t>(*p) < 0x80) {
        *o++ = static_cast<char>(*p++);
    }
}

std::string EncodeUtf8(std::wstring_view s) {
    const wchar_t* p = s.data();
    const wchar_t* const end = p + s.size();
    // Size without branches (the loop vectorises); surrogates and values beyond Unicode are rare
    // and need the exact count.
    size_t n = 0;
    // Collects a flag over the whole text instead of leaving the loop early, which keeps the loop
    // free of branches.
    uint32_t special = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const uint32_t c = static_cast<uint32_t>(p[i]);
        // Each comparison adds one byte: 0x41 gives 1, 0x0416 gives 2, 0x20AC gives 3 and 0x1F600
        // gives 4. Surrogates and values beyond Unicode are miscounted here, which is why they set
        // special.
        n += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000);
        // The unsigned subtraction wraps for values below 0xD800, so the single comparison is true
        // only for 0xD800-0xDFFF.
        special |= static_cast<uint32_t>(c - 0xD800 < 0x800) | static_cast<uint32_t>(c > kMaxCodePoint);
    }
    if (special != 0) {
        n = Utf8Length(p, end);
    }
    // From here on o is trusted to end exactly at the end of out; nothing below checks it.
    std::string out(n, '\0');
    char* o = out.data();
    while (p < end) {
        uint32_t c = static_cast<uint32_t>(*p);
        // PackAsciiRun always advances by at least this one character, so the loop cannot stall.
        if (c < 0x80) {
            PackAsciiRun(p, end, o);
            continue;
        }
        if (c < 0x800) {
            // Runs of two-byte characters (Cyrillic words) stay in this loop.
            do {
                o[0] = static_cast<char>(0xC0 | (c >> 6));
                o[1] = static_cast<char>(0x80 | (c & 0x3F));
                o += 2;
                // The test below also loads the next character into c. Thanks to unsigned wrap it
                // accepts just 0x80-0x7FF; anything else ends the run and is read again by the
                // outer loop.
                ++p;
            } while (p < end && (c = static_cast<uint32_t>(*p)) - 0x80 < 0x780);
            continue;
        }
        ++p;
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (IsHighSurrogate(c) && p < end && IsLowSurrogate(static_cast<uint32_t>(*p))) {
                // Each surrogate carries ten bits. For 0xD83D 0xDE00 this is 0x10000 + (0x3D <<
                // 10) + 0x200 = 0x1F600. The low surrogate is consumed here, matching the 4 bytes
                // counted by Utf8Length.
                c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(*p++) - 0xDC00);
            } else {
                c = '?';
            }
        } else if (c > kMaxCodePoint) {
            c = '?';
        }
        o = PutUtf8(o, c);
    }
    return out;
}

// ---- UTF-8 decoding -------------------------------------------------------------------------

// Copies the run of ASCII bytes that starts at p (at least one byte), advancing both pointers.
// The output has room for one character per input byte.
inline void CopyAsciiRun(const unsigned char*& p, const unsigned char* end, wchar_t*& o) {
#if defined(__SSE2__)
    // Interleaving with zero bytes twice widens 8 bits to 16 and then to 32, so each input byte
    // becomes one wide character.
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i lo = _mm_unpacklo_epi8(v, zero);
        const __m128i hi = _mm_unpackhi_epi8(v, zero);
        // All 16 are stored; only the ASCII ones are kept (o advances by their count), the rest
        // is overwritten later. o + 16 stays inside the output because p + 16 is inside the input.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4), _mm_unpackhi_epi16(lo, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpacklo_epi16(hi, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 12), _mm_unpackhi_epi16(hi, zero));
        // One bit per input byte, set when its top bit is set. The number of trailing zero bits is
        // therefore the count of leading ASCII bytes.
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high != 0) {
            const int k = __builtin_ctz(high);
            p += k;
            o += k;
            return;
        }
        p += 16;
        o += 16;
    }
#endif
    while (p < end && *p < 0x80) {
        *o++ = static_cast<wchar_t>(*p++);
    }
}

// Decodes RFC 3629 UTF-8 into out (sized to the input length beforehand). Returns false for
// ill-formed input; a valid but incomplete final sequence is dropped.
bool DecodeUtf8(std::string_view s, std::wstring& out) {
    // Each sequence yields one character from one or more bytes, so the input length is an upper
    // bound and the writes below need no checks. Both successful exits trim the string; after a
    // false return its content is meaningless.
    out.resize(s.size());
    wchar_t* o = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    while (p < end) {
        const uint32_t lead = *p;
        if (lead < 0x80) {
            CopyAsciiRun(p, end, o);
            continue;
        }
        // Two-byte characters (Cyrillic) take the short road.
        if (lead >= 0xC2 && lead < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
            // Example: D0 9F gives (0x10 << 6) | 0x1F = 0x041F. A truncated or malformed pair
            // never enters here but goes to the general path below, which tells the two cases
            // apart.
            do {
                *o++ = static_cast<wchar_t>(((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu));
                p += 2;
            } while (end - p >= 2 && static_cast<unsigned>(p[0] - 0xC2) < 0x1E && (p[1] & 0xC0) == 0x80);
            continue;
        }
        // The allowed range of the second byte excludes overlong forms, surrogates and values
        // above U+10FFFF (RFC 3629, section 4).
        size_t tail;
        uint32_t cp;
        // The limits apply to the second byte only; later bytes may be anything in 0x80-0xBF.
        unsigned lo = 0x80, hi = 0xBF;
        // A continuation byte cannot start a sequence, and 0xC0 and 0xC1 could only encode values
        // below 0x80.
        if (lead < 0xC2) {
            return false;
        } else if (lead < 0xE0) {
            tail = 1;
            cp = lead & 0x1F;
        } else if (lead < 0xF0) {
            tail = 2;
            cp = lead & 0x0F;
            // The narrowed limits sit right at the borders: E0 A0 80 is 0x800, the first value
            // that needs three bytes, and ED 9F BF is 0xD7FF, the last one before the surrogates.
            if (lead == 0xE0) {
                lo = 0xA0;
            } else if (lead == 0xED) {
                hi = 0x9F;
            }
        } else if (lead < 0xF5) {
            tail = 3;
            cp = lead & 0x07;
            // Likewise F0 90 80 80 is 0x10000 and F4 8F BF BF is 0x10FFFF.
            if (lead == 0xF0) {
                lo = 0x90;
            } else if (lead == 0xF4) {
                hi = 0x8F;
            }
        } else {
            return false;
        }
        const size_t avail = static_cast<size_t>(end - p) - 1;
        for (size_t k = 1; k <= tail; ++k) {
            // The check comes before p[k] is read, and the bytes that are present are validated
            // first. So E2 82 at the end of the text is dropped as incomplete, while E2 41 makes
            // the whole input ill-formed.
            if (k > avail) {
                // Cut off by the end of the text: keep what came before, drop the rest.
                out.resize(static_cast<size_t>(o - out.data()));
                return true;
            }
            const unsigned b = p[k];
            if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        *o++ = static_cast<wchar_t>(cp);
        p += tail + 1;
    }
    out.resize(static_cast<size_t>(o - out.data()));
    return true;
}

// ---- Single-byte code pages -----------------------------------------------------------------

using DecodeTable = std::array<wchar_t, 256>;

// Built at compile time. Bytes 0xC0-0xFF map in one block, 0xC0 + 0x350 = 0x0410 up to 0xFF +
// 0x350 = 0x044F. Bytes without a branch become "?", including those below 0x20 such as tabs and
// line breaks. EncodeW1251 mirrors these ranges, so change both together.
constexpr DecodeTable MakeW1251Table() {
    DecodeTable t{};
    for (int b = 0; b < 256; ++b) {
        wchar_t c = L'?';
        if (b >= 0x20 && b <= 0x7F) {
            c = static_cast<wchar_t>(b);
        } else if (b == 0xA7) {
            c = 0x00A7;
        } else if (b == 0xA8) {
            c = 0x0401;
        } else if (b == 0xB8) {
            c = 0x0451;
        } else if (b == 0xB9) {
            c = 0x2116;
        } else if (b >= 0xC0) {
            c = static_cast<wchar_t>(b + 0x350);
        }
        t[b] = c;
    }
    return t;
}

// The letters lie in two blocks with different offsets: 0x80 + 0x390 = 0x0410 up to 0xAF for
// 0x043F, then 0xE0 + 0x360 = 0x0440 up to 0xEF for 0x044F. Ё and ё have no entry here or in
// EncodeCP866 and become "?".
constexpr DecodeTable MakeCP866Table() {
    DecodeTable t{};
    for (int b = 0; b < 256; ++b) {
        wchar_t c = L'?';
        if (b >= 0x20 && b <= 0x7F) {
            c = static_cast<wchar_t>(b);
        } else if (b >= 0x80 && b <= 0xAF) {
            c = static_cast<wchar_t>(b + 0x390);
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = static_cast<wchar_t>(b + 0x360);
        }
        t[b] = c;
    }
    return t;
}

constexpr DecodeTable kW1251 = MakeW1251Table();
constexpr DecodeTable kCP866 = MakeCP866Table();

std::wstring DecodeByTable(std::string_view s, const DecodeTable& table) {
    std::wstring out(s.size(), L'\0');
    for (size_t i = 0; i < s.size(); ++i) {
        // The cast matters where char is signed: byte 0xC0 would otherwise be a negative index.
        out[i] = table[static_cast<unsigned char>(s[i])];
    }
    return out;
}

char EncodeW1251(uint32_t c) {
    if (c >= 0x20 && c <= 0x7F) {
        return static_cast<char>(c);
    }
    if (c == 0x00A7) {
        return static_cast<char>(0xA7);
    }
    if (c >= 0x0410 && c <= 0x044F) {
        // Inverse of the table offset: 0x0410 - 0x350 = 0xC0.
        return static_cast<char>(c - 0x350);
    }
    if (c == 0x0451) {
        return static_cast<char>(0xB8);
    }
    if (c == 0x0401) {
        return static_cast<char>(0xA8);
    }
    if (c == 0x2116) {
        return static_cast<char>(0xB9);
    }
    return '?';
}

char EncodeCP866(uint32_t c) {
    if (c >= 0x20 && c <= 0x7F) {
        return static_cast<char>(c);
    }
    if (c >= 0x0410 && c <= 0x043F) {
        return static_cast<char>(c - 0x390);
    }
    if (c >= 0x0440 && c <= 0x044F) {
        return static_cast<char>(c - 0x360);
    }
    return '?';
}

// The encoder is a template argument, so it is fixed at compile time. Each wide character gives
// exactly one byte, and a surrogate pair therefore gives two "?".
template <char (*Encode)(uint32_t)>
std::string EncodeSingleByte(std::wstring_view s) {
    std::string out(s.size(), '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        out[i] = Encode(static_cast<uint32_t>(s[i]));
    }
    return out;
}

wchar_t AsciiChar(char b) {
    const auto u = static_cast<unsigned char>(b);
    return u < 0x80 ? static_cast<wchar_t>(u) : L'?';
}

// ---- Transliteration ------------------------------------------------------------------------

// Indexed by code point - 0x410: А..Я, then а..я.
// clang-format off
constexpr const wchar_t* kTranslit[64] = {
    L"A",  L"B", L"V",  L"G",  L"D", L"E",  L"ZH", L"Z",  L"I",   L"JJ", L"K",  L"L",  L"M",
    L"N",  L"O", L"P",  L"R",  L"S", L"T",  L"U",  L"F",  L"KH",  L"C",  L"CH", L"SH", L"SHH",
    L"\"", L"Y", L"'",  L"EH", L"JU", L"JA",
    L"a",  L"b", L"v",  L"g",  L"d", L"e",  L"zh", L"z",  L"i",   L"jj", L"k",  L"l",  L"m",
    L"n",  L"o", L"p",  L"r",  L"s", L"t",  L"u",  L"f",  L"kh",  L"c",  L"ch", L"sh", L"shh",
    L"\"", L"y", L"'",  L"eh", L"ju", L"ja",
};
// clang-format on

// ---- Locale ---------------------------------------------------------------------------------

UtfLocale MakeUtfLocale() {
    UtfLocale r;
    try {
        // Until this succeeds r.locale is a copy of the current global C++ locale, which remains
        // the last resort if the fallbacks below fail too.
        r.locale = std::locale("C.UTF-8");
        r.found = true;
        r.message = "Init UTF-8 locale OK :" + r.message;
    } catch (const std::runtime_error&) {
        r.message += " 'C.UTF-8' locale not found.";
        // Changes the C library's process-wide locale; done once, inside the guarded creation.
        if (const char* name = std::setlocale(LC_ALL, "")) {
            try {
                r.locale = std::locale(name);
            } catch (const std::runtime_error&) {
                // Keep the default locale: case mapping must still work in some form.
            }
        }
        r.message = "Init UTF-8 locale FAIL :" + r.message + " Select current locale.";
    }
    r.message += " Selected Locale: " + r.locale.name();
    return r;
}

template <bool Upper>
void TransformCase(std::wstring& s) {
    // Fetched before the check for empty text, so even an empty string triggers the creation of
    // the locale on the first call.
    const std::locale& loc = GetStdUtf8Locale();
    if (s.empty() || !std::has_facet<std::ctype<wchar_t>>(loc)) {
        return;
    }
    const auto& facet = std::use_facet<std::ctype<wchar_t>>(loc);
    wchar_t* const b = s.data();
    if constexpr (Upper) {
        // The facet maps the range in place, character by character, so the length never changes.
        facet.toupper(b, b + s.size());
    } else {
        facet.tolower(b, b + s.size());
    }
}

}  // namespace

std::string UTF16_UTF8(std::wstring_view s) {
    try {
        return EncodeUtf8(s);
    } catch (...) {
        // Running out of memory gives an empty string, which a caller cannot tell from the result
        // for empty input.
        return {};
    }
}

std::wstring UTF8_UTF16(std::string_view s) {
    try {
        std::wstring out;
        if (DecodeUtf8(s, out)) {
            return out;
        }
    } catch (...) {
    }
    try {
        return ASCII_UTF16(s);
    } catch (...) {
        return {};
    }
}

std::wstring ASCII_UTF16(std::string_view s) {
    std::wstring out(s.size(), L'\0');
    for (size_t i = 0; i < s.size(); ++i) {
        out[i] = AsciiChar(s[i]);
    }
    return out;
}

void ASCII_UTF16(std::string_view s, std::wstring& append_to) {
    const size_t old = append_to.size();
    // Grows the string once and then fills only the new part; the existing text is left as it was.
    append_to.resize(old + s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        append_to[old + i] = AsciiChar(s[i]);
    }
}

void ASCII_UTF16(std::string_view s, std::wostringstream& out) {
    for (char b : s) {
        // put is unformatted output, so a width or fill set on the stream has no effect on these
        // characters.
        out.put(AsciiChar(b));
    }
}

// Unlike the UTF-8 functions, the code page conversions catch nothing, so a failed allocation
// reaches the caller.
std::string UTF16_W1251(std::wstring_view s) {
    return EncodeSingleByte<EncodeW1251>(s);
}
std::wstring W1251_UTF16(std::string_view s) {
    return DecodeByTable(s, kW1251);
}
std::string UTF16_CP866(std::wstring_view s) {
    return EncodeSingleByte<EncodeCP866>(s);
}
std::wstring CP866_UTF16(std::string_view s) {
    return DecodeByTable(s, kCP866);
}

std::wstring RussianTranslit(std::wstring_view s) {
    std::wstring out;
    // Only a starting size: a letter can become up to three characters, as in "Щука", which gives
    // "SHHuka".
    out.reserve(s.size());
    for (wchar_t c : s) {
        // This range check keeps the index within the 64 entries of kTranslit. Ё and ё lie outside
        // the contiguous block and need their own branches.
        if (c >= 0x0410 && c <= 0x044F) {
            out += kTranslit[c - 0x0410];
        } else if (c == 0x0401) {
            out += L"JO";
        } else if (c == 0x0451) {
            out += L"jo";
        } else {
            out += c;
        }
    }
    return out;
}

void TransformToLower(std::wstring& s) {
    TransformCase<false>(s);
}
void TransformToUpper(std::wstring& s) {
    TransformCase<true>(s);
}

std::wstring ToLower(std::wstring_view s) {
    std::wstring r(s);
    TransformToLower(r);
    return r;
}

std::wstring ToUpper(std::wstring_view s) {
    std::wstring r(s);
    TransformToUpper(r);
    return r;
}

std::string ToLowerUtf8(std::string_view s) {
    // Ill-formed input is not returned unchanged: its non-ASCII bytes have already become "?"
    // before the case is mapped.
    std::wstring w = UTF8_UTF16(s);
    TransformToLower(w);
    return UTF16_UTF8(w);
}

std::string ToUpperUtf8(std::string_view s) {
    std::wstring w = UTF8_UTF16(s);
    TransformToUpper(w);
    return UTF16_UTF8(w);
}

// Initialisation of the local static is thread-safe: concurrent first callers wait for a single
// creation. The returned reference stays valid as long as the static lives.
const UtfLocale& GetUtfLocale() {
    // A failed creation (an exception) leaves the static unmade, so the next call tries again.
    static const UtfLocale utf_locale = MakeUtfLocale();
    return utf_locale;
}

const std::locale& GetStdUtf8Locale() {
    return GetUtfLocale().locale;
}

bool CheckUtf8Locale(std::string* message) {
    // Asking for the status also creates the locale if nothing has used it yet.
    const UtfLocale& l = GetUtfLocale();
    if (message != nullptr) {
        *message = l.message;
    }
    return l.found;
}

}  // namespace text
