#pragma once

// Factories of the network audio components.

#include <memory>

struct ComponentInfo;

namespace Network {

class ISyncManager;

class RtpFactory {
public:
    // A new, unconfigured sync manager; an empty component name becomes "SyncManager". With
    // `statistics` it logs the wait between cycles and their duration once a minute.
    static std::unique_ptr<ISyncManager> CreateSyncManager(const ComponentInfo& info, bool statistics);
};

}  // namespace Network
