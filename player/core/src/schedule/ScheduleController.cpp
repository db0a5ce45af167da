/*
 * Keeps the player's local schedule in step with the database service. The service client hands
 * its messages to an own queue, whose thread asks the service for blocks and settings and parses
 * them; the results then cross to the brain thread, which alone changes the stored blocks and the
 * index. A write to the block storage comes back as a change notification, and that updates the
 * index and gathers notices for the web side. Method names ending in Mthr belong to the brain
 * thread and those ending in Thr to the queue thread. The brain stops the queue and waits for it,
 * so a queue handler waiting for the brain has to give way once stopping is announced.
 */
#include "schedule/ScheduleController.h"

#include <chrono>
#include <cmath>
#include <cwchar>
#include <map>
#include <exception>
#include <stdexcept>

#include "CoreBaseBrain.h"
#include "CoreEvents.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "IEventQueue.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/CustomizableParams.h"
#include "JsonMsg/ElemPlayLogInfo.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/JsonMsgScheduleBlock.h"
#include "JsonMsg/ScheduleBlock.h"
#include "JsonMsg/Schedules.h"
#include "PlayerElement.h"
#include "Settings/JsonMsgSettings.h"
#include "Settings/SettingsRecords.h"
#include "base/PlayerEvents.h"
#include "CoreBaseBrain.h"
#include "base/IServiceModes.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "notify/INotifySink.h"
#include "os/sys_error_text.h"
#include "playlog/PlayLogController.h"
#include "random/Random.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerParameters.h"
#include "records/PlayerState.h"
#include "records/PlayerStorage.h"
#include "schedule/GapFillerRecords.h"
#include "schedule/ScheduleBlock.h"
#include "stats/Statistics.h"
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/KeyStorageLogger.h"
#include "storage/KeyStorageProxy.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "time/hrt.h"

// The thread rule of the controller: a method on the wrong thread leaves one record and goes on.
#define KARBIS_SCHEDULE_CHECK_MTHR() \
    (void)(_CheckMthr() || (_LogAssert(L"_CheckMthr()", __func__, __LINE__), false))
#define KARBIS_SCHEDULE_CHECK_THR() (void)(_CheckThr() || (_LogAssert(L"_CheckThr()", __func__, __LINE__), false))

namespace VexoPlayer {

namespace schedule_controller {

constexpr std::string_view kStfxTag = "stfx";
constexpr std::string_view kFknfTag = "fknf";
constexpr int64_t kHourNs = 3600LL * 1000000000LL;
// A fixed 24 hours, good for reaching into a later day but not for stepping from midnight to
// midnight: days with a clock change are 23 or 25 hours long, so day bounds come from
// DayStartLocal and NextDayStartLocal.
constexpr int64_t kDayNs = 24 * kHourNs;
// As long as the brain's own synchronous calls may take.
constexpr auto kBrainCallLimit = std::chrono::seconds(1000);

// Local wall-clock milliseconds, the service's form of block times and filters.
int64_t LocalMs(DateTime::Time t) {
    // The cast drops what is below a millisecond, so 1.9996 s of local time becomes 1999.
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.Local().time_since_epoch()).count();
}

// The database's block id from a stored block's key: decimal digits after optional blanks.
uint64_t BlockIdFromKey(const std::wstring& key) {
    // A key without leading digits throws std::invalid_argument and one too large for the type
    // throws std::out_of_range, so callers catch and skip the entry. Text after the digits is
    // ignored: "12abc" gives 12.
    return std::stoull(key, nullptr, 10);
}

// The same text serves as the day part of the service's settings key and as the "Date" of web
// messages. _OnMsgSettingsChangedThr parses it back with the same pattern, so the two formats have
// to change together.
std::wstring LocalDayText(DateTime::Time day) {
    return DateTime::PutTime<wchar_t, false, false>(day.Utc(), L"%Y-%m-%d").ToString();
}

// Null when the brain has no storage, when no record is stored, or when the record is of another
// class. Callers decide what a missing record means: initialisation of the client fails, while a
// parameter update is simply dropped.
std::shared_ptr<const PlayerParametersValue> PlayerParametersOf(const Core::BaseBrain& brain) {
    const auto& storage = brain.GetKeyStorage();
    return storage ? std::dynamic_pointer_cast<const PlayerParametersValue>(storage->GetAnyTypeValue(PlayerParametersTypeId))
                   : nullptr;
}

std::shared_ptr<const PlayerInternalParametersValue> InternalParametersOf(const Core::BaseBrain& brain) {
    const auto& storage = brain.GetKeyStorage();
    return storage ? std::dynamic_pointer_cast<const PlayerInternalParametersValue>(
                         storage->GetAnyTypeValue(PlayerInternalParametersTypeId))
                   : nullptr;
}

// A copy of a time event of the brain for the own queue; a bare event of that id makes one of
// the class with zero fields.
template <class E>
std::shared_ptr<Sync::Event> CopyTimeEvent(const Sync::Event& event) {
    // The brain's handler gets a plain reference, while the queue takes shared ownership of what
    // it is given, so the event has to be copied before it can be passed on.
    if (const auto* typed = dynamic_cast<const E*>(&event))
        return std::make_shared<E>(*typed);
    return std::make_shared<E>(0);
}

// The end of a deletion's record: the count, and a failure when the brain did not run it.
ErrInfo DeletionResult(Dbg::LogStream& ls, bool ran, size_t count, const char* method) {
    // When the brain call was given up before it began, count is still the caller's initial 0, and
    // the record shows the failure next to it.
    if (ran)
        ls.Ok();
    else
        ls.Fail(L" Brain call failed");
    ls.S() << L" BlocksDeleted=" << count;
    return ls.MoveToErrInfo(method, __FILE__, __LINE__);
}

}  // namespace schedule_controller

// One call of the own queue on the brain thread (_RunOnBrainThr).
struct ScheduleController::BrainCall {
    // The brain thread moves a call from Pending to Running to Done; the waiting queue thread may
    // move it from Pending to Cancelled. Both changes are made under the mutex, which also guards
    // error. Both sides hold the call by shared pointer, so a brain function that starts late
    // still finds the state and sees that it was cancelled.
    enum class State { Pending, Running, Done, Cancelled };
    std::mutex mutex;
    std::condition_variable cv;
    State state = State::Pending;
    std::exception_ptr error;
};

// Registers the handlers; the folders, the blocks and the client wait for ServiceStarted, which
// runs _InitMthr. The index is not written by the code that changes blocks: that code writes to
// the storage, and the subscriptions made here carry the change on.
ScheduleController::ScheduleController(Core::BaseBrain& brain, const std::shared_ptr<Storage::IKeyStorageFiler>& filer,
                                       ControllerId id)
    : Controller(brain, id),
      _filer(filer),
      _storage(Storage::CreateKeyStorage()),
      _storageProxy(Storage::CreateKeyStorageProxy(_storage, brain)),
      _filerId(Storage::IKeyStorageFiler::kInvalidStorageId),
      _queue(Sync::EventQueueFactory::CreateEventQueue()),
      _log(L"ScheduleCtrl", true, 1),
      _eventStatistic(std::make_unique<DurStatistic>(L"STATISTICS: ScheduleCtrl::Events (ms)")) {
    // The second argument turns clock ticks into milliseconds: at 10,000,000 ticks a second it is
    // 0.0001, so 25,000 ticks count as 2.5 ms.
    _eventStatistic->Init(1, 1000.0 / static_cast<double>(hrt::GetClockFreq()));

    // The element that played last keeps its fixed start time over a restart.
    const auto& brainStorage = _brain.GetKeyStorage();
    if (brainStorage) {
        const auto state =
            std::dynamic_pointer_cast<const PlayerStateValue>(brainStorage->GetAnyTypeValue(PlayerStateTypeId));
        // A saved element whose block had no database id gives an incomplete key, which
        // SetFixStartTime ignores, so such a record restores nothing.
        if (state && state->LastPlayedElem) {
            const StartTimeFixInfo& last = *state->LastPlayedElem;
            _blockIdx.SetFixStartTime(FixStartTimeKey(last.Date, last.BlockId, last.ElemInBlockId), last.StartTime);
        }
    }

    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { _InitMthr(); });
    _brain.AddEventHandler(Sync::EventIds::ServiceStopping, [this](const Sync::Event&) { _DeinitMthr(); });
    _brain.AddEventHandler(Sync::EventIds::NewHour, [this](const Sync::Event& e) { _OnNewHourMthr(e); });
    // Raised by the queue thread when the service reports itself ready. The handler collects the
    // locally modified blocks, which is how changes made without a connection reach the service.
    _brain.AddEventHandler(EventIds::DbServiceUsable, [this](const Sync::Event&) { _OnConnectedMthr(); });
    _brain.AddEventHandler(EventIds::ElemToPlayer, [this](const Sync::Event& e) { _OnElementStartedPlayingMthr(e); });
    _brain.AddEventHandler(EventIds::DbSettingsChanged, [this](const Sync::Event& e) { _OnSettingsChangedMthr(e); });
    if (brainStorage) {
        StoreKvsSubscription(brainStorage->SubscribeValueChangedByType(
            PlayerParametersTypeId,
            [this](const std::vector<Storage::NotifyStruct>& changes) { _OnScheduleIdChanged(changes); }));
    }
    // Captured by value in the subscription below, so the logger lives at least as long as the
    // callback that uses it.
    const std::shared_ptr<Storage::KeyStorageLogger> changeLog = _brain.GetKeyStorageLogger();
    _storage->SubscribeAnyValueChanged([changeLog](const std::vector<Storage::NotifyStruct>& changes) {
        if (changeLog)
            changeLog->AddExternalStorageLoggingNotify(changes);
    });
    // This is the link from storage to index: whoever sets or deletes a block value gets the index
    // entry and the web notice through _OnBlocksChangedMthr. Writing to the index directly as well
    // would leave two places to keep equal.
    _storage->SubscribeValueChangedByType(
        ScheduleBlockTypeId, [this](const std::vector<Storage::NotifyStruct>& changes) { _OnBlocksChangedMthr(changes); });
    _brain.AddEventHandler(Sync::EventIds::NewSecond, [this](const Sync::Event&) { _OnNewSecondMthr(); });
    _brain.AddEventHandler(Sync::EventIds::NewMinute, [this](const Sync::Event& e) {
        _queue->OnEvent(schedule_controller::CopyTimeEvent<Sync::NewMinuteEvent>(e));
    });
    _brain.AddEventHandler(EventIds::FileKeeperCapturedNewFile,
                           [this](const Sync::Event& e) { _OnNewFileCapturedMthr(e); });

    // Remembered so that the destructor removes the listener only if it was added.
    _queueListening = _queue->AddListener(this).IsOk();
}

