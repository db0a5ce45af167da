#pragma once

// Whole system configuration files (chrony's, netplan's) read and replaced so that a crash or a
// full disk never leaves a half-written file as the only copy.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "errors/ErrInfo.h"

namespace Core {

// Reads the whole file into `content`. A missing file gives success, empty content and
// `exists` false; any other failure, and a file larger than `maxBytes`, is an error, so that a
// file that exists but cannot be read is never taken for an empty one.
ErrInfo ReadSystemFile(const std::string& path, std::string& content, bool& exists,
                       size_t maxBytes = size_t(16) << 20);

// Writes `content` to a new temporary file in the same folder with `mode`, flushes it, renames
// it over `path` and flushes the folder. On failure the old file is untouched and no temporary
// file is left. Stale temporary files of `path` go first (RemoveStaleTemporaryFiles).
ErrInfo ReplaceSystemFile(const std::string& path, const std::string& content, mode_t mode);

// Removes the temporary files that ReplaceSystemFile leaves beside `path` when the process dies
// between making one and renaming it: plain files named after `path` with ".tmp-" and six
// letters or digits. Their owners call it at start too. Returns how many were removed.
size_t RemoveStaleTemporaryFiles(const std::string& path);

}  // namespace Core
