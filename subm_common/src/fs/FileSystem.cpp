/*
 * Implements the process-wide file system object over POSIX calls. FsPointer objects count its
 * users through fs_mutex: the first use of operator-> creates the implFS, the last release deletes
 * it. OpenFile and OpenFileFinder return heap objects that enter themselves in the registry of
 * implFS and leave it when destroyed; those still registered when implFS goes are deleted with it.
 * Failures show in the return value, with the system code kept per thread for implFS and
 * separately by files and finders. Where an operation takes wide and narrow paths, the wide form
 * converts and calls the narrow one.
 */
#include "fs/FileSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <system_error>

#include "fs/FileSystemImpl.h"
#include "fs/MountTable.h"
#include "fs/path_helpers.h"
#include "os/SingletonMutexAllocator.h"
#include "text/text_conv.h"

namespace fs {

SingletonMutexAllocator fs_mutex;
// Null before the first use and again after the last release. It is written under the mutex of
// fs_mutex or during the last release, but read without a lock.
std::atomic<IFS*> fs_ptr{nullptr};

namespace {

std::atomic<bool> g_finalized{false};

// The fault hook: a flag for the common case without one, the hook itself under a lock.
std::atomic<bool> g_faultHookSet{false};
std::mutex g_faultHookMutex;
// Shared so that a call in progress keeps its hook alive while SetFsFaultHook puts another in
// place.
std::shared_ptr<const FsFaultHook> g_faultHook;

// A null path becomes the empty one, which the system calls refuse with ENOENT.
std::string Narrow(const wchar_t* path) {
    return path != nullptr ? text::UTF16_UTF8(path) : std::string();
}

const char* OrEmpty(const char* path) {
    return path != nullptr ? path : "";
}

TimeVal ToTimeVal(const struct timespec& ts) {
    return TimeVal(static_cast<int32_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec));
}

FileTimeVal ToFileTime(const TimeVal& tv) {
    FileTimeVal ft;
    ft = tv;
    return ft;
}

// The kinds whose size and attributes are reported; callers turn others, such as pipes and
// devices, into EINVAL.
bool IsRegOrDir(const struct stat& st) {
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

void FillDescription(FileDescription& d, const struct stat& st) {
    d.size = static_cast<uint64_t>(st.st_size);
    // st_ctim is the time of the last inode change, so a chmod or a rename can move this value.
    d.creation = ToTimeVal(st.st_ctim);
    d.lastAccess = ToTimeVal(st.st_atim);
    d.lastWrite = ToTimeVal(st.st_mtim);
    d.attributes = static_cast<uint32_t>(st.st_mode) & kAttrPermissionMask;
}

// Permission bits for a file created by OpenFile.
mode_t CreationMode(uint32_t attributes) {
    const bool readOnly = attributes & kCreateReadOnly;
    const bool ownerOnly = attributes & kCreateOwnerOnly;
    mode_t mode;
    // Read-only is tested first and wins over the everybody-writes flag: both together give 0444.
    // The process umask may take further bits away when the file is created.
    if (readOnly)
        mode = ownerOnly ? 0400 : 0444;
    else if (ownerOnly)
        mode = 0600;
    else if (attributes & kCreateEverybodyWrites)
        mode = 0666;
    else
        mode = 0644;
    // Executable: every class that may read may also execute.
    if (attributes & kCreateExecutable)
        mode |= (mode & 0444) >> 2;
    // With the executable flag 0644 becomes 0755, since (0644 & 0444) >> 2 is 0111, and 0600
    // becomes 0700.
    return mode;
}

// System open flags for the access flags; -1 when the access bits ask for nothing.
int OpenFlags(uint32_t access) {
    const uint32_t rw = access & kOpenReadWrite;
    if (rw == 0)
        return -1;
    // Descriptors must not leak into the shell commands the service runs.
    int flags = O_CLOEXEC;
    if (rw == kOpenRead)
        return flags | O_RDONLY;
    flags |= rw == kOpenWrite ? O_WRONLY : O_RDWR;
    // Existing-only is tested before create-new and wins when both are given. For example,
    // kOpenReadWrite | kOpenExistingOnly gives O_RDWR with neither O_CREAT nor O_TRUNC, so a
    // missing file is an error and an existing one keeps its content.
    if (access & kOpenExistingOnly) {
        if (access & kOpenTruncate)
            flags |= O_TRUNC;
    } else if (access & kOpenCreateNew) {
        // O_EXCL makes the open fail with EEXIST when the file is already there, so there is never
        // old content to truncate.
        flags |= O_CREAT | O_EXCL;
    } else {
        flags |= O_CREAT;
        if (access & kOpenTruncate)
            flags |= O_TRUNC;
    }
    return flags;
}

}  // namespace

int FaultFor(FsOperation operation, const char* path) {
    if (!g_faultHookSet.load(std::memory_order_acquire))
        return 0;
    // The hook is copied under the lock and called outside it, so it may take its time or call
    // SetFsFaultHook itself without a deadlock. A result of 0 lets the operation go on; callers
    // store any other value as the error code and fail.
    std::shared_ptr<const FsFaultHook> hook;
    {
        std::lock_guard<std::mutex> lock(g_faultHookMutex);
        hook = g_faultHook;
    }
    return hook && *hook ? (*hook)(operation, path != nullptr ? path : "") : 0;
}

// ---------------------------------------------------------------------------------------------
// FileDescription

FileDescription::FileDescription(const FindFileInfo& info) {
    *this = static_cast<const FileDescription&>(info);
}

FileDescription::FileDescription(const FindFileInfoW& info) {
    *this = static_cast<const FileDescription&>(info);
}

void SetFsFaultHook(FsFaultHook hook) {
    std::lock_guard<std::mutex> lock(g_faultHookMutex);
    g_faultHook = hook ? std::make_shared<const FsFaultHook>(std::move(hook)) : nullptr;
    // The flag is stored after the hook, so a thread that sees it set finds a hook under the lock.
    // A call that had already copied the former hook may still run it after this function returns.
    g_faultHookSet.store(g_faultHook != nullptr, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// FsPointer

FsPointer::FsPointer() {
    fs_mutex.EnsureAllocatedMutex(true);
}

// The argument is not read: a copy is simply one more reference to the same global object.
FsPointer::FsPointer(const FsPointer&) {
    fs_mutex.EnsureAllocatedMutex(true);
}

namespace {
// Runs inside the last release, before any new user can get past EnsureAllocatedMutex: the
// object is unpublished and deleted before anybody can look it up again.
void DeleteFsObject() {
    // Gives null when no user ever called operator->, and deleting null does nothing.
    delete fs_ptr.exchange(nullptr, std::memory_order_acq_rel);
}

void ReleaseFsReference() {
    fs_mutex.ReleaseMutex(&DeleteFsObject);
}
}  // namespace

FsPointer::~FsPointer() {
    ReleaseFsReference();
}

void FsPointer::Finalize() {
    // The keep reference exists once; giving it back twice would drop somebody else's.
    if (!g_finalized.exchange(true))
        ReleaseFsReference();
}

IFS* FsPointer::operator->() const {
    // The acquire load pairs with the release store below: a thread that sees the pointer also
    // sees a fully constructed object. The mutex is needed only until the object exists.
    IFS* object = fs_ptr.load(std::memory_order_acquire);
    if (object == nullptr) {
        std::lock_guard<std::mutex> lock(*fs_mutex.GetMutex());
        // Another thread may have created the object while this one waited for the lock; without
        // the second look there would be two.
        object = fs_ptr.load(std::memory_order_acquire);
        if (object == nullptr) {
            object = new implFS();
            fs_ptr.store(object, std::memory_order_release);
        }
    }
    return object;
}

// ---------------------------------------------------------------------------------------------
// OsFileHandle

OsFileHandle::OsFileHandle(implFS* owner, int64_t systemHandle) : _handle(systemHandle), _owner(owner) {
    // The index is kNoRegistryIndex when the registry could not grow.
    _index = owner->RegisterHandle(this);
}

OsFileHandle::~OsFileHandle() {
    // Without an index there is nothing to give back. The destructor of implFS also clears it
    // before deleting a handle, because it holds the registry mutex that UnregisterHandle would
    // lock again.
    if (_index != kNoRegistryIndex)
        _owner->UnregisterHandle(_index);
}

// ---------------------------------------------------------------------------------------------
// implFile

implFile::implFile(int descriptor, implFS* owner) : OsFileHandle(owner, descriptor) {}

implFile::~implFile() {
    // After Close the handle is -1 and must not be closed again: its number may already belong to
    // another file. A failure here goes unreported, so a caller that needs the result calls Close
    // first.
    if (_handle != -1)
        ::close(_fd());
}

int implFile::Close() {
    if (_handle == -1)
        return -1;
    int r = ::close(_fd());
    // The handle is given up even when close fails, because Linux releases the descriptor in
    // either case.
    _handle = -1;
    // A failing close can be the first report of a lost write (network shares); keep its code.
    _lastError = r == 0 ? 0 : errno;
    return r;
}

bool implFile::Read(void* buffer, uint32_t size, uint32_t& done) {
    done = 0;
    ssize_t n;
    do {
        n = ::read(_fd(), buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        _lastError = errno;
        return false;
    }
    _lastError = 0;
    // One successful read ends the call, so done may be less than size; 0 for a nonzero size means
    // end of file, which still counts as success.
    done = static_cast<uint32_t>(n);
    return true;
}

bool implFile::Write(const void* data, uint32_t size, uint32_t& done) {
    done = 0;
    const char* p = static_cast<const char*>(data);
    // Repeats until everything is written. If 10 bytes are asked for and the system takes 6, the
    // next round writes 4 from p + 6. On failure done tells how many bytes went out before it.
    while (done < size) {
        ssize_t n = ::write(_fd(), p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _lastError = errno;
            return false;
        }
        // No progress without an error would keep the loop running forever, so it is reported as
        // EIO.
        if (n == 0) {
            _lastError = EIO;
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    _lastError = 0;
    return true;
}

bool implFile::ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t& done, bool restorePointer) {
    done = 0;
    uint64_t saved = 0;
    // The steps run left to right and stop at the first failure: save the pointer, seek, read,
    // restore. A failed read therefore leaves the pointer unrestored. The file pointer is shared
    // state, so parallel calls on one file would disturb each other; ReadAtOffset does not use it.
    if ((restorePointer && !GetPointer(saved)) || !SetPointer(offset, 0) || !Read(buffer, size, done) ||
        (restorePointer && !SetPointer(saved, 0))) {
        _lastError = errno;
        return false;
    }
    _lastError = 0;
    return true;
}

bool implFile::ReadAtOffset(uint64_t offset, void* buffer, uint32_t size, uint32_t& done) {
    done = 0;
    // off_t is signed: an offset beyond its range is refused rather than wrapped.
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        _lastError = EINVAL;
        return false;
    }
    char* p = static_cast<char*>(buffer);
    // A regular file gives everything up to its end in one call; the loop covers the rest
    // (a signal in between, other file kinds), so that a short count always means the end.
    while (done < size) {
        const uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
            break;
        // pread leaves the file pointer where it was, and each round continues behind the bytes
        // already received.
        const ssize_t n = ::pread(_fd(), p + done, size - done, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _lastError = errno;
            return false;
        }
        if (n == 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    _lastError = 0;
    return true;
}

bool implFile::WriteAt(uint64_t offset, const void* data, uint32_t size, uint32_t& done,
                       bool restorePointer) {
    done = 0;
    uint64_t saved = 0;
    // Same chain as in ReadAt. With the pointer at 10, writing 4 bytes at 100 leaves it at 10 when
    // restorePointer is set and at 104 otherwise.
    if ((restorePointer && !GetPointer(saved)) || !SetPointer(offset, 0) || !Write(data, size, done) ||
        (restorePointer && !SetPointer(saved, 0))) {
        _lastError = errno;
        return false;
    }
    _lastError = 0;
    return true;
}

bool implFile::Flush() {
    // The file object does not know its path, so the hook gets an empty one.
    if (int fault = FaultFor(FsOperation::Flush, ""); fault != 0) {
        _lastError = fault;
        return false;
    }
    // Waits until the system has passed the data to the device. The downloader relies on this
    // before it renames its temporary file.
    if (::fsync(_fd()) != 0) {
        _lastError = errno;
        return false;
    }
    _lastError = 0;
    return true;
}

bool implFile::SetPointer(uint64_t offset, uint32_t origin) {
    uint64_t ignored;
    return SetPointer(offset, origin, ignored);
}

bool implFile::SetPointer(uint64_t offset, uint32_t origin, uint64_t& newPosition) {
    // All ones marks the position as unknown on every failing path.
    newPosition = ~uint64_t(0);
    int whence;
    switch (origin) {
        case 0:
            whence = SEEK_SET;
            break;
        case 1:
            whence = SEEK_CUR;
            break;
        case 2:
            whence = SEEK_END;
            break;
        default:
            _lastError = EINVAL;
            errno = EINVAL;
            return false;
    }
    // The offset is taken as signed, so a distance can be negative for origins 1 and 2: ~0 becomes
    // -1, which with origin 2 lands on the last byte.
    off_t r = ::lseek(_fd(), static_cast<off_t>(static_cast<int64_t>(offset)), whence);
    if (r < 0) {
        _lastError = errno;
        return false;
    }
    _lastError = 0;
    newPosition = static_cast<uint64_t>(r);
    return true;
}

bool implFile::GetPointer(uint64_t& position) {
    // A move by 0 from the current position changes nothing and returns where the pointer is.
    return SetPointer(0, 1, position);
}

bool implFile::_Stat(struct stat& st) {
    if (::fstat(_fd(), &st) != 0) {
        _lastError = errno;
        return false;
    }
    if (!IsRegOrDir(st)) {
        _lastError = EINVAL;
        return false;
    }
    _lastError = 0;
    return true;
}

bool implFile::GetSize(uint64_t& size) {
    size = ~uint64_t(0);
    struct stat st;
    if (!_Stat(st))
        return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool implFile::SetEnd() {
    // The file ends at the current pointer. With the pointer at 100, a file of 250 bytes is cut to
    // 100, and one of 40 grows to 100 with zero bytes.
    off_t pos = ::lseek(_fd(), 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate(_fd(), pos) != 0) {
        _lastError = errno;
        return false;
    }
    _lastError = 0;
    return true;
}

bool implFile::Lock(bool) {
    return false;
}
bool implFile::TryLock(bool) {
    return false;
}
bool implFile::Unlock() {
    return false;
}

TimeVal implFile::GetLastWriteTime() {
    struct stat st;
    if (_handle == -1 || !_Stat(st))
        return TimeVal();
    return ToTimeVal(st.st_mtim);
}

FileTimeVal implFile::GetLastWriteTime64() {
    return ToFileTime(GetLastWriteTime());
}

bool implFile::GetFileTimes(TimeVal& creation, TimeVal& lastAccess, TimeVal& lastWrite) {
    struct stat st;
    // A closed or indescribable file leaves the three outputs untouched.
    if (_handle == -1 || !_Stat(st))
        return false;
    creation = ToTimeVal(st.st_ctim);
    lastAccess = ToTimeVal(st.st_atim);
    lastWrite = ToTimeVal(st.st_mtim);
    return true;
}

bool implFile::GetFileTimes64(FileTimeVal& creation, FileTimeVal& lastAccess, FileTimeVal& lastWrite) {
    TimeVal c, a, w;
    if (!GetFileTimes(c, a, w))
        return false;
    creation = ToFileTime(c);
    lastAccess = ToFileTime(a);
    lastWrite = ToFileTime(w);
    return true;
}

// ---------------------------------------------------------------------------------------------
// implFileFinder

implFileFinder::implFileFinder(DIR* stream, implFS* owner, const std::string& folder)
    : OsFileHandle(owner, reinterpret_cast<int64_t>(stream)), _folder(folder) {
    EnsureNoTrailingSlash(_folder);
}

implFileFinder::~implFileFinder() {
    if (_handle != 0)
        ::closedir(_dir());
}

int implFileFinder::Close() {
    if (_handle == 0)
        return 0;
    int r = ::closedir(_dir());
    _handle = 0;
    // The entry lies in memory owned by the stream and is gone after closedir.
    _entry = nullptr;
    _lastError = 0;
    return r;
}

void implFileFinder::CopyOsFFdata2MyFFdata(FindFileInfo& info) const {
    FillDescription(info, _status);
    bool isDir = false;
    if (_entry != nullptr) {
        // The entry type describes a link itself, while _status comes from stat, which follows it.
        // A link to a folder therefore carries the folder's size and times but no directory bit,
        // and Dir::List counts it as a file.
        if (_entry->d_type == DT_DIR) {
            isDir = true;
        } else if (_entry->d_type == DT_UNKNOWN) {
            // Some file systems leave the type out of the entry; ask for the entry's own type
            // (not following a link, as the entry type would not).
            struct stat own;
            std::string path = _folder + "/" + _entry->d_name;
            isDir = ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
        }
        std::strncpy(info.name, _entry->d_name, kFindNameChars - 1);
        // strncpy writes no terminator when the name fills the buffer; longer names are cut to
        // kFindNameChars - 1 bytes.
        info.name[kFindNameChars - 1] = 0;
    } else {
        info.name[0] = 0;
    }
    if (isDir)
        info.attributes |= kAttrDirectory;
}

bool implFileFinder::FindNext(FindFileInfo& info) {
    _lastError = 0;
    if (_handle == 0) {
        _lastError = EINVAL;
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error and sets errno only for the error,
        // so it is cleared first; a code of 0 then means the end.
        errno = 0;
        _entry = ::readdir(_dir());
        if (_entry == nullptr) {
            _lastError = errno;
            return false;
        }
        std::string path = _folder + "/" + _entry->d_name;
        // An entry that cannot be described (a dangling link, a file removed meanwhile) is
        // skipped: the rest of the folder is still listed.
        if (::stat(path.c_str(), &_status) == 0)
            break;
    }
    CopyOsFFdata2MyFFdata(info);
    return true;
}

namespace {
void CopyWideName(FindFileInfoW& to, const FindFileInfo& from) {
    static_cast<FileDescription&>(to) = static_cast<const FileDescription&>(from);
    std::wstring name = text::UTF8_UTF16(from.name);
    // One place is kept for the terminator, and a longer name is cut.
    size_t n = std::min(name.size(), kFindNameChars - 1);
    std::wmemcpy(to.name, name.data(), n);
    to.name[n] = 0;
}
}  // namespace

bool implFileFinder::FindNext(FindFileInfoW& info) {
    FindFileInfo narrow;
    if (!FindNext(narrow))
        return false;
    CopyWideName(info, narrow);
    return true;
}

// ---------------------------------------------------------------------------------------------
// implFS

thread_local int64_t implFS::_lastError = 0;

implFS::~implFS() {
    // Files and finders that callers never deleted are closed here, and pointers to them are
    // invalid afterwards.
    std::lock_guard<std::mutex> lock(_registryMutex);
    for (OsFileHandle*& slot : _registry) {
        if (slot == nullptr)
            continue;
        OsFileHandle* handle = slot;
        slot = nullptr;
        handle->_index = kNoRegistryIndex;  // its destructor must not come back to the registry
        delete handle;
        --_registered;
    }
    _registry.clear();
    _registry.shrink_to_fit();
}

uint64_t implFS::RegisterHandle(OsFileHandle* handle) {
    std::lock_guard<std::mutex> lock(_registryMutex);
    const uint64_t len = _registry.size();
    if (_searchStart >= len)
        _searchStart = 0;
    // Searches only when some slot is free. An empty registry fails this test too, so len is never
    // 0 in the modulo below.
    if (_registered < len) {
        // Goes round once from the search start. With slots A, free, C and start 2, it tries 2,
        // then 0, then 1, takes 1 and leaves the start there.
        uint64_t i = _searchStart;
        do {
            if (_registry[i] == nullptr) {
                _registry[i] = handle;
                _searchStart = i;
                ++_registered;
                return i;
            }
            i = (i + 1) % len;
        } while (i != _searchStart);
    }
    // No slot is free, so the registry has to grow; if that fails, no search start remains. With
    // three used slots the new handle gets index 3.
    _searchStart = kNoRegistryIndex;
    try {
        _registry.push_back(handle);
    } catch (const std::bad_alloc&) {
        return kNoRegistryIndex;
    }
    ++_registered;
    _searchStart = len;
    return len;
}

void implFS::UnregisterHandle(uint64_t index) {
    std::lock_guard<std::mutex> lock(_registryMutex);
    _Unregister(index);
}

// Expects the caller to hold _registryMutex.
void implFS::_Unregister(uint64_t i) {
    const uint64_t len = _registry.size();
    if (i >= len)
        return;
    if (_registry[i] != nullptr) {
        // The slot is emptied, not erased, because the other handles keep their indexes.
        _registry[i] = nullptr;
        --_registered;
    }
    if (_searchStart == i)
        return;
    // Keep a free search start that lies shortly before i; otherwise start at i next time.
    if (_searchStart < len && _registry[_searchStart] == nullptr && (i + len - _searchStart) % len <= len / 2)
        return;
    // With 8 slots and slot 5 freed, a free start at 3 is kept, as (5 + 8 - 3) % 8 = 2 is at most
    // 4. A free start at 7 gives 6, so the next search begins at 5.
    _searchStart = i;
}

uint64_t implFS::RegistrySize() {
    std::lock_guard<std::mutex> lock(_registryMutex);
    return _registry.size();
}

uint32_t implFS::RegisteredCount() {
    std::lock_guard<std::mutex> lock(_registryMutex);
    return _registered;
}

uint64_t implFS::SearchStart() {
    std::lock_guard<std::mutex> lock(_registryMutex);
    return _searchStart;
}

bool implFS::DelFile(const wchar_t* path) {
    return DelFile(Narrow(path).c_str());
}

bool implFS::DelFile(const char* path) {
    _lastError = 0;
    if (int fault = FaultFor(FsOperation::Delete, path); fault != 0) {
        _lastError = fault;
        return false;
    }
    // remove also deletes a folder, provided it is empty.
    if (::remove(OrEmpty(path)) != 0) {
        _lastError = errno;
        return false;
    }
    return true;
}

bool implFS::CpyFile(const wchar_t* source, const wchar_t* target, bool failIfExists) {
    return CpyFileWithLog(source, target, failIfExists, nullptr);
}

bool implFS::CpyFileWithLog(const wchar_t* source, const wchar_t* target, bool failIfExists,
                            std::wostringstream* log) {
    std::string src = Narrow(source);
    std::string dst = Narrow(target);
    IProcMountsPtr mounts;
    // Both paths may be rewritten here, and the log then shows the rewritten ones.
    if (mounts->MountsExists()) {
        mounts->GetLocalPath(src);
        mounts->GetLocalPath(dst);
    }
    _lastError = 0;
    std::error_code ec;
    const auto options = failIfExists ? std::filesystem::copy_options::none
                                      : std::filesystem::copy_options::overwrite_existing;
    bool copied = std::filesystem::copy_file(src, dst, options, ec);
    if (copied && !ec)
        return true;
    // A copy that did not happen although no error was given is reported as an existing target.
    int64_t code = ec ? ec.value() : EEXIST;
    _lastError = code;
    if (log != nullptr) {
        *log << L"Old file name: " << text::UTF8_UTF16(src) << L"\nNew file name: " << text::UTF8_UTF16(dst)
             << L"\nError code: " << code << L"\nOld file exists: "
             << (IsFileSystemPathExists(std::string_view(src)) ? L"true" : L"false") << L"\nNew file exists: "
             << (IsFileSystemPathExists(std::string_view(dst)) ? L"true" : L"false");
    }
    // Stored again so that the existence checks made for the log cannot change the code the caller
    // reads.
    _lastError = code;
    return false;
}

bool implFS::MovFile(const wchar_t* source, const wchar_t* target, uint32_t flags) {
    return MovFile(Narrow(source).c_str(), Narrow(target).c_str(), flags);
}

bool implFS::MovFile(const char* source, const char* target, uint32_t) {
    _lastError = 0;
    if (int fault = FaultFor(FsOperation::Rename, target); fault != 0) {
        _lastError = fault;
        return false;
    }
    // rename replaces an existing target in one step, but only within one file system; otherwise
    // it fails with EXDEV. The downloader keeps its temporary file beside the destination, which
    // suits this.
    if (::rename(OrEmpty(source), OrEmpty(target)) != 0) {
        _lastError = errno;
        return false;
    }
    return true;
}

bool implFS::CreateDir(const wchar_t* path) {
    return CreateDir(Narrow(path).c_str());
}

bool implFS::CreateDir(const char* path) {
    _lastError = 0;
    // Creates one level only: a missing parent gives ENOENT and an existing folder EEXIST. The
    // umask applies to 0775.
    if (::mkdir(OrEmpty(path), 0775) != 0) {
        _lastError = errno;
        return false;
    }
    return true;
}

bool implFS::RemoveDir(const wchar_t* path) {
    return RemoveDir(Narrow(path).c_str());
}

bool implFS::RemoveDir(const char* path) {
    _lastError = 0;
    // Only an empty folder can be removed.
    if (::rmdir(OrEmpty(path)) != 0) {
        _lastError = errno;
        return false;
    }
    return true;
}

bool implFS::SetFileAttribs(const wchar_t* path, uint32_t attributes) {
    return SetFileAttribs(Narrow(path).c_str(), attributes);
}

bool implFS::SetFileAttribs(const char* path, uint32_t attributes) {
    _lastError = 0;
    // The value replaces the permission bits as a whole, so a caller that wants to add one reads
    // them first: the downloader turns 0444 into 0444 | 0200 = 0644.
    if (::chmod(OrEmpty(path), static_cast<mode_t>(attributes)) != 0) {
        _lastError = errno;
        return false;
    }
    return true;
}

uint32_t implFS::GetFileAttribs(const wchar_t* path) {
    return GetFileAttribs(Narrow(path).c_str());
}

uint32_t implFS::GetFileAttribs(const char* path) {
    _lastError = 0;
    struct stat st;
    if (::stat(OrEmpty(path), &st) != 0) {
        _lastError = errno;
        // Callers must compare with this value before testing single bits.
        return kInvalidAttribs;
    }
    if (!IsRegOrDir(st)) {
        _lastError = EINVAL;
        return kInvalidAttribs;
    }
    return static_cast<uint32_t>(st.st_mode) & kAttrPermissionMask;
}

IFile* implFS::OpenFile(const wchar_t* path, uint32_t access, uint32_t creationAttributes) {
    return OpenFile(Narrow(path).c_str(), access, creationAttributes);
}

IFile* implFS::OpenFile(const char* path, uint32_t access, uint32_t creationAttributes) {
    const int flags = OpenFlags(access);
    if (flags < 0)
        return nullptr;
    const mode_t mode = CreationMode(creationAttributes);
    _lastError = 0;
    // The hook is asked only when write access is wanted; opening for reading alone passes it by.
    if ((access & kOpenWrite) != 0) {
        if (int fault = FaultFor(FsOperation::OpenForWrite, path); fault != 0) {
            _lastError = fault;
            return nullptr;
        }
    }

    int fd;
    IProcMountsPtr mounts;
    if (mounts->MountsExists()) {
        std::string local(OrEmpty(path));
        mounts->GetLocalPath(local);
        fd = ::open(local.c_str(), flags, mode);
    } else {
        fd = ::open(OrEmpty(path), flags, mode);
    }
    if (fd < 0) {
        _lastError = errno;
        return nullptr;
    }

    // The caller owns the returned file and deletes it. The exception-free new lets the descriptor
    // be closed when memory runs out.
    implFile* file = new (std::nothrow) implFile(fd, this);
    if (file == nullptr || !file->isValid()) {
        if (file != nullptr)
            delete file;  // closes the descriptor
        else
            ::close(fd);
        _lastError = ENOMEM;
        return nullptr;
    }
    return file;
}

IFileFinder* implFS::OpenFileFinder(const wchar_t* folder, FindFileInfoW& info) {
    FindFileInfo narrow;
    IFileFinder* finder = OpenFileFinder(Narrow(folder).c_str(), narrow);
    CopyWideName(info, narrow);
    return finder;
}

IFileFinder* implFS::OpenFileFinder(const char* folder, FindFileInfo& info) {
    std::string path(OrEmpty(folder));
    // Checked before the slashes are trimmed, so "//" is the root as well. An empty path is not,
    // and fails in opendir.
    const bool isRoot = !path.empty() && path.find_first_not_of('/') == std::string::npos;
    EnsureNoTrailingSlash(path);
    _lastError = 0;
    // The root loses its only separator above; entries of it are still named "/" + name.
    DIR* stream = ::opendir(isRoot ? "/" : path.c_str());
    if (stream == nullptr) {
        _lastError = errno;
        return nullptr;
    }
    implFileFinder* finder = new (std::nothrow) implFileFinder(stream, this, path);
    if (finder == nullptr || !finder->isValid()) {
        if (finder != nullptr)
            delete finder;  // closes the stream
        else
            ::closedir(stream);
        _lastError = ENOMEM;
        return nullptr;
    }
    // The first entry is delivered with the finder. If there is none the caller gets null, and a
    // code of 0 then tells an empty result from an error.
    if (!finder->FindNext(info)) {
        _lastError = finder->GetLastError();
        finder->Close();
        delete finder;
        return nullptr;
    }
    return finder;
}

}  // namespace fs
