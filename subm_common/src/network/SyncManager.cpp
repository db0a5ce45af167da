#include "network/SyncManager.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include "debuglog/IDebugLog.h"
#include "debuglog/RtLog.h"
#include "env/Environment.h"
#include "network/IRtp.h"
#include "os/MyThread.h"
#include "os/events.h"
#include "os/system_helpers.h"
#include "text/string_format.h"
#include "time/hrt.h"

namespace Network {

namespace sync_manager_impl {

using SyncLock = LockGuard<DebugMutex<std::mutex>>;

// A lock held this long is reported by the lock guard.
constexpr uint32_t kSyncLockReportMs = 5;
// How often the shared timer thread writes what the tick path reported. Notices are rare (a
// lock or a failure, the statistics once a minute) and the ring holds 64, so a record may wait
// up to a second: an idle service is not woken ten times a second per clock for them.
constexpr uint32_t kSyncNoticeDrainMs = 1000;
// The thread's pause before a pass when the next cycle's time is not known (a clock of its own,
// stopping); with the system clock it sleeps until the next cycle is due.
constexpr uint64_t kSyncPollMicrosec = 250;
// The longest sleep until a due cycle while following an outside source or at a speed other than
// 1, so that a change of its rate is seen soon enough.
constexpr uint64_t kSyncMaxSleepMicrosec = 20000;
// Cycles the timeline may fall behind before it restarts from position 0.
constexpr int64_t kSyncMaxLateCycles = 20;

}  // namespace sync_manager_impl

using namespace sync_manager_impl;

std::unique_ptr<ISyncManager> RtpFactory::CreateSyncManager(const ComponentInfo& info, bool statistics) {
    return std::make_unique<SyncManager>(info, statistics);
}

SyncManager::SyncManager(const ComponentInfo& info, bool statistics, WallClockSeconds wallClock)
    : _name(info.Name.empty() ? std::wstring(L"SyncManager") : info.Name),
      _minuteDetector(1, wallClock),
      _waitStat(wstring_format(L"STATISTICS: %ls.OutSyncWait", _name.c_str())),
      _durationStat(wstring_format(L"STATISTICS: %ls.OutSyncDur", _name.c_str())),
      _statistics(statistics) {
    Environment env;
    _log = env->DebugLog();
    const double toMillisecs = 1000.0 / static_cast<double>(hrt::GetClockFreq());
    _waitStat.Init(1, toMillisecs);
    _durationStat.Init(1, toMillisecs);
    _stopEvent = CreateEvent(nullptr, 1, 0, nullptr);
    _drainTimer.SetCallback([this] { _OnDrainTimer(); });
    if (_log)
        _log->LogRecord(_name + L": Object created", 1);
}

SyncManager::~SyncManager() {
    Stop().Silent();
    _drainTimer.SyncDestroy();
    _DrainNotices();
    if (_stopEvent != nullptr)
        CloseHandle(_stopEvent);
    if (_log)
        _log->LogRecord(_name + L": Object destroyed", 1);
}

bool SyncManager::_IsValidConfig(int64_t freq, int64_t cycle) {
    return freq > 0 && freq <= int64_t(UINT32_MAX) && cycle > 0 && cycle <= int64_t(INT32_MAX);
}

// ---- targets --------------------------------------------------------------------------------

void SyncManager::_WaitForNoTick(std::unique_lock<DebugMutex<std::mutex>>& out) {
    if (std::this_thread::get_id() == _tickThread)
        return;
    // A tick lasts as long as its targets take; one that takes seconds is reported, not fatal.
    while (!_tickDone.wait_for(out, std::chrono::seconds(1), [this] { return !_ticking; }))
        if (_log)
            _log->LogRecord(_name + L": a control call waits for a tick that takes over a second", 1);
}

void SyncManager::AddTarget(ISyncTarget* target) {
    std::unique_lock<DebugMutex<std::mutex>> out(_outMutex);
    _WaitForNoTick(out);
    _targets.insert(target);
    // Room for the tick's copy, made here so that the tick never allocates; inside a tick the
    // room already made must do.
    if (!_ticking && _tickTargets.capacity() < _targets.size())
        _tickTargets.reserve(2 * _targets.size() + 4);
}

ErrInfo SyncManager::DelTarget(ISyncTarget* target) {
    ErrInfo ei(ERR_LOCATION);
    std::unique_lock<DebugMutex<std::mutex>> out(_outMutex);
    _WaitForNoTick(out);
    if (_targets.erase(target) == 0)
        ei.StrError(L"Sync target not found");
    return ei;
}

// ---- configuration --------------------------------------------------------------------------

ErrInfo SyncManager::Init(const SyncManagerInfo& info) {
    ErrInfo ei(ERR_LOCATION);
    if (!_IsValidConfig(info.SyncFreq, info.CycleSize))
        return ei.StrError(L"Invalid sync frequency or cycle size");
    {
        SyncLock out(_outMutex, kSyncLockReportMs, L"Init", ERR_LOCATION);
        SyncLock in(_inMutex, kSyncLockReportMs, L"Init", ERR_LOCATION);
        _syncFreq = info.SyncFreq;
        _cycleSize = info.CycleSize;
        _clockType = info.ClockType;
        _clock = info.Clock;
    }
    if (_log)
        _log->LogRecord(wstring_format(L"%ls: Init; Sync freq = %d/%u, Sync type = %u", _name.c_str(), info.CycleSize,
                                       info.SyncFreq, info.ClockType),
                        4);
    return ei;
}

ErrInfo SyncManager::SetSyncFreq(int freq, int cycle) {
    ErrInfo ei(ERR_LOCATION);
    if (!_IsValidConfig(freq, cycle))
        return ei.StrError(L"Invalid sync frequency or cycle size");
    {
        SyncLock out(_outMutex, kSyncLockReportMs, L"SetSyncFreq", ERR_LOCATION);
        SyncLock in(_inMutex, kSyncLockReportMs, L"SetSyncFreq", ERR_LOCATION);
        if (uint32_t(freq) == _syncFreq && cycle == _cycleSize)
            return ei;
        _syncFreq = uint32_t(freq);
        _cycleSize = cycle;
        _ClearInInfo();
        _ClearOutInfo();
    }
    if (_log)
        _log->LogRecord(wstring_format(L"%ls: Set; Sync freq = %d/%d", _name.c_str(), cycle, freq), 4);
    return ei;
}

uint32_t SyncManager::GetSyncFreq() {
    SyncLock out(_outMutex, kSyncLockReportMs, L"GetSyncFreq", ERR_LOCATION);
    return _syncFreq;
}

ErrInfo SyncManager::SetSyncType(SyncType type) {
    ErrInfo ei(ERR_LOCATION);
    std::lock_guard<std::mutex> control(_controlMutex);
    if (_started.load())
        return ei.StrError(L"Stop before changing sync type");
    _syncType.store(type);
    return ei;
}

ErrInfo SyncManager::SetSpeed(double speed) {
    _speed.store(speed);
    return ErrInfo(ERR_LOCATION);
}

double SyncManager::GetSpeed() {
    return _speed.load();
}

// ---- start and stop -------------------------------------------------------------------------

ErrInfo SyncManager::Start() {
    ErrInfo ei(ERR_LOCATION);
    std::lock_guard<std::mutex> control(_controlMutex);
    if (_started.load())
        return ei;
    {
        SyncLock out(_outMutex, kSyncLockReportMs, L"Start", ERR_LOCATION);
        if (!_IsValidConfig(_syncFreq, _cycleSize))
            return ei.StrError(L"Invalid sync frequency or cycle size");
        SyncLock in(_inMutex, kSyncLockReportMs, L"Start", ERR_LOCATION);
        _ClearInInfo();
        _ClearOutInfo();
    }
    ResetEvent(_stopEvent);
    _stopWord.store(0);
    _started.store(true);
    if (_syncType.load() == Internal) {
        try {
            _thread = std::thread([this] { _Process(); });
        } catch (const std::system_error& e) {
            _started.store(false);
            return ei.ApiError(uint32_t(e.code().value()), L"Can not create sync thread");
        }
    }
    _drainTimer.StartTimer(kSyncNoticeDrainMs);
    return ei;
}

ErrInfo SyncManager::Stop() {
    ErrInfo ei(ERR_LOCATION);
    std::lock_guard<std::mutex> control(_controlMutex);
    if (!_started.exchange(false))
        return ei;
    SetEvent(_stopEvent);
    _stopWord.store(1);
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_stopWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    if (_thread.joinable())
        _thread.join();
    _DrainNotices();
    return ei;
}

bool SyncManager::IsStarted() {
    return _started.load();
}

void SyncManager::ManualSyncTact() {
    if (_syncType.load() == Manual)
        (void)ProcessStep();
}

// ---- the outside source ---------------------------------------------------------------------

void SyncManager::OnSync(ISyncSource* /*source*/, long time, int freq) {
    SyncLock in(_inMutex, kSyncLockReportMs, L"OnSync", ERR_LOCATION);
    if (freq <= 0 || time < 1) {
        _ClearInInfo();
        return;
    }
    const int64_t now = _NowInSyncUnits();
    if (_inFreq == 0) {
        _inFreq = uint32_t(freq);
        _inStart = MulDiv6432(int64_t(time), _syncFreq, _inFreq);
        _localStart = now;
    } else if (now - _localLast > 2 * int64_t(_syncFreq)) {
        // Two seconds without a tick: the source's rate is no longer known. This tick is dropped
        // and the next one opens a new window.
        _ClearInInfo();
        return;
    }
    // The window only grows; the count stops short of overflowing on a source that ticks for
    // months.
    if (_inCount < INT32_MAX)
        ++_inCount;
    _inLast = MulDiv6432(int64_t(time), _syncFreq, _inFreq);
    _localLast = now;
}

std::pair<int64_t, int64_t> SyncManager::GetInSyncInfo() {
    SyncLock in(_inMutex, kSyncLockReportMs, L"GetInSyncInfo", ERR_LOCATION);
    if (_inFreq != 0 && _inCount > 4 && _inLast - _inStart >= int64_t(_inFreq / 5))
        return {_inLast - _inStart, _localLast - _localStart};
    return {0, 0};
}

// ---- clock ----------------------------------------------------------------------------------

int64_t SyncManager::HRT_GetWithSpeed(unsigned& freq) const {
    int64_t ticks = 0;
    if (_clockType == 1) {
        if (_clock) {
            freq = _clock->GetTickFreq();
            ticks = _clock->GetTicks();
        } else {
            freq = 0;
        }
    } else {
        freq = unsigned(hrt::GetClockFreq());
        ticks = int64_t(hrt::GetClock());
    }
    const double speed = _speed.load(std::memory_order_relaxed);
    if (speed != 1.0)
        ticks = int64_t(double(ticks) * speed);
    return ticks;
}

int64_t SyncManager::_NowInSyncUnits() const {
    unsigned freq = 0;
    const int64_t ticks = HRT_GetWithSpeed(freq);
    return MulDiv6432(ticks, _syncFreq, freq);
}

void SyncManager::_ClearInInfo() {
    _inFreq = 0;
    _inCount = 0;
    _inStart = 0;
    _inLast = 0;
    _localStart = 0;
    _localLast = 0;
}

void SyncManager::_ClearOutInfo() {
    _rateIn = 0;
    _rateLocal = 0;
    _nextDue = -1;
    _origin = -1;
}

// ---- the tick loop --------------------------------------------------------------------------

uint64_t SyncManager::_DueAt(int64_t due, int64_t t) const {
    // A clock of its own (a device's) has no known relation to the system clock: it is polled.
    if (_clockType == 1 || _syncFreq == 0 || due <= t)
        return 0;
    const uint64_t freq = hrt::GetClockFreq();
    const double speed = _speed.load(std::memory_order_relaxed);
    const bool following = _rateIn > 0 && _rateLocal > 0;
    if (speed == 1.0 && !following && _origin >= 0) {
        // The first clock reading whose sync units reach the cycle: the timeline counts whole
        // units of the clock, so this is exact and the thread wakes once.
        const __int128 units = static_cast<__int128>(_origin) + due;
        const __int128 ticks = (units * static_cast<__int128>(freq) + _syncFreq - 1) / _syncFreq;
        return ticks > 0 ? static_cast<uint64_t>(ticks) : 1;
    }
    double micros = double(due - t) * 1e6 / double(_syncFreq);
    if (speed > 0)
        micros /= speed;
    // Following an outside source, the timeline runs at its rate.
    if (following)
        micros = micros * double(_rateLocal) / double(_rateIn);
    if (!(micros >= 1.0))
        micros = 1.0;
    if (micros > double(kSyncMaxSleepMicrosec))
        micros = double(kSyncMaxSleepMicrosec);
    return hrt::GetClock() + uint64_t(micros * double(freq) / 1e6);
}

void SyncManager::_SleepUntil(uint64_t at) {
    const uint64_t freq = hrt::GetClockFreq();
    if (at == 0)
        at = hrt::GetClock() + kSyncPollMicrosec * freq / 1000000;
    timespec deadline{static_cast<time_t>(at / freq), static_cast<long>((at % freq) * 1000000000ull / freq)};
    // An absolute wait on the monotonic clock (hrt's), ended early only by Stop, which sets the
    // word and wakes it; a signal only makes one pass early.
    (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_stopWord), FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline,
                    nullptr, FUTEX_BITSET_MATCH_ANY);
}

