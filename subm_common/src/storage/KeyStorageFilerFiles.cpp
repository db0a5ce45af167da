#include "storage/KeyStorageFilerFiles.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "fs/textfiles.h"
#include "text/text_conv.h"

namespace Storage::filer_files {

uint64_t SystemUtcMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

std::string NarrowPath(const std::wstring& path) {
    return text::UTF16_UTF8(path);
}

// Creates the folder (and its parents) and restricts it to the owner.
void EnsurePrivateFolder(const std::wstring& folder) {
    std::wstring path = fs::EnsureNoTrailingSlash(std::wstring(folder));
    if (!fs::IsFileSystemPathIsDirectory(path))
        fs::CreateFoldersForPath(path);
    struct stat st;
    if (::lstat(NarrowPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != kFolderMode) {
        if (!fs::fsys->SetFileAttribs(path.c_str(), kFolderMode)) {
            ErrInfo err("EnsurePrivateFolder", kSourceFile, __LINE__);
            err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Cannot restrict folder " + path);
        }
    }
}

// The rename and the deletions of a folder reach the disk.
ErrInfo FlushFolder(const std::wstring& folder) {
    ErrInfo err("FlushFolder", kSourceFile, __LINE__);
    std::wstring path = fs::EnsureNoTrailingSlash(std::wstring(folder));
    fs::IFile* dir = fs::fsys->OpenFile(path.c_str(), fs::kOpenRead, 0);
    if (dir == nullptr)
        return err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Cannot open folder " + path);
    if (!dir->Flush() && dir->GetLastError() != EINVAL)
        err.ApiError(static_cast<uint32_t>(dir->GetLastError()), L"Cannot flush folder " + path);
    fs::Destroy(dir);
    return err;
}

// Writes a storage file (replace and rename, flushed) and keeps it private.
ErrInfo WritePrivateFile(const std::wstring& path, const std::string& bytes) {
    ErrInfo err = fs::WriteStringToFile(path.c_str(), bytes);
    if (err.IsOk() && fs::fsys->GetFileAttribs(path.c_str()) != kFileMode)
        if (!fs::fsys->SetFileAttribs(path.c_str(), kFileMode))
            err.ApiError(static_cast<uint32_t>(fs::fsys->GetLastError()), L"Cannot restrict file " + path);
    return err;
}

bool IsMemoryOnly(const std::shared_ptr<const std::set<std::wstring>>& types, const std::wstring& typeId) {
    return types != nullptr && types->count(typeId) != 0;
}

std::wstring OwnerName(uid_t uid) {
    struct passwd pwd;
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &pwd, buffer, sizeof(buffer), &found) == 0 && found != nullptr)
        return text::UTF8_UTF16(found->pw_name);
    return std::to_wstring(uid);
}

// A folder or file the service may trust: not a link, owned by the service's user or root,
// not writable by group or others. Empty when trusted, else why not.
std::wstring CheckTrusted(const struct stat& st, bool folder) {
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? L"not a folder" : L"not a regular file";
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return L"owned by " + OwnerName(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return L"writable by group or others";
    return std::wstring();
}

}  // namespace Storage::filer_files

