#pragma once

// What the "Null" and "Sinus" devices share: their own sync manager, which ticks the device once
// per period on its real-time thread, the device state, the position counter, and the life cycle
// (the Init checks, Deinit, Start and Stop) around what each direction adds through its hooks.
//
// The tick reads the state and the callbacks without a lock: the callbacks are set only while
// stopped, and StopDevice joins the sync thread before the device forgets them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audiodevs/audio-device-init-settings.h"
#include "audiodevs/audio-device-type.h"
#include "audiodevs/audio-device.h"
#include "errors/ErrInfo.h"
#include "network/ISyncManager.h"

namespace media::impl {

class EmulationDeviceClock : protected Network::ISyncTarget {
protected:
    // `direction` names the device in its errors (L"Capture", L"Playback"); `callbackKind` the
    // callback Start asks for (L"data", L"source"). Both are static texts.
    EmulationDeviceClock(const wchar_t* direction, const wchar_t* callbackKind);
    ~EmulationDeviceClock() override;
    EmulationDeviceClock(const EmulationDeviceClock&) = delete;
    EmulationDeviceClock& operator=(const EmulationDeviceClock&) = delete;

    // ---- the life cycle of both directions ----
    // The first half of Init: refuses a device that is not Created or a rate of 0; otherwise
    // takes the period's size in frames and bytes, so the device can make its buffers.
    ErrInfo BeginInit(const AudioDeviceInitSettings& settings);
    // The second half, once the device's own part succeeded: keeps the settings, state
    // Initialized, and joins the sync manager's targets with one tick per period.
    ErrInfo EndInit(const AudioDeviceInitSettings& settings);
    // Stops a started device and leaves the sync manager's targets (a device that never joined
    // them gets the manager's logged "Sync target not found"); an Initialized device is Created
    // again.
    void DeinitDevice();
    // Refuses a device that is not Initialized or has no callback, then lets the device get
    // ready (PrepareStart) and starts the clock: state Started on success.
    ErrInfo StartDevice();
    // Stops a running clock (its thread is joined), state Initialized, and lets the device forget
    // its callbacks; nothing when the clock was not running.
    void StopDevice();
    bool ClockStarted() const;
    // How the device's errors name it: "Capture device name: <name>".
    std::wstring Named(const std::wstring& deviceName) const;
    // Whether a tick should do its work.
    bool TickActive() const;

    // ---- what each direction adds ----
    // Whether a callback for the ticks is set.
    virtual bool HasCallback() const = 0;
    // The device's last step before the clock starts; an error leaves it Initialized.
    virtual ErrInfo PrepareStart() { return ErrInfo(); }
    // After the clock stopped, under _stateMutex: a client that starts again sets its
    // callback again.
    virtual void ForgetCallbacks() = 0;

    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    std::mutex _stateMutex;  // serialises the state changes of Start, Stop and Deinit
    std::atomic<int64_t> _position{0};
    AudioDeviceInitSettings _settings;  // the common part of what Init was given
    uint32_t _periodSamples = 0;
    uint32_t _periodBytes = 0;

private:
    const wchar_t* _direction;
    const wchar_t* _callbackKind;
    std::shared_ptr<Network::ISyncManager> _sync;
};

// The interface's life-cycle calls and queries mapped onto the clock, for either direction.
template <class DeviceInterface>
class EmulationDevice : public DeviceInterface, protected EmulationDeviceClock {
public:
    void Deinit() override { DeinitDevice(); }
    ErrInfo Start() override { return StartDevice(); }
    void Stop() override { StopDevice(); }
    bool Started() const override { return ClockStarted(); }
    AudioDeviceState GetState() const override { return _state.load(); }
    uint32_t GetActualPeriodSizeSamples() const override { return _periodSamples; }
    uint32_t GetSampleFrequency() const override { return _settings.Format.GetSampleFrequency(); }

protected:
    using EmulationDeviceClock::EmulationDeviceClock;
    // The device's destructor calls this while its hooks still exist.
    void DeinitOnDestruction() {
        if (_state.load() != AudioDeviceState::Created)
            DeinitDevice();
    }
};

}  // namespace media::impl
