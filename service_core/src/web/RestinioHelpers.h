#pragma once

// Small helpers for route handlers: the status-line table, the JSON body of a request, a header
// value and a route parameter. None keeps state; all may run on any I/O thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"
#include "web/RestinioRequest.h"
#include "web/ServiceException.h"

namespace Web::Restinio {

// The code with its reason phrase from the service's table of 52 codes; any other code,
// 418 for one, becomes 500 "Internal Server Error".
StatusLine StatusCodeToRestinioStatusLine(uint16_t code);

// The body parsed as JSON; a body that is not exactly one JSON value in well-formed UTF-8
// (white space after it only) throws ServiceException ("Can't parse request string to
// JSON::Value", 422).
JSON::Value ExtractJsonValue(const RequestHandle& request);

// The value of the first field of that name (ASCII case ignored), from UTF-8.
std::optional<std::wstring> GetHeaderValue(const RequestHandle& request, std::string_view name);

// The path as the routes match it: escapes of unreserved characters decoded, others kept; a
// path that does not decode is kept as received.
std::string RoutedPath(std::string_view path);

// The named route parameter read as a query text: a single tag gives the tag, percent-decoded;
// name=value pairs give the empty text. A missing parameter throws the 422 error of
// ExtractJsonValue; a malformed escape throws the parser's exception.
std::wstring GetKeyFromArgs(const RouteParams& params, std::string_view name);

}  // namespace Web::Restinio
