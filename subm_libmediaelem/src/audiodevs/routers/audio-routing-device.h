#pragma once
// The virtual devices a routing driver offers in place of its physical device. They have no
// thread or buffer of their own: Init attaches the device to the router that offers its name,
// and the router calls GetMediaData / PutMediaData once per cycle of the physical device, on
// that device's thread, with its data lock held. The user's callbacks run there and must not
// call Init, Deinit, Start or Stop of a routing device of the same router.
#include <atomic>
#include <memory>
#include "audio-buffer.h"
#include "audio-position.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/audio-system-config.h"

namespace media {

class IAudioSystemInternal;
class AudioPlaybackRouter;
class AudioCaptureRouter;

template <class Router, class Device>
class AudioRoutingDevice {
public:
    explicit AudioRoutingDevice(IAudioSystemInternal& system) : _System(system) {}
    AudioRoutingDevice(const AudioRoutingDevice&) = delete;
    AudioRoutingDevice& operator=(const AudioRoutingDevice&) = delete;
    virtual ~AudioRoutingDevice() = default;

    // This device's name, map and channel count, copied from its router's table at Init.
    const AudioRoutingDeviceInfo& GetRoutingInfo() const { return _RoutingInfo; }

protected:
    ErrInfo _Init(Device& device, const AudioDeviceInitSettings& settings);
    ErrInfo _Start(Device& device);
    void _Stop(Device& device);
    void _Deinit(Device& device);
    void _Clear();
    uint32_t _RouterRate() const;
    uint32_t _RouterPeriod() const;
    // The router's block as a buffer of the device's format; reused from cycle to cycle.
    AudioBufferPtr _AttachBuffer(float* block, SampleCounter frames, uint64_t bytes);

    IAudioSystemInternal& _System;
    std::atomic<Router*> _Router{nullptr};
    AudioRoutingDeviceInfo _RoutingInfo;
    AudioDeviceInitSettings _InitSettings;
    uint32_t _PositionRate = 0;  // of the last Start; 0 before
    std::atomic<uint64_t> _PositionFrames{0};
    std::atomic<AudioDeviceState> _State{AudioDeviceState::Created};
    AudioBufferPtr _AudioBuffer;
};

class AudioPlaybackRoutingDevice final : public IAudioPlaybackDevice,
                                         public AudioRoutingDevice<AudioPlaybackRouter, AudioPlaybackRoutingDevice> {
public:
    explicit AudioPlaybackRoutingDevice(IAudioSystemInternal& system) : AudioRoutingDevice(system) {}
    ~AudioPlaybackRoutingDevice() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(*this, settings); }
    void Deinit() override { _Deinit(*this); }
    ErrInfo Start() override { return _Start(*this); }
    void Stop() override { _Stop(*this); }
    bool Started() const override { return _State.load(std::memory_order_acquire) == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return _State.load(std::memory_order_acquire); }
    uint32_t GetActualPeriodSizeSamples() const override { return _RouterPeriod(); }
    uint32_t GetSampleFrequency() const override { return _RouterRate(); }
    void SetPlaybackBufferCallback(const AudioDeviceBufferCallback& callback) override { _BufferCallback = callback; }
    void SetPlaybackDataCallback(const AudioPlaybackDataCallback& callback) override { _DataCallback = callback; }
    void SetPlaybackCompleteCallback(const AudioPlaybackCompleteCallback&) override {}
    void SetPlaybackStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetPlaybackPosition() const override { return _PositionFrames.load(std::memory_order_relaxed); }

    // The router's work block of frames x channels floats; returns the frames produced, never
    // more than offered.
    SampleCounter GetMediaData(float* block, SampleCounter frames);

private:
    AudioPlaybackDataCallback _DataCallback;
    AudioDeviceBufferCallback _BufferCallback;
};

class AudioCaptureRoutingDevice final : public IAudioCaptureDevice,
                                        public AudioRoutingDevice<AudioCaptureRouter, AudioCaptureRoutingDevice> {
public:
    explicit AudioCaptureRoutingDevice(IAudioSystemInternal& system) : AudioRoutingDevice(system) {}
    ~AudioCaptureRoutingDevice() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(*this, settings); }
    void Deinit() override { _Deinit(*this); }
    ErrInfo Start() override { return _Start(*this); }
    void Stop() override { _Stop(*this); }
    bool Started() const override { return _State.load(std::memory_order_acquire) == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return _State.load(std::memory_order_acquire); }
    uint32_t GetActualPeriodSizeSamples() const override { return _RouterPeriod(); }
    uint32_t GetSampleFrequency() const override { return _RouterRate(); }
    void SetCapturedBufferCallback(const AudioDeviceBufferCallback& callback) override { _BufferCallback = callback; }
    void SetCapturedDataCallback(const AudioCaptureDataCallback& callback) override { _DataCallback = callback; }
    void SetCaptureStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetRecordPosition() const override { return _PositionFrames.load(std::memory_order_relaxed); }

    // One period of frames x channels floats for the user; false when not started.
    bool PutMediaData(float* block, SampleCounter frames);

private:
    AudioCaptureDataCallback _DataCallback;
    AudioDeviceBufferCallback _BufferCallback;
};

}  // namespace media
