/*
 * Ties an event queue, a key storage kept in files, a timer and a set of controllers into one
 * object with a life cycle. Init reads the storage and registers the built-in handlers, Start runs
 * the queue and the timer, Stop halts them, and Deinit releases handlers and controllers so that
 * Init may run again. Synchronous events and handler changes coming from other threads are posted
 * to the queue thread by _RunSync, which is why the handler lists have no lock. While no queue
 * thread exists, such calls run directly on the calling thread.
 */
#include "CoreBaseBrain.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "CoreController.h"
#include "CoreEvents.h"
#include "CoreWatchDog.h"
#include "IEventQueue.h"
#include "SimpleTimer.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/FileSystem.h"
#include "fs/path_helpers.h"
#include "metrics/Registry.h"
#include "network/NetController.h"
#include "stats/HardwareStatistics.h"
#include "stats/StatisticCollector.h"
#include "stats/Statistics.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/KeyStorageLogger.h"
#include "storage/KeyStorageProxy.h"
#include "storage/KeyStorageSelfCheck.h"
#include "text/text_conv.h"
#include "time/hrt.h"

namespace {

// What a caller blocked in a synchronous call shares with the function it posted. Shared, so
// that a completion after the caller gave up touches nothing the caller has released.
struct BrainSyncCallState {
    // Guards Done, Dropped and Error; Cv is notified after the mutex is released.
    std::mutex Mutex;
    std::condition_variable Cv;
    bool Done = false;
    bool Dropped = false;  // the posted function was destroyed without having run
    std::exception_ptr Error;
};

// Held only by the copies of the posted function: when the last of them goes without the
// function having run (the queue stopped and discarded it), the caller is told at once.
struct BrainSyncCallDropNotice {
    explicit BrainSyncCallDropNotice(std::shared_ptr<BrainSyncCallState> state) : State(std::move(state)) {}
    ~BrainSyncCallDropNotice() {
        {
            // This also runs after a normal call. Done is set by then, so Dropped stays false and
            // the extra notification changes nothing.
            std::lock_guard<std::mutex> lock(State->Mutex);
            if (!State->Done)
                State->Dropped = true;
        }
        State->Cv.notify_all();
    }
    BrainSyncCallDropNotice(const BrainSyncCallDropNotice&) = delete;
    BrainSyncCallDropNotice& operator=(const BrainSyncCallDropNotice&) = delete;

    std::shared_ptr<BrainSyncCallState> State;
};

// Counts a synchronous dispatch for as long as it runs, also when a handler throws.
class BrainDispatchDepthGuard {
public:
    explicit BrainDispatchDepthGuard(uint32_t& depth) : _depth(depth) { ++_depth; }
    ~BrainDispatchDepthGuard() { --_depth; }
    BrainDispatchDepthGuard(const BrainDispatchDepthGuard&) = delete;
    BrainDispatchDepthGuard& operator=(const BrainDispatchDepthGuard&) = delete;

private:
    // A plain integer is enough, because dispatches and handler removals both run on the queue
    // thread, or on the caller's while there is none.
    uint32_t& _depth;
};

}  // namespace

