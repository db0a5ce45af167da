#pragma once

// What a brain is built with: the defaults of its own settings, where its storage lives, the
// records written at every Init, and the switches for tests and tools.

#include <string>
#include <vector>

#include "BaseBrainConfig.h"
#include "storage/StorageChange.h"

namespace Core {

struct BaseBrainInfo {
    DefaultBaseBrainConfig DefaultConfig;
    // Empty: the working path of the process environment.
    std::wstring StorageRootPath;
    std::wstring StorageFolderName = L"storage";
    std::wstring EditFolderName = L"storage-edit";
    // The new-second timer keeps running but posts no second, minute or hour events.
    bool TimeEventsOff = false;
    // Init deletes every value after reading the storage.
    bool ClearStorageAtInit = false;
    // A listener whose stored record still names the product's default endpoint listens on the
    // loopback address with a port the system picks (tests: brains running side by side never
    // compete for a port, and no service of the machine is reached). A record that names an
    // endpoint of its own is listened on as it says; the records themselves stay as they are.
    bool LoopbackDefaultListeners = false;
    // Written into the key storage at every Init.
    std::vector<Storage::SetValuesArgItem> DefaultValues;

    // Normalised; the environment's working path when StorageRootPath is empty.
    std::wstring GetStorageRootPath() const;
    // The root joined with the storage folder name, normalised.
    std::wstring GetStoragePath() const;
};

}  // namespace Core
