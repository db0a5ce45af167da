#pragma once
// Whole-file writing and reading of bytes through the file-system object.
//
// A write that replaces a file goes to a temporary file in the same folder (".<name>.tmp-<pid>-<n>"),
// which is flushed (when asked) and then renamed over the old one, keeping the old file's
// permission bits: a failure at any point, or the process dying part-way, leaves the old content
// whole. A symbolic link keeps pointing at the replaced file. Appending writes stay in place.

#include <cstdint>
#include <string>

#include "errors/ErrInfo.h"

class MemoryBuffer;

namespace fs {

// truncate: replace the file's content (created when missing); otherwise append to it (created
// when missing). flush: the data reaches the storage device before the call returns.
// Errors (kind 1) carry the system error code and "open error: file \"<path>\"", "SetPointer
// error: ...", "write error: ...", "flush error: ..." or "rename error: ...".
ErrInfo WriteToFile(const wchar_t* path, const void* data, uint64_t size, bool truncate, bool flush);
// WriteToFile with truncate and flush.
ErrInfo WriteWholeFile(const wchar_t* path, const void* data, uint64_t size);

// A replacement written beside its target under a temporary name (".<name>.tmp-<pid>-<n>",
// which a reader of the folder may delete as never committed), neither flushed nor renamed yet:
// for writers that flush many files at once (FileSystemBarrier) before they rename them. The
// temporary file is created with exactly the permission bits `mode`.
struct StagedFile {
    std::string temp;  // empty: nothing staged
    std::string target;
};
ErrInfo StageFile(const wchar_t* path, const void* data, uint64_t size, uint32_t mode, StagedFile& staged);
// Renames the staged file over its target (the rename itself is not flushed). On failure the
// temporary file is deleted. Either way nothing is staged afterwards.
ErrInfo CommitStagedFile(StagedFile& staged);
// Deletes the temporary file of a replacement that is not wanted any more.
void DiscardStagedFile(StagedFile& staged);

// Reads the whole file into the buffer. Errors: "open error: file \"<path>\"", "getsize error:
// ..." or "read error: ...".
ErrInfo ReadWholeFile(const wchar_t* path, MemoryBuffer& buffer);

}  // namespace fs
