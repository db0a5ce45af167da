#pragma once

// Pacing of audio cycles between components. Audio moves in cycles of one period; a sync source
// emits one tick per cycle, a sync target is ticked, and a sync manager is both: ticked by an
// outside source (an RTP stream) to learn that source's rate, it ticks its own targets once per
// cycle from a clock, following the source's rate while one is present.
//
//     auto sync = std::shared_ptr<Network::ISyncManager>(
//         Network::RtpFactory::CreateSyncManager(ComponentInfo{L"Device.Sync"}, true));
//     sync->SetSyncFreq(48000, 480);  // ticks every 480 samples at 48 kHz
//     sync->AddTarget(this);
//     sync->Start();
//
// Targets are plain pointers: a source never owns them, and a target removes itself (DelTarget)
// before it is destroyed. Targets are ticked in ascending order of their addresses.

#include <cstdint>
#include <memory>

#include "errors/ErrInfo.h"

namespace Network {

class ISyncTarget;

class ISyncSource {
public:
    virtual ~ISyncSource() = default;
    // Adding a target that is already there changes nothing.
    virtual void AddTarget(ISyncTarget* target) = 0;
    // "Sync target not found" when the target is not in the set.
    virtual ErrInfo DelTarget(ISyncTarget* target) = 0;
};

class ISyncTarget {
public:
    virtual ~ISyncTarget() = default;
    // One tick, on the source's thread: `time` is the source's position at the start of the
    // cycle in units of `freq` per second. A time below 1 or a freq of 0 means the source has
    // (re)started or lost its timing. A target does its cycle's work inside the call and returns;
    // it never calls back into the control operations of the source that ticks it.
    virtual void OnSync(ISyncSource* source, long time, int freq) = 0;
};

// An outside clock for a sync manager (tests drive time with one).
class ISyncClock {
public:
    virtual ~ISyncClock() = default;
    virtual int64_t GetTicks() const = 0;
    // Ticks per second.
    virtual uint32_t GetTickFreq() const = 0;
};

struct SyncManagerInfo {
    uint32_t SyncFreq = 0;  // time units per second of the cycle clock (normally the sample rate)
    int32_t CycleSize = 0;  // time units per cycle (normally the period in samples)
    uint32_t ClockType = 0;  // 1: time from Clock; otherwise the process monotonic clock
    std::shared_ptr<ISyncClock> Clock;  // used only with ClockType 1
};

class ISyncManager : public ISyncSource, public ISyncTarget {
public:
    enum SyncType : int32_t {
        Internal = 0,  // Start runs the cycles on the manager's own real-time thread
        Manual = 1,    // no thread: each ManualSyncTact runs the cycles that are due
    };

    // A frequency of 0 or a cycle of 0 or less is refused ("Invalid sync frequency or cycle
    // size") and changes nothing.
    virtual ErrInfo Init(const SyncManagerInfo& info) = 0;
    // The same values again change nothing; new ones restart the timeline (the next cycle is
    // ticked at once) and forget what was learned of the outside source. Positions continue.
    virtual ErrInfo SetSyncFreq(int freq, int cycle) = 0;
    // Only while stopped ("Stop before changing sync type").
    virtual ErrInfo SetSyncType(SyncType type) = 0;
    virtual uint32_t GetSyncFreq() = 0;
    // Factor on the clock reading; 1.0 runs at the clock's rate.
    virtual ErrInfo SetSpeed(double speed) = 0;
    virtual double GetSpeed() = 0;
    // Fails without a valid frequency and cycle. The first cycle is ticked at once; positions
    // continue from before a Stop.
    virtual ErrInfo Start() = 0;
    // Joins the sync thread; a cycle being ticked is finished first.
    virtual ErrInfo Stop() = 0;
    virtual bool IsStarted() = 0;
    // With SyncType Manual: ticks every cycle that is due, back to back, and returns.
    virtual void ManualSyncTact() = 0;
};

}  // namespace Network
