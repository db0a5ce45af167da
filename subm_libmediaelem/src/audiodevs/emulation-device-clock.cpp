#include "audiodevs/emulation-device-clock.h"

#include "json/ComponentInfo.h"
#include "network/IRtp.h"

namespace media::impl {

EmulationDeviceClock::EmulationDeviceClock()
    : _sync(Network::RtpFactory::CreateSyncManager(ComponentInfo{L"Ostrand.AudioManager.Sync"}, true)) {}

// The sync manager's destructor stops its thread; the device has left its targets by then.
EmulationDeviceClock::~EmulationDeviceClock() = default;

ErrInfo EmulationDeviceClock::AttachClock(uint32_t sampleRate, uint32_t period) {
    _sync->AddTarget(this);
    return _sync->SetSyncFreq(static_cast<int>(sampleRate), static_cast<int>(period));
}

ErrInfo EmulationDeviceClock::StartClock() {
    _position.store(0);
    ErrInfo started = _sync->Start();
    if (!started) {
        (void)_sync->Stop().SilentIfOk();
        return started;
    }
    std::lock_guard<std::mutex> lock(_stateMutex);
    _state.store(AudioDeviceState::Started);
    return started;
}

bool EmulationDeviceClock::StopClock() {
    if (!_sync->IsStarted())
        return false;
    (void)_sync->Stop();
    return true;
}

bool EmulationDeviceClock::ClockStarted() const {
    return _sync->IsStarted();
}

void EmulationDeviceClock::DetachClock() {
    (void)_sync->DelTarget(this);
}

bool EmulationDeviceClock::TickActive() const {
    return _state.load(std::memory_order_acquire) != AudioDeviceState::Created && _sync->IsStarted();
}

}  // namespace media::impl
