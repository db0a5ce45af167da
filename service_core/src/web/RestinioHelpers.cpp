#include "web/RestinioHelpers.h"

#include <algorithm>
#include <array>
#include <utility>

#include "text/text_conv.h"
#include "web/internal/RestinioNative.h"

namespace Web::Restinio {

namespace restinio_helpers {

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

ServiceException CannotParse() { return ServiceException("Can't parse request string to JSON::Value", 422, ""); }

}  // namespace restinio_helpers

StatusLine StatusCodeToRestinioStatusLine(uint16_t code) {
    using restinio_helpers::kPhrases;
    auto it = std::lower_bound(kPhrases.begin(), kPhrases.end(), code,
                               [](const restinio_helpers::Phrase& p, uint16_t c) { return p.Code < c; });
    if (it != kPhrases.end() && it->Code == code)
        return StatusLine{code, it->Reason};
    return StatusLine{500, "Internal Server Error"};
}

JSON::Value ExtractJsonValue(const RequestHandle& request) {
    JSON::Value out;
    bool parsed = false;
    try {
        parsed = JSON::Value::Parse(std::string_view(request.Body()), out);
    } catch (const std::exception&) {
        // Some malformed texts are reported by an exception of the parser rather than false.
    }
    if (!parsed)
        throw restinio_helpers::CannotParse();
    return out;
}

std::optional<std::wstring> GetHeaderValue(const RequestHandle& request, std::string_view name) {
    std::optional<std::string_view> value = request.Header(name);
    if (!value)
        return std::nullopt;
    return text::UTF8_UTF16(*value);
}

std::string RoutedPath(std::string_view path) {
    try {
        restinio::router::impl::target_path_holder_t holder{restinio::string_view_t(path.data(), path.size())};
        const auto view = holder.view();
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
    if (!tag)
        return std::wstring();
    return text::UTF8_UTF16(std::string_view(tag->data(), tag->size()));
}

}  // namespace Web::Restinio
