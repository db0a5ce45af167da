#pragma once
// The process-wide file-system object: opening files and folder enumerations, deleting,
// renaming, copying, creating folders and permission attributes, for wide paths (one code point
// per character) and for narrow UTF-8 paths.
//
// Failures are reported by the result (false, null, -1 or 0xFFFFFFFF); the system error code
// (errno) is then kept as the last error of the object (per calling thread), of the file or of
// the finder, and read with GetLastError right after the call. The caller owns every file and
// finder it receives: it calls Close and then deletes the object.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "time/TimeVal.h"

namespace fs {

// Access flags of IFS::OpenFile.
enum : uint32_t {
    kOpenRead = 0x01,
    kOpenWrite = 0x02,
    kOpenReadWrite = 0x03,
    kOpenTruncate = 0x04,      // with write: cut to zero length
    kOpenExistingOnly = 0x08,  // no creation (wins over kOpenCreateNew)
    kOpenCreateNew = 0x10,     // create; fail when the file exists
};

// Creation attributes of IFS::OpenFile: the permission bits of a file the call creates.
enum : uint32_t {
    kCreateReadOnly = 0x01,
    kCreateExecutable = 0x02,
    kCreateOwnerOnly = 0x04,
    kCreateEverybodyWrites = 0x10,  // counts only without kCreateReadOnly and kCreateOwnerOnly
};

// Attributes are the file's permission bits masked with 0775; folder enumeration adds
// kAttrDirectory for an entry whose own type is "directory".
constexpr uint32_t kAttrDirectory = 0x800;
constexpr uint32_t kAttrPermissionMask = 0775;
constexpr uint32_t kInvalidAttribs = 0xFFFFFFFF;

struct FindFileInfo;
struct FindFileInfoW;

struct FileDescription {
    uint64_t size = 0;
    TimeVal creation;  // status-change time
    TimeVal lastAccess;
    TimeVal lastWrite;  // modification time
    uint32_t attributes = 0;

    FileDescription() = default;
    FileDescription(const FindFileInfo& info);
    FileDescription(const FindFileInfoW& info);
    void Clear() { *this = FileDescription(); }
};

constexpr size_t kFindNameChars = 512;

// An enumerated entry: its description and its name, NUL-terminated (cut to 511 characters).
struct FindFileInfo : FileDescription {
    char name[kFindNameChars] = {};
    void Clear() { name[0] = 0; }
};

struct FindFileInfoW : FileDescription {
    wchar_t name[kFindNameChars] = {};
    void Clear() { name[0] = 0; }
};

class IFile {
public:
    virtual ~IFile() = default;
    virtual int64_t GetLastError() = 0;
    // 0 on success; -1 when already closed.
    virtual int Close() = 0;
    // One read of up to size bytes; done is 0 at the end of the file.
    virtual bool Read(void* buffer, uint32_t size, uint32_t& done) = 0;
    virtual bool ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t& done,
                        bool restorePointer) = 0;
    // One read of up to size bytes at offset, without using or moving the file pointer: no seek
    // goes with it, and reads at different offsets need no shared position. done is 0 at or past
    // the end of the file; fewer bytes than asked only come from the end of the file. On a
    // failure done counts the bytes read before it.
    virtual bool ReadAtOffset(uint64_t offset, void* buffer, uint32_t size, uint32_t& done) = 0;
    // Writes all size bytes; done counts what was written.
    virtual bool Write(const void* data, uint32_t size, uint32_t& done) = 0;
    virtual bool WriteAt(uint64_t offset, const void* data, uint32_t size, uint32_t& done,
                         bool restorePointer) = 0;
    // Synchronises the file's data with the storage device.
    virtual bool Flush() = 0;
    // origin: 0 start, 1 current position, 2 end.
    virtual bool SetPointer(uint64_t offset, uint32_t origin) = 0;
    virtual bool SetPointer(uint64_t offset, uint32_t origin, uint64_t& newPosition) = 0;
    virtual bool GetPointer(uint64_t& position) = 0;
    virtual bool GetSize(uint64_t& size) = 0;
    // Cuts or extends the file at the current position.
    virtual bool SetEnd() = 0;
    // File locks are not supported: each returns false.
    virtual bool Lock(bool exclusive) = 0;
    virtual bool TryLock(bool exclusive) = 0;
    virtual bool Unlock() = 0;
    virtual TimeVal GetLastWriteTime() = 0;
    virtual FileTimeVal GetLastWriteTime64() = 0;
    virtual bool GetFileTimes(TimeVal& creation, TimeVal& lastAccess, TimeVal& lastWrite) = 0;
    virtual bool GetFileTimes64(FileTimeVal& creation, FileTimeVal& lastAccess, FileTimeVal& lastWrite) = 0;
};