// The queue is stopped first, so no handler runs on while the members go away. The client is then
// stopped while _queue still exists, because its message handler holds a plain pointer to the
// queue.
ScheduleController::~ScheduleController() {
    _queue->Stop(true).Silent();
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client;
    {
        std::lock_guard<std::mutex> lock(_clientMutex);
        // Taken out under the lock but stopped outside it, so a caller of GetDbServiceClient is
        // not held up for as long as Stop takes.
        client = std::move(_client);
    }
    if (client)
        client->Stop();
    if (_queueListening)
        _queue->DelListener(this).Silent();
}

// ---- threads

bool ScheduleController::_CheckThr() const {
    // An empty id means that no queue thread is known, before the queue starts and after it has
    // stopped, and then the check passes. This also covers an event handled between Start and the
    // storing of the id in _StartQueueMthr.
    const std::thread::id id = _queueThreadId.load();
    return id == std::thread::id() || id == std::this_thread::get_id();
}

// Passes as long as no brain thread is recorded, which is before _InitMthr and again from the
// start of _DeinitMthr.
bool ScheduleController::_CheckMthr() const {
    const std::thread::id id = _brainThreadId.load();
    return id == std::thread::id() || id == std::this_thread::get_id();
}

void ScheduleController::_LogAssert(const wchar_t* check, const char* method, int line) const {
    // With no debug log the failed check goes unrecorded and the caller continues in the same way.
    Environment env;
    const auto log = env->DebugLog();
    if (!log)
        return;
    std::wstring text = L"ASSERT(";
    text += check;
    text += L") Method=" + text::UTF8_UTF16(method) + L" File='" + text::UTF8_UTF16(__FILE__) +
            L"' Line=" + std::to_wstring(line);
    log->LogRecord(std::move(text), 0);
}

// Blocks until the brain has run the function, so callers may capture their locals by reference.
// It has no way to give up: on the queue thread it could wait for a brain that is itself waiting
// for the queue to stop, and that is why the queue handlers use _RunOnBrainThr.
void ScheduleController::_RunOnBrain(const std::function<void()>& func) const {
    _brain.DoVoidFuncSync(func);
}

void ScheduleController::AddEventForProcessing(const std::shared_ptr<Sync::Event>& event) {
    _queue->OnEvent(event);
}

// ---- lifecycle

void ScheduleController::_InitMthr() {
    // The order matters. The file keeper is looked up before blocks are read, since indexing a
    // block reports its files to it; the index is filled before the client starts, since a reload
    // counts the local blocks of a day to choose between fetching it whole and fetching the
    // differences.
    _log.LogRecord("_InitMthr", L"Starting...");
    _brainThreadId = std::this_thread::get_id();
    Dbg::LogStream ls(__func__, _log);

    // A missing controller is logged and startup goes on. The pointers stay null, and the code
    // that uses them checks for that: without a file keeper no files are reported, without a
    // notify sink web messages are dropped.
    if (auto* keeper = _brain.FindController<FileKeeperController>(ToUnsigned(ControllerId::FileKeeper)))
        _fileKeeper = keeper->GetFileKeeper();
    else
        ls.LogRecord(L"Can`t find FileKeeperController");
    _notify = _brain.FindController<INotifySink>(ToUnsigned(ControllerId::WebSocket));
    if (_notify == nullptr)
        ls.LogRecord(L"WebSocketController not found");
    _playLog = _brain.FindController<PlayLogController>(ToUnsigned(ControllerId::PlayLog));
    if (_playLog == nullptr)
        ls.LogRecord(L"PlayLogController not found");

    if (const auto parameters = schedule_controller::PlayerParametersOf(_brain))
        _playerId = parameters->PlayerId;
    else
        ls.LogRecord(L"Can`t find player parameters");

    _storageFolder = fs::JoinPaths(_brain.GetStorageRootPath(), std::wstring(L"storage"), std::wstring(L"schedules"));
    const std::wstring backup = fs::JoinPaths(_storageFolder, std::wstring(L"backup"));
    const std::wstring edit = fs::JoinPaths(_storageFolder, std::wstring(L"edit"));
    // The cast gives the list one element type. The member is not const here, so its address would
    // be a pointer to a non-const string while the two locals give pointers to const ones, and the
    // list could not be deduced.
    for (const std::wstring* folder : {static_cast<const std::wstring*>(&_storageFolder), &backup, &edit}) {
        if (!fs::CreateFoldersForPath(*folder))
            ls.LogRecord(L"Can`t create folder '" + *folder + L"'");
    }
    // Read errors are logged and do not stop the start: the player goes on with the blocks the
    // storage holds afterwards.
    if (_filer) {
        _filerId = _filer->AddKeyStorage(_storage, _storageFolder.c_str(), backup.c_str(), edit.c_str(), _storageProxy);
        if (_filerId == Storage::IKeyStorageFiler::kInvalidStorageId)
            ls.LogRecord(L"Can`t add schedule storage to filer");
        else if (!_filer->ClearAndReadKeyStorage(_filerId))
            ls.LogRecord(L"Schedule storage read with errors");
    }

    const auto internal = schedule_controller::InternalParametersOf(_brain);
    if (!internal)
        ls.LogRecord(L"Can`t find player internal parameters");
    _blockIdx.SetFileKeeper(_fileKeeper);
    // Without internal parameters the local network counts as usable, the same as the default in
    // the index.
    _blockIdx.SetUseLocalNetwork(internal ? internal->Advanced.ScheduleParameters.UseLocalNetwork : true);

    // Indexes what the storage holds after the read. A block that the change subscription has
    // already entered is not doubled, because Add for an indexed id re-times it and replaces its
    // object. A bad key is logged and the others still go in.
    _storage->EnumerateValues<ScheduleBlockValue>(
        [this](const std::wstring& key, const std::shared_ptr<const ScheduleBlockValue>& value) {
            _AddBlockToIndexLoggedMthr(key, value);
            return true;
        });

    _InitDbServerClientMthr();
    ls.Ok();
}

void ScheduleController::_DeinitMthr() {
    // From here on the brain thread is gone: 110003 runs on the stopping thread.
    _brainThreadId = std::thread::id();
    _log.LogRecord("_DeinitMthr", L"Starting...");
    Dbg::LogStream ls(__func__, _log);
    // The queue and the client end before the storage leaves the filer, so no service change is
    // still being applied to the storage when it is taken away.
    _DeinitDbServerClientMthr();
    if (_filer && _filerId != Storage::IKeyStorageFiler::kInvalidStorageId) {
        _filer->RemoveKeyStorage(_filerId);
        // Reset so that a second call does not remove the storage again.
        _filerId = Storage::IKeyStorageFiler::kInvalidStorageId;
    }
    ls.Ok();
}

void ScheduleController::_ResetMthr() {
    _log.LogRecord("_ResetMthr", L"Starting...");
    Dbg::LogStream ls(__func__, _log);
    // The queue is stopped and started along with the client. The second half reads the parameters
    // anew, which is where a new schedule id and period take effect.
    _DeinitDbServerClientMthr();
    _InitDbServerClientMthr();
    ls.Ok();
}

void ScheduleController::_OnScheduleIdChanged(const std::vector<Storage::NotifyStruct>& changes) {
    if (changes.empty())
        return;
    // Looks at the first change alone. Both values must be present, so the first creation of the
    // record is not a switch, and neither is a change to another field: a new player name with
    // schedule 7 before and after returns here.
    const auto older = std::dynamic_pointer_cast<const PlayerParametersValue>(changes.front().oldValue);
    const auto newer = std::dynamic_pointer_cast<const PlayerParametersValue>(changes.front().newValue);
    if (!older || !newer || older->ScheduleId == newer->ScheduleId)
        return;
    _log.LogRecord("OnScheduleIdChanged", L" Starting...");
    Dbg::LogStream ls("OnScheduleIdChanged", _log);
    // The two events enclose the switch, and listeners see them on either side of it. In between,
    // the old client is stopped, the old blocks go and a new client starts with the new id. The
    // deletion takes place before the restart, so the new schedule's reload does not compare
    // against blocks of the old one.
    _brain.FireSyncEvent(EventIds::ScheduleSwitching);
    if (const auto client = GetDbServiceClient())
        client->Stop();
    // The blocks leave the index as well, through the change notification of the storage.
    _storage->DeleteAllValues();
    _ResetMthr();
    _brain.FireSyncEvent(EventIds::ScheduleSwitched);
    ls.Ok();
}

// ---- database-service client

std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> ScheduleController::GetDbServiceClient() const {
    // Returns a shared copy, so a caller can go on using its client while another thread puts a
    // new one in place. Callers take it once and keep it for their work instead of asking again
    // between steps.
    std::lock_guard<std::mutex> lock(_clientMutex);
    return _client;
}

void ScheduleController::_StartQueueMthr() {
    // Cleared before the start: with the flag still set from the last stop, the first handler to
    // need the brain would give up at once.
    _queueStopping = false;
    _queue->Start().Silent();
    _queueThreadId = _queue->GetQueueThreadId();
}

