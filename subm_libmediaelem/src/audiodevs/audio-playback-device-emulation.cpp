#include "audiodevs/audio-playback-device-emulation.h"

#include <algorithm>

#include "aligned-memory-buffer.h"

namespace media {

AudioPlaybackDeviceEmulation::~AudioPlaybackDeviceEmulation() {
    Deinit();
}

ErrInfo AudioPlaybackDeviceEmulation::Init(const AudioDeviceInitSettings& settings) {
    ErrInfo ei(ERR_LOCATION);
    if (_state.load() != AudioDeviceState::Created)
        return ei.StrError(L"Cannot init: state is not Created. Playback device name: " + settings.DeviceName), ei;
    const AudioFormat& format = settings.Format;
    if (format.GetSampleFrequency() == 0)
        return ei.StrError(L"SampleFrequency=0. Playback device name: " + settings.DeviceName), ei;
    const uint32_t channels = format.GetNumberOfChannels();
    _periodSamples = settings.PeriodSizeSamples;
    _periodBytes = _periodSamples * channels * (GetPcmFormatInfo(format.GetCodecType()).bitsPerSample / 8);
    // Four bytes a sample, or the whole period where samples are wider.
    const uint64_t memoryBytes = std::max<uint64_t>(uint64_t(channels) * _periodSamples * 4, _periodBytes);
    _periodMemory = std::make_unique<uint8_t[]>(memoryBytes);
    _state.store(AudioDeviceState::Initialized);
    _settings.DeviceName = settings.DeviceName;
    _settings.Format = settings.Format;
    _settings.BufferSizeSamples = settings.BufferSizeSamples;
    _settings.PeriodSizeSamples = settings.PeriodSizeSamples;
    _settings.ExactPeriodSize = settings.ExactPeriodSize;
    _settings.RealtimeThread = settings.RealtimeThread;
    return AttachClock(format.GetSampleFrequency(), _periodSamples);
}

void AudioPlaybackDeviceEmulation::Deinit() {
    if (ClockStarted())
        Stop();
    if (_state.load() == AudioDeviceState::Initialized) {
        DetachClock();
        std::lock_guard<std::mutex> lock(_stateMutex);
        _state.store(AudioDeviceState::Created);
    }
}

ErrInfo AudioPlaybackDeviceEmulation::Start() {
    ErrInfo ei(ERR_LOCATION);
    if (_state.load() != AudioDeviceState::Initialized)
        return ei.StrError(L"Cannot start: not initialized. Playback device name: " + _settings.DeviceName), ei;
    if (!_bufferCallback && !_dataCallback)
        return ei.StrError(L"Cannot start: source callback not set. Playback device name: " + _settings.DeviceName), ei;
    if (_bufferCallback) {
        _buffer = AudioBuffer::AllocateAndAttachMemory(_settings.Format, _periodMemory.get(), _periodBytes, _periodBytes);
        if (!_buffer)
            return ei.StrError(L"Cannot start: wrong audio format. Playback device name: " + _settings.DeviceName), ei;
    }
    return StartClock();
}

void AudioPlaybackDeviceEmulation::Stop() {
    if (!StopClock())
        return;
    std::lock_guard<std::mutex> lock(_stateMutex);
    _state.store(AudioDeviceState::Initialized);
    _dataCallback = nullptr;
    _bufferCallback = nullptr;
    _buffer.reset();
}

void AudioPlaybackDeviceEmulation::OnSync(Network::ISyncSource*, long, int) {
    if (!TickActive())
        return;
    if (_bufferCallback) {
        _buffer->SetAudioPositionCounter(_position.load(std::memory_order_relaxed));
        _bufferCallback(_buffer);
    } else if (_dataCallback) {
        (void)_dataCallback(_periodMemory.get(), _periodBytes);
    }
    _position.fetch_add(_periodSamples, std::memory_order_relaxed);
}

}  // namespace media
