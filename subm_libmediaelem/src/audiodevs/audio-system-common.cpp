/*
 * Creates the process-wide AudioSystem on demand and implements its device lists, name lookup,
 * device and settings creation and format choice. Pointer objects register as users through
 * audio_system_mutex; the first operator-> builds the system and the last release deletes it.
 * Device lists are kept per driver family under _listMutex, refreshed by the _Update methods and
 * copied out to callers. Init adds the routing drivers and their name maps, which are read without
 * that mutex, so it has to finish before other threads ask for routing devices.
 */
#include "audiodevs/audio-system-common.h"

#include <algorithm>
#include <atomic>

#include "audiodevs/audio-capture-device-emulation.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-playback-device-emulation.h"
#include "audiodevs/audio-system-platform.h"
#include "audiodevs/routers/audio-routing-device.h"
#include "audiodevs/routers/audio-routing-driver.h"
#include "audiodevs/rovalink/audio-capture-device-rovalink.h"
#include "audiodevs/rovalink/audio-playback-device-rovalink.h"
#include "audiodevs/rovalink/rovalink-device-registry.h"
#include "os/SingletonMutexAllocator.h"

namespace media {

namespace {

SingletonMutexAllocator audio_system_mutex;
std::atomic<AudioSystem*> audio_system_ptr{nullptr};

// Runs inside the last release, before a new user can get past EnsureAllocatedMutex.
void DeleteAudioSystem() {
    // The pointer is cleared before the delete, so the dying system can no longer be picked up
    // through it. If no user ever called operator->, it is null and the delete does nothing.
    delete audio_system_ptr.exchange(nullptr, std::memory_order_acq_rel);
}

// Each driver family once per call, in the order given.
template <class F>
void ForEachDriverOnce(AudioDriverList drivers, F&& f) {
    // 256 flags cover every value of the enum's uint8_t base, so even an unknown driver value
    // stays in range. The list Router, Router, Platform visits Router and then Platform.
    bool seen[256] = {};
    for (const AudioDriverType driver : drivers) {
        const auto idx = static_cast<uint8_t>(driver);
        if (seen[idx])
            continue;
        seen[idx] = true;
        // True from f ends the walk: a name lookup stops at its first hit, while an enumeration
        // returns false to visit the whole list.
        if (f(driver))
            return;
    }
}

// The result points into the list, so it is valid only while the caller holds _listMutex.
const AudioDeviceRef* FindDeviceByName(const std::vector<AudioDeviceRef>& list, const std::wstring& name) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const AudioDeviceRef& ref) { return ref.Name == name; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IAudioSystemPtrBase

template <class T>
IAudioSystemPtrBase<T>::IAudioSystemPtrBase() {
    // Registers a user but does not build the system; that waits for operator->. Finalize gives
    // the registration back.
    audio_system_mutex.EnsureAllocatedMutex(false);
}

// A copy registers as a user of its own and takes nothing from its source, not even _released.
template <class T>
IAudioSystemPtrBase<T>::IAudioSystemPtrBase(const IAudioSystemPtrBase&) {
    audio_system_mutex.EnsureAllocatedMutex(false);
}

template <class T>
void IAudioSystemPtrBase<T>::Finalize() {
    // A second call must do nothing, or one pointer would give back two registrations and the
    // system could be deleted under another user.
    if (_released)
        return;
    _released = true;
    audio_system_mutex.ReleaseMutex(&DeleteAudioSystem);
}

// Once the system exists, this takes no lock. Two threads that both see null meet at the mutex,
// and the second finds the first one's system in the repeated check. The release store paired with
// the acquire load ensures that a thread that sees the pointer also sees the finished object.
template <class T>
T* IAudioSystemPtrBase<T>::operator->() {
    AudioSystem* system = audio_system_ptr.load(std::memory_order_acquire);
    if (system == nullptr) {
        std::lock_guard<std::mutex> lock(*audio_system_mutex.GetMutex());
        system = audio_system_ptr.load(std::memory_order_acquire);
        if (system == nullptr) {
            system = new AudioSystem();
            audio_system_ptr.store(system, std::memory_order_release);
        }
    }
    return system;
}

// Access through a const pointer may also be what builds the system.
template <class T>
const T* IAudioSystemPtrBase<T>::operator->() const {
    return const_cast<IAudioSystemPtrBase*>(this)->operator->();
}

// Unlike operator->, this does not build the system.
template <class T>
bool IAudioSystemPtrBase<T>::Exists() {
    return audio_system_ptr.load(std::memory_order_acquire) != nullptr;
}

// The member bodies are in this source file, so a pointer to another interface type needs its own
// instantiation here to link.
template class IAudioSystemPtrBase<IAudioSystem>;

// ---------------------------------------------------------------------------------------------
// AudioSystem

AudioSystem::AudioSystem() : _rovalinkRegistry(std::make_unique<RovalinkDeviceRegistry>()) {
    // This tone holds until Init replaces _initInfo as a whole. An Init record with frequency 0
    // therefore makes a Sinus device refuse generic settings.
    _initInfo.SinusGeneratorInfo.Frequency = 1000;
    _initInfo.SinusGeneratorInfo.GainDb = 0.0;
    // The platform enumeration functions run with _listMutex held, here and in the _Update
    // methods, so they must not lock it themselves.
    std::lock_guard<std::mutex> lock(_listMutex);
    _PlatformSpecific_EnumeratePlaybackAudioDevices(_platform.Playback);
    _PlatformSpecific_EnumerateCaptureAudioDevices(_platform.Capture);
    _emulation.Playback.push_back({L"Null", AudioDeviceType::Playback, AudioDriverType::Emulation});
    _emulation.Capture.push_back({L"Sinus", AudioDeviceType::Capture, AudioDriverType::Emulation});
}

AudioSystem::~AudioSystem() {
    // The maps share ownership of the drivers, so both they and the driver list are cleared. The
    // registry goes last because the drivers were given this system and can reach the registry
    // through it.
    _playbackRoutingDevices.clear();
    _captureRoutingDevices.clear();
    _routingDrivers.clear();
    _rovalinkRegistry.reset();
}

bool AudioSystem::Init(const InitInfo& info) {
    _initInfo = info;
    for (const AudioRoutingDriverInfo& driverInfo : _initInfo.Routers) {
        auto driver = std::make_shared<AudioRoutingDriver>(driverInfo, *this);
        // A name a later driver offers again is served by the later one.
        driver->GetPlaybackRouter().EnumerateDevices(
            [&](const AudioDeviceRef& ref) { _playbackRoutingDevices[ref.Name] = {driver, ref}; });
        driver->GetCaptureRouter().EnumerateDevices(
            [&](const AudioDeviceRef& ref) { _captureRoutingDevices[ref.Name] = {driver, ref}; });
        _routingDrivers.push_back(std::move(driver));
    }
    // Locked only now: the driver constructors above receive this system, and a list call from one
    // of them would need the mutex free. Building the lists from the finished maps also means that
    // a name offered by two drivers is listed once, with the later driver's reference.
    std::lock_guard<std::mutex> lock(_listMutex);
    _router.Playback.clear();
    _router.Capture.clear();
    for (const auto& [name, entry] : _playbackRoutingDevices)
        _router.Playback.push_back(entry.Ref);
    for (const auto& [name, entry] : _captureRoutingDevices)
        _router.Capture.push_back(entry.Ref);
    return true;
}

std::shared_ptr<AudioRoutingDriver> AudioSystem::GetRoutingDriver(std::wstring_view name) {
    // A name known in both directions gives the playback side's driver; an unknown name gives
    // null.
    if (const auto it = _playbackRoutingDevices.find(name); it != _playbackRoutingDevices.end())
        return it->second.Driver;
    if (const auto it = _captureRoutingDevices.find(name); it != _captureRoutingDevices.end())
        return it->second.Driver;
    return nullptr;
}

void AudioSystem::_UpdateSystemPlaybackDevices() {
    // Held over both the clearing and the refill, so no reader sees the list empty in between.
    std::lock_guard<std::mutex> lock(_listMutex);
    _platform.Playback.clear();
    _PlatformSpecific_EnumeratePlaybackAudioDevices(_platform.Playback);
}

void AudioSystem::_UpdateSystemCaptureDevices() {
    std::lock_guard<std::mutex> lock(_listMutex);
    _platform.Capture.clear();
    _PlatformSpecific_EnumerateCaptureAudioDevices(_platform.Capture);
}

void AudioSystem::_UpdateAsioPlaybackDevices() {
    std::lock_guard<std::mutex> lock(_listMutex);
    // There are no ASIO devices on this platform, so a refresh leaves the list empty.
    _asio.Playback.clear();
}

void AudioSystem::_UpdateAsioCaptureDevices() {
    std::lock_guard<std::mutex> lock(_listMutex);
    _asio.Capture.clear();
}

void AudioSystem::_UpdateRovalinkPlaybackDevices(bool search) {
    // The search and the registry's List run before _listMutex is taken, so a slow search does not
    // hold up readers of other lists. Without search, the list is just copied from what the
    // registry already knows.
    if (search)
        _rovalinkRegistry->Update();
    std::vector<AudioDeviceRef> listed = _rovalinkRegistry->List(AudioDeviceType::Playback);
    std::lock_guard<std::mutex> lock(_listMutex);
    _rovalink.Playback.swap(listed);
}

void AudioSystem::_UpdateRovalinkCaptureDevices(bool search) {
    if (search)
        _rovalinkRegistry->Update();
    std::vector<AudioDeviceRef> listed = _rovalinkRegistry->List(AudioDeviceType::Capture);
    std::lock_guard<std::mutex> lock(_listMutex);
    _rovalink.Capture.swap(listed);
}

std::shared_ptr<Rovalink::DeviceInfoEx> AudioSystem::GetRovalinkDeviceInfo(std::wstring_view name) {
    return _rovalinkRegistry->GetInfo(name);
}

RovalinkDeviceInfo AudioSystem::AcquireRovalinkDevice(std::wstring_view name) {
    return _rovalinkRegistry->Acquire(name);
}

void AudioSystem::ReleaseRovalinkDevice(std::wstring_view name) {
    _rovalinkRegistry->Release(name);
}

AudioSystem::DeviceLists* AudioSystem::_ListsOf(AudioDriverType driver) {
    switch (driver) {
    case AudioDriverType::Platform: return &_platform;
    case AudioDriverType::ASIO: return &_asio;
    case AudioDriverType::Rovalink: return &_rovalink;
    case AudioDriverType::Router: return &_router;
    case AudioDriverType::Emulation: return &_emulation;
    // NullDevice and Internet have no lists, and callers pass over the null. The contents of a
    // returned record may be touched only under _listMutex.
    default: return nullptr;
    }
}

void AudioSystem::_Enumerate(std::vector<AudioDeviceRef>& out, AudioDriverList drivers, bool update, bool playback) {
    out.clear();
    ForEachDriverOnce(drivers, [&](AudioDriverType driver) {
        // Platform and ASIO are refreshed only on request. Rovalink is re-read from the registry
        // either way, and update only decides whether a search comes first.
        if (update && driver == AudioDriverType::Platform)
            playback ? _UpdateSystemPlaybackDevices() : _UpdateSystemCaptureDevices();
        else if (update && driver == AudioDriverType::ASIO)
            playback ? _UpdateAsioPlaybackDevices() : _UpdateAsioCaptureDevices();
        else if (driver == AudioDriverType::Rovalink)
            playback ? _UpdateRovalinkPlaybackDevices(update) : _UpdateRovalinkCaptureDevices(update);
        if (DeviceLists* lists = _ListsOf(driver)) {
            // Taken per family and after the refresh, because the _Update methods lock the same
            // non-recursive mutex. The combined result is therefore not one snapshot across
            // families.
            std::lock_guard<std::mutex> lock(_listMutex);
            const auto& list = playback ? lists->Playback : lists->Capture;
            out.insert(out.end(), list.begin(), list.end());
        }
        return false;
    });
}

void AudioSystem::EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& out, AudioDriverList drivers, bool update) {
    _Enumerate(out, drivers, update, false);
}

void AudioSystem::EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& out, AudioDriverList drivers,
                                                bool update) {
    _Enumerate(out, drivers, update, true);
}