namespace Core {

// The storage proxy is built from _keyStorage, so _keyStorage must stay declared before it in the
// class: members are initialised in declaration order, not in the order of this list.
BaseBrain::BaseBrain(const BaseBrainInfo& info)
    : _metricsRegistry(std::make_unique<metrics::Registry>()),
      _eventQueue(Sync::EventQueueFactory::CreateEventQueue()),
      _brainEventsStatistic(std::make_unique<DurStatistic>(L"STATISTICS: BrainEvents (ms)")),
      _hardware(CreateHardwareComputation()),
      _statisticCollector(CreateStatisticCollector()),
      _newSecondTimer(std::make_unique<cmn::SimpleTimerCb>()),
      _keyStorage(Storage::CreateKeyStorageSelfCheck()),
      _storageProxy(Storage::CreateKeyStorageProxy(_keyStorage, *this)),
      _filer(Storage::CreateKeyStorageFiler()),
      _changeLogger(Storage::CreateKeyStorageLogger()),
      _storageId(Storage::IKeyStorageFiler::kInvalidStorageId),
      _info(info),
      _itemsExcludedFromRedundancySync(Def_ItemsExcludedFronRedundancySync) {
    Environment env;
    _debugLog = env->DebugLog();
    _storageRootPath = _info.GetStorageRootPath();
    _storagePath = _info.GetStoragePath();
}

BaseBrain::~BaseBrain() {
    // The watchdog holds a reference to this brain and the timer's callback captures it, so both
    // go while the object is still whole.
    _watchDog.reset();
    _newSecondTimer.reset();
    // The queue thread calls into this object: it must end before any member goes.
    ErrInfo stopped = _eventQueue->Stop(false);
    _eventQueue.reset();
    // OnEvent adds to this statistic on the queue thread, so it may go only after the queue has.
    _brainEventsStatistic.reset();
    // A brain destroyed without Deinit must not leave the filer subscribed to its storage.
    _RemoveStorageFromFiler();
    if (_debugLog)
        _debugLog->LogRecord(std::wstring_view(L"BaseBrain object deleted"), 1);
}

ErrInfo BaseBrain::Init() {
    ErrInfo err("Init", __FILE__, __LINE__);
    // A stopped brain is refused too: only Deinit brings the state back to Constructed.
    if (_lifeState != LifeState::Constructed)
        return err.StrError(L"Brain Init refused: the brain is initialised already");

    _newSecondTimer->SetCallback([this] { OnNewSecondTimer(); });
    // The factor turns clock ticks into milliseconds: at 10,000,000 ticks per second it is 0.0001,
    // so 25,000 ticks count as 2.5 ms.
    _brainEventsStatistic->Init(1, 1000.0 / static_cast<double>(hrt::GetClockFreq()));
    std::string localeMessage;
    text::CheckUtf8Locale(&localeMessage);
    if (_debugLog && !localeMessage.empty())
        _debugLog->LogRecord(std::string_view(localeMessage));
    InitStatistic();
    // The queue keeps its listeners across Deinit and a later Init: add the brain once only.
    if (!_listeningToQueue) {
        ErrInfo added = _eventQueue->AddListener(this);
        _listeningToQueue = added.IsOk();
    }
    // The id is taken inside the callback, because it must be that of the queue thread and not of
    // Init's caller. The callback holds its own reference to the storage and does nothing for a
    // storage of another class. Stop sets the id back to empty.
    _eventQueue->SetThreadStartedCallback([storage = _keyStorage] {
        if (auto* selfCheck = dynamic_cast<Storage::KeyStorageSelfCheck*>(storage.get()))
            selfCheck->SetStorageQueueThreadId(std::this_thread::get_id());
    });

    const std::wstring backupFolder = fs::JoinPaths(_storagePath, std::wstring(L"backup"));
    std::wstring editFolder = fs::JoinPaths(_storageRootPath, _info.EditFolderName);
    fs::EnsureNormalizedFilePath(editFolder);
    fs::fsys->CreateDir(_storagePath.c_str());
    fs::fsys->CreateDir(backupFolder.c_str());

    _storageId = _filer->AddKeyStorage(_keyStorage, _storagePath.c_str(), backupFolder.c_str(), editFolder.c_str(),
                                       _storageProxy);
    // The other methods test this flag before they use _storageId.
    _storageOnFiler = _storageId != Storage::IKeyStorageFiler::kInvalidStorageId;
    if (_storageOnFiler) {
        // The callback captures this brain, so _RemoveStorageFromFiler has to clear it. An empty
        // text means that the error is over.
        _filer->SetWriteErrorCallback([this](const std::wstring& error) {
            if (error.empty())
                RemoveError(kStorageWriteErrorCode);
            else
                SetError(kStorageWriteErrorCode, L"Storage not written: " + error);
        });
    }
    // A storage that the filer did not accept counts as unreadable as well, so it meets the same
    // IgnoreStorageReadFailure test below.
    const bool readOk = _storageOnFiler && _filer->ClearAndReadKeyStorage(_storageId);
    if (_storageOnFiler)
        _ListStorageNameMismatches(_filer->GetReadNameMismatches(_storageId));

    std::shared_ptr<BaseBrainConfigValue> config;
    // A clone is taken so that setting the defaults below does not alter the object held by the
    // storage. Without a stored record a new value is made, and config is never null after the two
    // fallbacks.
    if (auto stored = _keyStorage->GetValue<BaseBrainConfigValue>(BaseBrainConfigTypeId))
        config = stored->Clone();
    if (!config)
        config = BaseBrainConfigValue::CreateNewValue();
    if (!config)
        config = std::make_shared<BaseBrainConfigValue>();
    config->SetDefaultValues(_info.DefaultConfig);

    // Set before the read result is judged; on failure Deinit takes the storage off the filer and
    // returns the state to Constructed, so Init can be tried again.
    _lifeState = LifeState::Initialised;
    if (!readOk && !config->GetIgnoreStorageReadFailure()) {
        Deinit();
        return err.StrError(L"CANNOT READ STORAGE - JSON FILE(S) CORRUPTED");
    }
    _keyStorage->SetAnyTypeValue(BaseBrainConfigTypeId, config, nullptr);

    // A watchdog left from an earlier Init goes first, so a time-out of 0 now really leaves none.
    // Other values are raised to at least 10: 3 becomes 10, while 30 stays 30.
    _watchDog.reset();
    if (config->GetWatchDogTimeoutSec() != 0) {
        _watchDog = std::make_unique<WatchDog>(*this, std::max<uint32_t>(config->GetWatchDogTimeoutSec(), 10),
                                               _watchDogCheckPeriod);
    } else if (_debugLog) {
        _debugLog->LogRecord(std::wstring_view(L"CoreWatchDog: Disabled"), 1);
    }

    if (config->GetOperationLogEnabled()) {
        std::wstring folder = _storageRootPath + L"/operation_log";
        fs::EnsureNormalizedFilePath(folder);
        fs::fsys->CreateDir(folder.c_str());
        Storage::KeyStorageLoggerInfo loggerInfo;
        loggerInfo.folder = folder;
        loggerInfo.fileNamePrefix = Storage::KeyStorageLoggerInfo::DefFilenamePrefix;
        loggerInfo.retentionDays = static_cast<int32_t>(config->GetOperationLogRetentionDays());
        loggerInfo.totalBytesLimit = config->GetOperationLogTotalBytesLimit();
        // Attached after the files are read, but before the clearing and the default values below.
        _changeLogger->AddKeyStorage(_keyStorage, loggerInfo);
    }

    // The settings used above were already taken from config, so clearing does not change them for
    // this run. The default values must follow the clearing, or they would be deleted with the
    // rest.
    if (_info.ClearStorageAtInit)
        _keyStorage->DeleteAllValues();
    if (!_info.DefaultValues.empty())
        _keyStorage->SetValues(_info.DefaultValues, nullptr);

    _RegisterBuiltInHandlers();
    return err;
}

void BaseBrain::_RegisterBuiltInHandlers() {
    // Functions posted by DoVoidFuncAsync and _RunSync run through this handler; without it a
    // synchronous call from another thread would end as dropped. The cast is unchecked, so an
    // event with this id must really be a DoVoidFuncEvent and must not be fired by its id alone.
    AddEventHandler(Sync::EventIds::DoVoidFunc, [](const Sync::Event& event) {
        const auto& call = static_cast<const Sync::DoVoidFuncEvent&>(event);
        if (call.Func)
            call.Func();
    });
    // The event has passed through the queue before it gets here, so the watchdog hears of
    // activity only while the queue thread still dispatches.
    AddEventHandler(Sync::EventIds::NewSecond, [this](const Sync::Event&) {
        if (_watchDog)
            _watchDog->OnMainThreadActivity();
    });
    AddEventHandler(Sync::EventIds::NewMinute, [this](const Sync::Event&) { _ReportEventStatistic(); });
    AddEventHandler(Sync::EventIds::NewSecond, [this](const Sync::Event&) { _hardware->CalculateCPU(); });
    AddEventHandler(Sync::EventIds::NewMinute, [this](const Sync::Event&) { _ReportCpuAndMemory(); });
    AddEventHandler(Sync::EventIds::ServerControlState, [this](const Sync::Event& event) {
        const auto& state = static_cast<const Redundancy::ServerControlStateEvent&>(event);
        _serverControlFlag1.store(state.Flag1);
        _serverControlFlag2.store(state.Flag2);
    });
}

void BaseBrain::Deinit() {
    if (_lifeState == LifeState::Running)
        Stop();
    // Handlers go before the controllers, so that none which refers to a controller outlives it.
    _handlers.clear();
    _retiredHandlers.clear();
    // Ascending id order; each is gone before the next is deleted.
    while (!_controllers.empty()) {
        auto first = _controllers.begin();
        // The map holds raw pointers that the brain owns. The entry is erased before the
        // controller is destroyed, so a lookup made from its destructor no longer finds it.
        std::unique_ptr<BaseController> controller(first->second);
        _controllers.erase(first);
        controller.reset();
    }
    _unregisteredControllers.clear();
    _networkController = nullptr;
    _RemoveStorageFromFiler();
    _lifeState = LifeState::Constructed;
}

void BaseBrain::_RemoveStorageFromFiler() {
    if (!_storageOnFiler)
        return;
    // Cleared first, which makes a second call do nothing, as when the destructor follows Deinit.
    _storageOnFiler = false;
    _filer->RemoveKeyStorage(_storageId);
    _filer->SetWriteErrorCallback(nullptr);
}

ErrInfo BaseBrain::Start() {
    ErrInfo err("Start", __FILE__, __LINE__);
    if (_lifeState == LifeState::Running)
        return err;
    _lifeState = LifeState::Running;
    // A queue that cannot start is reported to the debug log by its error; the brain goes on.
    ErrInfo started = _eventQueue->Start();
    // Posted, not dispatched here, so its handlers run on the queue thread and ahead of the time
    // events this Start gives rise to.
    FireAsyncEvent(Sync::EventIds::ServiceStarted);
    // Called directly once to record the current time and arm the timer; from then on each expiry
    // arms the next.
    OnNewSecondTimer();
    if (_watchDog)
        _watchDog->Start();
    // Backups and the edit drop folder reach the storage through the proxy: only while the
    // queue thread runs.
    if (_storageOnFiler)
        _filer->SetIdleTasksEnabled(true);
    return err;
}

void BaseBrain::Stop() {
    if (_lifeState != LifeState::Running)
        return;
    _lifeState = LifeState::Stopped;
    if (_storageOnFiler)
        _filer->SetIdleTasksEnabled(false);
    // Stopped ahead of the timer and the queue, since after those no NewSecond event would reach
    // it.
    if (_watchDog)
        _watchDog->Stop();
    // Cancelled before the queue stops, so that no tick posts into a stopped queue. A fresh
    // timer takes its place for a later Start.
    _newSecondTimer->SyncDestroy();
    _newSecondTimer = std::make_unique<cmn::SimpleTimerCb>([this] { OnNewSecondTimer(); });
    ErrInfo stopped = _eventQueue->Stop(true);
    if (auto* selfCheck = dynamic_cast<Storage::KeyStorageSelfCheck*>(_keyStorage.get()))
        selfCheck->SetStorageQueueThreadId(std::thread::id());
    // No queue thread now: the stop handlers run here, before Stop returns.
    FireSyncEvent(Sync::EventIds::ServiceStopping);
}

void BaseBrain::OnNewSecondTimer() {
    const uint64_t t = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The tick state is updated before the timer is armed: the next expiry, on the timer thread,
    // then never overlaps this call (the first one comes from Start's thread).
    _OnTimeTick(t);
    // The wait is computed from the clock on every tick, so delays do not add up. With t = 12345
    // it is 13000 - 12345 = 655 ms; exactly on a second it is 1000. At 12995 only 5 ms remain, and
    // the lower bound of 10 puts the expiry just after the boundary.
    const uint64_t untilNextSecond = (t / 1000 + 1) * 1000 - t;
    _newSecondTimer->StartTimer(static_cast<uint32_t>(std::max<uint64_t>(untilNextSecond, 10)));
}

void BaseBrain::_OnTimeTick(uint64_t utcMs) {
    // The parts are in UTC: 3723000 ms gives second 3, minute 2 and hour 1.
    const auto second = static_cast<uint32_t>((utcMs / 1000) % 60);
    const auto minute = static_cast<uint32_t>((utcMs / 60000) % 60);
    const auto hour = static_cast<uint32_t>((utcMs / 3600000) % 24);
    // The very first tick only records the time, so it posts no events. The record survives Stop,
    // so the first tick after a restart is compared with the last one before it.
    if (!_firstTickSeen) {
        _firstTickSeen = true;
        _lastSecond = second;
        _lastMinute = minute;
        _lastHour = hour;
        return;
    }
    const bool post = !_info.TimeEventsOff;
    // Only a difference is looked for: after a delay of several seconds one event is posted, not
    // one for each second missed, and a clock set back posts too. The state advances even when
    // time events are off. When several parts change at once, the order is second, minute, hour.
    if (second != _lastSecond) {
        _lastSecond = second;
        if (post)
            FireAsyncEvent(std::make_shared<Sync::NewSecondEvent>(minute, second));
    }
    if (minute != _lastMinute) {
        _lastMinute = minute;
        if (post)
            FireAsyncEvent(std::make_shared<Sync::NewMinuteEvent>(minute));
    }
    if (hour != _lastHour) {
        _lastHour = hour;
        if (post)
            FireAsyncEvent(std::make_shared<Sync::NewHourEvent>(hour));
    }
}

bool BaseBrain::SyncStorage() {
    return _filer ? _filer->WaitSync() : true;
}

ErrInfo BaseBrain::SyncStorageFor(std::chrono::milliseconds limit) {
    // With no storage on the filer there is nothing to wait for, and that counts as success.
    if (!_filer || !_storageOnFiler)
        return ErrInfo();
    return _filer->WaitSyncFor(limit);
}

void BaseBrain::_ListStorageNameMismatches(const std::vector<std::wstring>& mismatches) {
    // An empty list withdraws the entry that an earlier read may have left.
    if (mismatches.empty()) {
        RemoveError(kStorageFileNameErrorCode);
        return;
    }
    // One entry for them all, bounded: the folder itself shows the rest.
    constexpr size_t kNamed = 8;
    std::wstring text;
    for (size_t i = 0; i < mismatches.size() && i < kNamed; ++i)
        text += (i == 0 ? L"" : L"; ") + mismatches[i];
    // Ten mismatches give the first eight, followed by "; and 2 more".
    if (mismatches.size() > kNamed)
        text += L"; and " + std::to_wstring(mismatches.size() - kNamed) + L" more";
    SetError(kStorageFileNameErrorCode, text);
}

void BaseBrain::WhenStorageSynced(std::chrono::milliseconds limit, Storage::SyncCallback done) {
    // Without a storage on the filer, done is called at once, on the caller's thread and before
    // this method returns.
    if (!_filer || !_storageOnFiler) {
        if (done)
            done(Storage::SyncOutcome{});
        return;
    }
    _filer->WhenSynced(limit, std::move(done));
}

void BaseBrain::ClearWholeKeyStorageAndFiles() {
    if (_storageOnFiler)
        _filer->ClearKeyStorage(_storageId);
}

BaseController* BaseBrain::AddController(std::unique_ptr<BaseController> controller) {
    if (!controller)
        return nullptr;
    const unsigned int id = controller->GetControllerId();
    // The brain takes ownership in either case. A controller with id 0 or an id already in use is
    // kept alive until Deinit but cannot be found by id, and the null result tells the caller so.
    if (id == 0 || _controllers.count(id) != 0) {
        _unregisteredControllers.push_back(std::move(controller));
        return nullptr;
    }
    BaseController* registered = controller.release();
    _controllers.emplace(id, registered);
    return registered;
}

NetController* BaseBrain::CreateNetworkController(unsigned int id) {
    return CreateNetworkController(id, NetControllerOptions());
}

NetController* BaseBrain::CreateNetworkController(unsigned int id, const NetControllerOptions& options) {
    // Reset first, so a refused id leaves it null. A network controller made earlier stays
    // registered under its own id.
    _networkController = nullptr;
    if (id == 0 || _controllers.count(id) != 0)
        return nullptr;
    auto made = std::make_unique<NetController>(*this, id, options);
    _networkController = made.get();
    AddController(std::move(made));
    return _networkController;
}

// The pointer stays owned by the brain and is valid until Deinit.
BaseController* BaseBrain::GetController(unsigned int id) const {
    const auto found = _controllers.find(id);
    return found == _controllers.end() ? nullptr : found->second;
}

void BaseBrain::OnEvent(const std::shared_ptr<Sync::Event>& event) {
    const int64_t start = static_cast<int64_t>(hrt::GetClock());
    FireSyncEvent(event);
    // The outermost dispatch of this event has returned, so no removed handler is still running
    // and their functions can be freed.
    _retiredHandlers.clear();
    _brainEventsStatistic->AddStep(start, static_cast<int64_t>(hrt::GetClock()));
}

void BaseBrain::FireSyncEvent(const std::shared_ptr<Sync::Event>& event) {
    if (!event)
        return;
    if (IsBrainQueueThread()) {
        _Dispatch(*event);
        return;
    }
    // The event is captured by value, so it stays alive if this caller times out; the dispatch may
    // then still take place later.
    DoVoidFuncSync([this, event] { FireSyncEvent(event); });
}

void BaseBrain::FireSyncEvent(uint32_t eventId) {
    FireSyncEvent(std::make_shared<Sync::Event>(eventId));
}

void BaseBrain::FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) {
    if (event)
        _eventQueue->OnEvent(event);
}