bool SyncManager::ProcessStep() {
    for (;;) {
        if (WaitForSingleObject(_stopEvent, 0) == 0)
            return false;
        if (!_started.load())
            return true;
        SyncLock out(_outMutex, kSyncLockReportMs, L"ProcessStep", ERR_LOCATION);

        // Follow the outside source while its measured rate is valid; entering or leaving that
        // state rebases the timeline at the last tick so that it goes on without a jump.
        if (_origin >= 0 && _nextDue >= 0) {
            const auto [rateIn, rateLocal] = GetInSyncInfo();
            const bool following = rateIn > 0 && rateLocal > 0;
            const bool wasFollowing = _rateIn > 0 && _rateLocal > 0;
            if (following && !wasFollowing) {
                _origin += _nextDue;
                _nextDue = 0;
                _PushNotice(Notice{NoticeKind::Lock, {}, {}});
            } else if (!following && wasFollowing) {
                _origin += MulDiv64(_nextDue, _rateLocal, _rateIn);
                _nextDue = 0;
                _PushNotice(Notice{NoticeKind::Fail, {}, {}});
            }
            _rateIn = rateIn;
            _rateLocal = rateLocal;
        }

        const int64_t now = _NowInSyncUnits();
        int64_t t = 0;
        if (_origin < 0)
            _origin = now;
        else
            t = now - _origin;
        if (_rateIn > 0 && _rateLocal > 0)
            t = MulDiv64(t, _rateIn, _rateLocal);

        if (_nextDue < 0) {
            _nextDue = t;
        } else {
            const int64_t due = _nextDue + _cycleSize;
            if (t < due) {
                _wakeAt.store(_DueAt(due, t), std::memory_order_relaxed);
                return true;
            }
            if (t - due > kSyncMaxLateCycles * _cycleSize) {
                {
                    SyncLock in(_inMutex, kSyncLockReportMs, L"ProcessStep", ERR_LOCATION);
                    _ClearInInfo();
                }
                _origin = -1;
                _rateIn = 0;
                _rateLocal = 0;
                _outPos = 0;
                _nextDue = -1;
                _PushNotice(Notice{NoticeKind::Timeout, {}, {}});
            } else {
                _nextDue = due;
            }
        }

        if (_statistics) {
            const int64_t stamp = int64_t(hrt::GetClock());
            _waitStat.End(stamp);
            _durationStat.Begin(stamp);
        }
        _tickTargets.clear();
        for (ISyncTarget* target : _targets)
            if (_tickTargets.size() < _tickTargets.capacity())
                _tickTargets.push_back(target);
        const long tickPos = long(_outPos);
        const int tickFreq = int(_syncFreq);
        _outPos += _cycleSize;
        _ticking = true;
        _tickThread = std::this_thread::get_id();
        out.Unlock();
        for (ISyncTarget* target : _tickTargets)
            target->OnSync(this, tickPos, tickFreq);
        out.Relock();
        _ticking = false;
        _tickThread = std::thread::id();
        _tickDone.notify_all();
        if (_statistics) {
            const int64_t stamp = int64_t(hrt::GetClock());
            _durationStat.End(stamp);
            if (_minuteDetector.CheckMinue())
                _PushNotice(Notice{NoticeKind::Statistics, _waitStat.GetStatData(true), _durationStat.GetStatData(true)});
            _waitStat.Begin(stamp);
        }
    }
}

