#pragma once

// UTF-8 input of the parse entry points. The result is always that of parsing the wide text
// that text::UTF8_UTF16 makes of the bytes; pure ASCII input, which is what nearly every
// document and message is, is read by the parser as it stands instead of widened first.

#include <string_view>

namespace JSON {

class Parser;

// As parser.Parse(text::UTF8_UTF16(utf8), true).
bool ParseUtf8(Parser& parser, std::string_view utf8);

}  // namespace JSON