void BaseBrain::FireAsyncEvent(uint32_t eventId) {
    FireAsyncEvent(std::make_shared<Sync::Event>(eventId));
}

Sync::EventHandlerId BaseBrain::AddEventHandler(uint32_t eventId, Sync::EventHandler&& handler) {
    // The result lives with the posted function: a registration done after the caller gave up
    // writes into it, never into the caller's released frame.
    auto result = std::make_shared<Sync::EventHandlerId>();
    auto shared = std::make_shared<const Sync::EventHandler>(std::move(handler));
    // An empty id means that no answer came in time. The function may still be in the queue, so
    // the handler can yet be registered without the caller having an id to remove it by.
    if (!_RunSync([this, eventId, shared, result] { *result = _AddHandlerMthr(eventId, shared); }))
        return Sync::EventHandlerId();
    return *result;
}

bool BaseBrain::RemoveEventHandler(const Sync::EventHandlerId& id) {
    auto result = std::make_shared<bool>(false);
    // False covers a time-out as well as an unknown handler; after a time-out the removal may
    // still happen.
    if (!_RunSync([this, id, result] { *result = _RemoveHandlerMthr(id); }))
        return false;
    return *result;
}

void BaseBrain::DoVoidFuncSync(const std::function<void()>& func) {
    // The result is not passed on, so a caller cannot tell a time-out from a finished call. An
    // exception thrown by func does reach the caller.
    _RunSync(func);
}