void SyncManager::_Process() {
    uint32_t freq = 0;
    int32_t cycle = 0;
    {
        SyncLock out(_outMutex, kSyncLockReportMs, L"Process", ERR_LOCATION);
        freq = _syncFreq;
        cycle = _cycleSize;
    }
    if (_log) {
        const std::wstring threadId = wstring_format(L"%u", unsigned(os::MyThread::GetCurId()));
        _log->LogRecord(wstring_format(L"%ls: Sync thread started; Sync freq = %d/%u; service thread ID=%ls",
                                       _name.c_str(), cycle, freq, threadId.c_str()),
                        1);
    }
    // From here on whatever this thread logs (a slow lock's record) goes through the real-time ring.
    rtlog::MarkThisThreadRealtime();
    // Refused without the right to real-time scheduling; the clock then runs at normal priority.
    if (const int64_t err = os::MyThread::MakeCurrentThreadRealtime(os::DispatchRealtimeFifo, 0); err != 0) {
        ErrInfo ei("Process", __FILE__, __LINE__);
        ei.ApiError(uint32_t(err), L"Can not set realtime priority");
    }
    for (;;) {
        _SleepUntil(_wakeAt.exchange(0, std::memory_order_relaxed));
        if (!ProcessStep())
            break;
    }
    SyncLock out(_outMutex, kSyncLockReportMs, L"Process", ERR_LOCATION);
    _PushNotice(Notice{NoticeKind::ThreadEnded, {}, {}});
}

