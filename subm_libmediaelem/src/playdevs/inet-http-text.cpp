/*
 * Picks a verdict or a host name out of short strings by plain searching, without a real HTTP or
 * URL parser. A reply goes through IsHttpResponseValid, which gets the status from HttpStatusCode,
 * which in turn leaves the digits to ParseLeadingInt32. The other helpers edit the caller's string
 * or position in place, and no state is kept between calls.
 */
#include "playdevs/inet-http-text.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace media {

// The cast to unsigned char matters: the character tests are undefined for negative values, which
// bytes above 127 can be.
std::optional<int32_t> ParseLeadingInt32(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const size_t digits = i;
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Lets 2147483648 through, since it is valid after a minus sign; the range check below
        // rejects it without one. Stopping here also keeps long digit runs from overflowing the
        // 64-bit value.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1)
            return std::nullopt;
    }
    if (i == digits)
        return std::nullopt;
    value = negative ? -value : value;
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int32_t> HttpStatusCode(std::string_view text) {
    const size_t http = text.find("HTTP");
    if (http == std::string_view::npos)
        return std::nullopt;
    size_t at = text.find(' ', http);
    if (at == std::string_view::npos)
        return std::nullopt;
    while (at < text.size() && text[at] == ' ')
        ++at;
    if (at >= text.size())
        return std::nullopt;
    // In "HTTP/1.1 200 OK" the piece runs from index 9 to 12, "200". Without a later blank it is
    // the rest of the text, and parsing stops at the first non-digit.
    const size_t end = text.find(' ', at);
    return ParseLeadingInt32(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

bool IsHttpResponseValid(InternetServerType type, std::string_view text) {
    const std::optional<int32_t> code = HttpStatusCode(text);
    if (code && *code >= 200 && *code <= 299)
        return true;
    // "ICY 200 OK" contains no "HTTP", so it yields no code above and has to be matched as text.
    return type == InternetServerType::Shoutcast &&
           (text.find("OK2") != std::string_view::npos || text.find("ICY 200 OK") != std::string_view::npos);
}

std::string& CheckAddress(std::string& address) {
    Trim(address, ' ');
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t scheme = address.find(":/");
    if (scheme != std::string::npos)
        address.erase(0, scheme + 2);
    TrimLeft(address, '/');
    if (address.empty())
        return address;
    const size_t colon = address.find(':');
    if (colon != std::string::npos) {
        address.resize(colon);
    } else {
        const size_t slash = address.find('/');
        if (slash != std::string::npos)
            address.resize(slash);
    }
    return address;
}

void TrimLeft(std::string& text, char c) { text.erase(0, std::min(text.find_first_not_of(c), text.size())); }

void TrimRight(std::string& text, char c) {
    const size_t last = text.find_last_not_of(c);
    text.resize(last == std::string::npos ? 0 : last + 1);
}

void Trim(std::string& text, char c) {
    TrimRight(text, c);
    TrimLeft(text, c);
}

// With "a, b" and ", " the first call returns "a" and moves to 3; the next finds nothing, leaving
// "b" to the caller. Two adjacent delimiters also give an empty piece, but then the position
// moves.
std::string Substring(const std::string& text, std::string_view delimiter, size_t& position) {
    if (position > text.size())
        return {};
    const size_t at = text.find(delimiter, position);
    if (at == std::string::npos)
        return {};
    std::string piece = text.substr(position, at - position);
    position = at + delimiter.size();
    return piece;
}

}  // namespace media
