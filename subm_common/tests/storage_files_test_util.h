#pragma once

// Test support for the storage-file tests: a storage registered with a filer in a temporary
// folder, raw folder listings and value texts made independently of the filer.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "fs_test_util.h"
#include "storage/IKeyStorage.h"
#include "storage/KeyStorageFiler.h"
#include "storage_test_records.h"
#include "text/text_conv.h"

namespace storage_files_test {

// Every file (not folder) of a folder, by name, with its bytes.
inline std::map<std::string, std::string> FilesOf(const std::string& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (!entry.is_directory())
            files[entry.path().filename().string()] = fs_test::ReadRaw(entry.path().string());
    return files;
}

inline unsigned ModeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// The text a value file of a StorageTestRecord holds.
template <class V = storage_test::RecordValue>
std::string ValueText(const std::wstring& key, int number) {
    auto value = storage_test::MakeTestValue<V>(number);
    return value->Serialize(&key);
}

// A storage registered with its own filer in <root>/storage; removed on destruction.
struct FiledStorage {
    explicit FiledStorage(const std::string& root, Storage::KeyStorageFiler::UtcClock clock = {})
        : folder(root + "/storage"),
          storage(Storage::CreateKeyStorage()),
          filer(std::make_shared<Storage::KeyStorageFiler>(std::move(clock))) {
        id = filer->AddKeyStorage(storage, W(folder).c_str(), W(folder + "/backup").c_str(),
                                  W(root + "/storage-edit").c_str(), storage);
    }
    ~FiledStorage() { filer->RemoveKeyStorage(id); }
    FiledStorage(const FiledStorage&) = delete;
    FiledStorage& operator=(const FiledStorage&) = delete;

    static std::wstring W(const std::string& s) { return text::UTF8_UTF16(s); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string CopyPath(const std::string& name) const { return folder + "/copy/" + name; }

    std::string folder;
    std::shared_ptr<Storage::IKeyStorage> storage;
    std::shared_ptr<Storage::KeyStorageFiler> filer;
    uint64_t id = Storage::IKeyStorageFiler::kInvalidStorageId;
};

}  // namespace storage_files_test
