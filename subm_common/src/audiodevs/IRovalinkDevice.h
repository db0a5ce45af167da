#pragma once

// The driver of one Rovalink network audio device, as the audio system sees it, and the model
// interfaces reached through its casts.
//
//     std::unique_ptr<Rovalink::IDevice> dev(Rovalink::CreateDevice(info.deviceType, jsonNet, rtpNet));
//     Rovalink::DeviceInitSettings init;
//     init.devAddr = L"10.0.0.7";
//     ErrInfo ei = dev->Init(init);        // hand-shake: blocks up to a few seconds
//     Rovalink::DeviceStartSettings start;
//     start.hostRtpPort = 30002;
//     start.cycleCallback = [](const std::vector<float*>& rec, std::vector<float*>& play, uint64_t n) {...};
//     ei = dev->Start(start);               // the cycle callback now runs on the RTP reactor
//     dev->Stop(); dev->Deinit();
//
// Init, Start, Stop and Deinit come from one owner thread, one at a time, never from a callback.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audiodevs/RovalinkTypes.h"
#include "errors/ErrInfo.h"

namespace Network {
class INetManager;
class JsonMsg;
}  // namespace Network

namespace Rovalink {

class IDeviceQm310;
class IDeviceQm320;
class IDeviceQm3;

// A device reports at most this many stereo inputs or outputs (the width of the channel masks).
inline constexpr uint32_t kMaxDeviceStereoChannels = 16;

struct DeviceInitSettings {
    std::wstring devAddr;            // dotted IPv4, no port
    uint16_t devPort = 15001;        // the device's control port
    std::wstring hostAddr;           // local address of the control connection
    uint16_t hostPort = 0;
    // After every received message has been handled; on the control connection's thread.
    std::function<void(const std::shared_ptr<Network::JsonMsg>&)> msgCallback;
};

using CycleCallback = std::function<void(const std::vector<float*>& record, std::vector<float*>& playback, uint64_t samples)>;
using RecordBufferCallback = std::function<void(std::vector<float*>& record, uint64_t samples)>;

struct DeviceStartSettings {
    uint16_t hostRtpPort = 0;        // input i arrives at hostRtpPort + 2 + 2*i
    uint32_t bufPackets = 20;
    uint32_t lockPos = 10;
    CycleCallback cycleCallback;
    // When set, fills the record list before every cycle.
    RecordBufferCallback recordBufferCallback;
    // false: the cycle callback supplies the playback buffers every cycle (the list is null at
    // each cycle's start).
    bool allocPlaybackBuffers = true;
};

class IDevice {
public:
    virtual ~IDevice() = default;
    virtual ErrInfo Init(const DeviceInitSettings& settings) = 0;
    virtual void Deinit() = 0;
    virtual ErrInfo Start(const DeviceStartSettings& settings) = 0;
    virtual void Stop() = 0;
    virtual DeviceType GetDeviceType() const = 0;
    virtual DeviceConnectState GetDeviceConnectState() const = 0;
    // Copies: the device may rewrite its record at any time on its connection's thread.
    virtual std::wstring GetDeviceId() const = 0;
    virtual DeviceInfo GetDeviceInfo() const = 0;
    virtual uint32_t GetNumRecordChannels() const = 0;
    virtual uint32_t GetNumPlaybackChannels() const = 0;
    virtual uint32_t GetNumCycleSamples() const = 0;
    virtual uint32_t GetSampleFreq() const = 0;
    virtual operator IDeviceQm310*() { return nullptr; }
    virtual operator IDeviceQm320*() { return nullptr; }
    virtual operator IDeviceQm3*() { return nullptr; }
};

class IDeviceQm3 {
public:
    virtual ~IDeviceQm3() = default;
};

// Input selection, gain, sample frequency and bypass. Every call blocks up to 2 s per
// acknowledgement and per awaited report; never call it on the control connection's thread.
class IDeviceQm310 {
public:
    enum Input : int32_t { Analog = 0, DigitalAes = 1 };
    enum Gain : int32_t { Plus4dBu = 0, Minus10dBu = 1 };
    enum Bypass : int32_t { BypassNone = 0, BypassUnknown = 1, BypassOff = 2, BypassOn = 3 };

    virtual ~IDeviceQm310() = default;
    virtual bool SetSampleFreq(uint32_t freq) = 0;
    virtual bool GetInputSelection(Input& input, Gain& gain, uint32_t& freq, bool refresh) = 0;
    virtual bool SetInputSelection(Input input, Gain gain) = 0;
    virtual bool GetBypass(Bypass& state, bool refresh) = 0;
    virtual bool SetBypass(bool on) = 0;
};

struct Qm320TunerQualityValues {
    int32_t rssi = 0;
    int32_t snr = 0;
    int32_t multipath = 0;
    int32_t pilot = 0;
    int32_t valid = 0;
};

struct Qm320TunerRdsData {
    std::wstring psrv;
    std::wstring text;
    std::wstring time;
};

// FM tuners, one per device input. The arrays hold one entry per tuner (GetNumRecordChannels).
class IDeviceQm320 {
public:
    virtual ~IDeviceQm320() = default;
    virtual bool GetUnitRadioFreqs(uint32_t* freqs, bool refresh) = 0;
    virtual bool SetUnitRadioFreqs(const uint32_t* freqs) = 0;
    virtual bool GetUnitRadioQuality(Qm320TunerQualityValues* quality, bool refresh) = 0;
    virtual bool GetUnitRdsData(Qm320TunerRdsData* rds, bool refresh) = 0;
};

// A new, uninitialised driver of the model, owned by the caller; null for an unknown type.
// `jsonNetManager` serves the control connection, `rtpNetManager` the RTP streams.
IDevice* CreateDevice(DeviceType type, Network::INetManager& jsonNetManager, Network::INetManager& rtpNetManager);

}  // namespace Rovalink
