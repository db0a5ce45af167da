#pragma once

// Internal: element file names come from outside (the database service, REST requests) and name
// local files only. A name that begins with a URL scheme or a protocol prefix ("http:", "pipe:",
// "concat:", "subfile,") would make a general media reader reach the network, run a pipe or
// stitch other files together, so it is refused before anything is opened.

#include <string_view>

namespace media::impl {

// False for a name that begins with letters, digits, "+", "-" or "." followed by ":", or with
// "subfile,"; true for every other name (absolute and relative paths).
bool IsLocalMediaPath(std::wstring_view path);

}  // namespace media::impl