// Returns false with the queue still stopped when settings are missing. When the client itself
// fails to start, the queue is already running and stays so.
bool ScheduleController::_InitDbServerClientMthr() {
    KARBIS_SCHEDULE_CHECK_MTHR();
    _log.LogRecord("_InitDbServerClientMthr", L"Starting...");
    Dbg::LogStream ls(__func__, _log);
    // A brain without the interface gives null and counts as not being in processor mode. In that
    // mode the queue runs without a new client, so events from the brain are still handled.
    const auto* modes = dynamic_cast<const IServiceModes*>(&_brain);
    if (modes != nullptr && modes->IsProcessorMode()) {
        _StartQueueMthr();
        ls.Ok();
        return true;
    }
    const auto& storage = _brain.GetKeyStorage();
    const auto config = storage ? std::dynamic_pointer_cast<const ServerConfigValue>(
                                      storage->GetAnyTypeValue(ServerConfigTypeId))
                                : nullptr;
    if (!config || config->GetTypeId() != ServerConfigTypeId) {
        ls.Fail(L"InitDbServerClient FAILED. Can`t find redundancy client settings");
        return false;
    }
    const auto parameters = schedule_controller::PlayerParametersOf(_brain);
    if (!parameters) {
        ls.Fail(L"InitDbServerClient FAILED. Can`t find player parameters");
        return false;
    }
    const auto internal = schedule_controller::InternalParametersOf(_brain);
    if (!internal) {
        ls.Fail(L"InitDbServerClient FAILED. Can`t find player internal parameters");
        return false;
    }
    // Not a failure: the client still logs in, and the reload for schedule 0 deletes the local
    // blocks and subscribes to nothing.
    if (parameters->ScheduleId == 0)
        ls.LogRecord(L"InitDbServerClient. ScheduleId is empty");
    _scheduleId = parameters->ScheduleId;
    // A negative offset becomes 0 before the conversion to unsigned. Without that, -3 would turn
    // into a window of billions of days.
    const int32_t offset = internal->Advanced.ScheduleParameters.SchedulePeriodOffset;
    _windowDays = offset > 0 ? static_cast<uint32_t>(offset) : 0;

    auto login = std::make_shared<MelvarDbServiceCommon::CustomPlayerLoginParameters>();
    login->AppUserName = parameters->AppUserName;
    login->Type = MelvarDbServiceCommon::ClientType::VuvaveZiredo;
    login->SerialNumber = parameters->PlayerId;
    login->ScheduleId = parameters->ScheduleId;
    login->CanScheduleChanged = parameters->CanScheduleChanged;
    const std::wstring clientName = parameters->PlayerId + L"@" + fs::GetRunningModuleNameW(false, false, 0) + L"@" +
                                    os::GetMyComputerName();
    auto client = MelvarDbServiceCommon::CreateDoubleServerDbClient(config->ClientParams, login, clientName);

    // Runs on the client's thread: hands the message over and does nothing else there.
    Sync::IEventQueue* queue = _queue.get();
    // The handler captures the queue by plain pointer, so the client has to be stopped before the
    // queue is destroyed. Messages named idle and null messages are dropped here and do not occupy
    // the queue.
    client->SetAsyncMessageHandler([queue](const std::shared_ptr<Network::JsonMsg>& msg) {
        if (!msg || msg->Msg == L"idle")
            return;
        queue->OnEvent(std::make_shared<ScheduleControllerEvent>(msg));
    });
    {
        std::lock_guard<std::mutex> lock(_clientMutex);
        _client = client;
    }
    // The client is already published and the queue now starts, both before the client does. A
    // handler for the first message therefore finds a client through GetDbServiceClient, and that
    // message meets a running queue.
    _StartQueueMthr();
    const bool started = client->Start();
    if (!started)
        ls.Fail(L"InitDbServerClient FAILED. Double server client start failed");
    else
        ls.Ok();
    return started;
}

void ScheduleController::_DeinitDbServerClientMthr() {
    // A queue handler waiting for the brain gives way: the brain waits for the queue below.
    {
        std::lock_guard<std::mutex> lock(_brainCallMutex);
        // _RunOnBrainThr tests this flag and registers its call under the same mutex. Either it
        // sees the flag and gives up, or its call is found below and woken. Taking the call's own
        // mutex before the notification closes the gap between the waiter's test and its sleep, in
        // which the wake-up would be lost.
        _queueStopping = true;
        if (_brainCall) {
            std::lock_guard<std::mutex> callLock(_brainCall->mutex);
            _brainCall->cv.notify_all();
        }
    }
    // Closed first, so nothing the old client still reports is handled after this.
    _queue->Stop(true).Silent();
    // Cleared once the thread is gone, so the thread check does not compare against an id the
    // system may give to another thread.
    _queueThreadId = std::thread::id();
    if (const auto client = GetDbServiceClient())
        client->Stop();
}

uint32_t ScheduleController::_GetActiveRole() const {
    const auto client = GetDbServiceClient();
    // Gives 0 when role A is active and also when there is no client, and 1 otherwise.
    return !client || client->IsActive(Redundancy::RedundancyRole::A) ? 0 : 1;
}

std::vector<MelvarDbServiceCommon::ScheduleNetwork> ScheduleController::GetNetworks() const {
    const auto client = GetDbServiceClient();
    return client ? client->GetNetworks() : std::vector<MelvarDbServiceCommon::ScheduleNetwork>();
}

std::vector<MelvarDbServiceCommon::Schedule> ScheduleController::GetSchedules(uint32_t networkId) const {
    const auto client = GetDbServiceClient();
    return client ? client->GetSchedules(networkId) : std::vector<MelvarDbServiceCommon::Schedule>();
}

// ---- own queue

void ScheduleController::OnEvent(const std::shared_ptr<Sync::Event>& event) {
    // Begin and End enclose the whole handler, so the time it spends waiting for the service or
    // for the brain counts as well.
    _eventStatistic->Begin(static_cast<int64_t>(hrt::GetClock()));
    _OnEvent(event);
    _eventStatistic->End(static_cast<int64_t>(hrt::GetClock()));
}

void ScheduleController::_OnEvent(const std::shared_ptr<Sync::Event>& event) {
    KARBIS_SCHEDULE_CHECK_THR();
    if (!event)
        return;
    Dbg::LogStream ls(__func__, _log);
    // The record starts as a success, and the cases below turn it into a failure where needed.
    // Silent drops the record for frequent events that would only fill the log.
    ls.Ok();
    switch (event->GetId()) {
    case EventIds::ScheduleMessage:
        _OnScheduleMessageThr(*event, ls);
        break;
    case EventIds::ScheduleSendModifications:
        ls.S() << L" Event=ScheduleControllerSendModificationsEvent";
        _SendModificationsToServerThr(*event);
        break;
    case EventIds::ScheduleSendLogs: {
        ls.S() << L" Event=ScheduleControllerSendLogsEvent";
        const auto* logs = dynamic_cast<const ScheduleControllerSendLogsEvent*>(event.get());
        if (logs == nullptr) {
            ls.Fail(L"evt == nullptr");
            break;
        }
        _SendLogsToServerThr(logs->Items);
        break;
    }
    case Sync::EventIds::DoVoidFunc:
        // Work the brain hands over so as not to wait for the service itself.
        if (const auto* func = dynamic_cast<const Sync::DoVoidFuncEvent*>(event.get()); func && func->Func)
            func->Func();
        ls.Silent();
        break;
    case Sync::EventIds::NewMinute:
        _eventStatistic->GetStatData(true).ToLog();
        ls.Silent();
        break;
    case Sync::EventIds::NewHour:
        ls.S() << L" Event=NewHour";
        // An hour is often enough to notice a moved window, because its bounds depend on local
        // days. A failed check is logged and the play logs are sent all the same.
        if (const ErrInfo err = _CheckForNewScheduleThr(); !err.IsOk())
            ls.Fail().Log(err);
        _SendPlaybackLogsThr();
        break;
    default:
        ls.S() << L" Event=Undefined EventId=" << event->GetId();
        break;
    }
}

void ScheduleController::_OnScheduleMessageThr(const Sync::Event& event, Dbg::LogStream& ls) {
    const auto* scheduleEvent = dynamic_cast<const ScheduleControllerEvent*>(&event);
    if (scheduleEvent == nullptr || !scheduleEvent->Msg) {
        ls.Fail(L"Bad ScheduleControllerEvent");
        return;
    }
    const std::shared_ptr<Network::JsonMsg>& msg = scheduleEvent->Msg;
    ls.S() << L" MsgType=" << msg->Msg;
    if (msg->Msg == L"connection_ready") {
        const auto* ready = dynamic_cast<const Network::JsonMsgConnectionReady*>(msg.get());
        // A message of the wrong class counts as not ready. The flag also holds back the hourly
        // reload until the service has reported itself ready.
        _serviceReady = ready != nullptr && ready->IsReady;
        if (_serviceReady) {
            ls.S() << L" Service connection ready...";
            // Fired before the reload without waiting for the brain. The modifications the brain
            // then sends are queued behind this handler, so they go to the service after the
            // reload has ended.
            _brain.FireAsyncEvent(EventIds::DbServiceUsable);
            const ErrInfo err = _ReloadScheduleThr();
            if (!err.IsOk())
                ls.Fail().Log(err);
        } else {
            ls.S() << L" Service connection not ready...";
            _brain.FireAsyncEvent(EventIds::DbServiceUnusable);
        }
    } else if (msg->Msg == L"block_change_event") {
        _OnMsgScheduleBlockChangedThr(msg);
    } else if (msg->Msg == L"settings_changed_event") {
        // The message goes two ways: the brain picks out the gap-filler settings in
        // _OnSettingsChangedMthr, and the call below picks out the fixed start times of a day.
        // Each ignores keys that are not its own.
        _brain.FireAsyncEvent(std::make_shared<DBSettingsChangedEvent>(msg));
        _OnMsgSettingsChangedThr(msg);
    } else if (msg->Msg == L"update_customizable_params") {
        ls.S() << L" Event=JsonMsgUpdateCustomizableParams";
        const auto* update = dynamic_cast<const Network::JsonMsgUpdateCustomizableParams*>(msg.get());
        const auto client = GetDbServiceClient();
        // The service tells every client what it changed for one of them.
        if (update != nullptr && client && update->CustomizableClientId == client->GetClientId()) {
            // Copied because the message may be gone when the brain gets to the function. The
            // brain is not waited for: a new schedule id makes it stop and restart this very
            // queue.
            const MelvarDbServiceCommon::CustomizableParams params = update->Params;
            _brain.DoVoidFuncAsync([this, params] { _SetCustomizableParamsMthr(params); });
        } else {
            ls.S() << L" Not for this client";
        }
    }
}

// ---- synchronisation with the database service

bool ScheduleController::IsWaitingForBrain() const {
    // True from the registering of a call until _RunOnBrainThr has finished with it, which
    // includes the time the brain is running it.
    std::lock_guard<std::mutex> lock(_brainCallMutex);
    return _brainCall != nullptr;
}

