/*
 * Writes and reads whole files through the file-system object and turns its error codes into an
 * ErrInfo that names the path. A truncating write normally goes to a temporary file beside the
 * target, which is then renamed over it; appends, and targets that cannot be replaced this way,
 * are written in place. StageFile and CommitStagedFile split the replacement in two, so that
 * several files can be prepared before the first rename, and DiscardStagedFile drops a prepared
 * one. Error codes are read before the cleanup calls, which could overwrite them.
 */
#include "fs/binary_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "fs/FileSystem.h"
#include "fs/MountTable.h"
#include "os/MemoryBuffer.h"
#include "text/text_conv.h"

namespace fs {

namespace {

constexpr uint64_t kMaxIoSize = 0xFFFFFFFFu;  // one Read or Write call counts in 32 bits
constexpr size_t kMaxNameBytes = NAME_MAX;

// A null path gives an empty pair of quotes, so the error helpers can be called with whatever path
// the caller passed.
std::wstring Quoted(const wchar_t* prefix, const wchar_t* path) {
    std::wstring text(prefix);
    text += L'"';
    if (path != nullptr)
        text += path;
    text += L'"';
    return text;
}

// StageFile and CommitStagedFile report through this helper too, so their failures also carry the
// name WriteToFile.
ErrInfo WriteError(int64_t code, const wchar_t* prefix, const wchar_t* path) {
    ErrInfo err("WriteToFile", __FILE__, __LINE__);
    err.ApiError(static_cast<uint32_t>(code), Quoted(prefix, path));
    return err;
}

ErrInfo ReadError(int64_t code, const wchar_t* prefix, const wchar_t* path) {
    ErrInfo err("ReadWholeFile", __FILE__, __LINE__);
    err.ApiError(static_cast<uint32_t>(code), Quoted(prefix, path));
    return err;
}

void CloseAndDestroy(IFile*& file) {
    Destroy(file);
}

// Write in place: append (truncate false) or cut and rewrite (truncate true).
ErrInfo WriteInPlace(const wchar_t* path, const void* data, uint64_t size, bool truncate, bool flush) {
    // Without kOpenExistingOnly a missing file is created, so an append to a new path works as
    // well.
    IFile* file = fsys->OpenFile(path, truncate ? kOpenWrite | kOpenTruncate : kOpenWrite, 0);
    if (file == nullptr)
        return WriteError(fsys->GetLastError(), L"open error: file ", path);
    if (!truncate && !file->SetPointer(0, 2)) {
        // The code is kept in the file object and must be read before the object is deleted.
        int64_t code = file->GetLastError();
        CloseAndDestroy(file);
        return WriteError(code, L"SetPointer error: file ", path);
    }
    uint32_t done = 0;
    if (!file->Write(data, static_cast<uint32_t>(size), done) || done != size) {
        int64_t code = file->GetLastError();
        CloseAndDestroy(file);
        return WriteError(code, L"write error: file ", path);
    }
    if (flush && !file->Flush()) {
        int64_t code = file->GetLastError();
        CloseAndDestroy(file);
        return WriteError(code, L"flush error: file ", path);
    }
    // Close is called directly instead of through Destroy because its result counts: a delayed
    // write error can first show up here. The object outlives the call, so its last error can
    // still be read.
    if (file->Close() != 0) {
        int64_t code = file->GetLastError();
        delete file;
        return WriteError(code, L"write error: file ", path);
    }
    delete file;
    return ErrInfo("WriteToFile", __FILE__, __LINE__);
}

// Builds a hidden name unique to this process and call: "a.txt" in process 4242 with the counter
// at 7 gives ".a.txt.tmp-4242-7". A long name is cut to fit NAME_MAX: with 255 and this suffix of
// 11 bytes, the base keeps 243, and 1 + 243 + 11 is 255 again.
std::string TempNameFor(const std::string& name) {
    static std::atomic<uint64_t> counter{0};
    std::string suffix = ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::string base = name;
    if (1 + base.size() + suffix.size() > kMaxNameBytes)
        base.resize(kMaxNameBytes - 1 - suffix.size());
    return "." + base + suffix;
}

// Replace the content of a regular (or missing) file: write a temporary file beside it, flush
// it, and rename it over the target, so the old content stays whole until the new one is
// complete.
ErrInfo ReplaceFile(const wchar_t* path, const void* data, uint64_t size, bool flush) {
    // The share prefix is resolved here because the direct system calls below bypass the
    // file-system object. With //srv/data mounted on /mnt/data, "//srv/data/a.bin" becomes
    // "/mnt/data/a.bin".
    std::string target = path != nullptr ? text::UTF16_UTF8(path) : std::string();
    {
        IProcMountsPtr mounts;
        if (mounts->MountsExists())
            mounts->GetLocalPath(target);
    }

    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Replace what the link names and keep the link itself.
        char* real = ::realpath(target.c_str(), nullptr);
        // A link whose target does not exist ends up here; opening through the link lets the
        // system create the file it names.
        if (real == nullptr)
            return WriteInPlace(path, data, size, true, flush);
        target = real;
        std::free(real);
    }

