#pragma once
// Implementation classes behind fs::IFS. Only the file layer itself and its tests include this;
// everybody else works through FileSystem.h.

#include <dirent.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "fs/FileSystem.h"

namespace fs {

class implFS;

constexpr uint64_t kNoRegistryIndex = 0xFFFFFFFF;

// The error code the fault hook asks for (SetFsFaultHook), 0 to go on.
int FaultFor(FsOperation operation, const char* path);

// Root of everything the file-system object hands out; registers itself with its owner so that
// whatever is still open when the owner is destroyed can be released.
class OsFileHandle {
public:
    OsFileHandle(implFS* owner, int64_t systemHandle);
    virtual ~OsFileHandle();
    OsFileHandle(const OsFileHandle&) = delete;
    OsFileHandle& operator=(const OsFileHandle&) = delete;

    virtual bool isValid() const { return _index != kNoRegistryIndex; }

protected:
    friend class implFS;
    int64_t _handle;  // descriptor of a file (-1 closed) or directory stream (0 closed)
    implFS* _owner;
    uint64_t _index = kNoRegistryIndex;
    int64_t _lastError = 0;
};

class implFile : public OsFileHandle, public IFile {
public:
    implFile(int descriptor, implFS* owner);
    ~implFile() override;

    int64_t GetLastError() override { return _lastError; }
    int Close() override;
    bool Read(void* buffer, uint32_t size, uint32_t& done) override;
    bool ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t& done, bool restorePointer) override;
    bool ReadAtOffset(uint64_t offset, void* buffer, uint32_t size, uint32_t& done) override;
    bool Write(const void* data, uint32_t size, uint32_t& done) override;
    bool WriteAt(uint64_t offset, const void* data, uint32_t size, uint32_t& done,
                 bool restorePointer) override;
    bool Flush() override;
    bool SetPointer(uint64_t offset, uint32_t origin) override;
    bool SetPointer(uint64_t offset, uint32_t origin, uint64_t& newPosition) override;
    bool GetPointer(uint64_t& position) override;
    bool GetSize(uint64_t& size) override;
    bool SetEnd() override;
    bool Lock(bool exclusive) override;
    bool TryLock(bool exclusive) override;
    bool Unlock() override;
    TimeVal GetLastWriteTime() override;
    FileTimeVal GetLastWriteTime64() override;
    bool GetFileTimes(TimeVal& creation, TimeVal& lastAccess, TimeVal& lastWrite) override;
    bool GetFileTimes64(FileTimeVal& creation, FileTimeVal& lastAccess, FileTimeVal& lastWrite) override;

    bool doLockFile(bool, bool) { return false; }

private:
    int _fd() const { return static_cast<int>(_handle); }
    // Status of the open file; false (with the last error set) on failure or for an object
    // that is neither a regular file nor a folder.
    bool _Stat(struct stat& st);
};

class implFileFinder : public OsFileHandle, public IFileFinder {
public:
    implFileFinder(DIR* stream, implFS* owner, const std::string& folder);
    ~implFileFinder() override;

    int64_t GetLastError() override { return _lastError; }
    int Close() override;
    bool FindNext(FindFileInfoW& info) override;
    bool FindNext(FindFileInfo& info) override;

    void CopyOsFFdata2MyFFdata(FindFileInfo& info) const;

private:
    DIR* _dir() const { return reinterpret_cast<DIR*>(_handle); }

    std::string _folder;  // without trailing separator
    struct stat _status {};
    struct dirent* _entry = nullptr;
};

class implFS : public IFS {
public:
    implFS() = default;
    ~implFS() override;
    implFS(const implFS&) = delete;
    implFS& operator=(const implFS&) = delete;

    bool DelFile(const wchar_t* path) override;
    bool DelFile(const char* path) override;
    bool CpyFile(const wchar_t* source, const wchar_t* target, bool failIfExists) override;
    bool CpyFileWithLog(const wchar_t* source, const wchar_t* target, bool failIfExists,
                        std::wostringstream* log) override;
    bool MovFile(const wchar_t* source, const wchar_t* target, uint32_t flags) override;
    bool MovFile(const char* source, const char* target, uint32_t flags) override;
    bool CreateDir(const wchar_t* path) override;
    bool CreateDir(const char* path) override;
    bool RemoveDir(const wchar_t* path) override;
    bool RemoveDir(const char* path) override;
    bool SetFileAttribs(const wchar_t* path, uint32_t attributes) override;
    bool SetFileAttribs(const char* path, uint32_t attributes) override;
    uint32_t GetFileAttribs(const wchar_t* path) override;
    uint32_t GetFileAttribs(const char* path) override;
    int64_t GetLastError() override { return _lastError; }
    IFile* OpenFile(const wchar_t* path, uint32_t access, uint32_t creationAttributes) override;
    IFile* OpenFile(const char* path, uint32_t access, uint32_t creationAttributes) override;
    IFileFinder* OpenFileFinder(const wchar_t* folder, FindFileInfoW& info) override;
    IFileFinder* OpenFileFinder(const char* folder, FindFileInfo& info) override;

    // Registry of handed-out files and finders. RegisterHandle returns the slot index, or
    // kNoRegistryIndex when the handle could not be stored.
    uint64_t RegisterHandle(OsFileHandle* handle);
    void UnregisterHandle(uint64_t index);

    // For inspection by tests.
    uint64_t RegistrySize();
    uint32_t RegisteredCount();
    uint64_t SearchStart();

private:
    void _Unregister(uint64_t index);

    std::mutex _registryMutex;
    std::vector<OsFileHandle*> _registry;
    uint64_t _searchStart = 0;
    uint32_t _registered = 0;
    // One process-wide object serves every thread; a failure on one thread must not report
    // another thread's code.
    static thread_local int64_t _lastError;
};

}  // namespace fs
