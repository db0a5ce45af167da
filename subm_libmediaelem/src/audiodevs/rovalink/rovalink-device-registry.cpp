/*
 * Keeps a map of Rovalink devices by unit id, refreshed by network searches and shared by use
 * count. Update runs the search without the lock, builds a new map from the answers, carries over
 * the entries still in use and swaps it in. List and GetInfo read that map; Acquire and Release
 * move the counts that decide when a device object and the two shared reactors are made and
 * dropped. One mutex guards the map, the counts and the reactors, while the search stamp and
 * search counter are atomics.
 */
#include "audiodevs/rovalink/rovalink-device-registry.h"

#include <chrono>

#include "audiodevs/RovalinkTypes.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "network/INetManager.h"
#include "text/string_format.h"

namespace media {

namespace rovalink_registry_detail {

constexpr int64_t kSearchSpacingNs = 1'000'000'000;

// Setting the lowest bit moves the time by at most 1 ns: 4000 becomes 4001, and 4001 stays.
int64_t MonotonicNs() {
    // Never 0, which stands for "never searched".
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() |
           1;
}

// Without a debug log the text is dropped. Update also calls this with the registry mutex held.
void Warn(const std::wstring& text) {
    Environment env;
    if (auto log = env->DebugLog())
        log->LogRecord(std::wstring_view(text), 0);
}

}  // namespace rovalink_registry_detail

RovalinkDeviceRegistry::RovalinkDeviceRegistry()
    : _search([](std::vector<Rovalink::DeviceInfoEx>& found) { return Rovalink::FindActiveDevices(found); }) {}

RovalinkDeviceRegistry::~RovalinkDeviceRegistry() = default;

void RovalinkDeviceRegistry::SetSearch(Search search) {
    std::lock_guard lock(_mutex);
    _search = std::move(search);
    // Lets the next Update run the new search at once; an Update already under way goes on with
    // the copy it took.
    _lastSearchNs.store(0);
}

void RovalinkDeviceRegistry::Update() {
    using namespace rovalink_registry_detail;
    const int64_t now = MonotonicNs();
    const int64_t last = _lastSearchNs.load();
    // With a last start at 5.0 s, a call at 5.4 s returns and leaves the map as it is, and one at
    // 6.0 s searches.
    if (last != 0 && now - last < kSearchSpacingNs)
        return;
    // Stamped before the search and whatever its outcome, so a failed search also holds off the
    // next one.
    _lastSearchNs.store(now);
    Search search;
    {
        std::lock_guard lock(_mutex);
        search = _search;
    }
    _searchCount.fetch_add(1);
    std::vector<Rovalink::DeviceInfoEx> found;
    ErrInfo ei = search(found);  // no lock held: a search takes seconds

    // Declared before the second lock, so after the swap the replaced entries are destroyed with
    // the mutex already free.
    std::map<std::wstring, Entry, std::less<>> fresh;
    if (ei.IsOk()) {
        for (const Rovalink::DeviceInfoEx& record : found) {
            if (record.unitId.empty())
                continue;
            // Info is filled in below before the entry can be seen by others; List reads it
            // without a null check, so no entry may enter the map without one.
            auto [it, added] = fresh.try_emplace(record.unitId);
            if (!added) {
                // The first answer stands; a second address for one unit id is a fault or a forgery.
                if (it->second.Info->devAddr != record.devAddr)
                    Warn(wstring_format(L"Rovalink device search: unit id '%ls' answered from %ls and from %ls; %ls kept",
                                        record.unitId.c_str(), it->second.Info->devAddr.ToString().c_str(),
                                        record.devAddr.ToString().c_str(), it->second.Info->devAddr.ToString().c_str()));
                continue;
            }
            it->second.Present = true;
            it->second.Info = std::make_shared<Rovalink::DeviceInfoEx>(record);
        }
    }
    // A failed search logs itself when `ei` goes; the registry then keeps the devices in use.

    std::lock_guard lock(_mutex);
    // Example: A is in use, B is idle, and the search finds B and C. B and C come from the new
    // answers, and A is carried over by the second loop. Had the search failed, only A would
    // remain.
    for (auto& [name, entry] : fresh) {
        const auto old = _devices.find(name);
        if (old == _devices.end())
            continue;
        entry.UseCount = old->second.UseCount;
        entry.Device = old->second.Device;
        if (entry.UseCount > 0) {
            // A device in use stays at the address it was opened with.
            if (entry.Info->devAddr != old->second.Info->devAddr)
                Warn(wstring_format(L"Rovalink device search: unit id '%ls' in use at %ls now answers from %ls; kept at %ls",
                                    name.c_str(), old->second.Info->devAddr.ToString().c_str(),
                                    entry.Info->devAddr.ToString().c_str(), old->second.Info->devAddr.ToString().c_str()));
            // The whole old record stays, so the input and output counts also remain those of the
            // time the device was opened.
            entry.Info = old->second.Info;
        }
        // What is left in the old map after this loop is just what the search did not find.
        _devices.erase(old);
    }
    for (auto& [name, entry] : _devices) {
        if (entry.UseCount == 0)
            continue;
        // Acquire refuses the device from now on, while List and GetInfo still show it and its
        // holders can release it.
        entry.Present = false;
        fresh.emplace(name, std::move(entry));
    }
    _devices.swap(fresh);
}

std::vector<AudioDeviceRef> RovalinkDeviceRegistry::List(AudioDeviceType type) {
    std::vector<AudioDeviceRef> out;
    std::lock_guard lock(_mutex);
    for (const auto& [name, entry] : _devices) {
        // Any type other than Playback is judged by the inputs; a device with both appears in both
        // lists.
        const uint32_t pairs = type == AudioDeviceType::Playback ? entry.Info->numOutputs : entry.Info->numInputs;
        if (pairs != 0)
            out.push_back({name, type, AudioDriverType::Rovalink});
    }
    return out;
}

std::shared_ptr<Rovalink::DeviceInfoEx> RovalinkDeviceRegistry::GetInfo(std::wstring_view name) {
    std::lock_guard lock(_mutex);
    const auto it = _devices.find(name);
    return it == _devices.end() ? nullptr : it->second.Info;
}

// Each result that carries a device needs one Release. An empty result must not be released: if
// the device is still in use, that would take away another holder's count.
RovalinkDeviceInfo RovalinkDeviceRegistry::Acquire(std::wstring_view name) {
    RovalinkDeviceInfo result;
    std::lock_guard lock(_mutex);
    const auto it = _devices.find(name);
    if (it == _devices.end() || !it->second.Present)
        return result;
    Entry& entry = it->second;
    if (entry.UseCount++ == 0) {
        // Counts devices, not acquisitions: A taken twice and B once gives 2. The reactors must
        // exist before the device, whose constructor receives them.
        if (_inUse++ == 0) {
            _jsonNetManager.reset(Network::NetFactory::CreateNetManager(L"Rovalink/JSON NetManager", true, 0, false));
            _rtpNetManager.reset(Network::NetFactory::CreateNetManager(L"Rovalink/RTP NetManager", true, 0, false));
        }
        entry.Device = std::make_shared<AudioDeviceRovalink>(_jsonNetManager, _rtpNetManager);
    }
    result.Device = entry.Device;
    result.Info = entry.Info;
    return result;
}

void RovalinkDeviceRegistry::Release(std::wstring_view name) {
    // These outlive the lock scope below and carry the last references out of it.
    std::shared_ptr<AudioDeviceRovalink> device;
    std::shared_ptr<Network::INetManager> json, rtp;
    {
        std::lock_guard lock(_mutex);
        const auto it = _devices.find(name);
        if (it == _devices.end() || it->second.UseCount <= 0)
            return;
        if (--it->second.UseCount > 0)
            return;
        device = std::move(it->second.Device);
        // Reached only when this device's own count fell to 0, so the total drops once per device.
        if (_inUse > 0 && --_inUse == 0) {
            json = std::move(_jsonNetManager);
            rtp = std::move(_rtpNetManager);
        }
    }
    // Let go outside the mutex: the last owner's reactors stop their threads on the way out.
    device.reset();
    json.reset();
    rtp.reset();
}

int32_t RovalinkDeviceRegistry::InUseCount() {
    std::lock_guard lock(_mutex);
    return _inUse;
}

bool RovalinkDeviceRegistry::HasNetManagers() {
    std::lock_guard lock(_mutex);
    return _jsonNetManager && _rtpNetManager;
}

}  // namespace media
