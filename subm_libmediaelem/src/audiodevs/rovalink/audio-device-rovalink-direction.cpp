/*
 * Takes one direction of a shared network device through acquire, start, stop and release. _Init
 * acquires the device by name and registers this object with it, _Start checks the request against
 * the device and lets cycles through, and _Stop and _Deinit undo this in reverse. State changes
 * happen under the shared device's mutex, which also guards the cycle, while the accessors read
 * only atomics to find the device. A successful _Init must be matched by one _Deinit, which gives
 * the acquired name back.
 */
#include "audiodevs/rovalink/audio-device-rovalink-direction.h"

#include "audio-format.h"
#include "audiodevs/RovalinkTypes.h"
#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/i-audio-system.h"

namespace media {

AudioDeviceRovalinkDirection::AudioDeviceRovalinkDirection(IAudioSystemInternal& audioSystem,
                                                           RovalinkDirection direction)
    : _audioSystem(audioSystem), _direction(direction) {}

AudioDeviceRovalinkDirection::~AudioDeviceRovalinkDirection() = default;

void AudioDeviceRovalinkDirection::_DetachOnDestruction() {
    // A direction already deinitialized has no device pointer and nothing to undo. The call cannot
    // wait for the base destructor, where virtual calls no longer reach the derived overrides.
    if (_rovalinkDevice.load())
        _Deinit();
}

ErrInfo AudioDeviceRovalinkDirection::_Error(const char* method, std::wstring text) const {
    ErrInfo ei(method, RovalinkTextsFor(_direction).source, 0);
    ei.StrError(std::move(text));
    return ei;
}

uint32_t AudioDeviceRovalinkDirection::_GetPeriodSizeSamples() const {
    // The local copy keeps the device alive for the call even if _Deinit clears the member
    // meanwhile; without a device the answer is 0.
    const auto device = _rovalinkDevice.load();
    return device ? device->GetActualPeriodSizeSamples() : 0;
}

uint32_t AudioDeviceRovalinkDirection::_GetSampleFrequency() const {
    const auto device = _rovalinkDevice.load();
    return device ? device->GetSampleFrequency() : 0;
}

ErrInfo AudioDeviceRovalinkDirection::_Init(const AudioDeviceInitSettings& settings) {
    const auto& texts = RovalinkTextsFor(_direction);
    const auto* rovalink = static_cast<const AudioDeviceInitSettingsRovalink*>(settings);
    if (rovalink == nullptr)
        return _Error("Init", L"Invalid init settings struct, must be AudioDeviceInitSettingsRovalink");
    // The cycle converts through PCM buffers only.
    if (!rovalink->Format.IsPcmAudioFormat())
        return _Error("Init", texts.pcmOnly + rovalink->DeviceName);
    RovalinkDeviceInfo found = _audioSystem.AcquireRovalinkDevice(rovalink->DeviceName);
    if (!found.Device || !found.Info)
        return _Error("Init", L"Invalid Rovalink device Name: " + rovalink->DeviceName + L" (cannot find device info)");
    ErrInfo ei;
    {
        // The block ends the lock before the failure path below releases the device by name.
        std::lock_guard lock(found.Device->_GetDeviceMutex());
        if (RovalinkStereoChannels(*found.Info, _direction) == 0)
            ei = _Error("Init", texts.cannot);
        else
            ei = found.Device->InitDirection(*rovalink, *found.Info, this);
        if (ei.IsOk()) {
            _deviceName = rovalink->DeviceName;
            _rovalinkDevice.store(found.Device);
            const AudioFormat& format = rovalink->Format;
            _startInfo.sampleFrequency = format.GetSampleFrequency();
            _startInfo.codecType = format.GetCodecType();
            _startInfo.numChans = format.GetNumberOfChannels();
            // A channel request that does not fit does not fail _Init; the zero mask makes _Start
            // refuse instead.
            if (!_startInfo.MakeMaskCheckNumChans(found.Device->_GetNumChans(_direction), rovalink->ChannelRanges))
                _startInfo.chanMask = 0;
            _state.store(AudioDeviceState::Initialized);
            return ei;
        }
    }
    // Reached only on failure after the device was acquired, so the acquisition is given back
    // here. The member pointer was never set, so _Deinit would not do it.
    _audioSystem.ReleaseRovalinkDevice(rovalink->DeviceName);
    return ei;
}

ErrInfo AudioDeviceRovalinkDirection::_Start() {
    const auto& texts = RovalinkTextsFor(_direction);
    const auto device = _rovalinkDevice.load();
    if (!device)
        return _Error("Start", texts.notInitialized);
    std::lock_guard lock(device->_GetDeviceMutex());
    // The state is checked again under the mutex, so a second start, or one that lost a race with
    // _Deinit, is refused.
    if (_state.load() != AudioDeviceState::Initialized)
        return _Error("Start", texts.notInitialized);
    if (_startInfo.sampleFrequency != device->_GetSampleFrequency())
        return _Error("Start", L"Rovalink device does not support requested sample frequency");
    if (_startInfo.chanMask == 0)
        return _Error("Start", texts.channelsMismatch);
    ErrInfo ei = device->StartDirection(_direction);
    if (!ei.IsOk())
        return ei;
    // The period size is read after the device has started this direction. The mutex is still
    // held, so no cycle can run before the buffers exist and the state is Started.
    _AllocateCycleBuffers(SampleCounter(device->_GetActualPeriodSizeSamples()));
    _position.store(0);
    _state.store(AudioDeviceState::Started);
    return ei;
}

void AudioDeviceRovalinkDirection::_Stop() {
    const auto device = _rovalinkDevice.load();
    if (!device) {
        ErrInfo dropped = _Error("Stop", RovalinkTextsFor(_direction).notInitialized);
        return;
    }
    std::lock_guard lock(device->_GetDeviceMutex());
    // Stopping, the state change and freeing the buffers share one lock, so a cycle sees either a
    // running direction with buffers or a stopped one.
    device->StopDirection(_direction);
    _state.store(AudioDeviceState::Initialized);
    _ReleaseCycleBuffers(*device);
}

void AudioDeviceRovalinkDirection::_Deinit() {
    // This copy keeps the device and its mutex alive to the end of the function, past the release
    // by name.
    const auto device = _rovalinkDevice.load();
    if (!device) {
        ErrInfo dropped = _Error("Deinit", L"Rovalink device not initialized");
        return;
    }
    // _Stop locks the device mutex itself, so it has to run before the block that takes it.
    const AudioDeviceState state = _state.load();
    if (state == AudioDeviceState::Started || state == AudioDeviceState::Draining)
        _Stop();
    {
        // Under the mutex, so a cycle never meets a half-detached direction.
        std::lock_guard lock(device->_GetDeviceMutex());
        device->DeinitDirection(_direction);
        _state.store(AudioDeviceState::Created);
    }
    // The name is needed for the release and is cleared only afterwards. The callbacks go too, so
    // they must be set again after another _Init.
    _audioSystem.ReleaseRovalinkDevice(_deviceName);
    _deviceName.clear();
    _bufferCallback = nullptr;
    _ClearDataCallback();
    _startInfo = AudioDeviceRovalinkStartInfo();
    _position.store(0);
    _rovalinkDevice.store(nullptr);
}

}  // namespace media
