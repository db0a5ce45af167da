/*
 * Works out where a brain keeps its storage: an empty root falls back to the environment's working
 * path, and the storage path is built on that root.
 */
#include "CoreBaseBrainInfo.h"

#include "env/Environment.h"
#include "fs/path_helpers.h"

namespace Core {

std::wstring BaseBrainInfo::GetStorageRootPath() const {
    std::wstring root = StorageRootPath;
    if (root.empty()) {
        Environment env;
        root = env->GetWorkingPath();
    }
    return fs::EnsureNormalizedFilePath(root);
}

std::wstring BaseBrainInfo::GetStoragePath() const {
    std::wstring path = fs::JoinPaths(GetStorageRootPath(), StorageFolderName);
    return fs::EnsureNormalizedFilePath(path);
}

}  // namespace Core
