#pragma once

// The device settings a render or recorder opens its device with: the driver's own record,
// filled from the node's parameters. ASIO devices take their channels as ranges and choose their
// own sizes; network devices take the ranges and choose their own ports.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audiodevs/audio-device-type.h"

namespace media {

class AudioFormat;
class AudioDeviceInitSettings;
class IAudioSystem;

struct DeviceInitRequest {
    AudioDriverType driver = AudioDriverType::Platform;
    const std::wstring* deviceName = nullptr;
    const AudioFormat* format = nullptr;
    uint32_t periodFrames = 0;
    uint32_t bufferFrames = 0;
    const std::vector<std::pair<uint32_t, uint32_t>>* channelRanges = nullptr;
};

// Null when the system has no settings record for the driver type.
std::unique_ptr<AudioDeviceInitSettings> MakeDeviceInitSettings(IAudioSystem& system, const DeviceInitRequest& request);

}  // namespace media
