#pragma once

// The audio-cycle clock: the one implementation of ISyncManager. Users reach it through
// RtpFactory::CreateSyncManager and the interface; this header is for the implementation and
// its tests.
//
// Time is counted in sync units of 1/SyncFreq second. The manager keeps a timeline that starts
// at the first cycle after Start and ticks its targets each time the timeline passes another
// CycleSize units, late cycles back to back. Its thread sleeps until the next cycle is due, one
// wake-up a cycle. While an outside source ticks it (OnSync) with a
// valid position, it measures the source's rate against its own clock over a growing window;
// once the window holds five ticks spanning a fifth of a second the timeline runs at the
// source's rate ("Sync LOCK"), and when the window is lost it rebases onto its own clock without
// a jump ("Sync FAIL").
//
// The tick path runs on a real-time thread (or the caller of ManualSyncTact): it never
// allocates and never writes the log itself. What it has to report goes into a fixed ring that
// the shared timer thread drains into the debug log once a second, and Stop drains at once.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SimpleTimer.h"
#include "json/ComponentInfo.h"
#include "network/ISyncManager.h"
#include "os/DebugMutex.h"
#include "stats/MinuteDetector.h"
#include "stats/Statistics.h"

class IDebugLog;

namespace Network {

class SyncManager final : public ISyncManager {
public:
    // With `statistics` the wait between cycles and their duration are logged once a minute of
    // `wallClock` (tests pass their own).
    SyncManager(const ComponentInfo& info, bool statistics, WallClockSeconds wallClock = &SystemWallClockSeconds);
    ~SyncManager() override;
    SyncManager(const SyncManager&) = delete;
    SyncManager& operator=(const SyncManager&) = delete;

    // ISyncSource. Both take the out-lock, so the target set never changes under a running
    // cycle; a target must therefore not call them from inside its OnSync.
    void AddTarget(ISyncTarget* target) override;
    ErrInfo DelTarget(ISyncTarget* target) override;

    // ISyncManager
    ErrInfo Init(const SyncManagerInfo& info) override;
    ErrInfo SetSyncFreq(int freq, int cycle) override;
    ErrInfo SetSyncType(SyncType type) override;
    uint32_t GetSyncFreq() override;
    ErrInfo SetSpeed(double speed) override;
    double GetSpeed() override;
    ErrInfo Start() override;
    ErrInfo Stop() override;
    bool IsStarted() override;
    void ManualSyncTact() override;

    // ISyncTarget: a tick of the outside source; takes only the in-lock.
    void OnSync(ISyncSource* source, long time, int freq) override;

    // The measured rate as (source span, own span) in sync units, or (0, 0) while the window
    // holds fewer than five ticks or spans less than a fifth of the source's second.
    std::pair<int64_t, int64_t> GetInSyncInfo();
    // The clock reading scaled by the speed factor, and its ticks per second through freq.
    int64_t HRT_GetWithSpeed(unsigned& freq) const;
    // Runs every due cycle; false only once Stop has been requested.
    bool ProcessStep();

private:
    enum class NoticeKind : uint8_t { Lock, Fail, Timeout, Statistics, ThreadEnded };
    struct Notice {
        NoticeKind Kind = NoticeKind::Lock;
        DurStatData Wait;
        DurStatData Duration;
    };
    static constexpr uint32_t kNoticeSlots = 64;

    void _Process();
    // Under the out-lock: waits until no tick is calling the targets (at once on the tick's
    // own thread).
    void _WaitForNoTick(std::unique_lock<DebugMutex<std::mutex>>& out);
    // Own clock in sync units; the caller holds a lock that keeps the configuration still.
    int64_t _NowInSyncUnits() const;
    void _ClearInInfo();
    void _ClearOutInfo();
    // Tick path: never allocates. A full ring counts the notice as lost.
    void _PushNotice(Notice&& notice);
    // Writes what the tick path reported; any non-real-time thread.
    void _DrainNotices();
    void _WriteNotice(const Notice& notice);
    void _OnDrainTimer();
    static bool _IsValidConfig(int64_t freq, int64_t cycle);
    // Under the out-lock, when the timeline at `t` has the cycle at `due` still to come: the
    // monotonic clock's reading (hrt) at which it is due, or 0 for the poll pause when the clock
    // is not the system's. At speed 1 on its own clock that is the exact instant, however long
    // the cycle; following a source or at another speed it is bounded, so that a change of rate
    // is seen soon enough.
    uint64_t _DueAt(int64_t due, int64_t t) const;
    // The sync thread's pause: until the clock reads `at` (0: the poll pause), or until Stop.
    void _SleepUntil(uint64_t at);

    std::wstring _name;
    std::shared_ptr<IDebugLog> _log;
    std::thread _thread;
    std::atomic<bool> _started{false};
    void* _stopEvent = nullptr;  // manual-reset event: signalled by Stop, reset by Start
    std::set<ISyncTarget*> _targets;
    DebugMutex<std::mutex> _inMutex{L"SyncManager::InMutex"};
    DebugMutex<std::mutex> _outMutex{L"SyncManager::OutMutex"};
    // The targets of the tick in flight, called without the out-lock so that a slow target
    // holds no control call; room is made by AddTarget. A target is removed only once no tick
    // has it in hand (unless it removes itself from inside the tick).
    std::vector<ISyncTarget*> _tickTargets;
    bool _ticking = false;  // under the out-lock
    std::thread::id _tickThread;
    std::condition_variable_any _tickDone;
    std::atomic<double> _speed{1.0};

    // Input window, under the in-lock.
    uint32_t _inFreq = 0;  // 0 = empty
    int32_t _inCount = 0;
    int64_t _inStart = 0;
    int64_t _inLast = 0;
    int64_t _localStart = 0;
    int64_t _localLast = 0;

    // Configuration: written under both locks, read under either.
    uint32_t _syncFreq = 0;
    int32_t _cycleSize = 0;
    uint32_t _clockType = 0;
    std::shared_ptr<ISyncClock> _clock;

    // Output timeline, under the out-lock.
    int64_t _rateIn = 0;
    int64_t _rateLocal = 0;
    int64_t _outPos = 0;
    int64_t _nextDue = -1;  // timeline point of the last cycle ticked; -1 = not started
    int64_t _origin = -1;   // own clock at which the timeline counts from; -1 = not set
    // The own thread's next wake-up, as a reading of the monotonic clock: when the next cycle
    // is due (set by the pass that found it not due yet); 0 for the poll pause.
    std::atomic<uint64_t> _wakeAt{0};
    // Non-zero from Stop until the next Start: ends the thread's pause at once.
    std::atomic<uint32_t> _stopWord{0};

    MinuteDetector _minuteDetector;
    DurStatistic _waitStat;
    DurStatistic _durationStat;
    std::atomic<int32_t> _syncType{Internal};
    const bool _statistics;

    // Start, Stop and the destructor come from control threads; this keeps them in turn.
    std::mutex _controlMutex;

    // Notice ring: one producer at a time (the tick path, under the out-lock), drained under
    // _drainMutex.
    std::array<Notice, kNoticeSlots> _notices;
    std::atomic<uint32_t> _noticeHead{0};
    std::atomic<uint32_t> _noticeTail{0};
    std::atomic<uint32_t> _noticesLost{0};
    std::mutex _drainMutex;
    cmn::SimpleTimerCb _drainTimer;
};

}  // namespace Network
