#pragma once

// The "Null" playback device: no hardware; once per period, at the pace of a sound card, it asks
// its client for one period and throws it away. Its clock is a sync manager of its own.

#include <memory>

#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device.h"
#include "audiodevs/emulation-device-clock.h"

namespace media {

// A client that starts again after Stop sets its callback again.
class AudioPlaybackDeviceEmulation final : public impl::EmulationDevice<IAudioPlaybackDevice> {
public:
    AudioPlaybackDeviceEmulation();
    ~AudioPlaybackDeviceEmulation() override;

    ErrInfo Init(const AudioDeviceInitSettings& settings) override;

    void SetPlaybackBufferCallback(const AudioDeviceBufferCallback& callback) override { _bufferCallback = callback; }
    void SetPlaybackDataCallback(const AudioPlaybackDataCallback& callback) override { _dataCallback = callback; }
    // The device never completes and never changes state by itself.
    void SetPlaybackCompleteCallback(const AudioPlaybackCompleteCallback&) override {}
    void SetPlaybackStateCallback(const AudioDeviceStateCallback&) override {}
    uint64_t GetPlaybackPosition() const override { return static_cast<uint64_t>(_position.load()); }

private:
    void OnSync(Network::ISyncSource* source, long time, int freq) override;
    bool HasCallback() const override { return _bufferCallback || _dataCallback; }
    // Wraps the period memory in the buffer the buffer callback gets.
    ErrInfo PrepareStart() override;
    void ForgetCallbacks() override;

    AudioPlaybackDataCallback _dataCallback;
    AudioDeviceBufferCallback _bufferCallback;
    AudioBufferPtr _buffer;  // the one buffer the buffer callback gets, over _periodMemory
    std::unique_ptr<uint8_t[]> _periodMemory;
};

}  // namespace media
