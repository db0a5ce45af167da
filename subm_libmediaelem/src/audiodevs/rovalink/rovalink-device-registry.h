#pragma once

// The audio system's registry of Rovalink network audio devices: what the last network search
// found, merged with the devices in use, and the shared device objects handed out by use count.
// The first acquisition of any device makes the two socket reactors that all Rovalink devices
// share; the last release drops them.
//
// Discovery answers are not taken blindly: when one search has a unit id from two addresses the
// first answer is kept and a warning names both, and a device in use keeps the address it was
// opened with until its last release.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audiodevs/audio-device-ref.h"
#include "audiodevs/rovalink/audio-device-rovalink.h"

namespace Network {
class INetManager;
}  // namespace Network

namespace media {

class RovalinkDeviceRegistry {
public:
    // Fills the records of the devices found; the default is the broadcast search on every
    // local network (about two seconds).
    using Search = std::function<ErrInfo(std::vector<Rovalink::DeviceInfoEx>& found)>;

    RovalinkDeviceRegistry();
    ~RovalinkDeviceRegistry();
    RovalinkDeviceRegistry(const RovalinkDeviceRegistry&) = delete;
    RovalinkDeviceRegistry& operator=(const RovalinkDeviceRegistry&) = delete;

    // Replaces the search (tests hand in records of stand-in devices).
    void SetSearch(Search search);
    // Searches unless the last search began less than a second ago (monotonic clock), and
    // merges what it found.
    void Update();
    // References of the listed devices in name order: those with outputs (playback) or inputs
    // (capture), devices in use that were not found again included.
    std::vector<AudioDeviceRef> List(AudioDeviceType type);
    // The record of a listed device, found again or not; empty for an unknown name.
    std::shared_ptr<Rovalink::DeviceInfoEx> GetInfo(std::wstring_view name);
    // The shared device and its record, counted; empty when the name was not found by the last
    // search.
    RovalinkDeviceInfo Acquire(std::wstring_view name);
    void Release(std::wstring_view name);

    // For tests: searches made, devices in use, whether the reactors exist.
    uint64_t SearchCount() const { return _searchCount.load(); }
    int32_t InUseCount();
    bool HasNetManagers();

private:
    struct Entry {
        int32_t UseCount = 0;
        std::shared_ptr<AudioDeviceRovalink> Device;
        std::shared_ptr<Rovalink::DeviceInfoEx> Info;
        bool Present = false;
    };

    std::mutex _mutex;  // the registry, the in-use count and the reactors
    std::map<std::wstring, Entry, std::less<>> _devices;
    Search _search;
    std::atomic<int64_t> _lastSearchNs{0};  // monotonic; 0: never
    std::atomic<uint64_t> _searchCount{0};
    std::shared_ptr<Network::INetManager> _jsonNetManager;
    std::shared_ptr<Network::INetManager> _rtpNetManager;
    int32_t _inUse = 0;
};

}  // namespace media
