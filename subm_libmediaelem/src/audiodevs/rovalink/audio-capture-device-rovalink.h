#pragma once

// The input direction of a Rovalink network audio device, twin of the playback device: once per
// audio cycle the shared device (audio-device-rovalink) hands it the received channels; it
// gathers the ones its mask selects into one buffer of the requested format and passes that to
// the user's callback, on the RTP reactor's thread.

#include "audiodevs/rovalink/audio-device-rovalink-direction.h"

namespace media {

class AudioCaptureDeviceRovalink final : public AudioDeviceRovalinkDirectionOf<IAudioCaptureDevice> {
public:
    explicit AudioCaptureDeviceRovalink(IAudioSystemInternal& audioSystem);
    // Detaches from the shared device first (as Deinit).
    ~AudioCaptureDeviceRovalink() override;

    void SetCapturedBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetCapturedDataCallback(const AudioCaptureDataCallback& callback) override { _dataCallback = callback; }
    void SetCaptureStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetRecordPosition() const override { return _position.load(); }

    // Delivers the received channels of its mask.
    void _RtpCycle(const std::vector<float*>& received, std::vector<float*>& toSend, unsigned long samples) override;

private:
    void _AllocateCycleBuffers(SampleCounter samples) override;
    void _ReleaseCycleBuffers(AudioDeviceRovalink& device) override;
    void _ClearDataCallback() override { _dataCallback = nullptr; }

    AudioCaptureDataCallback _dataCallback;
    AudioBufferPtr _captureBuffer;
    std::vector<const void*> _channelPtrs;
};

}  // namespace media
