#pragma once

// The one implementation of the audio system. Users reach it through IAudioSystemPtr; this
// header is for the implementation and its tests.
//
// One list of device references per driver family and direction. The sound-card lists are
// refilled by enumerations with `update`; the emulation lists hold "Null" and "Sinus". The
// Rovalink lists are rebuilt from the network device registry, which searches the networks on an
// `update` (at most once a second). Routing devices come from the routing drivers that Init makes
// from the configuration.

#include <map>
#include <memory>
#include <string_view>
#include <mutex>
#include <vector>

#include "_libmediaelem-init.h"
#include "audiodevs/i-audio-system.h"

namespace media {

class RovalinkDeviceRegistry;

class AudioSystem final : public IAudioSystemInternal, private impl::LibraryInitTerm {
public:
    // Reads the sound-card lists; no network search.
    AudioSystem();
    ~AudioSystem() override;
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    bool Init(const InitInfo& info) override;
    void EnumerateCaptureAudioDevices(std::vector<AudioDeviceRef>& out, AudioDriverList drivers, bool update) override;
    void EnumeratePlaybackAudioDevices(std::vector<AudioDeviceRef>& out, AudioDriverList drivers,
                                       bool update) override;
    AudioDeviceRef GetDefaultDeviceRef(AudioDeviceType type) override;
    AudioDeviceRef GetNullDeviceRef(AudioDeviceType type) override;
    IAudioCaptureDevice* CreateAudioCaptureDevice(AudioDriverType driver) override;
    IAudioPlaybackDevice* CreateAudioPlaybackDevice(AudioDriverType driver) override;
    AudioDeviceRef GetDeviceRefByName(const std::wstring& name, AudioDeviceType type, AudioDriverList drivers,
                                      bool update) override;
    int32_t GetFirstSupportedFormatIdx(const std::vector<AudioFormat>& formats, const AudioDeviceRef& ref) override;
    AudioDeviceInitSettings* CreateAudioDeviceInitStruc(AudioDriverType driver) override;

    const InitInfo& GetInitInfo() const override { return _initInfo; }
    std::shared_ptr<AudioRoutingDriver> GetRoutingDriver(std::wstring_view name) override;
    std::shared_ptr<Rovalink::DeviceInfoEx> GetRovalinkDeviceInfo(std::wstring_view name) override;
    RovalinkDeviceInfo AcquireRovalinkDevice(std::wstring_view name) override;
    void ReleaseRovalinkDevice(std::wstring_view name) override;
    // The Rovalink registry (tests replace its search).
    RovalinkDeviceRegistry& GetRovalinkRegistry() { return *_rovalinkRegistry; }

private:
    struct DeviceLists {
        std::vector<AudioDeviceRef> Playback;
        std::vector<AudioDeviceRef> Capture;
    };

    void _UpdateSystemPlaybackDevices();
    void _UpdateSystemCaptureDevices();
    void _UpdateAsioPlaybackDevices();
    void _UpdateAsioCaptureDevices();
    // Rebuilds a Rovalink list from the registry, after a network search when `search`.
    void _UpdateRovalinkPlaybackDevices(bool search);
    void _UpdateRovalinkCaptureDevices(bool search);
    void _Enumerate(std::vector<AudioDeviceRef>& out, AudioDriverList drivers, bool update, bool playback);
    // The lists of a driver family; null for a family without lists.
    DeviceLists* _ListsOf(AudioDriverType driver);

    std::mutex _listMutex;  // guards every list
    DeviceLists _platform;
    DeviceLists _asio;      // always empty on this platform
    DeviceLists _rovalink;  // filled by the network device registry, once it exists
    DeviceLists _router;    // filled by the routing drivers, once they exist
    DeviceLists _emulation;
    InitInfo _initInfo;

    // Routing devices by name, each with the driver that serves it; made once by Init, before any
    // device is opened, and read-only afterwards.
    struct RoutingDeviceEntry {
        std::shared_ptr<AudioRoutingDriver> Driver;
        AudioDeviceRef Ref;
    };
    std::map<std::wstring, RoutingDeviceEntry, std::less<>> _playbackRoutingDevices;
    std::map<std::wstring, RoutingDeviceEntry, std::less<>> _captureRoutingDevices;
    std::vector<std::shared_ptr<AudioRoutingDriver>> _routingDrivers;
    // Taken before _listMutex when both are needed.
    std::unique_ptr<RovalinkDeviceRegistry> _rovalinkRegistry;
};

}  // namespace media
