#pragma once

// A test audio system for the renders and recorders: its devices run no thread of their own;
// the test calls the data callbacks itself, with the sizes it chooses.
//
//     device_test_kit::TestAudioSystem system;
//     system.AddDevice({L"Card", media::AudioDeviceType::Playback, media::AudioDriverType::Platform});
//     auto render = media::CreateAudioDeviceRender(L"Card", false, system);
//     system.lastPlayback->Fill(4096);

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio-format.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/i-audio-system.h"

namespace device_test_kit {

// What a device's Init was given, whatever the settings' kind.
struct SeenSettings {
    int inits = 0;
    std::wstring deviceName;
    media::AudioFormat format;
    uint32_t periodFrames = 0;
    uint32_t bufferFrames = 0;
    bool asio = false;
    bool rovalink = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    uint16_t localPort = 1;
    uint16_t rtpPort = 1;
};

class TestPlaybackDevice final : public media::IAudioPlaybackDevice {
public:
    ErrInfo Init(const media::AudioDeviceInitSettings& settings) override;
    void Deinit() override { ++deinits; }
    ErrInfo Start() override;
    void Stop() override { started = false; }
    bool Started() const override { return started; }
    media::AudioDeviceState GetState() const override { return media::AudioDeviceState::Created; }
    uint32_t GetActualPeriodSizeSamples() const override { return seen.periodFrames; }
    uint32_t GetSampleFrequency() const override { return seen.format.GetSampleFrequency(); }
    void SetPlaybackBufferCallback(const media::AudioDeviceBufferCallback&) override {}
    void SetPlaybackDataCallback(const media::AudioPlaybackDataCallback& callback) override { data = callback; }
    void SetPlaybackCompleteCallback(const media::AudioPlaybackCompleteCallback&) override {}
    void SetPlaybackStateCallback(const media::AudioDeviceStateCallback&) override {}
    uint64_t GetPlaybackPosition() const override { return position.load(); }

    // One request of `bytes` into `out` (resized to it, pre-filled with 0xEE); the bytes written.
    uint64_t Fill(uint64_t bytes, std::vector<uint8_t>& out);

    media::AudioPlaybackDataCallback data;
    SeenSettings seen;
    bool failInit = false;
    bool started = false;
    int deinits = 0;
    std::atomic<uint64_t> position{0};
};

class TestCaptureDevice final : public media::IAudioCaptureDevice {
public:
    ErrInfo Init(const media::AudioDeviceInitSettings& settings) override;
    void Deinit() override { ++deinits; }
    ErrInfo Start() override;
    void Stop() override { started = false; }
    bool Started() const override { return started; }
    media::AudioDeviceState GetState() const override { return media::AudioDeviceState::Created; }
    uint32_t GetActualPeriodSizeSamples() const override { return seen.periodFrames; }
    uint32_t GetSampleFrequency() const override { return seen.format.GetSampleFrequency(); }
    void SetCapturedBufferCallback(const media::AudioDeviceBufferCallback&) override {}
    void SetCapturedDataCallback(const media::AudioCaptureDataCallback& callback) override { data = callback; }
    void SetCaptureStateCallback(const media::AudioDeviceStateCallback&) override {}
    uint64_t GetRecordPosition() const override { return position.load(); }

    // Hands the bytes to the data callback as the device thread would.
    void Capture(const uint8_t* bytes, uint64_t count) { data(bytes, count); }

    media::AudioCaptureDataCallback data;
    SeenSettings seen;
    bool failInit = false;
    std::atomic<bool> started{false};
    int deinits = 0;
    std::atomic<uint64_t> position{0};
};

class TestAudioSystem final : public media::IAudioSystem {
public:
    void AddDevice(media::AudioDeviceRef ref) { devices.push_back(std::move(ref)); }

    bool Init(const InitInfo&) override { return true; }
    void EnumerateCaptureAudioDevices(std::vector<media::AudioDeviceRef>& out, media::AudioDriverList, bool) override;
    void EnumeratePlaybackAudioDevices(std::vector<media::AudioDeviceRef>& out, media::AudioDriverList, bool) override;
    media::AudioDeviceRef GetDefaultDeviceRef(media::AudioDeviceType type) override;
    media::AudioDeviceRef GetNullDeviceRef(media::AudioDeviceType type) override;
    media::IAudioCaptureDevice* CreateAudioCaptureDevice(media::AudioDriverType driver) override;
    media::IAudioPlaybackDevice* CreateAudioPlaybackDevice(media::AudioDriverType driver) override;
    media::AudioDeviceRef GetDeviceRefByName(const std::wstring& name, media::AudioDeviceType type,
                                             media::AudioDriverList drivers, bool update) override;
    int32_t GetFirstSupportedFormatIdx(const std::vector<media::AudioFormat>& formats,
                                       const media::AudioDeviceRef& ref) override;
    media::AudioDeviceInitSettings* CreateAudioDeviceInitStruc(media::AudioDriverType driver) override;

    std::vector<media::AudioDeviceRef> devices;
    // Formats the devices take (codec, rate and channels compared); empty: every format.
    std::vector<media::AudioFormat> supported;
    bool makeDevices = true;
    bool failDeviceInit = false;
    // The devices made last (owned by the node that asked for them).
    TestPlaybackDevice* lastPlayback = nullptr;
    TestCaptureDevice* lastCapture = nullptr;
    // The arguments of the last name lookup.
    std::vector<media::AudioDriverType> lastLookupDrivers;
    bool lastLookupUpdate = false;
    int lookups = 0;
};

}  // namespace device_test_kit
