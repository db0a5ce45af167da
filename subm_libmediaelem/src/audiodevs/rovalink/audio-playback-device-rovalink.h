#pragma once

// The output direction of a Rovalink network audio device. It has no thread: once per audio
// cycle the shared device (audio-device-rovalink) asks it for one cycle, which it pulls from the
// user's source, turns into float planes and points the driver's send list at.
//
//     std::unique_ptr<IAudioPlaybackDevice> dev(system->CreateAudioPlaybackDevice(AudioDriverType::Rovalink));
//     ErrInfo ei = dev->Init(settings);           // an AudioDeviceInitSettingsRovalink
//     dev->SetPlaybackDataCallback(source);       // runs on the RTP reactor's thread
//     ei = dev->Start();
//
// A source that gives less than a cycle ends the playing: the rest of the cycle is silence and
// the device drains (state Draining) until Stop.

#include <atomic>
#include <memory>
#include <string>

#include "audio-buffer.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/rovalink/audio-device-rovalink.h"

namespace media {

class IAudioSystemInternal;

class AudioPlaybackDeviceRovalink final : public IAudioPlaybackDevice {
public:
    explicit AudioPlaybackDeviceRovalink(IAudioSystemInternal& audioSystem);
    // Detaches from the shared device first (as Deinit).
    ~AudioPlaybackDeviceRovalink() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override;
    bool Started() const override { return _state.load() == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return _state.load(); }
    uint32_t GetActualPeriodSizeSamples() const override;
    uint32_t GetSampleFrequency() const override;

    void SetPlaybackBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetPlaybackDataCallback(const AudioPlaybackDataCallback& callback) override { _dataCallback = callback; }
    // Neither completion nor state changes are reported through callbacks.
    void SetPlaybackCompleteCallback(const AudioPlaybackCompleteCallback&) override {}
    void SetPlaybackStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetPlaybackPosition() const override { return _position.load(); }

    AudioDeviceState _GetState() const { return _state.load(); }
    // One cycle; the shared device calls it holding deviceMutex.
    void _RtpCallbackForPlayback(std::vector<float*>& toSend, unsigned long samples);

private:
    ErrInfo _Error(const char* method, std::wstring text) const;

    IAudioSystemInternal& _audioSystem;
    // Atomic: the accessors may read it from any thread while the owner deinitialises.
    std::atomic<std::shared_ptr<AudioDeviceRovalink>> _rovalinkDevice;
    std::wstring _deviceName;
    AudioDeviceBufferCallback _bufferCallback;
    AudioPlaybackDataCallback _dataCallback;
    AudioDeviceRovalinkStartInfo _startInfo;
    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    std::atomic<uint64_t> _position{0};
    AudioBufferPtr _floatBuffer;  // the planes the driver sends from
    AudioBufferPtr _userBuffer;   // the source's sample type, when it is not planar float
};

}  // namespace media