AudioDeviceRef AudioSystem::GetDefaultDeviceRef(AudioDeviceType type) {
    return {_PlatformSpecific_GetDefaultDeviceName(type), type, AudioDriverType::Platform};
}

AudioDeviceRef AudioSystem::GetNullDeviceRef(AudioDeviceType type) {
    return {L"null", type, AudioDriverType::NullDevice};
}

// The first family in the given order that has the name wins. A miss is told by the driver type
// NullDevice, and its name is empty, not the "null" of GetNullDeviceRef.
AudioDeviceRef AudioSystem::GetDeviceRefByName(const std::wstring& name, AudioDeviceType type, AudioDriverList drivers,
                                               bool update) {
    AudioDeviceRef found{L"", type, AudioDriverType::NullDevice};
    if (name.empty())
        return found;
    // Undefined sets both flags, so both directions are searched, playback first.
    const bool playback = type != AudioDeviceType::Capture;
    const bool capture = type != AudioDeviceType::Playback;
    ForEachDriverOnce(drivers, [&](AudioDriverType driver) {
        if (update && driver == AudioDriverType::Platform) {
            if (playback)
                _UpdateSystemPlaybackDevices();
            if (capture)
                _UpdateSystemCaptureDevices();
        } else if (update && driver == AudioDriverType::ASIO) {
            if (playback)
                _UpdateAsioPlaybackDevices();
            if (capture)
                _UpdateAsioCaptureDevices();
        } else if (update && driver == AudioDriverType::Rovalink) {
            // The second search is normally skipped by the registry's one-second rule.
            if (playback)
                _UpdateRovalinkPlaybackDevices(true);
            if (capture)
                _UpdateRovalinkCaptureDevices(true);
        }
        DeviceLists* lists = _ListsOf(driver);
        if (lists == nullptr)
            return false;
        std::lock_guard<std::mutex> lock(_listMutex);
        const AudioDeviceRef* ref = playback ? FindDeviceByName(lists->Playback, name) : nullptr;
        if (ref == nullptr && capture)
            ref = FindDeviceByName(lists->Capture, name);
        if (ref == nullptr)
            return false;
        // Copied while the lock is held, since ref points into a list that a refresh may replace.
        found = *ref;
        return true;
    });
    return found;
}

