#pragma once

// Small text helpers of the streaming code: the status check of a streaming server's reply
// (shared by the cast transmitter's login and the receiver), reducing an address to its host
// name, trims and a delimiter walk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "playdevs/inet-audio-connect-info.h"

namespace media {

// A signed decimal number at the start of the text (leading white space and one sign allowed,
// anything after the digits ignored); none when there are no digits or the number leaves the
// signed 32-bit range.
std::optional<int32_t> ParseLeadingInt32(std::string_view text);
// The code after the first "HTTP" and the blank that follows it; none without them or when the
// code piece is no number.
std::optional<int32_t> HttpStatusCode(std::string_view text);
// A 2xx status, or for Shoutcast servers "OK2" or "ICY 200 OK" anywhere in the text.
bool IsHttpResponseValid(InternetServerType type, std::string_view text);

// Blanks, capitals, a scheme, a port and a path removed: the bare host name. Changes the text.
std::string& CheckAddress(std::string& address);

void TrimLeft(std::string& text, char c);
void TrimRight(std::string& text, char c);
void Trim(std::string& text, char c);

// The text from `position` up to the next delimiter, moving `position` past it; empty (and
// `position` unchanged) when no delimiter follows.
std::string Substring(const std::string& text, std::string_view delimiter, size_t& position);

}  // namespace media