    bool existed = false;
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return WriteError(EISDIR, L"open error: file ", path);
        if (!S_ISREG(st.st_mode))  // a device or pipe is written, never replaced
            return WriteInPlace(path, data, size, true, flush);
        // A file we may not write stays protected, as a direct open would have refused it.
        if (::access(target.c_str(), W_OK) != 0)
            return WriteError(errno, L"open error: file ", path);
        // From here on st describes the old file; its owner and mode are copied to the replacement
        // further down.
        existed = true;
    } else if (errno != ENOENT) {
        return WriteError(errno, L"open error: file ", path);
    }

    // The folder keeps its slash: "/a/b.bin" splits into "/a/" and "b.bin". A bare name gives an
    // empty folder, which puts the temporary file in the current directory. Staying in the
    // target's folder matters, as a rename cannot cross file systems.
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return WriteInPlace(path, data, size, true, flush);

    std::string temp;
    IFile* file = nullptr;
    // Only a name already taken, such as a leftover of an earlier process with the same id, is
    // worth another try; each attempt gets a new counter value. Other errors end the loop at once.
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        temp = folder + TempNameFor(name);
        file = fsys->OpenFile(temp.c_str(), kOpenWrite | kOpenCreateNew, 0);
        if (file == nullptr && fsys->GetLastError() != EEXIST)
            break;
    }
    if (file == nullptr) {
        int64_t code = fsys->GetLastError();
        // A writable file in a folder we may not write: a replacement cannot be made there, so
        // the file is rewritten in place as before.
        if (existed && (code == EACCES || code == EPERM))
            return WriteInPlace(path, data, size, true, flush);
        return WriteError(code, L"open error: file ", path);
    }

    // Callers pass the code as an argument, so it is read before the file is destroyed. This also
    // works after a failed Close, since closing again merely returns -1.
    auto failWith = [&](int64_t code, const wchar_t* prefix) {
        CloseAndDestroy(file);
        fsys->DelFile(temp.c_str());
        return WriteError(code, prefix, path);
    };

    if (existed) {
        // Keep the old file's owner where we may, then its permission bits exactly.
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            // The owner is changed before the mode is set, because chown can clear the set-user-ID
            // and set-group-ID bits.
            if (::chown(temp.c_str(), st.st_uid, st.st_gid) != 0) {
                // Not permitted: the new file stays ours, as a rewrite by us would have made it.
            }
        }
        if (!fsys->SetFileAttribs(temp.c_str(), static_cast<uint32_t>(st.st_mode & 07777)))
            return failWith(fsys->GetLastError(), L"open error: file ");
    }

    uint32_t done = 0;
    // The cast loses nothing, as WriteToFile has already refused sizes above 32 bits.
    if (!file->Write(data, static_cast<uint32_t>(size), done) || done != size)
        return failWith(file->GetLastError(), L"write error: file ");
    if (flush && !file->Flush())
        return failWith(file->GetLastError(), L"flush error: file ");
    // The file is closed before the rename, so an error reported only at this point still leaves
    // the old content in place.
    if (file->Close() != 0)
        return failWith(file->GetLastError(), L"write error: file ");
    delete file;
    file = nullptr;

    if (!fsys->MovFile(temp.c_str(), target.c_str(), 0)) {
        int64_t code = fsys->GetLastError();
        fsys->DelFile(temp.c_str());
        return WriteError(code, L"rename error: file ", path);
    }

    if (flush) {
        // The rename itself must reach the disk too.
        std::string dir = folder.empty() ? std::string(".") : folder;
        IFile* dirFile = fsys->OpenFile(dir.c_str(), kOpenRead, 0);
        if (dirFile != nullptr) {
            bool synced = dirFile->Flush();
            int64_t code = dirFile->GetLastError();
            CloseAndDestroy(dirFile);
            // EINVAL is what fsync answers for an object that does not support synchronising, so
            // it is not treated as a failure. At this point the new content already stands under
            // the target name; an error says only that the rename may not have reached the disk.
            if (!synced && code != EINVAL)
                return WriteError(code, L"flush error: file ", path);
        }
    }
    return ErrInfo("WriteToFile", __FILE__, __LINE__);
}

}  // namespace

ErrInfo WriteToFile(const wchar_t* path, const void* data, uint64_t size, bool truncate, bool flush) {
    // Checked before anything is opened, so an oversized request leaves the file untouched.
    // Without it a size of 4294967296 would be cast to 0.
    if (size > kMaxIoSize)
        return WriteError(EFBIG, L"write error: file ", path);
    if (truncate)
        return ReplaceFile(path, data, size, flush);
    return WriteInPlace(path, data, size, false, flush);
}

