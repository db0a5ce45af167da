/*
 * Loads the token signing key from its file, or makes the file with a random key when there is
 * none. LoadOrCreateSigningKey opens the file, checks its kind, mode and owner, and reads it; only
 * a missing file leads to SkfCreate. `key` is set at the very end, so a failure leaves the
 * caller's pointer as it was.
 */
#include "Auth/SigningKeyFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "text/text_conv.h"

namespace MelvarDbServiceCommon {

ErrInfo MakeRandomSigningKey(std::vector<uint8_t>& bytes) {
    ErrInfo ei(ERR_LOCATION);
    bytes.assign(kSigningKeyBytes, 0);
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // Leaves no buffer of zeros that a caller could take for a key.
        bytes.clear();
        return ei.StrError(L"signing key: the system's random source failed");
    }
    return ei;
}

namespace {

ErrInfo SkfCreate(const std::string& path, std::vector<uint8_t>& bytes) {
    // The key comes first, so a failing random source leaves no empty file behind.
    ErrInfo made = MakeRandomSigningKey(bytes);
    if (!made.IsOk())
        return made;
    ErrInfo ei(ERR_LOCATION);
    // O_EXCL makes the call fail when the file has appeared meanwhile, so an existing key is not
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return ei.ApiLastError(L"signing key: cannot create \"" + text::UTF8_UTF16(path) + L"\"");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The error is recorded before close and unlink, which may change errno. The unlink
            // keeps a partial key from being found at the next load.
            ei.ApiLastError(L"signing key: cannot write \"" + text::UTF8_UTF16(path) + L"\"");
            ::close(fd);
            ::unlink(path.c_str());
            return ei;
        }
        done += static_cast<size_t>(n);
    }
    // The key must be on disk before tokens are signed with it, or a crash could lose it and end
    // their validity.
    if (::fsync(fd) != 0) {
        ei.ApiLastError(L"signing key: cannot flush \"" + text::UTF8_UTF16(path) + L"\"");
        ::close(fd);
        ::unlink(path.c_str());
        return ei;
    }
    ::close(fd);
    return ei;
}

}  // namespace

ErrInfo LoadOrCreateSigningKey(const std::string& path, std::shared_ptr<const std::vector<uint8_t>>& key) {
    ErrInfo ei(ERR_LOCATION);
    const std::wstring wpath = text::UTF8_UTF16(path);
    if (path.empty())
        return ei.StrError(L"signing key: no key file is configured");
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // Any other error must not lead to a new key, since tokens signed with the present one
        // would stop matching. O_NOFOLLOW makes a symbolic link fail here too.
        if (errno != ENOENT)
            return ei.ApiLastError(L"signing key: cannot open \"" + wpath + L"\"");
        ErrInfo made = SkfCreate(path, bytes);
        if (!made.IsOk())
            return made;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ei.ApiLastError(L"signing key: cannot examine \"" + wpath + L"\"");
            ::close(fd);
            return ei;
        }
        // Examined through the open descriptor, so the file checked is the file read, even if the
        // path is changed in between.
        if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != ::geteuid()) {
            ::close(fd);
            return ei.StrError(L"signing key: \"" + wpath +
                               L"\" must be a regular file of the service's account readable by it only (0600)");
        }
        bytes.resize(4096);
        size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ei.ApiLastError(L"signing key: cannot read \"" + wpath + L"\"");
                ::close(fd);
                OPENSSL_cleanse(bytes.data(), bytes.size());
                return ei;
            }
            // Ends at end of file or with a full buffer, so at most the first 4096 bytes form the
            // key. A read into a full buffer would ask for 0 bytes.
            if (n == 0 || got + static_cast<size_t>(n) == bytes.size()) {
                got += static_cast<size_t>(n);
                break;
            }
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        bytes.resize(got);
        if (bytes.size() < kSigningKeyMinBytes)
            return ei.StrError(L"signing key: \"" + wpath + L"\" holds fewer than 32 bytes");
    }
    key = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return ei;
}

}  // namespace MelvarDbServiceCommon
