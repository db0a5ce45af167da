/*
 * Drives an emulated audio device from a sync manager instead of hardware. BeginInit checks the
 * settings and computes the period, EndInit registers the device as a target, and StartDevice and
 * StopDevice run the clock. The state moves from Created to Initialized to Started, and back the
 * same way.
 */
#include "audiodevs/emulation-device-clock.h"

#include <string>

#include "json/ComponentInfo.h"
#include "network/IRtp.h"

namespace media::impl {

EmulationDeviceClock::EmulationDeviceClock(const wchar_t* direction, const wchar_t* callbackKind)
    : _direction(direction),
      _callbackKind(callbackKind),
      _sync(Network::RtpFactory::CreateSyncManager(ComponentInfo{L"Ostrand.AudioManager.Sync"}, true)) {}

// The sync manager's destructor stops its thread; the device has left its targets by then.
EmulationDeviceClock::~EmulationDeviceClock() = default;

std::wstring EmulationDeviceClock::Named(const std::wstring& deviceName) const {
    return std::wstring(_direction) + L" device name: " + deviceName;
}

ErrInfo EmulationDeviceClock::BeginInit(const AudioDeviceInitSettings& settings) {
    ErrInfo ei(ERR_LOCATION);
    if (_state.load() != AudioDeviceState::Created)
        return ei.StrError(L"Cannot init: state is not Created. " + Named(settings.DeviceName)), ei;
    const AudioFormat& format = settings.Format;
    if (format.GetSampleFrequency() == 0)
        return ei.StrError(L"SampleFrequency=0. " + Named(settings.DeviceName)), ei;
    _periodSamples = settings.PeriodSizeSamples;
    // One period in bytes: 480 samples of 16-bit stereo give 480 * 2 * 2 = 1920.
    _periodBytes = _periodSamples * format.GetNumberOfChannels() *
                   (GetPcmFormatInfo(format.GetCodecType()).bitsPerSample / 8);
    return ErrInfo();
}

ErrInfo EmulationDeviceClock::EndInit(const AudioDeviceInitSettings& settings) {
    _settings = settings;  // the common part only
    // If SetSyncFreq then fails, the state is already Initialized and the target registered;
    // DeinitDevice reverts both.
    _state.store(AudioDeviceState::Initialized);
    _sync->AddTarget(this);
    return _sync->SetSyncFreq(static_cast<int>(settings.Format.GetSampleFrequency()),
                              static_cast<int>(_periodSamples));
}

void EmulationDeviceClock::DeinitDevice() {
    // Stopping first brings a started device back to Initialized, which the test below needs to
    // reach Created.
    if (ClockStarted())
        StopDevice();
    (void)_sync->DelTarget(this);
    if (_state.load() == AudioDeviceState::Initialized) {
        std::lock_guard<std::mutex> lock(_stateMutex);
        _state.store(AudioDeviceState::Created);
    }
}

ErrInfo EmulationDeviceClock::StartDevice() {
    ErrInfo ei(ERR_LOCATION);
    if (_state.load() != AudioDeviceState::Initialized)
        return ei.StrError(L"Cannot start: not initialized. " + Named(_settings.DeviceName)), ei;
    if (!HasCallback())
        return ei.StrError(L"Cannot start: " + std::wstring(_callbackKind) + L" callback not set. " +
                           Named(_settings.DeviceName)),
               ei;
    if (ErrInfo prepared = PrepareStart(); !prepared)
        return prepared;
    // Reset before the clock starts, so that the first tick already counts from 0.
    _position.store(0);
    ErrInfo started = _sync->Start();
    // After a failed start the state is still Initialized, so StartDevice can be tried again.
    if (!started) {
        (void)_sync->Stop().SilentIfOk();
        return started;
    }
    std::lock_guard<std::mutex> lock(_stateMutex);
    _state.store(AudioDeviceState::Started);
    return started;
}

void EmulationDeviceClock::StopDevice() {
    // With the clock not running, neither the state nor the callbacks are touched.
    if (!_sync->IsStarted())
        return;
    (void)_sync->Stop();
    std::lock_guard<std::mutex> lock(_stateMutex);
    _state.store(AudioDeviceState::Initialized);
    ForgetCallbacks();
}

bool EmulationDeviceClock::ClockStarted() const {
    return _sync->IsStarted();
}

bool EmulationDeviceClock::TickActive() const {
    // Tests against Created rather than Started, because StartDevice runs the clock before it
    // stores Started and a tick may arrive in between.
    return _state.load(std::memory_order_acquire) != AudioDeviceState::Created && _sync->IsStarted();
}

}  // namespace media::impl