// Runs func on the brain thread and waits for it. True means func ran to its end; false means it
// did not run, because the queue is stopping or the time limit passed. An exception from func is
// rethrown here on the queue thread. Callers capture locals by reference, which holds because func
// cannot start after this method has returned.
bool ScheduleController::_RunOnBrainThr(const std::function<void()>& func) const {
    // On the brain thread itself the function runs at once; posting it would leave the thread
    // waiting for itself.
    if (_brain.IsBrainQueueThread()) {
        func();
        return true;
    }
    auto call = std::make_shared<BrainCall>();
    {
        std::lock_guard<std::mutex> lock(_brainCallMutex);
        if (_queueStopping.load()) {
            _log.LogRecord("RunOnBrain", L"Brain call given up: the queue is stopping");
            return false;
        }
        _brainCall = call;
    }
    // `func` is the caller's: it runs only while the caller still waits (Pending -> Running),
    // never after the caller gave way (Pending -> Cancelled).
    _brain.DoVoidFuncAsync([call, &func] {
        {
            std::lock_guard<std::mutex> lock(call->mutex);
            if (call->state != BrainCall::State::Pending)
                return;
            call->state = BrainCall::State::Running;
        }
        // func runs without the call's mutex, so the waiter can wake and test the state meanwhile.
        // An exception is kept for the waiting thread instead of leaving through the brain's own
        // event handling.
        std::exception_ptr error;
        try {
            func();
        } catch (...) {
            error = std::current_exception();
        }
        // Done is set under the mutex after func has ended, so the waiter that sees it also sees
        // what func wrote to the caller's variables.
        std::lock_guard<std::mutex> lock(call->mutex);
        call->error = error;
        call->state = BrainCall::State::Done;
        call->cv.notify_all();
    });
    // Measured on the steady clock, so setting the system time neither shortens nor stretches the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + schedule_controller::kBrainCallLimit;
    std::unique_lock<std::mutex> lock(call->mutex);
    // Ends on Done, on the time limit, or on a stopping queue while the brain has not begun. A
    // stop does not end the wait in the Running state.
    call->cv.wait_until(lock, deadline, [&] {
        return call->state == BrainCall::State::Done ||
               (call->state == BrainCall::State::Pending && _queueStopping.load());
    });
    // A call the brain has begun is waited for to its end: it refers to the caller's frame.
    call->cv.wait(lock, [&] { return call->state != BrainCall::State::Running; });
    const bool done = call->state == BrainCall::State::Done;
    // Done under the mutex, so the brain either began before this and was waited for, or finds
    // Cancelled and returns without touching func.
    if (!done)
        call->state = BrainCall::State::Cancelled;
    const std::exception_ptr error = call->error;
    lock.unlock();
    {
        std::lock_guard<std::mutex> guard(_brainCallMutex);
        // Compared first, so that only this call's own registration is taken back.
        if (_brainCall == call)
            _brainCall.reset();
    }
    if (error)
        std::rethrow_exception(error);
    if (!done)
        _log.LogRecord("RunOnBrain", _queueStopping.load() ? L"Brain call given up: the queue is stopping"
                                                           : L"Brain call timed out");
    return done;
}

DateTime::Time ScheduleController::_CalcFromDate() const {
    // The window goes back an hour, so the day before stays in it until one o'clock. At 00:30 on
    // the 10th the time taken is 23:30 on the 9th and the window begins at midnight of the 9th;
    // from 01:00 it begins at midnight of the 10th.
    return DateTime::Time(DateTime::Now().Ns() - schedule_controller::kHourNs).DayStartLocal();
}

DateTime::Time ScheduleController::_CalcToDate() const {
    // The end is a local midnight and is itself outside the window. With 2 days ahead, noon on the
    // 10th leads to noon on the 12th and so to the midnight that begins the 13th: the 10th, 11th
    // and 12th are covered. With 0 the window ends with today.
    return DateTime::Time(DateTime::Now().Ns() + int64_t(_windowDays) * schedule_controller::kDayNs)
        .NextDayStartLocal();
}

std::wstring ScheduleController::_StartTimeFixKey(DateTime::Time day) const {
    // Four parts between backslashes: the word schedule, the schedule id, the day and the file
    // name. _OnMsgSettingsChangedThr takes the same four apart again, so the form must stay equal
    // in both.
    return L"schedule\\" + std::to_wstring(_scheduleId) + L"\\" + schedule_controller::LocalDayText(day) +
           L"\\start_time.fix";
}

// Called on the hourly event. The bounds move at different times, the end at midnight and the
// start an hour later, and a change in either one reloads the window.
ErrInfo ScheduleController::_CheckForNewScheduleThr() {
    KARBIS_SCHEDULE_CHECK_THR();
    // Before the service has reported itself ready there is nothing to follow: the blocks stay.
    if (!_serviceReady || (_CalcFromDate() == _windowStart && _CalcToDate() == _windowEnd))
        return ErrInfo();
    return _ReloadScheduleThr();
}

// Brings the whole window up to date day by day, then subscribes to further changes. A day that
// fails at the service or at the brain is logged and skipped and the next one is tried, so one bad
// answer does not hold back the others.
ErrInfo ScheduleController::_ReloadScheduleThr() {
    KARBIS_SCHEDULE_CHECK_THR();
    namespace db = MelvarDbServiceCommon;
    const auto client = GetDbServiceClient();
    if (!client)
        return ErrInfo(__func__).AddError(L"_dbServerClientPtr == nullptr");
    if (!client->IsAtLeastOneConnection())
        return ErrInfo(__func__).AddError(L"No connection");

    Dbg::LogStream ls(__func__, _log);
    ls.S() << L" Start... SchId=" << _scheduleId;
    ls.Ok();
    const uint32_t activeRole = client->IsActive(Redundancy::RedundancyRole::A) ? 0 : 1;
    ls.S() << L" ActiveRole=" << activeRole;
    if (!client->UnSubscribeAllEvents())
        ls.Fail(L" Can`t unsubscribe from all events");
    // The old subscriptions are gone, so their ids are cleared too. _OnSettingsChangedMthr
    // compares a message's subscriber id with _settingsSubscription and so ignores late messages
    // of the old one.
    _blockSubscription = 0;
    _playLogSubscription = 0;
    _settingsSubscription = 0;
    // Kept as members because the hourly check compares them with freshly calculated bounds, and
    // the subscription at the end covers exactly the same span.
    _windowStart = _CalcFromDate();
    _windowEnd = _CalcToDate();

    if (_scheduleId == 0) {
        ls.S() << L" Schedule not selected. _scheduleId=0";
        ls.Log(_DeleteAllBlocksThr());
        return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
    }
    // Blocks of the 48 hours before the window stay. With a window from midnight of the 10th,
    // those that begin before midnight of the 8th are deleted. A failure here is logged and the
    // reload continues.
    const ErrInfo old = _DeleteOldBlocksThr(DateTime::Time(_windowStart.Ns() - 48 * schedule_controller::kHourNs));
    if (!old.IsOk())
        ls.Log(old);

    // Steps by local midnights, so a day with a clock change is neither skipped nor taken twice.
    // The stop flag is tested before another day begins, because the brain waits for this handler
    // to end.
    for (DateTime::Time day = _windowStart; day < _windowEnd && !_queueStopping.load();
         day = day.NextDayStartLocal()) {
        const DateTime::Time dayStart = day.DayStartLocal();
        const DateTime::Time nextDay = day.NextDayStartLocal();
        db::BlockFilter filter;
        filter.ScheduleId = _scheduleId;
        filter.PlistType = db::PlistBlockType::Block;
        filter.DateTimeFrom = schedule_controller::LocalMs(day);
        // To the next local midnight: on a 25-hour day D + 24 h would leave the last hour out.
        filter.DateTimeTo = schedule_controller::LocalMs(nextDay);
        ls.SNl() << L"Select date=" << schedule_controller::LocalDayText(day);

        std::shared_ptr<db::RootSettings> startTimeFix;
        ResultOrErr<std::shared_ptr<db::RootSettings>> settings = client->SelectSettingsFs(_StartTimeFixKey(day), false);
        // Missing or unreadable start times do not stop the day: the pointer stays null,
        // _ApplyChangesThr leaves the fixed times as they are and the blocks are still loaded.
        if (!settings.IsOk()) {
            ls.Log(settings);
            ls.Fail(L" Can not select start_time_fix_data");
        } else if (!settings.Result) {
            ls.S() << L" start_time_fix_data is empty";
        } else {
            startTimeFix = settings.Result;
        }

        // Receives the deletions found by the comparison below. On a day fetched whole it stays
        // empty until _ApplyChangesThr adds the fetched blocks.
        ChangeList changes;
        uint64_t localBlocks = 0;
        if (!_RunOnBrainThr([&] { _GetBlocksByTimeMthr(nullptr, &localBlocks, dayStart, nextDay); })) {
            ls.Fail(L" Can`t count local blocks");
            continue;
        }
        // A day with local blocks fetches only what changed; one without is fetched whole.
        ResultOrErr<DbBlockList> blocks;
        if (localBlocks != 0) {
            // The short records tell which ids exist and with which time stamps. The comparison
            // turns vanished blocks into deletions and returns the ids whose full content is worth
            // fetching.
            ResultOrErr<DbBlockList> infos = client->SelectBlocksInfo(filter);
            if (!infos.IsOk()) {
                ls.Log(infos);
                ls.Fail(L" SelectBlocksInfo failed");
                continue;
            }
            ResultOrErr<std::set<uint32_t>> changed = _CheckBlocksForChangesThr(changes, infos.Result, dayStart, nextDay);
            if (!changed.IsOk()) {
                ls.Log(changed);
                ls.Fail(L" CheckBlocksForChanges failed");
                continue;
            }
            blocks = client->SelectBlocksByIds(_scheduleId, changed.Result);
        } else {
            blocks = client->SelectBlocks(filter);
        }
        if (!blocks.IsOk()) {
            ls.Log(blocks);
            ls.Fail(L" SelectBlocks failed");
            continue;
        }
        const ErrInfo applied = _ApplyChangesThr(changes, day, blocks.Result, startTimeFix);
        if (!applied.IsOk())
            ls.Log(applied);
    }

    // One filter for the whole window, unlike the filters for single days above.
    db::BlockFilter window;
    window.ScheduleId = _scheduleId;
    window.PlistType = db::PlistBlockType::Block;
    window.DateTimeFrom = schedule_controller::LocalMs(_windowStart);
    window.DateTimeTo = schedule_controller::LocalMs(_windowEnd);
    _blockSubscription = client->SubscribeToBlockChangeEvents(window);
    _playLogSubscription = client->SubscribeToElemPlayLog();
    _settingsSubscription = client->SubscribeToSettingsChangeEvents();
    // Read after the subscription, so a change made in between is not missed. When the message for
    // it still arrives, _OnSettingsChangedMthr finds the same time stamp stored and does not fetch
    // again.
    if (const ErrInfo gap = _ReloadGapFillerSettingsThr(); !gap.IsOk())
        ls.Log(gap);
    ls.SNl() << L"Subscriptions: Blocks=" << _blockSubscription << L" PlayLog=" << _playLogSubscription
             << L" Settings=" << _settingsSubscription;
    return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
}

