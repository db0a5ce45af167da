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

#include "audiodevs/rovalink/audio-device-rovalink-direction.h"

namespace media {

class AudioPlaybackDeviceRovalink final : public AudioDeviceRovalinkDirectionOf<IAudioPlaybackDevice> {
public:
    explicit AudioPlaybackDeviceRovalink(IAudioSystemInternal& audioSystem);
    // Detaches from the shared device first (as Deinit).
    ~AudioPlaybackDeviceRovalink() override;

    void SetPlaybackBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetPlaybackDataCallback(const AudioPlaybackDataCallback& callback) override { _dataCallback = callback; }
    // Neither completion nor state changes are reported through callbacks.
    void SetPlaybackCompleteCallback(const AudioPlaybackCompleteCallback&) override {}
    void SetPlaybackStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetPlaybackPosition() const override { return _position.load(); }

    // Fills the send list from the source.
    void _RtpCycle(const std::vector<float*>& received, std::vector<float*>& toSend, unsigned long samples) override;

private:
    void _AllocateCycleBuffers(SampleCounter samples) override;
    void _ReleaseCycleBuffers(AudioDeviceRovalink& device) override;
    void _ClearDataCallback() override { _dataCallback = nullptr; }

    AudioPlaybackDataCallback _dataCallback;
    AudioBufferPtr _floatBuffer;  // the planes the driver sends from
    AudioBufferPtr _userBuffer;   // the source's sample type, when it is not planar float
};

}  // namespace media