// Prepares the new content under a temporary name and leaves the target alone until
// CommitStagedFile. Whatever staged held before is deleted first, and after a failure it is empty.
// Nothing is flushed here or at the commit; a caller that needs the data on disk has to arrange
// that, for instance with a FileSystemBarrier. Unlike ReplaceFile, this takes the permission bits
// from the caller and not from an existing target.
ErrInfo StageFile(const wchar_t* path, const void* data, uint64_t size, uint32_t mode, StagedFile& staged) {
    DiscardStagedFile(staged);
    if (size > kMaxIoSize)
        return WriteError(EFBIG, L"write error: file ", path);
    std::string target = path != nullptr ? text::UTF16_UTF8(path) : std::string();
    {
        IProcMountsPtr mounts;
        if (mounts->MountsExists())
            mounts->GetLocalPath(target);
    }
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty())
        return WriteError(EISDIR, L"open error: file ", path);

    std::string temp;
    IFile* file = nullptr;
    for (int attempt = 0; attempt < 100 && file == nullptr; ++attempt) {
        temp = folder + TempNameFor(name);
        // Created for the owner alone, so that the file is not open to others before the requested
        // mode is set.
        file = fsys->OpenFile(temp.c_str(), kOpenWrite | kOpenCreateNew, kCreateOwnerOnly);
        if (file == nullptr && fsys->GetLastError() != EEXIST)
            break;
    }
    if (file == nullptr)
        return WriteError(fsys->GetLastError(), L"open error: file ", path);
    auto failWith = [&](int64_t code, const wchar_t* prefix) {
        CloseAndDestroy(file);
        fsys->DelFile(temp.c_str());
        return WriteError(code, prefix, path);
    };
    // The creation mode passed the umask; the bits asked for are set exactly.
    if (!fsys->SetFileAttribs(temp.c_str(), mode))
        return failWith(fsys->GetLastError(), L"open error: file ");
    uint32_t done = 0;
    // An empty file needs no write, so data may be null when size is 0.
    if (size > 0 && (!file->Write(data, static_cast<uint32_t>(size), done) || done != size))
        return failWith(file->GetLastError(), L"write error: file ");
    if (file->Close() != 0)
        return failWith(file->GetLastError(), L"write error: file ");
    delete file;
    // Filled in only after every step has succeeded: a non-empty temp means a complete, closed
    // file waiting for its rename.
    staged.temp = std::move(temp);
    staged.target = std::move(target);
    return ErrInfo("StageFile", __FILE__, __LINE__);
}

ErrInfo CommitStagedFile(StagedFile& staged) {
    StagedFile taken;
    // Emptying staged first makes the commit a one-time step: whatever the outcome, a later commit
    // or discard finds nothing to do.
    std::swap(taken, staged);
    if (taken.temp.empty())
        return ErrInfo("CommitStagedFile", __FILE__, __LINE__);
    const std::wstring path = text::UTF8_UTF16(taken.target);
    if (!fsys->MovFile(taken.temp.c_str(), taken.target.c_str(), 0)) {
        // Read before DelFile, which runs on the same object and thread and may replace the code.
        const int64_t code = fsys->GetLastError();
        fsys->DelFile(taken.temp.c_str());
        return WriteError(code, L"rename error: file ", path.c_str());
    }
    return ErrInfo("CommitStagedFile", __FILE__, __LINE__);
}

// Can be called repeatedly or on an empty object. The result of the deletion is ignored.
void DiscardStagedFile(StagedFile& staged) {
    if (!staged.temp.empty())
        fsys->DelFile(staged.temp.c_str());
    staged = StagedFile();
}

ErrInfo WriteWholeFile(const wchar_t* path, const void* data, uint64_t size) {
    return WriteToFile(path, data, size, true, true);
}

// Reads as many bytes as the file had when GetSize was called; bytes appended later are not read,
// and a file that ends early is an error.
ErrInfo ReadWholeFile(const wchar_t* path, MemoryBuffer& buffer) {
    IFile* file = fsys->OpenFile(path, kOpenRead, 0);
    if (file == nullptr)
        return ReadError(fsys->GetLastError(), L"open error: file ", path);
    uint64_t size = 0;
    if (!file->GetSize(size)) {
        int64_t code = file->GetLastError();
        CloseAndDestroy(file);
        return ReadError(code, L"getsize error: file ", path);
    }
    if (size > kMaxIoSize) {
        CloseAndDestroy(file);
        return ReadError(EFBIG, L"read error: file ", path);
    }
    // The buffer gets its full size before the first read, since the loop writes straight into it;
    // any other returned size is reported as lack of memory.
    if (buffer.SetDataSize(size) != size) {
        CloseAndDestroy(file);
        return ReadError(ENOMEM, L"read error: file ", path);
    }
    uint64_t total = 0;
    while (total < size) {
        uint32_t done = 0;
        // One Read may return less than asked: for 10 bytes, a first read of 6 leaves total at 6
        // and the next asks for 4 at offset 6.
        if (!file->Read(buffer.GetData() + total, static_cast<uint32_t>(size - total), done)) {
            int64_t code = file->GetLastError();
            CloseAndDestroy(file);
            return ReadError(code, L"read error: file ", path);
        }
        // The file became shorter than its measured size; without this exit the loop would never
        // end.
        if (done == 0)
            break;
        total += done;
    }
    CloseAndDestroy(file);
    if (total != size)
        return ReadError(0, L"read error: file ", path);
    buffer.SetDataSize(total);
    return ErrInfo("ReadWholeFile", __FILE__, __LINE__);
}

}  // namespace fs
