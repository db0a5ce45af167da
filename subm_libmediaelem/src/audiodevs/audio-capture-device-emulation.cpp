/*
 * Fills one period with a generated sine at each clock tick and hands it to the client's callback.
 * Init runs between the base's BeginInit and EndInit and prepares the generator, the sample layout
 * and the memory that OnSync later reads. OnSync then prefers the buffer callback to the data
 * callback and moves the position on by one period.
 */
#include "audiodevs/audio-capture-device-emulation.h"

#include "audiodevs/i-audio-system.h"
#include "generators/audio_sin_gen.h"

namespace media {

namespace {
constexpr uint64_t kSinusAllChannels = ~uint64_t(0);
}

AudioCaptureDeviceEmulation::AudioCaptureDeviceEmulation(IAudioSystemInternal& system)
    : EmulationDevice(L"Capture", L"data"), _system(system), _generator(std::make_unique<AUDIO_SIN_GEN>()) {}

AudioCaptureDeviceEmulation::~AudioCaptureDeviceEmulation() {
    // Called here and not left to the base destructor: by then the members are gone and virtual
    // calls no longer reach this class.
    DeinitOnDestruction();
}

ErrInfo AudioCaptureDeviceEmulation::Init(const AudioDeviceInitSettings& settings) {
    if (ErrInfo refused = BeginInit(settings); !refused)
        return refused;
    ErrInfo ei(ERR_LOCATION);
    SinusGeneratorInfo tone = _system.GetInitInfo().SinusGeneratorInfo;
    if (const auto* emulation = static_cast<const AudioDeviceInitSettingsEmulation*>(settings))
        tone = emulation->SinGenInfo;
    if (tone.Frequency == 0)
        return ei.StrError(L"SinGenInfo.Frequency=0. " + Named(settings.DeviceName)), ei;

    const AudioFormat& format = settings.Format;
    _generator->SetFrequency(format.GetSampleFrequency(), tone.Frequency);
    _generator->SetGainDB(tone.GainDb);
    const PcmFormatInfo& pcm = GetPcmFormatInfo(format.GetCodecType());
    _bitsPerSample = pcm.bitsPerSample;
    _isFloat = pcm.isFloat;
    _format = std::make_shared<const AudioFormat>(format);
    // BeginInit must have succeeded first, as _periodBytes is read here.
    _dataBuffer.resize(_periodBytes);
    return EndInit(settings);
}

void AudioCaptureDeviceEmulation::ForgetCallbacks() {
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
        // When no buffer can be had, the client misses this period, but the position still
        // advances. With 480-frame periods from 0, losing the second one gives the stamps 0, 960.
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