ErrInfo ScheduleController::_DeleteOldBlocksThr(DateTime::Time limit) {
    KARBIS_SCHEDULE_CHECK_THR();
    Dbg::LogStream ls(__func__, _log);
    size_t count = 0;
    const bool ran = _RunOnBrainThr([&] {
        // Collected first and deleted after the walk: SetValues takes the blocks out of the index
        // through the change notification, and the iterator stands on that index. An entry with a
        // null value is a deletion.
        ChangeList deletions;
        // Under the key the block is stored with: the database id, or the temporary id of a block
        // that never reached the service (its database id 0 names no record).
        for (ScheduleIter it = _blockIdx.GetFirstBlockByTime(); !it.IsEnd() && it.GetBlockTime() < limit;
             it = it.NextBlock())
            deletions.push_back({std::to_wstring(it.GetBlockId()), nullptr});
        count = deletions.size();
        if (count == 0)
            return;
        const std::wstring text = L"RemoveScheduleBlocks count=" + std::to_wstring(count) + L". Old blocks removed.";
        _storage->SetValues(std::move(deletions), Storage::OperationInfo::CreateSystem(text));
    });
    return schedule_controller::DeletionResult(ls, ran, count, __func__);
}

ErrInfo ScheduleController::_DeleteAllBlocksThr() {
    KARBIS_SCHEDULE_CHECK_THR();
    Dbg::LogStream ls(__func__, _log);
    size_t count = 0;
    const bool ran = _RunOnBrainThr([&] {
        // Taken before the deletion, which empties the index through the change notification.
        count = _blockIdx.Size();
        if (count != 0)
            _storage->DeleteAllValues();
    });
    return schedule_controller::DeletionResult(ls, ran, count, __func__);
}

ResultOrErr<std::set<uint32_t>> ScheduleController::_CheckBlocksForChangesThr(ChangeList& changes,
                                                                              const DbBlockList& infos,
                                                                              DateTime::Time from, DateTime::Time to) {
    KARBIS_SCHEDULE_CHECK_THR();
    ResultOrErr<std::set<uint32_t>> result;
    if (!_RunOnBrainThr([&] { result = _CheckBlocksForChangesMthr(changes, infos, from, to); }))
        return ErrInfo(__func__).AddError(L"Brain call failed");
    if (!result.IsOk())
        _log.LogRecord(__func__, L"CheckBlocksForChanges failed");
    return result;
}

// Compares the local blocks in [from, to) with the service's list. Locally 5 with stamp 10, 6 with
// stamp 11 and 7, on the service 5 with stamp 10, 6 with stamp 12 and 8: block 7 becomes a
// deletion in changes, and the result is 6 and 8. Block 5 is left alone.
ResultOrErr<std::set<uint32_t>> ScheduleController::_CheckBlocksForChangesMthr(ChangeList& changes,
                                                                               const DbBlockList& infos,
                                                                               DateTime::Time from, DateTime::Time to) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    // The pointers refer into infos, which must stay unchanged while the map is in use.
    std::map<uint32_t, const MelvarDbServiceCommon::ScheduleBlock*> onService;
    for (const auto& info : infos) {
        // The last record for an id decides: a deletion removes an earlier entry, and a later
        // entry would bring the id back.
        if (info.Deleted)
            onService.erase(info.BlockId);
        else
            onService[info.BlockId] = &info;
    }
    ResultOrErr<std::set<uint32_t>> result;
    for (ScheduleIter it = _blockIdx.FindBlockByTimeGe(from); !it.IsEnd() && it.GetBlockTime() < to;
         it = it.NextBlock()) {
        const auto block = it.GetBlock();
        const uint32_t id = block ? block->GetDbId() : 0;
        // A block with database id 0 has not been taken over by the service, so its absence from
        // the service's list says nothing and it is kept.
        if (id == 0)
            continue;
        const auto found = onService.find(id);
        if (found == onService.end()) {
            changes.push_back({std::to_wstring(id), nullptr});
            continue;
        }
        // Copied before the erase, which makes found invalid. The erase leaves in the map just the
        // blocks that have no local counterpart in this span.
        const uint64_t stamp = found->second->TimeStamp;
        onService.erase(found);
        // A block carrying this player's own local change waits for the service to take it.
        if (!_playerId.empty() && block->GetFillerOwnerId() == _playerId)
            continue;
        if (block->GetDbTimestamp() != stamp)
            result.Result.insert(id);
    }
    // What remains is unknown locally on this day. It may also be a block moved here from another
    // day, which is then fetched and re-timed in the index under its old id.
    for (const auto& [id, info] : onService)
        result.Result.insert(id);
    return result;
}

// The parsing happens on the queue thread, so the brain receives finished values. A block that
// cannot be read fails the record but does not keep the others out of the list.
ErrInfo ScheduleController::_PrepareStorageChangesThr(ChangeList& changes, const DbBlockList& blocks) {
    KARBIS_SCHEDULE_CHECK_THR();
    Dbg::LogStream ls(__func__, _log);
    ls.Ok();
    for (const auto& block : blocks) {
        if (block.Deleted)
            changes.push_back({std::to_wstring(block.BlockId), nullptr});
        else
            _PrepareBlockStorageChangesThr(changes, block, ls);
    }
    ls.SilentIfOk(true);
    return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
}

void ScheduleController::_PrepareBlockStorageChangesThr(ChangeList& changes,
                                                        const MelvarDbServiceCommon::ScheduleBlock& block,
                                                        Dbg::LogStream& ls) {
    const std::wstring key = std::to_wstring(block.BlockId);
    JSON::Value json;
    bool parsed = false;
    try {
        // Bad text may come back as false or as an exception, and both end in the same record with
        // the block's id. The block is then left out, and a stored copy of it stays as it was.
        parsed = JSON::Value::Parse(std::wstring_view(block.BlockJson), json);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) {
        ls.FailNl(L"Can`t create block from melvar json, block id: " + key);
        return;
    }
    // The content sits under the member root, the same wrapping that _SendModificationsToServerThr
    // puts around a block it sends.
    const JSON::Value* root = json.FindEx(L"root").second;
    if (root == nullptr) {
        ls.FailNl(L"Can`t find json root, block id: " + key);
        return;
    }
    auto value = ScheduleBlockValue::CreateNewValue();
    bool read = false;
    try {
        read = value && value->SetFromJson(*root);
    } catch (const std::exception&) {
        read = false;
    }
    if (!read || !value->GetBlock()) {
        ls.FailNl(L"Can`t create media block from JsonValue, block id: " + key);
        return;
    }
    constexpr int64_t kDayMs = 86400000;
    // Integer division cuts the local milliseconds down to the day: 262800000 is three days and
    // one hour, and 262800000 / 86400000 * 86400000 gives 259200000. The value keeps the day here,
    // and the time of day is held with the content.
    value->Init(block.BlockDateTime / kDayMs * kDayMs, value->GetBlock());
    const std::shared_ptr<media::MediaElemsBlock>& content = value->GetBlock();
    // Set from the service's record after the JSON has been read, so they win over what the text
    // may hold. The id is also the storage key, and the stamp is what the next comparison checks.
    content->SetScheduleID(block.ScheduleId);
    content->SetDbId(block.BlockId);
    content->SetDbTimestamp(block.TimeStamp);
    ls.SNl() << L"DateTime='"
             << DateTime::PutTime<wchar_t, false, false>(value->GetBlockDateTime().Utc(), L"%Y-%m-%d %H:%M:%S").ToString()
             << L"' BlockId=" << key << L" Stamp=" << block.TimeStamp;
    changes.push_back({key, std::move(value)});
}

// Takes the list by value because it adds the fetched blocks and then moves it into the storage.
// Blocks that could not be prepared are logged and the rest are applied. Start times are set even
// when no block has changed.
ErrInfo ScheduleController::_ApplyChangesThr(ChangeList changes, DateTime::Time day, const DbBlockList& blocks,
                                             const std::shared_ptr<MelvarDbServiceCommon::RootSettings>& startTimeFix) {
    KARBIS_SCHEDULE_CHECK_THR();
    Dbg::LogStream ls(__func__, _log);
    ls.Ok();
    const ErrInfo prepared = _PrepareStorageChangesThr(changes, blocks);
    if (!prepared.IsOk())
        ls.Fail().Log(prepared);
    const bool ran = _RunOnBrainThr([&] {
        if (startTimeFix && startTimeFix->BinaryData && !startTimeFix->BinaryData->empty()) {
            const std::vector<uint8_t>& data = *startTimeFix->BinaryData;
            // Called without a notice of the single changes. The message that follows carries the
            // date alone, without values, since the whole day was just read.
            _SetFixStartTimeFromBufferMthr(day, data.data(), data.size(), false);
            JSON::Value stfx;
            stfx.SetTypeObject();
            stfx[L"Date"] = schedule_controller::LocalDayText(day);
            _SendWebMessageMthr(schedule_controller::kStfxTag, stfx);
        }
        if (changes.empty()) {
            ls.S() << L" No changes detected";
            return;
        }
        // Counted before the list is moved away, and before the deletions of replaced temporary
        // blocks join it, so the logged numbers cover what the service changed.
        size_t updates = 0;
        for (const auto& item : changes)
            updates += item.value ? 1 : 0;
        const size_t deletions = changes.size() - updates;
        // Must come before the write: it asks the index whether a block is new and which temporary
        // block it replaces, and its deletions have to go in with the same write.
        _ApplyNewBlocksCreatedOnServerMthr(changes);
        _storage->SetValues(std::move(changes), nullptr);
        if (updates != 0)
            ls.S() << L" Update blocks. Count=" << updates;
        if (deletions != 0)
            ls.S() << L" Delete blocks. Count=" << deletions;
    });
    if (!ran)
        ls.Fail(L" Brain call failed");
    return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
}

