/*
 * Keeps one open folder descriptor for each distinct device and calls syncfs on it. Add fills the
 * list that Flush walks, and the descriptors stay open between the calls until the destructor
 * closes them.
 */
#include "fs/FileSystemBarrier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/FileSystemImpl.h"
#include "fs/path_helpers.h"
#include "text/text_conv.h"

namespace fs {

FileSystemBarrier::~FileSystemBarrier() {
    for (const Covered& c : _covered)
        ::close(c.fd);
}

ErrInfo FileSystemBarrier::Add(const std::wstring& folder) {
    ErrInfo err("FileSystemBarrier::Add", __FILE__, __LINE__);
    const std::string path = text::UTF16_UTF8(EnsureNoTrailingSlash(std::wstring(folder)));
    const int fd = ::open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return err.ApiError(static_cast<uint32_t>(errno), L"Cannot open folder " + folder);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may change errno.
        const int code = errno;
        ::close(fd);
        return err.ApiError(static_cast<uint32_t>(code), L"Cannot open folder " + folder);
    }
    for (const Covered& c : _covered) {
        // Two folders with the same st_dev, say /data/a and /data/b on one disk, share the
        // descriptor opened first; the new one is closed again.
        if (c.device == static_cast<unsigned long long>(st.st_dev)) {
            ::close(fd);
            return err;
        }
    }
    _covered.push_back(Covered{fd, static_cast<unsigned long long>(st.st_dev), path});
    return err;
}

ErrInfo FileSystemBarrier::Flush() {
    ErrInfo err("FileSystemBarrier::Flush", __FILE__, __LINE__);
    for (const Covered& c : _covered) {
        // A failure does not end the loop: the remaining file systems are still flushed.
        int code = FaultFor(FsOperation::Flush, c.folder.c_str());
        if (code == 0 && ::syncfs(c.fd) != 0)
            code = errno;
        if (code != 0)
            err.ApiError(static_cast<uint32_t>(code), L"Cannot flush the file system of " + text::UTF8_UTF16(c.folder));
    }
    return err;
}

}  // namespace fs
