#pragma once

// The process-wide audio system as its users see it: it lists devices per driver family,
// resolves a configured name to a device reference, finds the first format of a wish list that
// a device accepts, and creates devices with their settings records.
//
//     media::IAudioSystemPtr system;
//     const auto ref = system->GetDeviceRefByName(name, media::AudioDeviceType::Playback,
//         {AudioDriverType::NullDevice, AudioDriverType::Platform, AudioDriverType::ASIO,
//          AudioDriverType::Rovalink, AudioDriverType::Router, AudioDriverType::Emulation,
//          AudioDriverType::Internet}, true);
//     if (ref.DriverType == media::AudioDriverType::NullDevice) ... no such device ...
//     std::unique_ptr<media::IAudioPlaybackDevice> device(system->CreateAudioPlaybackDevice(ref.DriverType));
//     const int32_t idx = system->GetFirstSupportedFormatIdx(wished, ref);
//     std::unique_ptr<media::AudioDeviceInitSettings> settings(system->CreateAudioDeviceInitStruc(ref.DriverType));
//
// Factories return owning plain pointers, null where the driver type has no devices. Any thread
// may call the system. Include "audiodevs/audio-system.h" to use it through a holder.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audiodevs/audio-device-ref.h"
#include "audiodevs/audio-system-config.h"

namespace Rovalink {
struct DeviceInfoEx;
}  // namespace Rovalink

namespace media {

class AudioFormat;
class AudioDeviceInitSettings;
struct RovalinkDeviceInfo;
class IAudioPlaybackDevice;
class IAudioCaptureDevice;
class AudioRoutingDriver;

using AudioDriverList = std::initializer_list<AudioDriverType>;

class IAudioSystem {
public:
    // The configuration given to Init.
    using InitInfo = AudioSystemInitInfo;

    virtual ~IAudioSystem() = default;

    // Keeps the configuration (routers, sine generator); once, at start-up, before any device
    // is opened. Never fails.
    virtual bool Init(const InitInfo& info) = 0;
    // Replaces `out` by the devices of the driver types in the given order (a type given twice
    // counts once); `update` re-reads the sound cards first.
    virtual void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& out, AudioDriverList drivers,
                                              bool update) = 0;
    virtual void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& out, AudioDriverList drivers,
                                               bool update) = 0;
    // {"default", type, Platform}.
    virtual AudioDeviceRef GetDefaultDeviceRef(AudioDeviceType type) = 0;
    // {"null", type, NullDevice}.
    virtual AudioDeviceRef GetNullDeviceRef(AudioDeviceType type) = 0;
    virtual IAudioCaptureDevice* CreateAudioCaptureDevice(AudioDriverType driver) = 0;
    virtual IAudioPlaybackDevice* CreateAudioPlaybackDevice(AudioDriverType driver) = 0;
    // The first device of that exact (case-sensitive) name among the driver types in order;
    // a type of Undefined looks at playback devices, then capture devices. No match or an empty
    // name gives {"", type, NullDevice}.
    virtual AudioDeviceRef GetDeviceRefByName(const std::wstring& name, AudioDeviceType type,
                                              AudioDriverList drivers, bool update) = 0;
    // The index of the first format the device takes; -1 for none.
    virtual int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats,
                                               const AudioDeviceRef& ref) = 0;
    // The settings record of the driver type with its defaults; null for an unknown type.
    virtual AudioDeviceInitSettings* CreateAudioDeviceInitStruc(AudioDriverType driver) = 0;
};

// What the devices themselves use of the system that made them.
class IAudioSystemInternal : public IAudioSystem {
public:
    virtual const InitInfo& GetInitInfo() const = 0;
    // The routing driver that offers a routing device of this name; empty if none.
    virtual std::shared_ptr<AudioRoutingDriver> GetRoutingDriver(std::wstring_view name) = 0;
    // The discovery record of a Rovalink device the registry lists; empty if none.
    virtual std::shared_ptr<Rovalink::DeviceInfoEx> GetRovalinkDeviceInfo(std::wstring_view name) = 0;
    // The shared Rovalink device, counted: every successful acquisition is released once.
    virtual RovalinkDeviceInfo AcquireRovalinkDevice(std::wstring_view name) = 0;
    virtual void ReleaseRovalinkDevice(std::wstring_view name) = 0;
};

// Counted handle to the one process-wide audio system: made on the first `->`, one object for
// every handle and thread, destroyed when the last handle goes.
template <class T>
class IAudioSystemPtrBase {
public:
    IAudioSystemPtrBase();
    IAudioSystemPtrBase(const IAudioSystemPtrBase&);
    IAudioSystemPtrBase& operator=(const IAudioSystemPtrBase&) { return *this; }
    ~IAudioSystemPtrBase() { Finalize(); }

    T* operator->();
    const T* operator->() const;

    // Gives back this handle's reference (once); the last one destroys the system.
    void Finalize();
    // Whether the system exists now.
    static bool Exists();

private:
    bool _released = false;
};

extern template class IAudioSystemPtrBase<IAudioSystem>;
using IAudioSystemPtr = IAudioSystemPtrBase<IAudioSystem>;

}  // namespace media