// ---- reports of the tick path ---------------------------------------------------------------

void SyncManager::_PushNotice(Notice&& notice) {
    const uint32_t head = _noticeHead.load(std::memory_order_relaxed);
    if (head - _noticeTail.load(std::memory_order_acquire) >= kNoticeSlots) {
        _noticesLost.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    _notices[head % kNoticeSlots] = std::move(notice);
    _noticeHead.store(head + 1, std::memory_order_release);
}

void SyncManager::_DrainNotices() {
    std::lock_guard<std::mutex> drain(_drainMutex);
    uint32_t tail = _noticeTail.load(std::memory_order_relaxed);
    const uint32_t head = _noticeHead.load(std::memory_order_acquire);
    while (tail != head) {
        const Notice notice = std::move(_notices[tail % kNoticeSlots]);
        _noticeTail.store(++tail, std::memory_order_release);
        _WriteNotice(notice);
    }
    if (const uint32_t lost = _noticesLost.exchange(0, std::memory_order_relaxed); lost != 0 && _log)
        _log->LogRecord(wstring_format(L"%ls: %u sync log records lost", _name.c_str(), lost), 0);
}

void SyncManager::_WriteNotice(const Notice& notice) {
    if (!_log)
        return;
    switch (notice.Kind) {
    case NoticeKind::Lock:
        _log->LogRecord(wstring_format(L"%ls: Sync LOCK", _name.c_str()), 0);
        break;
    case NoticeKind::Fail:
        _log->LogRecord(wstring_format(L"%ls: Sync FAIL", _name.c_str()), 0);
        break;
    case NoticeKind::Timeout:
        _log->LogRecord(wstring_format(L"%ls: Sync FAIL. Internal sync timeout.", _name.c_str()), 0);
        break;
    case NoticeKind::Statistics:
        notice.Wait.ToLog();
        notice.Duration.ToLog();
        break;
    case NoticeKind::ThreadEnded:
        _log->LogRecord(wstring_format(L"%ls: Sync thread ended", _name.c_str()), 1);
        break;
    }
}

void SyncManager::_OnDrainTimer() {
    _DrainNotices();
    if (_started.load())
        _drainTimer.StartTimer(kSyncNoticeDrainMs);
}

}  // namespace Network
