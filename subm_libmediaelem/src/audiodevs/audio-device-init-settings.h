#pragma once

// The settings a device is opened with. The audio system makes the record of the driver type
// (owned by the caller, normally through a shared pointer to the base); the device reads its
// driver-specific part through the casts, which answer null for every other kind:
//
//     if (const auto* rovalink = static_cast<const AudioDeviceInitSettingsRovalink*>(settings))
//         ... rovalink->ChannelRanges ...

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "audio-format.h"
#include "audiodevs/audio-system-config.h"

namespace media {

class AudioDeviceInitSettingsASIO;
class AudioDeviceInitSettingsRovalink;
class AudioDeviceInitSettingsEmulation;

// Device channels first to last inclusive; last below first selects nothing. An empty list of
// ranges means every channel of the format.
using AudioChannelRange = std::pair<uint32_t, uint32_t>;

class AudioDeviceInitSettings {
public:
    AudioDeviceInitSettings() = default;
    AudioDeviceInitSettings(const AudioDeviceInitSettings&) = default;
    AudioDeviceInitSettings& operator=(const AudioDeviceInitSettings&) = default;
    virtual ~AudioDeviceInitSettings() = default;

    virtual operator AudioDeviceInitSettingsASIO*() { return nullptr; }
    virtual operator const AudioDeviceInitSettingsASIO*() const { return nullptr; }
    virtual operator AudioDeviceInitSettingsRovalink*() { return nullptr; }
    virtual operator const AudioDeviceInitSettingsRovalink*() const { return nullptr; }
    virtual operator AudioDeviceInitSettingsEmulation*() { return nullptr; }
    virtual operator const AudioDeviceInitSettingsEmulation*() const { return nullptr; }

    std::wstring DeviceName;  // as in the device's reference (a routing device: its own name)
    AudioFormat Format;
    uint32_t BufferSizeSamples = 0;  // frames
    uint32_t PeriodSizeSamples = 0;  // frames; the callbacks run once per block
    // The callbacks see blocks of exactly PeriodSizeSamples even where the device works with
    // another period (the device re-cuts the data).
    bool ExactPeriodSize = false;
    bool RealtimeThread = true;
};

class AudioDeviceInitSettingsASIO final : public AudioDeviceInitSettings {
public:
    operator AudioDeviceInitSettingsASIO*() override { return this; }
    operator const AudioDeviceInitSettingsASIO*() const override { return this; }

    std::vector<AudioChannelRange> ChannelRanges;
};

class AudioDeviceInitSettingsRovalink final : public AudioDeviceInitSettings {
public:
    operator AudioDeviceInitSettingsRovalink*() override { return this; }
    operator const AudioDeviceInitSettingsRovalink*() const override { return this; }

    uint16_t LocalPort = 0;  // 0: chosen by the device
    uint16_t RtpPort = 0;    // 0: chosen by the device
    std::vector<AudioChannelRange> ChannelRanges;
};

class AudioDeviceInitSettingsEmulation final : public AudioDeviceInitSettings {
public:
    operator AudioDeviceInitSettingsEmulation*() override { return this; }
    operator const AudioDeviceInitSettingsEmulation*() const override { return this; }

    // The audio system fills in its configured tone when it makes the record.
    SinusGeneratorInfo SinGenInfo;
};

}  // namespace media
