#pragma once

// The one interface through which every audio device is driven: ALSA sound cards, network
// devices, routing devices and the emulation devices.
//
//     Created --Init--> Initialized --Start--> Started --Stop--> Initialized --Deinit--> Created
//
// A playback device may also pass Started -> Draining -> Initialized by itself when its source
// runs short. Init, Start, Stop and Deinit come from the owner's thread. Every callback is set
// before Start and runs on the device's own thread (its worker, the RTP thread, the routing
// driver's or the sync clock's thread), one block per call, while the device holds its own
// mutex: a callback never calls Start, Stop or Deinit of its device. Positions may be read from
// any thread.

#include <cstdint>
#include <functional>

#include "audio-buffer.h"
#include "audiodevs/audio-device-type.h"
#include "errors/ErrInfo.h"

namespace media {

class AudioDeviceInitSettings;

// The device's block in a buffer of its format, sized to the whole block; a playback source
// fills it and may shorten its sample count.
using AudioDeviceBufferCallback = std::function<void(AudioBufferPtr)>;
// Playback: write up to `bytes` interleaved bytes of the device's format into `dst`; returns how
// many were written (fewer means the source has run out).
using AudioPlaybackDataCallback = std::function<uint64_t(uint8_t* dst, uint64_t bytes)>;
// Capture: one block of interleaved bytes of the device's format.
using AudioCaptureDataCallback = std::function<void(const uint8_t* src, uint64_t bytes)>;
using AudioPlaybackCompleteCallback = std::function<void()>;
using AudioDeviceStateCallback = std::function<void(AudioDeviceState state, const ErrInfo& error)>;

class IAudioDevice {
public:
    virtual ~IAudioDevice() = default;

    // The device copies what it needs from the settings.
    virtual ErrInfo Init(const AudioDeviceInitSettings& settings) = 0;
    virtual void Deinit() = 0;
    virtual ErrInfo Start() = 0;
    virtual void Stop() = 0;
    virtual bool Started() const = 0;
    virtual AudioDeviceState GetState() const = 0;
    // The block size in frames that the callbacks get.
    virtual uint32_t GetActualPeriodSizeSamples() const = 0;
    virtual uint32_t GetSampleFrequency() const = 0;
};

class IAudioPlaybackDevice : public IAudioDevice {
public:
    // When both are set the buffer callback is used.
    virtual void SetPlaybackBufferCallback(const AudioDeviceBufferCallback& callback) = 0;
    virtual void SetPlaybackDataCallback(const AudioPlaybackDataCallback& callback) = 0;
    virtual void SetPlaybackCompleteCallback(const AudioPlaybackCompleteCallback& callback) = 0;
    virtual void SetPlaybackStateCallback(const AudioDeviceStateCallback& callback) = 0;
    // Frames played since the last Start.
    virtual uint64_t GetPlaybackPosition() const = 0;
};

class IAudioCaptureDevice : public IAudioDevice {
public:
    // When both are set the buffer callback is used.
    virtual void SetCapturedBufferCallback(const AudioDeviceBufferCallback& callback) = 0;
    virtual void SetCapturedDataCallback(const AudioCaptureDataCallback& callback) = 0;
    virtual void SetCaptureStateCallback(const AudioDeviceStateCallback& callback) = 0;
    // Frames captured since the last Start.
    virtual uint64_t GetRecordPosition() const = 0;
};

}  // namespace media
