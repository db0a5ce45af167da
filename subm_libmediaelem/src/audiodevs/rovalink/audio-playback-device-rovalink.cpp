#include "audiodevs/rovalink/audio-playback-device-rovalink.h"

#include <algorithm>

#include "audio-format.h"
#include "audiodevs/RovalinkTypes.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/i-audio-system.h"

namespace media {

AudioPlaybackDeviceRovalink::AudioPlaybackDeviceRovalink(IAudioSystemInternal& audioSystem)
    : _audioSystem(audioSystem) {}

AudioPlaybackDeviceRovalink::~AudioPlaybackDeviceRovalink() {
    // The shared device must never keep a pointer to a device that is gone.
    if (_rovalinkDevice.load())
        Deinit();
}

ErrInfo AudioPlaybackDeviceRovalink::_Error(const char* method, std::wstring text) const {
    ErrInfo ei(method, "audio-playback-device-rovalink", 0);
    ei.StrError(std::move(text));
    return ei;
}

uint32_t AudioPlaybackDeviceRovalink::GetActualPeriodSizeSamples() const {
    const auto device = _rovalinkDevice.load();
    return device ? device->GetActualPeriodSizeSamples() : 0;
}

uint32_t AudioPlaybackDeviceRovalink::GetSampleFrequency() const {
    const auto device = _rovalinkDevice.load();
    return device ? device->GetSampleFrequency() : 0;
}

ErrInfo AudioPlaybackDeviceRovalink::Init(const AudioDeviceInitSettings& settings) {
    const auto* rovalink = static_cast<const AudioDeviceInitSettingsRovalink*>(settings);
    if (rovalink == nullptr)
        return _Error("Init", L"Invalid init settings struct, must be AudioDeviceInitSettingsRovalink");
    // The cycle converts through PCM buffers only.
    if (!rovalink->Format.IsPcmAudioFormat())
        return _Error("Init", L"Rovalink device plays PCM formats only. Playback device name: " + rovalink->DeviceName);
    RovalinkDeviceInfo found = _audioSystem.AcquireRovalinkDevice(rovalink->DeviceName);
    if (!found.Device || !found.Info)
        return _Error("Init", L"Invalid Rovalink device Name: " + rovalink->DeviceName + L" (cannot find device info)");
    ErrInfo ei;
    {
        std::lock_guard lock(found.Device->_GetDeviceMutex());
        if (found.Info->numOutputs == 0)
            ei = _Error("Init", L"This Rovalink device cannot play");
        else
            ei = found.Device->InitPlayback(*rovalink, *found.Info, this);
        if (ei.IsOk()) {
            _deviceName = rovalink->DeviceName;
            _rovalinkDevice.store(found.Device);
            const AudioFormat& format = rovalink->Format;
            _startInfo.sampleFrequency = format.GetSampleFrequency();
            _startInfo.codecType = format.GetCodecType();
            _startInfo.numChans = format.GetNumberOfChannels();
            if (!_startInfo.MakeMaskCheckNumChans(found.Device->_GetNumChansPlayback(), rovalink->ChannelRanges))
                _startInfo.chanMask = 0;
            _state.store(AudioDeviceState::Initialized);
            return ei;
        }
    }
    _audioSystem.ReleaseRovalinkDevice(rovalink->DeviceName);
    return ei;
}

ErrInfo AudioPlaybackDeviceRovalink::Start() {
    const auto device = _rovalinkDevice.load();
    if (!device)
        return _Error("Start", L"Rovalink playback device not initialized");
    std::lock_guard lock(device->_GetDeviceMutex());
    if (_state.load() != AudioDeviceState::Initialized)
        return _Error("Start", L"Rovalink playback device not initialized");
    if (_startInfo.sampleFrequency != device->_GetSampleFrequency())
        return _Error("Start", L"Rovalink device does not support requested sample frequency");
    if (_startInfo.chanMask == 0)
        return _Error("Start", L"Number of channels mismatch for playback on Rovalink device");
    ErrInfo ei = device->StartPlayback();
    if (!ei.IsOk())
        return ei;
    const SampleCounter n(device->_GetActualPeriodSizeSamples());
    if (_startInfo.codecType != AudioCodecType::PCM32FloatP)
        _userBuffer = AudioBuffer::Allocate(AudioFormat(_startInfo.codecType, _startInfo.sampleFrequency, _startInfo.numChans), n);
    _floatBuffer = AudioBuffer::Allocate(AudioFormat(AudioCodecType::PCM32FloatP, _startInfo.sampleFrequency, _startInfo.numChans), n);
    _position.store(0);
    _state.store(AudioDeviceState::Started);
    return ei;
}

void AudioPlaybackDeviceRovalink::Stop() {
    const auto device = _rovalinkDevice.load();
    if (!device) {
        ErrInfo dropped = _Error("Stop", L"Rovalink playback device not initialized");
        return;
    }
    std::lock_guard lock(device->_GetDeviceMutex());
    device->StopPlayback();
    _state.store(AudioDeviceState::Initialized);
    // The driver may be sending the last cycle from these planes while capture keeps it running.
    device->_RetirePlaybackBuffer(_floatBuffer);
    _floatBuffer.reset();
    _userBuffer.reset();
}

void AudioPlaybackDeviceRovalink::Deinit() {
    const auto device = _rovalinkDevice.load();
    if (!device) {
        ErrInfo dropped = _Error("Deinit", L"Rovalink device not initialized");
        return;
    }
    const AudioDeviceState state = _state.load();
    if (state == AudioDeviceState::Started || state == AudioDeviceState::Draining)
        Stop();
    {
        // Under the mutex, so a cycle never meets a half-detached direction.
        std::lock_guard lock(device->_GetDeviceMutex());
        device->DeinitPlayback();
        _state.store(AudioDeviceState::Created);
    }
    _audioSystem.ReleaseRovalinkDevice(_deviceName);
    _deviceName.clear();
    _bufferCallback = nullptr;
    _dataCallback = nullptr;
    _startInfo = AudioDeviceRovalinkStartInfo();
    _position.store(0);
    _rovalinkDevice.store(nullptr);
}

void AudioPlaybackDeviceRovalink::_RtpCallbackForPlayback(std::vector<float*>& toSend, unsigned long samples) {
    if (_state.load(std::memory_order_relaxed) != AudioDeviceState::Started || (!_bufferCallback && !_dataCallback) ||
        !_floatBuffer)
        return;
    const AudioBufferPtr& source = _startInfo.codecType == AudioCodecType::PCM32FloatP ? _floatBuffer : _userBuffer;
    AudioBuffer& b = *source;
    const int64_t cycle = int64_t(samples);
    int64_t got = 0;
    if (_bufferCallback) {
        b.SetAudioPositionCounter(int64_t(_position.load(std::memory_order_relaxed)));
        _bufferCallback(source);
        // A source may shorten the block, never lengthen it: what lies past the cycle is dropped.
        got = std::min<int64_t>(b.GetNumPcmSamples().value, cycle);
        if (b.GetNumPcmSamples().value != cycle)
            b.SetPcmSampleSize(cycle, false);
    } else {
        const uint64_t bytes = b.GetDataSize();
        const uint32_t frameSize = b.GetAudioFormatPtr()->GetPcmFrameSize();
        got = frameSize == 0 ? 0 : int64_t(std::min(_dataCallback(b.GetMemoryPtr(), bytes), bytes) / frameSize);
    }
    if (got < cycle) {
        b.ClearAudioSamples(got, cycle - got);
        _state.store(AudioDeviceState::Draining);
    }
    if (source.get() == _userBuffer.get())
        _floatBuffer->CopyAudio(*_userBuffer, 0, 0, cycle);

    std::fill(toSend.begin(), toSend.end(), nullptr);
    auto* planes = reinterpret_cast<float*>(_floatBuffer->GetMemoryPtr());
    uint32_t mask = _startInfo.chanMask;
    size_t plane = 0;
    for (size_t i = 0; i < toSend.size() && mask != 0; ++i, mask >>= 1)
        if ((mask & 1u) != 0)
            toSend[i] = planes + plane++ * samples;
    _position.fetch_add(uint64_t(got), std::memory_order_relaxed);
}

}  // namespace media
