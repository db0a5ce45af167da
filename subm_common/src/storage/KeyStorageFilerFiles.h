#pragma once

// What the storage filer's sources share about its folders and files: names, modes and the
// small file operations that keep them private and durable. Internal to the filer.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "errors/ErrInfo.h"
#include "storage/KeyStorageFiler.h"

struct stat;

namespace Storage::filer_files {

inline constexpr const char* kSourceFile = "subm_common/src/storage/KeyStorageFiler";
inline constexpr const wchar_t* kCopyFolder = L"copy";
inline constexpr const wchar_t* kStateFileName = L"_transaction.state";
inline constexpr const char* kStateOn = "{ \"transaction\": true }";
inline constexpr const char* kStateOff = "{ \"transaction\": false }";
inline constexpr const wchar_t* kValueFilePattern = L".*\\.json$";
inline constexpr const wchar_t* kLegacyCopyPattern = L".*\\.json.copy$";
// Temporary files that the file layer's replacing write leaves when the process dies mid-write.
inline constexpr const wchar_t* kTempFilePattern = L"\\..*\\.tmp-[0-9]+-[0-9]+";
// Folders and files hold users and credentials.
inline constexpr uint32_t kFolderMode = 0700;
inline constexpr uint32_t kFileMode = 0600;
// An edit file is a single record; anything larger is refused unread.
inline constexpr uint64_t kMaxEditFileBytes = 16u * 1024u * 1024u;

uint64_t SystemUtcMs();
std::string NarrowPath(const std::wstring& path);
// Creates the folder (and its parents) and restricts it to the owner when it is ours.
void EnsurePrivateFolder(const std::wstring& folder);
// The renames and deletions in a folder reach the disk.
ErrInfo FlushFolder(const std::wstring& folder);
// Replace-and-rename write, flushed, leaving the file private.
ErrInfo WritePrivateFile(const std::wstring& path, const std::string& bytes);
bool IsMemoryOnly(const std::shared_ptr<const std::set<std::wstring>>& types, const std::wstring& typeId);
std::wstring OwnerName(uid_t uid);
// Empty when the entry may be trusted (not a link, owned by the service's user or root, not
// writable by group or others); otherwise why not.
std::wstring CheckTrusted(const struct stat& st, bool folder);

}  // namespace Storage::filer_files

namespace Storage {

// One registered storage; a free slot has no storage.
struct KeyStorageFiler::StorageRef {
    std::shared_ptr<IKeyStorage> storage;
    std::shared_ptr<IKeyStorage> proxy;
    std::shared_ptr<std::wstring> folder;
    uint64_t subscriptionId = IKeyStorageFiler::kInvalidStorageId;
    DateTime::UnpackedValue lastChange;
    std::shared_ptr<std::wstring> backupFolder;
    DateTime::UnpackedValue lastBackup;
    bool backupPending = false;
    DateTime::UnpackedValue backupPendingSince;
    std::shared_ptr<std::wstring> editFolder;
    bool editFolderExists = false;
    std::shared_ptr<const std::set<std::wstring>> memoryOnlyTypes;
    // Set while the storage is emptied to be read again from its files: the deletions it
    // announces then must not reach the files being read.
    bool emptyingForRead = false;
    // Of the last read: files whose name disagrees with the key they hold.
    std::vector<std::wstring> readNameMismatches;
};

}  // namespace Storage