// A filler block made here lives under a temporary id until the service returns it with a database
// id; the filler block id links the two. If temporary block 4294967296 comes back as 812, the list
// holds the new block 812 and gains a deletion of 4294967296, and the event maps the old id to the
// new block. The block thus changes its id in one write.
void ScheduleController::_ApplyNewBlocksCreatedOnServerMthr(ChangeList& changes) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    auto replaced = std::make_shared<NewBlockCreatedOnServerEvent::BlockMap>();
    // By index: the list grows by the deletions of the temporary blocks.
    for (size_t i = 0; i < changes.size(); ++i) {
        // A shared copy, not a reference into the list: push_back below may move the list's
        // elements, while value keeps the block alive. The added deletions have no value and are
        // passed over when the loop reaches them.
        const auto value = std::dynamic_pointer_cast<const ScheduleBlockValue>(changes[i].value);
        if (!value || !value->GetBlock() || _playerId.empty())
            continue;
        const std::shared_ptr<media::MediaElemsBlock>& block = value->GetBlock();
        // Blocks of other owners have no temporary copy here, and a block whose database id is
        // already indexed is an ordinary update.
        if (block->GetFillerOwnerId() != _playerId || !_blockIdx.FindBlockById(block->GetDbId()).IsEnd())
            continue;
        const ScheduleIter tmp = _blockIdx.FindTmpBlockByFillerId(block->GetFillerBlockId());
        if (tmp.IsEnd())
            continue;
        (*replaced)[tmp.GetBlockId()] = block;
        changes.push_back({std::to_wstring(tmp.GetBlockId()), nullptr});
    }
    if (!replaced->empty())
        _brain.FireAsyncEvent(std::make_shared<NewBlockCreatedOnServerEvent>(std::move(replaced)));
}

void ScheduleController::_SetFixStartTimeFromBufferMthr(DateTime::Time day, const uint8_t* data, size_t length,
                                                        bool notify) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    JSON::Value stfx;
    // Without notify no list of changes is built. With it a message goes out only if at least one
    // start time has really changed.
    if (_blockIdx.SetFixStartTimesFromBuffer(day, data, length, notify ? &stfx : nullptr) && notify)
        _SendWebMessageMthr(schedule_controller::kStfxTag, stfx);
}

// Turns a single change event into the list form used by the reload, so that parsing, replacement
// of temporary blocks and storing follow one path.
void ScheduleController::_OnMsgScheduleBlockChangedThr(const std::shared_ptr<Network::JsonMsg>& msg) {
    KARBIS_SCHEDULE_CHECK_THR();
    const auto* change = dynamic_cast<const Network::JsonMsgBlockChange*>(msg.get());
    if (change == nullptr)
        return;
    // A copy, since the message is const and the deletion mark has to be added: the event tells of
    // a deletion by its change type, while the list expects the Deleted flag.
    MelvarDbServiceCommon::ScheduleBlock block = change->Record.Block;
    if (change->Record.Change == MelvarDbServiceCommon::ChangeType::Deleted)
        block.Deleted = true;
    const DateTime::Time day =
        DateTime::Time::FromLocalMillisec(static_cast<uint64_t>(block.BlockDateTime)).DayStartLocal();
    // Its failures are in its own record.
    _ApplyChangesThr(ChangeList(), day, DbBlockList{std::move(block)}, nullptr).Silent();
}

// The parts are views into text, which must outlive them. Empty parts inside are kept and one at
// the end is not: "a//b/" split at the slash gives "a", "" and "b". Empty text gives no parts.
std::vector<std::wstring_view> SplitString(std::wstring_view text, std::wstring_view separators) {
    std::vector<std::wstring_view> parts;
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t cut = text.find_first_of(separators, begin);
        if (cut == std::wstring_view::npos) {
            parts.push_back(text.substr(begin));
            break;
        }
        parts.push_back(text.substr(begin, cut - begin));
        begin = cut + 1;
    }
    return parts;
}

std::wstring ScheduleController::_GetGapFillerSettingsKey() const {
    return L"schedule\\" + std::to_wstring(_scheduleId) + L"\\GAP_FILLER.json";
}

void ScheduleController::_OnMsgSettingsChangedThr(const std::shared_ptr<Network::JsonMsg>& msg) {
    KARBIS_SCHEDULE_CHECK_THR();
    const auto* changed = dynamic_cast<const Network::JsonMsgSettingsChangedEvent*>(msg.get());
    if (changed == nullptr)
        return;
    const MelvarDbServiceCommon::SettingsEvent& event = changed->Event;
    const std::vector<std::wstring_view> parts = SplitString(event.Key, L"\\/");
    // A gap-filler key has three parts and stops here; _OnSettingsChangedMthr deals with it.
    if (parts.size() != 4 || parts[0] != L"schedule" || parts[3] != L"start_time.fix")
        return;
    // Read as the service writes it: blanks and a sign allowed, digits up to the first other.
    const long long id = std::wcstoll(std::wstring(parts[1]).c_str(), nullptr, 10);
    if (id != static_cast<long long>(_scheduleId))
        return;
    const DateTime::Time day = DateTime::Time::FromLocalStringW(std::wstring(parts[2]), L"%Y-%m-%d");
    // A zero time stands for a day that could not be read. A message without binary data changes
    // nothing, so existing start times stay.
    if (day.Ns() == 0 || !event.BinaryData)
        return;
    const std::vector<uint8_t>& data = *event.BinaryData;
    // Here the single changes are reported to the web side, unlike in the reload. The data belongs
    // to the message, which outlives the wait.
    _RunOnBrainThr([&] { _SetFixStartTimeFromBufferMthr(day, data.data(), data.size(), true); });
}

bool ScheduleController::_SetCustomizableParamsMthr(const MelvarDbServiceCommon::CustomizableParams& params) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    // The service may report the schedule that is already in use; if nothing else is customised,
    // the stored record is left as it is.
    if (params.IsCustomizableOnlySchedule() && params.ScheduleId && *params.ScheduleId == _scheduleId)
        return true;
    const auto current = schedule_controller::PlayerParametersOf(_brain);
    if (!current)
        return true;
    // Stored values are shared and const, so a copy is changed and stored as a new value. Fields
    // the message does not carry keep what they had. The subscription can then compare the old
    // record with the new one.
    auto updated = std::make_shared<PlayerParametersValue>(*current);
    if (params.ScheduleId)
        updated->ScheduleId = *params.ScheduleId;
    if (params.ScheduleName)
        updated->ScheduleName = *params.ScheduleName;
    if (params.CanScheduleChanged)
        updated->CanScheduleChanged = *params.CanScheduleChanged;
    if (params.PlayerName)
        updated->AppUserName = *params.PlayerName;
    // If the schedule id differs, this write leads to _OnScheduleIdChanged, which restarts the
    // client and the queue.
    _brain.GetKeyStorage()->SetAnyTypeValue(PlayerParametersTypeId, updated,
                                            Storage::OperationInfo::CreateSystem(L"UpdatePlayerParameters"));
    return true;
}

// Sends the request and leaves the local parameters untouched; they change when an
// update_customizable_params message with this client's id arrives. False without a client.
bool ScheduleController::SetCustomizableParamsRemote(const MelvarDbServiceCommon::CustomizableParams& params) const {
    const auto client = GetDbServiceClient();
    return client && client->SetCustomizableParams(client->GetClientId(), params);
}

void ScheduleController::_OnConnectedMthr() {
    KARBIS_SCHEDULE_CHECK_MTHR();
    _SendAllModificationsToServerMthr();
}

void ScheduleController::_SendAllModificationsToServerMthr() {
    KARBIS_SCHEDULE_CHECK_MTHR();
    const auto client = GetDbServiceClient();
    if (client && client->IsAtLeastOneConnection())
        _SendModificationsToServerMthr(_GetAllModificationsMthr());
}

// The modified flag lives in the stored value, so changes made before a restart or during a lost
// connection are found again here.
std::vector<std::shared_ptr<const Storage::ValueBase>> ScheduleController::_GetAllModificationsMthr() const {
    KARBIS_SCHEDULE_CHECK_MTHR();
    std::vector<std::shared_ptr<const Storage::ValueBase>> modified;
    _storage->EnumerateValues<ScheduleBlockValue>(
        [&](const std::wstring&, const std::shared_ptr<const ScheduleBlockValue>& value) {
            if (value && value->GetModifiedFlag())
                modified.push_back(value);
            return true;
        });
    return modified;
}

void ScheduleController::_SendModificationsToServerMthr(std::vector<std::shared_ptr<const Storage::ValueBase>>&& blocks) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    const auto client = GetDbServiceClient();
    // Without a connection nothing is queued. The blocks keep their flag, and _OnConnectedMthr
    // collects them once the service is usable.
    if (!client || !client->IsAtLeastOneConnection() || blocks.empty())
        return;
    _queue->OnEvent(std::make_shared<ScheduleControllerSendModificationsEvent>(std::move(blocks)));
}

// A block without a database id is created in one step. One that has an id goes through begin and
// end of an edit, and its content is sent only after the service has accepted the begin.
void ScheduleController::_SendModificationsToServerThr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_THR();
    namespace db = MelvarDbServiceCommon;
    const auto* send = dynamic_cast<const ScheduleControllerSendModificationsEvent*>(&event);
    if (send == nullptr)
        return;
    for (const auto& stored : send->Blocks) {
        const auto client = GetDbServiceClient();
        // What is not sent stays modified and goes at the next connection.
        if (!client || !client->IsAtLeastOneConnection())
            return;
        const auto value = std::dynamic_pointer_cast<const ScheduleBlockValue>(stored);
        if (!value || !value->GetBlock())
            continue;
        const media::MediaElemsBlock& content = *value->GetBlock();
        db::ScheduleBlock block;
        block.ScheduleId = _scheduleId;
        // The day plus the planned begin, cut to whole milliseconds: 259200000 and a begin of
        // 3600.5 s give 262800500. This is the reverse of the split made when a block is received.
        block.BlockDateTime =
            value->GetBlockDateMs() + static_cast<int64_t>(std::trunc(content.GetPlannedBlockBeginSec() * 1000.0));
        block.PlistType = db::PlistBlockType::Block;
        block.BlockId = content.GetDbId();
        block.TimeStamp = block.BlockId != 0 ? content.GetDbTimestamp() : 0;
        block.Deleted = false;
        // Delayed because writing the content as JSON is wasted when the service refuses the edit.
        // The begin request therefore goes out without it.
        const auto fillJson = [&] {
            JSON::Value json;
            content.GetToJson(json[L"root"]);
            block.BlockJson = json.GetString();
        };
        if (block.BlockId == 0) {
            fillJson();
            client->CreateBlock(block);
            continue;
        }
        ResultOrErr<std::map<uint32_t, db::BeginEditBlockResult>> begun = client->BlockBeginEdit(block);
        // Only this block's own acceptance lets its content go; a refusal is not cancelled.
        const bool accepted = begun.IsOk() && !begun.Result.empty() && begun.Result.begin()->first == block.BlockId &&
                              (begun.Result.begin()->second.Result == db::BeginEditBlockState::Success ||
                               begun.Result.begin()->second.Result == db::BeginEditBlockState::SuccessBlockWasChanged);
        begun.Silent();
        if (!accepted)
            continue;
        fillJson();
        client->BlockEndEdit(block).Silent();
    }
}

