#include "audiodevs/audio-capture-device-emulation.h"

#include "audiodevs/i-audio-system.h"
#include "generators/audio_sin_gen.h"

namespace media {

namespace {
constexpr uint64_t kSinusAllChannels = ~uint64_t(0);
}

AudioCaptureDeviceEmulation::AudioCaptureDeviceEmulation(IAudioSystemInternal& system)
    : _system(system), _generator(std::make_unique<AUDIO_SIN_GEN>()) {}

AudioCaptureDeviceEmulation::~AudioCaptureDeviceEmulation() {
    // A device that never got past Created was never among the clock's targets.
    if (_state.load() != AudioDeviceState::Created)
        Deinit();
}

ErrInfo AudioCaptureDeviceEmulation::Init(const AudioDeviceInitSettings& settings) {
    ErrInfo ei(ERR_LOCATION);
    if (_state.load() != AudioDeviceState::Created)
        return ei.StrError(L"Cannot init: state is not Created. Capture device name: " + settings.DeviceName), ei;
    const AudioFormat& format = settings.Format;
    if (format.GetSampleFrequency() == 0)
        return ei.StrError(L"SampleFrequency=0. Capture device name: " + settings.DeviceName), ei;
    SinusGeneratorInfo tone = _system.GetInitInfo().SinusGeneratorInfo;
    if (const auto* emulation = static_cast<const AudioDeviceInitSettingsEmulation*>(settings))
        tone = emulation->SinGenInfo;
    if (tone.Frequency == 0)
        return ei.StrError(L"SinGenInfo.Frequency=0. Capture device name: " + settings.DeviceName), ei;

    _settings.DeviceName = settings.DeviceName;
    _settings.Format = settings.Format;
    _settings.BufferSizeSamples = settings.BufferSizeSamples;
    _settings.PeriodSizeSamples = settings.PeriodSizeSamples;
    _settings.ExactPeriodSize = settings.ExactPeriodSize;
    _settings.RealtimeThread = settings.RealtimeThread;
    _settings.SinGenInfo = tone;
    _generator->SetFrequency(format.GetSampleFrequency(), tone.Frequency);
    _generator->SetGainDB(tone.GainDb);

    const PcmFormatInfo& pcm = GetPcmFormatInfo(format.GetCodecType());
    _periodSamples = settings.PeriodSizeSamples;
    _bitsPerSample = pcm.bitsPerSample;
    _isFloat = pcm.isFloat;
    _periodBytes = _periodSamples * (_bitsPerSample / 8 * format.GetNumberOfChannels());
    _format = std::make_shared<const AudioFormat>(format);
    _dataBuffer.resize(_periodBytes);
    _state.store(AudioDeviceState::Initialized);
    return AttachClock(format.GetSampleFrequency(), _periodSamples);
}

void AudioCaptureDeviceEmulation::Deinit() {
    if (ClockStarted())
        Stop();
    DetachClock();
    if (_state.load() == AudioDeviceState::Initialized) {
        std::lock_guard<std::mutex> lock(_stateMutex);
        _state.store(AudioDeviceState::Created);
    }
}

ErrInfo AudioCaptureDeviceEmulation::Start() {
    ErrInfo ei(ERR_LOCATION);
    if (_state.load() != AudioDeviceState::Initialized)
        return ei.StrError(L"Cannot start: not initialized. Capture device name: " + _settings.DeviceName), ei;
    if (!_bufferCallback && !_dataCallback)
        return ei.StrError(L"Cannot start: data callback not set. Capture device name: " + _settings.DeviceName), ei;
    return StartClock();
}

void AudioCaptureDeviceEmulation::Stop() {
    if (!StopClock())
        return;
    std::lock_guard<std::mutex> lock(_stateMutex);
    _state.store(AudioDeviceState::Initialized);
    _dataCallback = nullptr;
    _bufferCallback = nullptr;
}

void AudioCaptureDeviceEmulation::OnSync(Network::ISyncSource*, long, int) {
    if (!TickActive())
        return;
    const uint32_t channels = _format->GetNumberOfChannels();
    if (_bufferCallback) {
        // Pooled buffers: the client may keep each one.
        AudioBufferPtr buffer = AudioBuffer::Allocate(_format, SampleCounter(_periodSamples));
        if (buffer) {
            buffer->SetAudioPositionCounter(_position.load(std::memory_order_relaxed));
            (void)_generator->GetSinusData(buffer->GetMemoryPtr(), _periodSamples, channels, _bitsPerSample, _isFloat,
                                           kSinusAllChannels);
            _bufferCallback(buffer);
        }
    } else if (_dataCallback) {
        (void)_generator->GetSinusData(_dataBuffer.data(), _periodSamples, channels, _bitsPerSample, _isFloat,
                                       kSinusAllChannels);
        _dataCallback(_dataBuffer.data(), _periodBytes);
    }
    _position.fetch_add(_periodSamples, std::memory_order_relaxed);
}

}  // namespace media
