#pragma once

// Test support: a private storage root for each brain a test makes, under the test binary's
// temporary folder, removed with the object.

#include <atomic>
#include <filesystem>
#include <string>

#include "CoreBaseBrainInfo.h"
#include "RecordingDebugLog.h"
#include "text/text_conv.h"

namespace karbis_test {

class BrainTestFolder {
public:
    BrainTestFolder() {
        static std::atomic<int> counter{0};
        _root = TempRoot() + L"/brain-" + std::to_wstring(++counter);
        std::filesystem::remove_all(Path());
        std::filesystem::create_directories(Path());
    }
    ~BrainTestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(Path(), ec);
    }
    BrainTestFolder(const BrainTestFolder&) = delete;
    BrainTestFolder& operator=(const BrainTestFolder&) = delete;

    const std::wstring& Root() const { return _root; }
    std::filesystem::path Path() const { return std::filesystem::path(text::UTF16_UTF8(_root)); }
    std::filesystem::path StoragePath() const { return Path() / "storage"; }

    // Construction data over this root; time events off unless a test wants them. Listeners
    // left on the product's default endpoints take a loopback port of their own. Network
    // monitoring is off unless a test turns it on (DefaultConfig.NetworkMonitorEnabled): its
    // controller reads this machine's interfaces, and each of its stops pauses a second.
    Core::BaseBrainInfo Info(bool timeEvents = false) const {
        Core::BaseBrainInfo info;
        info.StorageRootPath = _root;
        info.TimeEventsOff = !timeEvents;
        info.LoopbackDefaultListeners = true;
        info.DefaultConfig.NetworkMonitorEnabled = false;
        return info;
    }

private:
    std::wstring _root;
};

}  // namespace karbis_test