// The caller owns the new device, which still needs Init. NullDevice and Internet give null;
// Platform, ASIO and unknown values are left to the platform's function.
IAudioPlaybackDevice* AudioSystem::CreateAudioPlaybackDevice(AudioDriverType driver) {
    switch (driver) {
    case AudioDriverType::Emulation: return new AudioPlaybackDeviceEmulation();
    case AudioDriverType::Router: return new AudioPlaybackRoutingDevice(*this);
    case AudioDriverType::Rovalink: return new AudioPlaybackDeviceRovalink(*this);
    case AudioDriverType::NullDevice:
    case AudioDriverType::Internet: return nullptr;
    default: return _PlatformSpecific_CreateAudioPlaybackDevice(driver);
    }
}

IAudioCaptureDevice* AudioSystem::CreateAudioCaptureDevice(AudioDriverType driver) {
    switch (driver) {
    case AudioDriverType::Emulation: return new AudioCaptureDeviceEmulation(*this);
    case AudioDriverType::Router: return new AudioCaptureRoutingDevice(*this);
    case AudioDriverType::Rovalink: return new AudioCaptureDeviceRovalink(*this);
    case AudioDriverType::NullDevice:
    case AudioDriverType::Internet: return nullptr;
    default: return _PlatformSpecific_CreateAudioCaptureDevice(driver);
    }
}

