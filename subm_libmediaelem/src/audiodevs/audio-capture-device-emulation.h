#pragma once

// The "Sinus" capture device: no hardware; once per period, at the pace of a sound card, it
// delivers one period of a sine tone in every channel. The tone comes from the device's
// emulation settings, or from the audio system's configuration when the settings are generic.

#include <memory>
#include <vector>

#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/emulation-device-clock.h"

class AUDIO_SIN_GEN;

namespace media {

class IAudioSystemInternal;

// A client that starts again after Stop sets its callback again.
class AudioCaptureDeviceEmulation final : public impl::EmulationDevice<IAudioCaptureDevice> {
public:
    explicit AudioCaptureDeviceEmulation(IAudioSystemInternal& system);
    ~AudioCaptureDeviceEmulation() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;

    void SetCapturedBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetCapturedDataCallback(const AudioCaptureDataCallback& callback) override { _dataCallback = callback; }
    // The device never changes state by itself.
    void SetCaptureStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetRecordPosition() const override { return static_cast<uint64_t>(_position.load()); }

private:
    void OnSync(Network::ISyncSource* source, long time, int freq) override;
    bool HasCallback() const override { return _bufferCallback || _dataCallback; }
    void ForgetCallbacks() override;

    IAudioSystemInternal& _system;
    AudioCaptureDataCallback _dataCallback;
    AudioDeviceBufferCallback _bufferCallback;
    std::unique_ptr<AUDIO_SIN_GEN> _generator;
    std::shared_ptr<const AudioFormat> _format;  // shared by every buffer the device hands out
    uint32_t _bitsPerSample = 0;
    bool _isFloat = false;
    std::vector<uint8_t> _dataBuffer;  // sized in Init, so the tick never allocates for it
};

}  // namespace media
