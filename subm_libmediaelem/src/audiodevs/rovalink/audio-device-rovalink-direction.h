#pragma once

// What the playback and the capture direction of a Rovalink network audio device share: the
// acquisition of the shared device (audio-device-rovalink) by name, the life cycle under its
// deviceMutex, the requested format and channel mask, state and position. A direction adds its
// cycle buffers, its data callback and its part of the cycle.
//
//     class AudioPlaybackDeviceRovalink final : public AudioDeviceRovalinkDirectionOf<IAudioPlaybackDevice> { ... };
//
// The direction has no thread: the shared device calls _RtpCycle once per audio cycle on the RTP
// reactor's thread, holding deviceMutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/rovalink/audio-device-rovalink.h"

namespace media {

class IAudioSystemInternal;

class AudioDeviceRovalinkDirection {
public:
    AudioDeviceRovalinkDirection(const AudioDeviceRovalinkDirection&) = delete;
    AudioDeviceRovalinkDirection& operator=(const AudioDeviceRovalinkDirection&) = delete;

    RovalinkDirection _GetDirection() const { return _direction; }
    AudioDeviceState _GetState() const { return _state.load(); }
    // One cycle: the channels received and the driver's send list; a direction uses its own.
    virtual void _RtpCycle(const std::vector<float*>& received, std::vector<float*>& toSend, unsigned long samples) = 0;

protected:
    AudioDeviceRovalinkDirection(IAudioSystemInternal& audioSystem, RovalinkDirection direction);
    // The most derived class calls _DetachOnDestruction first: Deinit needs its hooks.
    virtual ~AudioDeviceRovalinkDirection();

    ErrInfo _Init(const AudioDeviceInitSettings& settings);
    ErrInfo _Start();
    void _Stop();
    void _Deinit();
    // The shared device must never keep a pointer to a direction that is gone.
    void _DetachOnDestruction();
    uint32_t _GetPeriodSizeSamples() const;
    uint32_t _GetSampleFrequency() const;

    // Under deviceMutex, when the driver runs for this direction: buffers of one cycle.
    virtual void _AllocateCycleBuffers(SampleCounter samples) = 0;
    // Under deviceMutex, after the direction stopped.
    virtual void _ReleaseCycleBuffers(AudioDeviceRovalink& device) = 0;
    virtual void _ClearDataCallback() = 0;

    ErrInfo _Error(const char* method, std::wstring text) const;

    AudioDeviceBufferCallback _bufferCallback;
    AudioDeviceRovalinkStartInfo _startInfo;
    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    std::atomic<uint64_t> _position{0};

private:
    IAudioSystemInternal& _audioSystem;
    const RovalinkDirection _direction;
    // Atomic: the accessors may read it from any thread while the owner deinitialises.
    std::atomic<std::shared_ptr<AudioDeviceRovalink>> _rovalinkDevice;
    std::wstring _deviceName;
};

// The device interface of one direction over the shared part.
template <class Interface>
class AudioDeviceRovalinkDirectionOf : public Interface, public AudioDeviceRovalinkDirection {
public:
    ErrInfo Init(const AudioDeviceInitSettings& settings) override { return _Init(settings); }
    void Deinit() override { _Deinit(); }
    ErrInfo Start() override { return _Start(); }
    void Stop() override { _Stop(); }
    bool Started() const override { return _state.load() == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return _state.load(); }
    uint32_t GetActualPeriodSizeSamples() const override { return _GetPeriodSizeSamples(); }
    uint32_t GetSampleFrequency() const override { return _GetSampleFrequency(); }

protected:
    AudioDeviceRovalinkDirectionOf(IAudioSystemInternal& audioSystem, RovalinkDirection direction)
        : AudioDeviceRovalinkDirection(audioSystem, direction) {}
};

}  // namespace media