// The caller owns the record. Its class decides which driver-specific cast succeeds in the
// device's Init, so it should be made for the same driver as the device.
AudioDeviceInitSettings* AudioSystem::CreateAudioDeviceInitStruc(AudioDriverType driver) {
    switch (driver) {
    case AudioDriverType::ASIO: return new AudioDeviceInitSettingsASIO();
    case AudioDriverType::Rovalink: return new AudioDeviceInitSettingsRovalink();
    case AudioDriverType::Emulation: {
        auto* settings = new AudioDeviceInitSettingsEmulation();
        // A Sinus device takes the tone of an emulation record in place of the system's, so the
        // configured tone has to be copied in here.
        settings->SinGenInfo = _initInfo.SinusGeneratorInfo;
        return settings;
    }
    case AudioDriverType::Platform:
    case AudioDriverType::Router:
    case AudioDriverType::NullDevice:
    case AudioDriverType::Internet: return new AudioDeviceInitSettings();
    default: return nullptr;
    }
}

// Returns the index of the first acceptable format, or -1. For a 16-bit format followed by a
// 32-bit float one, both interleaved PCM, a Router reference gives 1 and an Emulation reference
// gives 0.
int32_t AudioSystem::GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats, const AudioDeviceRef& ref) {
    const auto firstWhere = [&](auto&& accepted) -> int32_t {
        for (size_t i = 0; i < formats.size(); ++i)
            if (accepted(formats[i]))
                return static_cast<int32_t>(i);
        return -1;
    };
    const auto routerRule = [&] {
        return firstWhere([](const AudioFormat& f) {
            return f.IsPcmInterleavedAudioFormat() && f.GetCodecType() == AudioCodecType::PCM32Float;
        });
    };
    switch (ref.DriverType) {
    case AudioDriverType::Platform: return _PlatformSpecific_GetFirstSupportedFormatIdx(formats, ref);
    // A device the registry knows is judged by its record; any other by the routing rule.
    case AudioDriverType::ASIO:
    case AudioDriverType::Rovalink:
        if (const auto info = GetRovalinkDeviceInfo(ref.Name)) {
            const uint32_t idx = AudioDeviceRovalink::GetFirstSupportedFormatIdx(formats, *info, ref.Type);
            // The device's rule reports no match as the largest uint32_t, which becomes this
            // method's -1.
            return idx == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(idx);
        }
        return routerRule();
    case AudioDriverType::Router: return routerRule();
    case AudioDriverType::Emulation:
        return firstWhere([](const AudioFormat& f) { return f.IsPcmInterleavedAudioFormat(); });
    case AudioDriverType::NullDevice:
    // No format is examined here, so the answer is 0 even for an empty list.
    case AudioDriverType::Internet: return 0;
    default: return -1;
    }
}

}  // namespace media