// Puts a filler element into this player's filler block around the gap's begin, or into a new one,
// stores the block as modified and queues it for the service. Returns the element's place in the
// index, or an empty iterator for a null element or one that cannot be found after the write.
ScheduleIter ScheduleController::AddFillerElemToScheduleMthr(const std::shared_ptr<media::MediaElem>& elem,
                                                             const GapFillerContext& context) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    if (!elem)
        return ScheduleIter();
    DateTime::Time begin = context.GapBegin;
    DateTime::Time end = context.BlockLimit;
    // A gap that begins at or after its limit is given the last second before the limit, so the
    // length stays positive.
    if (!(begin < end))
        begin = DateTime::Time(end.Ns() - 1000000000LL);
    // A filler block does not cross a full hour. A gap from 10:20 with a limit at 11:30 ends at
    // 11:00 and hourStart is 10:00; with a limit at 10:45 the end stays 10:45.
    const DateTime::Time hourAfter = begin.NextHourStart();
    if (hourAfter < end)
        end = hourAfter;
    const DateTime::Time hourStart(hourAfter.Ns() - schedule_controller::kHourNs);

    // This player's filler block that covers the begin, looked for backwards from the end.
    ScheduleIter it = _blockIdx.FindBlockByTimeGe(end);
    // Steps to the last block that begins before end. When no block begins at or after it, that is
    // the last block of all.
    it = it.IsEnd() ? _blockIdx.GetLastBlockByTime() : it.PrevBlock();
    std::shared_ptr<media::MediaElemsBlock> block;
    uint64_t blockId = 0;
    for (; !it.IsEnd(); it = it.PrevBlock()) {
        const auto found = it.GetBlock();
        if (!found)
            continue;
        const DateTime::Time blockBegin = it.GetBlockTime();
        const DateTime::Time blockEnd(blockBegin.Ns() +
                                      static_cast<int64_t>(found->GetPlannedBlockDurationSec() * 1e9));
        // Going backwards, a block that ended by the start of the hour ends the search: with
        // hourStart 10:00, one running from 9:30 to 10:00 stops it.
        if (!(hourStart < blockEnd))
            break;
        // Both ends count as covered, so a filler block from 10:05 to 10:20 also takes an element
        // for a gap that begins at 10:20. Without a player id no block can be recognised as this
        // player's own, and a new one is made.
        if (!(begin < blockBegin) && !(blockEnd < begin) && !_playerId.empty() &&
            found->GetFillerOwnerId() == _playerId) {
            // The stored block is not changed in place. The element joins a copy, which replaces
            // the original under the same key through the storage, so subscribers get an old and a
            // new object.
            block.reset(found->Clone());
            blockId = it.GetBlockId();
            break;
        }
    }
    if (!block) {
        block = std::make_shared<media::MediaElemsBlock>();
        block->SetBlockType(media::MediaElemBlockType::Regular);
        block->SetName(L"AUTO BLOCK");
        block->SetBlockBehaviour(media::MediaElemBlockBehaviour::BroadCast);
        block->SetBlockFlags(block->GetBlockFlags() | 0x20 | 0x40);
        block->SetScheduleID(_scheduleId);
        // Seconds from local midnight and length in seconds: a gap from 10:20 to 11:00 gives 37200
        // and 2400 on a day without a clock change.
        block->SetPlannedBlockBeginSec(static_cast<double>(begin.Ns() - begin.DayStartLocal().Ns()) / 1e9);
        block->SetPlannedBlockDurationSec(static_cast<double>(end.Ns() - begin.Ns()) / 1e9);
        // Database id 0 makes the sender create the block instead of editing it. The owner and the
        // new unique filler id let _ApplyNewBlocksCreatedOnServerMthr recognise it when the
        // service returns it.
        block->SetDbId(0);
        block->SetFillerOwnerId(_playerId);
        block->SetFillerBlockId(Random::UUIDdata::MakeNewUuid(nullptr));
        blockId = _blockIdx.GenerateBlockTmpId();
    }
    block->AddMediaElem(elem);
    const uint32_t inBlockId = elem->GetInBlockId();
    auto value = std::make_shared<ScheduleBlockValue>();
    value->Init(schedule_controller::LocalMs(begin.DayStartLocal()), block);
    value->SetModifiedFlag(true);
    // The write has to reach the index through the change notification before the lookup below. If
    // the element is not found there, nothing is sent to the service from here.
    _storage->SetAnyTypeValue(std::to_wstring(blockId), value, nullptr);
    const ScheduleIter placed = _blockIdx.FindElemByBlockIdAndInBlockId(blockId, inBlockId);
    if (placed.IsEnd())
        return ScheduleIter();
    _SendModificationsToServerMthr({value});
    return placed;
}

bool ScheduleController::IsMediaElemValidToPlayMthr(const media::MediaElem* elem) const {
    KARBIS_SCHEDULE_CHECK_MTHR();
    return _blockIdx.IsMediaElemValidToPlay(elem);
}

void ScheduleController::_OnSettingsChangedMthr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    const auto* changed = dynamic_cast<const DBSettingsChangedEvent*>(&event);
    const auto* msg = changed ? dynamic_cast<const Network::JsonMsgSettingsChangedEvent*>(changed->Msg.get()) : nullptr;
    if (msg == nullptr)
        return;
    const std::wstring key = _GetGapFillerSettingsKey();
    // Settings messages of other subscriptions and other keys arrive here too and are passed over.
    if (msg->Event.SubscriberId != _settingsSubscription.load() || msg->Event.Key != key)
        return;
    Dbg::LogStream ls("OnGapFillerSettingsChanged", _log);
    ls.Ok();
    const auto stored =
        std::dynamic_pointer_cast<const GapFillerSettingsValue>(_storage->GetAnyTypeValue(GapFillerSettingsTypeId));
    // This version is already stored, for example by a reload that ran just before, so another
    // request is spared.
    if (stored && static_cast<uint64_t>(stored->TimeStamp) == msg->Event.TimeStamp) {
        ls.S() << L" Same TimeStamp";
        return;
    }
    if (!GetDbServiceClient()) {
        ls.Fail(L" _dbServerClientPtr == nullptr");
        return;
    }
    // The request goes out from the own queue: the brain never waits for the service.
    _queue->OnEvent(std::make_shared<Sync::DoVoidFuncEvent>([this, key] { _FetchGapFillerSettingsThr(key); }));
}

void ScheduleController::_FetchGapFillerSettingsThr(const std::wstring& key) {
    KARBIS_SCHEDULE_CHECK_THR();
    Dbg::LogStream ls("OnGapFillerSettingsChanged", _log);
    ls.Ok();
    const auto client = GetDbServiceClient();
    if (!client) {
        ls.Fail(L" _dbServerClientPtr == nullptr");
        return;
    }
    ResultOrErr<std::shared_ptr<MelvarDbServiceCommon::RootSettings>> item = client->SelectSettingsDb(key);
    if (!item.IsOk()) {
        ls.Log(item);
        ls.Fail(L" Can`t read gap filler settings from Db Service");
        return;
    }
    if (!item.Result) {
        ls.Fail(L" Gap filler settings are empty");
        return;
    }
    // A record without text gives an empty string, which stores default settings and the new stamp
    // in place of the old ones.
    const std::wstring text = item.Result->TextData.value_or(std::wstring());
    const auto timeStamp = static_cast<int64_t>(item.Result->TimeStamp);
    ErrInfo stored;
    if (!_RunOnBrainThr([&] { stored = _CreateOrUpdateGapFillerSettingsMthr(text, timeStamp); }))
        ls.Fail(L" Brain call failed");
    // Silent because _CreateOrUpdateGapFillerSettingsMthr writes its own record of what went
    // wrong.
    stored.Silent();
}

// Differs from _FetchGapFillerSettingsThr when the service has no record: a schedule without
// gap-filler settings is no failure here, and what is stored locally stays. Errors go back to the
// reload, which logs them.
ErrInfo ScheduleController::_ReloadGapFillerSettingsThr() {
    KARBIS_SCHEDULE_CHECK_THR();
    Dbg::LogStream ls(__func__, _log);
    ls.Ok();
    const auto client = GetDbServiceClient();
    if (!client) {
        ls.Fail(L" _dbServerClientPtr == nullptr");
        return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
    }
    ResultOrErr<std::shared_ptr<MelvarDbServiceCommon::RootSettings>> item =
        client->SelectSettingsDb(_GetGapFillerSettingsKey());
    if (!item.IsOk()) {
        ls.Log(item);
        ls.Fail(L" Can`t read gap filler settings from Db Service");
    } else if (item.Result) {
        const std::wstring text = item.Result->TextData.value_or(std::wstring());
        const auto timeStamp = static_cast<int64_t>(item.Result->TimeStamp);
        ErrInfo stored;
        if (!_RunOnBrainThr([&] { stored = _CreateOrUpdateGapFillerSettingsMthr(text, timeStamp); }))
            ls.Fail(L" Brain call failed");
        ls.FailIfErr(stored);
    }
    return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
}

// Empty text stores default settings; text that is not JSON leaves the stored settings untouched;
// JSON that can be read in part is stored with what was read and reported as a failure.
ErrInfo ScheduleController::_CreateOrUpdateGapFillerSettingsMthr(const std::wstring& text, int64_t timeStamp) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    Dbg::LogStream ls(__func__, _log);
    ls.Ok();
    auto value = std::make_shared<GapFillerSettingsValue>();
    if (!text.empty()) {
        JSON::Value json;
        bool parsed = false;
        try {
            parsed = JSON::Value::Parse(std::wstring_view(text), json);
        } catch (const std::exception&) {
            parsed = false;
        }
        if (!parsed) {
            ls.Fail(L" Can`t parse gap filler settings");
            return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
        }
        // What could be read is kept: a partly valid record still serves its windows.
        ErrInfo read;
        try {
            read = value->Settings.Deserialize(json);
        } catch (const std::exception& e) {
            read = ErrInfo(__func__).AddError(text::UTF8_UTF16(e.what()));
        }
        if (!read.IsOk()) {
            ls.Log(read);
            ls.Fail(L" Can`t serialize gap filler settings");
        }
    }
    // Stored even after a partly failed read, so a message with the same stamp does not fetch the
    // same text again.
    value->TimeStamp = timeStamp;
    _storage->SetAnyTypeValue(GapFillerSettingsTypeId, value, nullptr);
    ls.S() << L" TimeStamp=" << timeStamp;
    return ls.MoveToErrInfo(__func__, __FILE__, __LINE__);
}

