/*
 * Asks the client for one period at each clock tick and lets the next tick overwrite it. Init
 * allocates the period memory, PrepareStart wraps it in a buffer if the buffer callback is set,
 * and OnSync reuses both.
 */
#include "audiodevs/audio-playback-device-emulation.h"

#include <algorithm>

#include "aligned-memory-buffer.h"

namespace media {

AudioPlaybackDeviceEmulation::AudioPlaybackDeviceEmulation() : EmulationDevice(L"Playback", L"source") {}

AudioPlaybackDeviceEmulation::~AudioPlaybackDeviceEmulation() {
    DeinitOnDestruction();
}

ErrInfo AudioPlaybackDeviceEmulation::Init(const AudioDeviceInitSettings& settings) {
    if (ErrInfo refused = BeginInit(settings); !refused)
        return refused;
    // Four bytes a sample, or the whole period where samples are wider.
    const uint64_t memoryBytes =
        std::max<uint64_t>(uint64_t(settings.Format.GetNumberOfChannels()) * _periodSamples * 4, _periodBytes);
    // For 2 channels and 480 frames this is 3840 bytes with 16-bit samples, though the period
    // fills 1920, and 7680 with 64-bit samples.
    _periodMemory = std::make_unique<uint8_t[]>(memoryBytes);
    return EndInit(settings);
}

ErrInfo AudioPlaybackDeviceEmulation::PrepareStart() {
    if (!_bufferCallback)
        return ErrInfo();
    _buffer = AudioBuffer::AllocateAndAttachMemory(_settings.Format, _periodMemory.get(), _periodBytes, _periodBytes);
    if (_buffer)
        return ErrInfo();
    ErrInfo ei(ERR_LOCATION);
    return ei.StrError(L"Cannot start: wrong audio format. " + Named(_settings.DeviceName)), ei;
}

void AudioPlaybackDeviceEmulation::ForgetCallbacks() {
    _dataCallback = nullptr;
    _bufferCallback = nullptr;
    _buffer.reset();
}

void AudioPlaybackDeviceEmulation::OnSync(Network::ISyncSource*, long, int) {
    if (!TickActive())
        return;
    if (_bufferCallback) {
        // PrepareStart made _buffer because the callback was already set; one set only after Start
        // would find none.
        _buffer->SetAudioPositionCounter(_position.load(std::memory_order_relaxed));
        _bufferCallback(_buffer);
    } else if (_dataCallback) {
        (void)_dataCallback(_periodMemory.get(), _periodBytes);
    }
    // Advances by a full period however little the client wrote.
    _position.fetch_add(_periodSamples, std::memory_order_relaxed);
}

}  // namespace media
