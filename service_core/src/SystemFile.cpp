/*
 * Reads a whole file with a size limit, and replaces one through a temporary file in the same
 * folder. ReplaceSystemFile first clears old leftovers, then writes, sets the mode, flushes and
 * closes the new file before renaming it, so the target name goes from complete old content to
 * complete new content. The name pattern given to mkostemp and the one RemoveStaleTemporaryFiles
 * looks for must stay the same.
 */
#include "SystemFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <cerrno>
#include <cstdlib>

namespace Core {

namespace {

// A temporary file is named after its target with this and six random letters or digits: a
// name no one else gives a file beside chrony's or netplan's.
constexpr const char* kTempInfix = ".tmp-";

// Repeats after a short write from where it stopped, and after an interrupting signal. On failure
// errno is left for the caller to report.
bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ErrInfo ReadSystemFile(const std::string& path, std::string& content, bool& exists, size_t maxBytes) {
    ErrInfo err(ERR_LOCATION);
    content.clear();
    exists = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as success. With another failure, such as denied access,
        // `exists` is false too, so callers must test the error first.
        if (errno == ENOENT)
            return err;
        return err.ApiLastError("cannot open \"" + path + "\"");
    }
    exists = true;
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            // Tested before appending, so `content` never exceeds the limit. With a limit of
            // 20000, reads of 16384 and 3616 bytes pass, and one byte more gives EFBIG.
            if (content.size() + static_cast<size_t>(n) > maxBytes) {
                err.ApiError(EFBIG, "\"" + path + "\" is larger than " + std::to_string(maxBytes) + " bytes");
                break;
            }
            content.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err.ApiLastError("cannot read \"" + path + "\"");
        break;
    }
    ::close(fd);
    return err;
}

size_t RemoveStaleTemporaryFiles(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/etc/chrony/chrony.conf" gives the folder "/etc/chrony" and the prefix "chrony.conf.tmp-";
    // a bare name means the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempInfix;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // With that 16-character prefix only names of 22 characters go on to the next tests.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        bool ours = true;
        for (size_t i = prefix.size(); i < name.size(); ++i)
            ours = ours && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
        struct stat st {};
        // Links are not followed, so a symbolic link with a matching name is not a regular file
        // and stays.
        if (!ours || ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (::unlinkat(::dirfd(dir), name.c_str(), 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    return removed;
}

ErrInfo ReplaceSystemFile(const std::string& path, const std::string& content, mode_t mode) {
    ErrInfo err(ERR_LOCATION);
    // This would also delete the temporary file of another replacement of the same path still
    // under way, so callers must not let two overlap.
    RemoveStaleTemporaryFiles(path);
    std::string temp = path + kTempInfix + "XXXXXX";
    // mkostemp fills in the six X's in place and creates the file for its owner only; the wanted
    // mode is set once the content is written.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return err.ApiLastError("cannot create a temporary file beside \"" + path + "\"");
    const char* failed = nullptr;
    if (!WriteAll(fd, content))
        failed = "cannot write \"";
    else if (::fchmod(fd, mode) != 0)
        failed = "cannot set the mode of \"";
    else if (::fsync(fd) != 0)
        failed = "cannot flush \"";
    if (failed != nullptr) {
        // Saved first, because the calls that follow may change errno.
        const int error = errno;
        err.ApiError(static_cast<uint32_t>(error), failed + temp + "\"");
        ::close(fd);
        ::unlink(temp.c_str());
        return err;
    }
    // close can still report a delayed write error, so it is checked before the rename.
    if (::close(fd) != 0) {
        err.ApiLastError("cannot close \"" + temp + "\"");
        ::unlink(temp.c_str());
        return err;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        err.ApiLastError("cannot rename \"" + temp + "\" to \"" + path + "\"");
        ::unlink(temp.c_str());
        return err;
    }
    // The rename itself reaches the disk with the folder.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        // The new file already stands under `path` here: this error means the rename may not
        // survive a crash, not that the old content is back.
        if (::fsync(dirFd) != 0)
            err.ApiLastError("cannot flush folder \"" + folder + "\"");
        ::close(dirFd);
    }
    return err;
}

}  // namespace Core