// ---- brain-thread events

void ScheduleController::_OnNewHourMthr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    // Done on the brain thread before the event goes on to the queue, since the index has no lock.
    _blockIdx.PruneFixStartTimes(DateTime::Now());
    _queue->OnEvent(schedule_controller::CopyTimeEvent<Sync::NewHourEvent>(event));
}

void ScheduleController::_SendWebMessageMthr(std::string_view tag, const JSON::Value& json) const {
    if (_notify != nullptr)
        _notify->SendStringData(tag, json.GetStringUtf8());
}

// Records the start of an element in two places: in the player state, which the constructor reads
// after a restart, and in the index, which serves the running player.
void ScheduleController::_OnElementStartedPlayingMthr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    const auto* started = dynamic_cast<const ElemToPlayerEvent*>(&event);
    if (started == nullptr || !started->Element)
        return;
    const PlayerElement& element = *started->Element;
    const auto& block = element.GetBlock();
    const auto& elem = element.GetElem();
    const auto& playLog = element.GetElemPlayLogInfo();
    if (!block || !elem || !playLog)
        return;
    // The day is that of the block's begin, so an element that plays after midnight in a block
    // from the evening before belongs to the earlier day. A temporary block has database id 0 and
    // gives an incomplete key, for which the index keeps no start time.
    const FixStartTimeKey key(element.GetBlockTime().DayStartLocal(), block->GetDbId(), elem->GetInBlockId());
    const DateTime::Time playTime = playLog->PlayTime;

    const auto& storage = _brain.GetKeyStorage();
    if (storage) {
        const auto state = std::dynamic_pointer_cast<const PlayerStateValue>(storage->GetAnyTypeValue(PlayerStateTypeId));
        // A fresh folder has no record yet: it is made with its defaults here, or a restart
        // would not know what played and would play the block again.
        auto updated = state ? std::make_shared<PlayerStateValue>(*state) : std::make_shared<PlayerStateValue>();
        StartTimeFixInfo last;
        last.ScheduleId = playLog->ScheduleId.value_or(0);
        last.Date = key.Day;
        last.StartTime = playTime;
        last.BlockId = key.BlockId;
        last.ElemInBlockId = key.ElemId;
        updated->LastPlayedElem = last;
        storage->SetAnyTypeValue(PlayerStateTypeId, updated, nullptr);
    }

    // The web side hears of it only when the index has changed; the same element with the same
    // time again sends nothing.
    if (_blockIdx.SetFixStartTime(key, playTime) && _notify != nullptr) {
        JSON::Value stfx;
        stfx.SetTypeObject();
        stfx[L"Date"] = schedule_controller::LocalDayText(key.Day);
        JSON::Value& values = stfx[L"Values"];
        values.SetTypeArray();
        key.ToJson(values[0UL], playTime);
        _SendWebMessageMthr(schedule_controller::kStfxTag, stfx);
    }
}

// Tells the web side of a file's new state by its original path. Without a sink the message is not
// built at all.
void ScheduleController::_OnNewFileCapturedMthr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    const auto* captured = dynamic_cast<const FileKeeperCapturedNewFileEvent*>(&event);
    if (captured == nullptr || _notify == nullptr)
        return;
    JSON::Value fknf;
    fknf.SetTypeObject();
    fknf[L"FilePath"] = captured->OrigPath;
    fknf[L"FileState"] = SingleFileStateEnumToName(captured->State);
    _SendWebMessageMthr(schedule_controller::kFknfTag, fknf);
}

void ScheduleController::_OnBlocksChangedMthr(const std::vector<Storage::NotifyStruct>& changes) {
    // The new value is looked at first, because an update carries both values and must not count
    // as a deletion. Changes whose values are no schedule blocks pass without effect.
    for (const Storage::NotifyStruct& change : changes) {
        std::shared_ptr<WebNotify> notify;
        if (const auto newer = std::dynamic_pointer_cast<const ScheduleBlockValue>(change.newValue)) {
            _AddBlockToIndexLoggedMthr(change.key, newer);
            notify = CreateBlockChangedNotify(
                newer, change.oldValue ? WebNotifyObjectStateType::Changed : WebNotifyObjectStateType::Created);
        } else if (const auto older = std::dynamic_pointer_cast<const ScheduleBlockValue>(change.oldValue)) {
            try {
                // A key that is no number has no index entry to remove. It is logged, and the
                // notice of the deletion is collected all the same.
                _blockIdx.Del(schedule_controller::BlockIdFromKey(change.key));
            } catch (const std::exception&) {
                _log.LogRecord("OnBlocksChanged", L"Bad ScheduleBlock key '" + change.key + L"' skipped");
            }
            notify = CreateBlockChangedNotify(older, WebNotifyObjectStateType::Deleted);
        }
        if (notify)
            _webNotifications.CollectNotify(std::move(notify));
    }
}

void ScheduleController::_OnNewSecondMthr() {
    // Notices are gathered as blocks change and sent from this one-second event, so a reload with
    // many blocks does not send a message for every block.
    if (_notify != nullptr && _webNotifications.CanSendNotify())
        _webNotifications.SendNotifyCollect(*_notify);
}

// ---- the index and its queries

void ScheduleController::_AddBlockToIndexMthr(const std::wstring& key,
                                              const std::shared_ptr<const ScheduleBlockValue>& value) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    if (!value)
        return;
    const double beginSec = value->GetBlockTimeSec();
    // Turns seconds into nanoseconds and cuts the rest: a begin of 36000.5 s becomes
    // 36000500000000. It is added to the day's local midnight, so the result is real elapsed time
    // from midnight.
    const int64_t beginNs = static_cast<int64_t>(std::trunc(beginSec * 1e9));
    const DateTime::Time day = DateTime::Time::FromLocalMillisec(static_cast<uint64_t>(value->GetBlockDateMs()));
    const DateTime::Time blockTime(day.Ns() + beginNs);
    // Comes before any change, so a bad key throws and leaves the index as it was. Database ids
    // have 32 bits and temporary ones begin at 4294967296, so the two cannot meet in the same map.
    const uint64_t id = schedule_controller::BlockIdFromKey(key);
    _blockIdx.Add(blockTime, id, value->GetBlock());
    // The keeper learns of the block's files together with the time they are needed, both for
    // blocks read at the start and for later changes.
    if (_fileKeeper != nullptr)
        value->NotifyFileKeeperAboutFiles(blockTime, _fileKeeper);
}

void ScheduleController::_AddBlockToIndexLoggedMthr(const std::wstring& key,
                                                    const std::shared_ptr<const ScheduleBlockValue>& value) {
    // A bad entry is kept from ending the loop over all blocks, both at the start and in a change
    // notification.
    try {
        _AddBlockToIndexMthr(key, value);
    } catch (const std::exception&) {
        _log.LogRecord("AddBlockToIndex", L"Bad ScheduleBlock key '" + key + L"' skipped");
    }
}

void ScheduleController::_GetBlocksByTimeMthr(BlockList* blocks, uint64_t* count, DateTime::Time from,
                                              DateTime::Time to) const {
    // Goes by the begin of a block: one that begins exactly at to belongs to the next span, and
    // one that began before from is left out even if it is still running. Adjoining spans
    // therefore count a block once.
    for (ScheduleIter it = _blockIdx.FindBlockByTimeGe(from); !it.IsEnd() && it.GetBlockTime() < to;
         it = it.NextBlock()) {
        // Adds to the caller's number and does not reset it, so the caller starts from 0. Either
        // output may be null; the reload asks for the count alone.
        if (count != nullptr)
            ++*count;
        if (blocks == nullptr)
            continue;
        const DateTime::Time blockTime = it.GetBlockTime();
        const auto dayMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               blockTime.DayStartLocal().Local().time_since_epoch())
                               .count();
        blocks->push_back(std::make_shared<ScheduleBlock>(static_cast<int64_t>(dayMs), it.GetBlock()));
    }
}

void ScheduleController::GetScheduleBlocksByTime(BlockList& blocks, DateTime::Time from, DateTime::Time to) const {
    // Waits for the brain, so it may be called from other threads, and the captured references
    // stay valid. Found blocks are added to the end of the list.
    _RunOnBrain([&] { _GetBlocksByTimeMthr(&blocks, nullptr, from, to); });
}

void ScheduleController::GetScheduleBlocksByDate(BlockList& blocks, DateTime::Time t) const {
    // From local midnight to the next one, so days of 23 and 25 hours are covered in full.
    GetScheduleBlocksByTime(blocks, t.DayStartLocal(), t.NextDayStartLocal());
}

void ScheduleController::GetScheduleBlocksByDateStr(BlockList& blocks, const std::wstring& date) const {
    GetScheduleBlocksByDate(blocks, DateTime::Time::FromLocalStringW(date, L"%Y-%m-%d"));
}

uint64_t ScheduleController::GetScheduleBlocksCount(DateTime::Time from, DateTime::Time to) const {
    uint64_t count = 0;
    _RunOnBrain([&] { _GetBlocksByTimeMthr(nullptr, &count, from, to); });
    return count;
}

uint64_t ScheduleController::GetScheduleBlocksCount(DateTime::Time t) const {
    return GetScheduleBlocksCount(t.DayStartLocal(), t.NextDayStartLocal());
}

uint64_t ScheduleController::GetScheduleBlocksCount(const std::wstring& date) const {
    return GetScheduleBlocksCount(DateTime::Time::FromLocalStringW(date, L"%Y-%m-%d"));
}

bool ScheduleController::GetStartTimes(DateTime::Time day, JSON::Value& json) const {
    // The result is filled in on the brain thread, where the index may be read, and is complete
    // when _RunOnBrain returns.
    bool result = false;
    _RunOnBrain([&] { result = _blockIdx.GetStartTimes(day, json); });
    return result;
}

bool ScheduleController::SetInvalidScheduleItem(const FixStartTimeKey& key, const ScheduleItemInfo& info) {
    bool result = false;
    _RunOnBrain([&] { result = _blockIdx.SetInvalidScheduleItem(key, info); });
    return result;
}

}  // namespace VexoPlayer

#undef KARBIS_SCHEDULE_CHECK_MTHR
#undef KARBIS_SCHEDULE_CHECK_THR
