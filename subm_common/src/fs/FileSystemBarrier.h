#pragma once
// One flush for many files: everything written to the file systems of some folders reaches the
// disk at once (syncfs), data and renames alike, instead of one fsync per file and folder.
//
// A folder is added before the writes it is to cover: the system reports a write-back error
// only to a descriptor opened before it happened, so an error of a covered write is never
// missed. Each Flush reports what failed since the one before.

#include <string>
#include <vector>

#include "errors/ErrInfo.h"

namespace fs {

class FileSystemBarrier {
public:
    FileSystemBarrier() = default;
    ~FileSystemBarrier();
    FileSystemBarrier(const FileSystemBarrier&) = delete;
    FileSystemBarrier& operator=(const FileSystemBarrier&) = delete;

    // Covers the folder's file system from now on; a folder on a file system already covered
    // costs nothing more.
    ErrInfo Add(const std::wstring& folder);
    // Every covered file system to the disk; asks the fault hook (FsOperation::Flush) first.
    ErrInfo Flush();
    // How many file systems one Flush flushes.
    size_t Count() const { return _covered.size(); }

private:
    struct Covered {
        int fd = -1;
        unsigned long long device = 0;
        std::string folder;
    };
    std::vector<Covered> _covered;
};

}  // namespace fs