void BaseBrain::DoVoidFuncAsync(const std::function<void()>& func) {
    FireAsyncEvent(std::make_shared<Sync::DoVoidFuncEvent>(func));
}

bool BaseBrain::IsBrainQueueThread() const {
    const std::thread::id queueThread = _eventQueue->GetQueueThreadId();
    // An empty id means that no queue thread is running, and then every thread qualifies. Init
    // registers its handlers and Stop fires its last event that way; during such times the queue
    // does not keep callers apart.
    return queueThread == std::thread::id() || queueThread == std::this_thread::get_id();
}

void BaseBrain::AssertBrainQueueThread() const {
    const std::thread::id brain_queue_thread_id = _eventQueue->GetQueueThreadId();
    // Must stay directly above the check, as the + 1 counts on it. A failed check is only logged,
    // and the caller goes on.
    constexpr int line = __LINE__ + 1;  // the check's own line goes into the record
    if (brain_queue_thread_id == std::thread::id() || brain_queue_thread_id == std::this_thread::get_id())
        return;
    if (!_debugLog)
        return;
    _debugLog->LogRecord(std::wstring(L"ASSERT(brain_queue_thread_id == std::thread::id() || "
                                      L"brain_queue_thread_id == std::this_thread::get_id()) "
                                      L"Method=AssertBrainQueueThread File='") +
                             text::UTF8_UTF16(__FILE__) + L"' Line=" + std::to_wstring(line),
                         0);
}

