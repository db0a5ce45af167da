#pragma once

// What the "Null" and "Sinus" devices share: their own sync manager, which ticks the device once
// per period on its real-time thread, the device state and the position counter.
//
// The tick reads the state and the callbacks without a lock: the callbacks are set only while
// stopped, and StopClock joins the sync thread before a caller clears them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audiodevs/audio-device-type.h"
#include "errors/ErrInfo.h"
#include "network/ISyncManager.h"

namespace media::impl {

class EmulationDeviceClock : protected Network::ISyncTarget {
protected:
    EmulationDeviceClock();
    ~EmulationDeviceClock() override;
    EmulationDeviceClock(const EmulationDeviceClock&) = delete;
    EmulationDeviceClock& operator=(const EmulationDeviceClock&) = delete;

    // Adds the device to its sync manager's targets and sets one tick per `period` frames;
    // the manager's error is passed on.
    ErrInfo AttachClock(uint32_t sampleRate, uint32_t period);
    // Resets the position and starts the sync manager; state Started on success, stopped
    // again on failure.
    ErrInfo StartClock();
    // Stops a running sync manager (its thread is joined); false when it was not running.
    bool StopClock();
    bool ClockStarted() const;
    // Removes the device from the targets; a failure (never added) logs itself.
    void DetachClock();
    // Whether a tick should do its work.
    bool TickActive() const;

    std::atomic<AudioDeviceState> _state{AudioDeviceState::Created};
    std::mutex _stateMutex;  // serialises the state changes of Start, Stop and Deinit
    std::atomic<int64_t> _position{0};
    uint32_t _periodSamples = 0;
    uint32_t _periodBytes = 0;

private:
    std::shared_ptr<Network::ISyncManager> _sync;
};

}  // namespace media::impl
