#include "audiodevs/rovalink/audio-capture-device-rovalink.h"

#include "audio-format.h"
#include "audiodevs/RovalinkTypes.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/i-audio-system.h"

namespace media {

AudioCaptureDeviceRovalink::AudioCaptureDeviceRovalink(IAudioSystemInternal& audioSystem) : _audioSystem(audioSystem) {}

AudioCaptureDeviceRovalink::~AudioCaptureDeviceRovalink() {
    // The shared device must never keep a pointer to a device that is gone.
    if (_rovalinkDevice.load())
        Deinit();
}

ErrInfo AudioCaptureDeviceRovalink::_Error(const char* method, std::wstring text) const {
    ErrInfo ei(method, "audio-capture-device-rovalink", 0);
    ei.StrError(std::move(text));
    return ei;
}

uint32_t AudioCaptureDeviceRovalink::GetActualPeriodSizeSamples() const {
    const auto device = _rovalinkDevice.load();
    return device ? device->GetActualPeriodSizeSamples() : 0;
}

uint32_t AudioCaptureDeviceRovalink::GetSampleFrequency() const {
    const auto device = _rovalinkDevice.load();
    return device ? device->GetSampleFrequency() : 0;
}

ErrInfo AudioCaptureDeviceRovalink::Init(const AudioDeviceInitSettings& settings) {
    const auto* rovalink = static_cast<const AudioDeviceInitSettingsRovalink*>(settings);
    if (rovalink == nullptr)
        return _Error("Init", L"Invalid init settings struct, must be AudioDeviceInitSettingsRovalink");
    // The cycle converts into a PCM buffer only.
    if (!rovalink->Format.IsPcmAudioFormat())
        return _Error("Init", L"Rovalink device records PCM formats only. Capture device name: " + rovalink->DeviceName);
    RovalinkDeviceInfo found = _audioSystem.AcquireRovalinkDevice(rovalink->DeviceName);
    if (!found.Device || !found.Info)
        return _Error("Init", L"Invalid Rovalink device Name: " + rovalink->DeviceName + L" (cannot find device info)");
    ErrInfo ei;
    {
        std::lock_guard lock(found.Device->_GetDeviceMutex());
        if (found.Info->numInputs == 0)
            ei = _Error("Init", L"This Rovalink device cannot record");
        else
            ei = found.Device->InitCapture(*rovalink, *found.Info, this);
        if (ei.IsOk()) {
            _deviceName = rovalink->DeviceName;
            _rovalinkDevice.store(found.Device);
            const AudioFormat& format = rovalink->Format;
            _startInfo.sampleFrequency = format.GetSampleFrequency();
            _startInfo.codecType = format.GetCodecType();
            _startInfo.numChans = format.GetNumberOfChannels();
            if (!_startInfo.MakeMaskCheckNumChans(found.Device->_GetNumChansCapture(), rovalink->ChannelRanges))
                _startInfo.chanMask = 0;
            _state.store(AudioDeviceState::Initialized);
            return ei;
        }
    }
    _audioSystem.ReleaseRovalinkDevice(rovalink->DeviceName);
    return ei;
}

ErrInfo AudioCaptureDeviceRovalink::Start() {
    const auto device = _rovalinkDevice.load();
    if (!device)
        return _Error("Start", L"Rovalink capture device not initialized");
    std::lock_guard lock(device->_GetDeviceMutex());
    if (_state.load() != AudioDeviceState::Initialized)
        return _Error("Start", L"Rovalink capture device not initialized");
    if (_startInfo.sampleFrequency != device->_GetSampleFrequency())
        return _Error("Start", L"Rovalink device does not support requested sample frequency");
    if (_startInfo.chanMask == 0)
        return _Error("Start", L"Number of channels mismatch for capture on Rovalink device");
    ErrInfo ei = device->StartCapture();
    if (!ei.IsOk())
        return ei;
    const SampleCounter n(device->_GetActualPeriodSizeSamples());
    _captureBuffer =
        AudioBuffer::Allocate(AudioFormat(_startInfo.codecType, _startInfo.sampleFrequency, _startInfo.numChans), n);
    _channelPtrs.assign(_startInfo.numChans, nullptr);
    _position.store(0);
    _state.store(AudioDeviceState::Started);
    return ei;
}

void AudioCaptureDeviceRovalink::Stop() {
    const auto device = _rovalinkDevice.load();
    if (!device) {
        ErrInfo dropped = _Error("Stop", L"Rovalink capture device not initialized");
        return;
    }
    std::lock_guard lock(device->_GetDeviceMutex());
    device->StopCapture();
    _state.store(AudioDeviceState::Initialized);
    _captureBuffer.reset();
    _channelPtrs.clear();
}

void AudioCaptureDeviceRovalink::Deinit() {
    const auto device = _rovalinkDevice.load();
    if (!device) {
        ErrInfo dropped = _Error("Deinit", L"Rovalink device not initialized");
        return;
    }
    if (_state.load() == AudioDeviceState::Started)
        Stop();
    {
        // Under the mutex, so a cycle never meets a half-detached direction.
        std::lock_guard lock(device->_GetDeviceMutex());
        device->DeinitCapture();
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

void AudioCaptureDeviceRovalink::_RtpCallbackForCapture(const std::vector<float*>& received, unsigned long samples) {
    if (_state.load(std::memory_order_relaxed) != AudioDeviceState::Started || (!_bufferCallback && !_dataCallback) ||
        !_captureBuffer)
        return;
    // The k-th set bit of the mask becomes the buffer's k-th channel.
    uint32_t mask = _startInfo.chanMask;
    size_t k = 0;
    for (size_t i = 0; i < received.size() && mask != 0 && k < _channelPtrs.size(); ++i, mask >>= 1)
        if ((mask & 1u) != 0)
            _channelPtrs[k++] = received[i];
    if (k < _channelPtrs.size())
        return;
    AudioBuffer& b = *_captureBuffer;
    // A callback may have resized the buffer: every delivery is exactly one cycle.
    const int64_t cycle = int64_t(samples);
    if (b.GetNumPcmSamples().value != cycle)
        b.SetPcmSampleSize(cycle, false);
    b.GatherAudioToBuffer(0, _channelPtrs.data(), 32, true, 0, cycle);
    const uint64_t position = _position.load(std::memory_order_relaxed);
    if (_bufferCallback) {
        b.SetAudioPositionCounter(int64_t(position));
        _bufferCallback(_captureBuffer);
    } else {
        _dataCallback(b.GetMemoryPtr(), b.GetDataSize());
    }
    _position.store(position + samples, std::memory_order_relaxed);
}

}  // namespace media