bool BaseBrain::_RunSync(const std::function<void()>& func) {
    // Run in place: waiting here for a posted function would block the very thread that has to run
    // it.
    if (IsBrainQueueThread()) {
        func();
        return true;
    }
    auto state = std::make_shared<BrainSyncCallState>();
    // Fixed before posting, so the time spent behind other events counts against the limit. The
    // steady clock keeps changes of the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + _syncCallTimeout;
    // The posted function holds a copy of func and may run after the caller has timed out, so
    // whatever func refers to must live that long. The notice is captured only here; a copy kept
    // by the caller would delay the drop signal.
    FireAsyncEvent(std::make_shared<Sync::DoVoidFuncEvent>(
        [func, state, notice = std::make_shared<BrainSyncCallDropNotice>(state)] {
            std::exception_ptr error;
            try {
                func();
            } catch (...) {
                // Kept for the waiting thread, which rethrows it, so it does not escape into the
                // queue thread's dispatch.
                error = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(state->Mutex);
                state->Error = std::move(error);
                state->Done = true;
            }
            state->Cv.notify_all();
        }));

    std::unique_lock<std::mutex> lock(state->Mutex);
    // The condition is tested before the first wait, so a call that finished earlier is not
    // missed, and again after each wake-up.
    state->Cv.wait_until(lock, deadline, [&state] { return state->Done || state->Dropped; });
    if (state->Done) {
        // Taken out of the shared state, so the exception is released on this thread only.
        std::exception_ptr error = std::move(state->Error);
        lock.unlock();
        if (error)
            std::rethrow_exception(error);
        return true;
    }
    // Reported by the error's destructor; the caller goes on as if the call had returned.
    ErrInfo err("DoVoidFuncSync", __FILE__, __LINE__);
    if (state->Dropped)
        err.StrError(L"Reply timeout: the call was dropped before it ran (brain queue stopped)");
    else
        err.StrError(L"Reply timeout");
    return false;
}

