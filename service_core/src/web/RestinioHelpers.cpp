/*
 * Translates between the HTTP library's view of a request or reply and the types route handlers
 * work with. Status codes are looked up in a sorted constant table. A JSON body passes three
 * stages in order, a byte check, a check that it is one whole value, and the building of the tree,
 * and failing at one of them gives the same service error. Header values and route parameters are
 * copied into wide strings, so the results do not depend on the lifetime of the request.
 */
#include "web/RestinioHelpers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "json/json_push_parser.h"
#include "text/text_conv.h"
#include "web/internal/RestinioNative.h"

namespace Web::Restinio {

namespace restinio_helpers {

// Reason points to a string literal, so it stays valid for as long as the program runs.
struct Phrase {
    uint16_t Code;
    const char* Reason;
};

// The codes the service answers with; ascending, for the binary search.
constexpr std::array<Phrase, 52> kPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {440, "Login Time-Out"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version not supported"},
    {507, "Insufficient Storage"},
    {511, "Network Authentication Required"},
}};

// Builds the error without throwing it, so the body and route parameter checks report the same
// text and code.
ServiceException CannotParse() { return ServiceException("Can't parse request string to JSON::Value", 422, ""); }

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short, and no NUL (a JSON text never holds one unescaped).
bool IsStrictUtf8(std::string_view text) {
    // Read as unsigned bytes, so that values from 0x80 up compare as positive numbers.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c == 0)
            return false;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t length;
        uint32_t lowest;
        uint32_t value;
        // C0 and C1 are left out because they could only begin overlong forms. The lead byte sets
        // the length, the smallest value that needs that length, and the first bits: E2 82 AC
        // starts with 2, becomes 0x82, then 0x20AC.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, lowest = 0x80, value = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, lowest = 0x800, value = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, lowest = 0x10000, value = c & 0x07u;
        } else {
            return false;
        }
        // Must come before the loop below, which reads up to `length` bytes from p.
        if (static_cast<size_t>(end - p) < length)
            return false;
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0u) != 0x80u)
                return false;
            value = (value << 6) | (p[i] & 0x3Fu);
        }
        // E0 80 AF decodes to 0x2F, below 0x800, and is refused as overlong; ED A0 80 gives the
        // surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the end of Unicode.
        if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        p += length;
    }
    return true;
}

// Exactly one JSON value with nothing but white space after it. The tree builder stops at the
// end of the first value, as the message streams need; a request body is the whole document,
// so the rest is read here too.
bool IsOneJsonValue(std::string_view utf8) {
    const std::wstring text = text::UTF8_UTF16(utf8);
    JSON::Parser parser(nullptr);
    for (wchar_t unit : text)
        if (!parser.Parse(static_cast<unsigned int>(unit)))
            return false;
    // Getting through the text without an error is not enough; the parser must also accept the end
    // of input and be in its final state.
    return parser.ParseEndStream() && parser.IsFinalState();
}

}  // namespace restinio_helpers

StatusLine StatusCodeToRestinioStatusLine(uint16_t code) {
    using restinio_helpers::kPhrases;
    // Finds the first code that is not below the wanted one. For 418 that is 421, which differs,
    // so the fallback applies; for 600 it is the end of the table, which must not be read. 500
    // itself is not in the table and gets its phrase from the fallback.
    auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), code,
                               [](const restinio_helpers::Phrase& p, uint16_t c) { return p.Code < c; });
    if (it != kPhrases.end() && it->Code == code)
        return StatusLine{code, it->Reason};
    return StatusLine{500, "Internal Server Error"};
}

JSON::Value ExtractJsonValue(const RequestHandle& request) {
    const std::string_view body(request.Body());
    // The byte check comes first, so only well-formed UTF-8 reaches the conversion to wide text.
    if (!restinio_helpers::IsStrictUtf8(body) || !restinio_helpers::IsOneJsonValue(body))
        throw restinio_helpers::CannotParse();
    JSON::Value out;
    // Stays false when the parser throws, so an exception and a plain refusal end in the same 422
    // error.
    bool parsed = false;
    try {
        parsed = JSON::Value::Parse(body, out);
    } catch (const std::exception&) {
        // Some malformed texts are reported by an exception of the parser rather than false.
    }
    if (!parsed)
        throw restinio_helpers::CannotParse();
    return out;
}

std::optional<std::wstring> GetHeaderValue(const RequestHandle& request, std::string_view name) {
    std::optional<std::string_view> value = request.Header(name);
    // A missing field gives nullopt, which callers can tell from a field that is present but
    // empty.
    if (!value)
        return std::nullopt;
    return text::UTF8_UTF16(*value);
}

std::string RoutedPath(std::string_view path) {
    try {
        // This is the library router's own path normaliser, used so that the result agrees with
        // what the routes are matched against.
        restinio::router::impl::target_path_holder_t holder{restinio::string_view_t(path.data(), path.size())};
        const auto view = holder.view();
        // Copied because the view points into the holder, which ends with this block.
        return std::string(view.data(), view.size());
    } catch (const std::exception&) {
        return std::string(path);
    }
}

std::wstring GetKeyFromArgs(const RouteParams& params, std::string_view name) {
    std::optional<std::string_view> value = params.Get(name);
    if (!value)
        throw restinio_helpers::CannotParse();
    const auto parsed = restinio::parse_query(restinio::string_view_t(value->data(), value->size()));
    const auto tag = parsed.tag();
    // Without a tag, as with "a=b", the result is an empty text rather than an error.
    if (!tag)
        return std::wstring();
    // The tag is a view into `parsed`, so it is converted before that goes out of scope.
    return text::UTF8_UTF16(std::string_view(tag->data(), tag->size()));
}

}  // namespace Web::Restinio
