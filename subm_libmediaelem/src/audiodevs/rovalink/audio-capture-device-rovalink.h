#pragma once

// The input direction of a Rovalink network audio device, twin of the playback device: once per
// audio cycle the shared device (audio-device-rovalink) hands it the received channels; it
// gathers the ones its mask selects into one buffer of the requested format and passes that to
// the user's callback, on the RTP reactor's thread.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio-buffer.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/rovalink/audio-device-rovalink.h"

namespace media {

class IAudioSystemInternal;

class AudioCaptureDeviceRovalink final : public IAudioCaptureDevice {
public:
    explicit AudioCaptureDeviceRovalink(IAudioSystemInternal& audioSystem);
    // Detaches from the shared device first (as Deinit).
    ~AudioCaptureDeviceRovalink() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;
    void Deinit() override;
    ErrInfo Start() override;
    void Stop() override;
    bool Started() const override { return _state.load() == AudioDeviceState::Started; }
    AudioDeviceState GetState() const override { return _state.load(); }
    uint32_t GetActualPeriodSizeSamples() const override;
    uint32_t GetSampleFrequency() const override;

    void SetCapturedBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetCapturedDataCallback(const AudioCaptureDataCallback& callback) override { _dataCallback = callback; }
    void SetCaptureStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetRecordPosition() const override { return _position.load(); }

    AudioDeviceState _GetState() const { return _state.load(); }
    // One cycle; the shared device calls it holding deviceMutex.
    void _RtpCallbackForCapture(const std::vector<float*>& received, unsigned long samples);

private:
    ErrInfo _Error(const char* method, std::wstring text) const;

    IAudioSystemInternal& _audioSystem;
    // Atomic: the accessors may read it from any thread while the owner deinitialises.
    std::atomic<std::shared_ptr<AudioDeviceRovalink>> _rovalinkDevice;
    std::wstring _deviceName;
    AudioDeviceBufferCallback _bufferCallback;
    AudioCaptureDataCallback _dataCallback;
    AudioDeviceRovalinkStartInfo _startInfo;
    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    std::atomic<uint64_t> _position{0};
    AudioBufferPtr _captureBuffer;
    std::vector<const void*> _channelPtrs;
};

}  // namespace media