void BaseBrain::_Dispatch(const Sync::Event& event) {
    const auto found = _handlers.find(event.GetId());
    // The empty test is needed because the code below steps back from end() to find the last
    // holder.
    if (found == _handlers.end() || found->second.empty())
        return;
    std::list<EventHolder>& holders = found->second;
    BrainDispatchDepthGuard depth(_dispatchDepth);
    // Handlers added while the event is dispatched wait for the next event. Removed holders
    // are unlinked only by the outermost dispatch: a nested dispatch of the same id must not
    // unlink the holder an outer one stands on.
    const auto last = std::prev(holders.end());
    // With holders 1, 2 and 3, suppose handler 1 removes 2 and adds 4. Holder 2 then has Number 0
    // and is skipped, and unlinked if this is the outermost dispatch; 3 runs and ends the loop,
    // and 4 waits for the next event.
    for (auto it = holders.begin();;) {
        // Compared before the step, because erase may destroy the holder that last points to.
        const bool atLast = it == last;
        if (it->Number == 0) {
            it = _dispatchDepth == 1 ? holders.erase(it) : std::next(it);
        } else {
            // A handler may remove itself, which takes the function out of its holder; this
            // reference keeps it alive until the call returns.
            const std::shared_ptr<const Sync::EventHandler> handler = it->Handler;
            // Stepping ahead of the call is sound because a removal only sets Number to 0 and
            // leaves the holder linked.
            ++it;
            (*handler)(event);
        }
        if (atLast)
            break;
    }
}

Sync::EventHandlerId BaseBrain::_AddHandlerMthr(uint32_t eventId,
                                                std::shared_ptr<const Sync::EventHandler> handler) {
    const uint64_t number = ++_handlerCounter;
    _handlers[eventId].push_back(EventHolder{number, std::move(handler)});
    return Sync::EventHandlerId{eventId, number};
}

bool BaseBrain::_RemoveHandlerMthr(const Sync::EventHandlerId& id) {
    // Zero marks removed holders, so without this test an empty id would match one of them and be
    // reported as removed.
    if (id.HandlerNumber == 0)
        return false;
    const auto found = _handlers.find(id.EventId);
    if (found == _handlers.end())
        return false;
    for (EventHolder& holder : found->second) {
        if (holder.Number != id.HandlerNumber)
            continue;
        // Only a mark: a later dispatch of this event id unlinks the holder. A second removal with
        // the same id finds no match and returns false.
        holder.Number = 0;
        // A running handler holds its own reference; the retired one keeps the function from
        // being freed inside a dispatch.
        if (_dispatchDepth > 0)
            _retiredHandlers.push_back(std::move(holder.Handler));
        else
            holder.Handler.reset();
        return true;
    }
    return false;
}

}  // namespace Core
