#pragma once

// The audio system's configuration: the routing drivers that split physical devices into
// routing devices, and the tone of the "Sinus" emulation device. Each record reads itself from
// its JSON object (FromJson, meant for a default-made record); reading stops at the first
// fault, which names the key, and every enclosing reader adds a line saying where it was:
//
//     "NumChannels out of range: -1" / "Can not load router 0"
//
// A router object holds the physical device's sizes beside its other keys:
//
//     {"DeviceType": "Playback", "TargetDeviceName": "hw:0", "RoutingDeviceName": "Out",
//      "NumChannels": 8, "SampleRate": 48000, "PeriodSizeMs": 10, "BufferSizeMs": 40,
//      "PlaybackRoutingDevicesInfo": {"EnableMonoDevices": false}}

#include <cstdint>
#include <string>
#include <vector>

#include "audiodevs/audio-device-type.h"
#include "errors/ErrInfo.h"

namespace JSON {
class Value;
}

namespace media {

// Limits of a router's physical device.
inline constexpr int64_t kMaxRouterChannels = 128;
inline constexpr int64_t kMaxRouterSampleRate = 768000;
inline constexpr int64_t kMaxRouterBlockMs = 10000;

struct SinusGeneratorInfo {
    uint32_t Frequency = 1000;  // Hz
    double GainDb = 0.0;

    // A key that is absent or of the wrong type keeps the value held; never fails.
    ErrInfo FromJson(const JSON::Value& v);
};

// One entry of a channel map.
struct AudioRoutingPair {
    uint32_t SrcChannel = 0;
    uint32_t DstChannel = 0;
    float Mult = 1.0f;

    ErrInfo FromJson(const JSON::Value& v);
};

// One explicitly configured routing device.
struct AudioRoutingDeviceInfo {
    std::wstring DeviceName;
    std::vector<AudioRoutingPair> RoutingMap;
    uint32_t NumChannels = 0;

    ErrInfo FromJson(const JSON::Value& v);
};

// What one router of a routing driver offers.
struct AudioRoutingDevicesInfo {
    bool EnableBypassDevice = true;
    bool EnableMonoDevices = true;
    bool EnableStereoDevices = true;
    std::vector<AudioRoutingDeviceInfo> Devices;

    ErrInfo FromJson(const JSON::Value& v);
};

// The physical device of a routing driver; sizes in frames.
struct AudioRouterInfo {
    uint32_t NumChannels = 0;
    uint32_t SampleRate = 0;
    uint32_t PeriodSizeSamples = 0;
    uint32_t BufferSizeSamples = 0;

    // Channels 1 to 128, rate up to 768000 Hz, period and buffer of at most ten seconds; a size
    // of 0 samples is taken from its "...Ms" key.
    ErrInfo FromJson(const JSON::Value& v);
};

// One routing driver.
struct AudioRoutingDriverInfo : AudioRouterInfo {
    AudioDeviceType DeviceType = AudioDeviceType::Undefined;  // of the physical device
    AudioRoutingDevicesInfo PlaybackRoutingDevicesInfo;
    AudioRoutingDevicesInfo CaptureRoutingDevicesInfo;
    std::wstring TargetDeviceName;   // the physical device the driver opens
    std::wstring RoutingDeviceName;  // prefix of the routing devices' names
    bool I2s8x32Mode = false;

    ErrInfo FromJson(const JSON::Value& v);
};

// The whole configuration (IAudioSystem::InitInfo).
struct AudioSystemInitInfo {
    std::vector<AudioRoutingDriverInfo> Routers;
    media::SinusGeneratorInfo SinusGeneratorInfo;

    ErrInfo FromJson(const JSON::Value& v);
};

}  // namespace media