class IFileFinder {
public:
    virtual ~IFileFinder() = default;
    virtual int64_t GetLastError() = 0;
    virtual int Close() = 0;
    // False at the end of the folder (last error 0) or on a failure (last error set).
    virtual bool FindNext(FindFileInfoW& info) = 0;
    virtual bool FindNext(FindFileInfo& info) = 0;
};

class IFS {
public:
    virtual ~IFS() = default;
    virtual bool DelFile(const wchar_t* path) = 0;
    virtual bool DelFile(const char* path) = 0;
    virtual bool CpyFile(const wchar_t* source, const wchar_t* target, bool failIfExists) = 0;
    // On failure appends a record of both paths, the error code and whether each exists.
    virtual bool CpyFileWithLog(const wchar_t* source, const wchar_t* target, bool failIfExists,
                                std::wostringstream* log) = 0;
    virtual bool MovFile(const wchar_t* source, const wchar_t* target, uint32_t flags) = 0;
    virtual bool MovFile(const char* source, const char* target, uint32_t flags) = 0;
    virtual bool CreateDir(const wchar_t* path) = 0;
    virtual bool CreateDir(const char* path) = 0;
    virtual bool RemoveDir(const wchar_t* path) = 0;
    virtual bool RemoveDir(const char* path) = 0;
    virtual bool SetFileAttribs(const wchar_t* path, uint32_t attributes) = 0;
    virtual bool SetFileAttribs(const char* path, uint32_t attributes) = 0;
    virtual uint32_t GetFileAttribs(const wchar_t* path) = 0;
    virtual uint32_t GetFileAttribs(const char* path) = 0;
    // The code of the calling thread's last operation on this object.
    virtual int64_t GetLastError() = 0;
    virtual IFile* OpenFile(const wchar_t* path, uint32_t access, uint32_t creationAttributes) = 0;
    virtual IFile* OpenFile(const char* path, uint32_t access, uint32_t creationAttributes) = 0;
    // Opens an enumeration of the folder and reads its first entry into info.
    virtual IFileFinder* OpenFileFinder(const wchar_t* folder, FindFileInfoW& info) = 0;
    virtual IFileFinder* OpenFileFinder(const char* folder, FindFileInfo& info) = 0;
};

// Counted handle to the process-wide file-system object, which is created on the first use of
// operator-> and lives until Finalize has been called and the last handle is gone.
class FsPointer {
public:
    FsPointer();
    FsPointer(const FsPointer&);
    FsPointer& operator=(const FsPointer&) { return *this; }
    ~FsPointer();

    IFS* operator->() const;

    // Gives back the extra reference that keeps the object alive; called once at the end of the
    // service.
    static void Finalize();
};

// Every translation unit that uses the file layer holds a reference from start-up to exit.
static FsPointer fsys;

// A refusal of the file system, for tests of what callers do when the disk fails; it exists in
// every build. While a hook is set, the file-system object asks it before it opens a file for
// writing, renames (asked with the target) or deletes; a non-zero answer fails the call with
// that system error code, as if the system had refused it. It is also asked before every flush
// to the disk: a file's (with an empty path) and a whole file system's (FileSystemBarrier, with
// the folder), so a test can count, slow down or refuse them. The hook runs on the calling
// thread and must not use the file layer itself.
enum class FsOperation { OpenForWrite, Rename, Delete, Flush };
using FsFaultHook = std::function<int(FsOperation operation, const char* path)>;
// An empty hook removes it.
void SetFsFaultHook(FsFaultHook hook);

// Closes and deletes a file or finder received from the file-system object, and nulls the
// pointer.
template <class T>
void Destroy(T*& object) {
    if (object != nullptr) {
        object->Close();
        delete object;
        object = nullptr;
    }
}

}  // namespace fs
