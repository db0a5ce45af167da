/*
 * Keeps schedule blocks in a key storage of its own, indexes them by time and answers queries over
 * that index, while a client of the database service feeds messages in. Work is split between two
 * threads: methods ending in Mthr belong to the brain thread, which works on the index, and those
 * ending in Thr to the thread of the own queue. Client messages and the minute and hour ticks
 * cross over through _queue, and public queries cross the other way through _RunOnBrain. Block
 * changes in the storage update the index and collect web notifications, which go out on the
 * second tick. ServiceStarted has to come first, as it loads the storage, fills the index and then
 * starts queue and client; ServiceStopping takes these down again.
 */
#include "ScheduleController.h"

#include <cmath>
#include <exception>
#include <stdexcept>

#include "CoreBaseBrain.h"
#include "CoreEvents.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "IEventQueue.h"
#include "JsonMsg/CustomLoginParameters.h"
#include "JsonMsg/JsonMsgConnectionParams.h"
#include "JsonMsg/JsonMsgRedundancy.h"
#include "JsonMsg/Schedules.h"
#include "PlayLogController.h"
#include "PlayerElement.h"
#include "PlayerEvents.h"
#include "PlayerInternalParameters.h"
#include "PlayerParameters.h"
#include "PlayerState.h"
#include "PlayerStorage.h"
#include "ScheduleBlock.h"
#include "VexoPlayerBrain.h"
#include "WebSocketController.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "fs/path_helpers.h"
#include "json/json_value.h"
#include "JsonMsg/ElemPlayLogInfo.h"
#include "media-elem.h"
#include "media-elems-block.h"
#include "os/sys_error_text.h"
#include "stats/Statistics.h"
#include "storage/IKeyStorage.h"
#include "storage/IKeyStorageFiler.h"
#include "storage/KeyStorageLogger.h"
#include "storage/KeyStorageProxy.h"
#include "text/text_conv.h"
#include "time/hrt.h"

// The thread rule of the controller: a method on the wrong thread leaves one record and goes on.
#define KARBIS_SCHEDULE_CHECK_MTHR() \
    (void)(_CheckMthr() || (_LogAssert(L"_CheckMthr()", __func__, __LINE__), false))
// A macro and not a function, so that __func__ names the method that made the check.
#define KARBIS_SCHEDULE_CHECK_THR() (void)(_CheckThr() || (_LogAssert(L"_CheckThr()", __func__, __LINE__), false))

namespace VexoPlayer {

namespace schedule_controller {

constexpr std::string_view kStfxTag = "stfx";
constexpr std::string_view kFknfTag = "fknf";

// The database's block id from a stored block's key: decimal digits after optional blanks.
uint64_t BlockIdFromKey(const std::wstring& key) {
    // Throws std::invalid_argument when there is no digit and std::out_of_range when the number is
    // too large, so callers catch std::exception. Text after the digits is ignored: "42x" gives
    // 42.
    return std::stoull(key, nullptr, 10);
}

std::wstring LocalDayText(DateTime::Time day) {
    return DateTime::PutTime<wchar_t, false, false>(day.Utc(), L"%Y-%m-%d").ToString();
}

// Null when the brain has no key storage or the stored value has another class, so callers test
// the result before use.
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
    // The handler gets the event by reference, while the queue handles it later on its own thread,
    // so it needs a copy that lives on its own.
    if (const auto* typed = dynamic_cast<const E*>(&event))
        return std::make_shared<E>(*typed);
    return std::make_shared<E>(0);
}

}  // namespace schedule_controller

// The proxy is built from _storage, so _storage has to be declared before _storageProxy in the
// class. Looking up other controllers is left to _InitMthr; here the handlers are attached and the
// last start time is restored.
ScheduleController::ScheduleController(Brain& brain, const std::shared_ptr<Storage::IKeyStorageFiler>& filer,
                                       ControllerId id)
    : Controller(brain, id),
      _playerBrain(brain),
      _filer(filer),
      _storage(Storage::CreateKeyStorage()),
      _storageProxy(Storage::CreateKeyStorageProxy(_storage, brain)),
      _filerId(Storage::IKeyStorageFiler::kInvalidStorageId),
      _queue(Sync::EventQueueFactory::CreateEventQueue()),
      _log(L"ScheduleCtrl", true, 1),
      _eventStatistic(std::make_unique<DurStatistic>(L"STATISTICS: ScheduleCtrl::Events (ms)")) {
    // The factor turns clock ticks into milliseconds: at 10,000,000 ticks a second it is 0.0001,
    // so 25,000 ticks count as 2.5 ms.
    _eventStatistic->Init(1, 1000.0 / static_cast<double>(hrt::GetClockFreq()));

    // The element that played last keeps its fixed start time over a restart.
    const auto& brainStorage = _brain.GetKeyStorage();
    if (brainStorage) {
        const auto state =
            std::dynamic_pointer_cast<const PlayerStateValue>(brainStorage->GetAnyTypeValue(PlayerStateTypeId));
        // The counterpart is _OnElementStartedPlayingMthr, which writes this record; the fields
        // read here must stay the ones written there.
        if (state && state->LastPlayedElem) {
            const StartTimeFixInfo& last = *state->LastPlayedElem;
            _blockIdx.SetFixStartTime(FixStartTimeKey(last.Date, last.BlockId, last.ElemInBlockId), last.StartTime);
        }
    }

    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { _InitMthr(); });
    _brain.AddEventHandler(Sync::EventIds::ServiceStopping, [this](const Sync::Event&) { _DeinitMthr(); });
    _brain.AddEventHandler(Sync::EventIds::NewHour, [this](const Sync::Event& e) { _OnNewHourMthr(e); });
    _brain.AddEventHandler(EventIds::DbServiceUsable, [this](const Sync::Event&) { _OnConnectedMthr(); });
    _brain.AddEventHandler(EventIds::ElemToPlayer, [this](const Sync::Event& e) { _OnElementStartedPlayingMthr(e); });
    _brain.AddEventHandler(EventIds::DbSettingsChanged, [this](const Sync::Event& e) { _OnSettingsChangedMthr(e); });
    if (brainStorage) {
        // The brain's storage does not belong to this controller, so the subscription is handed to
        // StoreKvsSubscription. The subscriptions on the own _storage below are not kept.
        StoreKvsSubscription(brainStorage->SubscribeValueChangedByType(
            PlayerParametersTypeId,
            [this](const std::vector<Storage::NotifyStruct>& changes) { _OnScheduleIdChanged(changes); }));
    }
    const std::shared_ptr<Storage::KeyStorageLogger> changeLog = _brain.GetKeyStorageLogger();
    // The logger is captured by shared pointer and so lives as long as the handler; it may be
    // null.
    _storage->SubscribeAnyValueChanged([changeLog](const std::vector<Storage::NotifyStruct>& changes) {
        if (changeLog)
            changeLog->AddExternalStorageLoggingNotify(changes);
    });
    // Keeps the index in step with the storage: code that changes blocks writes to _storage and
    // makes no index call of its own.
    _storage->SubscribeValueChangedByType(
        ScheduleBlockTypeId, [this](const std::vector<Storage::NotifyStruct>& changes) { _OnBlocksChangedMthr(changes); });
    _brain.AddEventHandler(Sync::EventIds::NewSecond, [this](const Sync::Event&) { _OnNewSecondMthr(); });
    // The minute tick goes on to the queue because the event statistics are filled and printed on
    // that thread.
    _brain.AddEventHandler(Sync::EventIds::NewMinute, [this](const Sync::Event& e) {
        _queue->OnEvent(schedule_controller::CopyTimeEvent<Sync::NewMinuteEvent>(e));
    });
    _brain.AddEventHandler(EventIds::FileKeeperCapturedNewFile,
                           [this](const Sync::Event& e) { _OnNewFileCapturedMthr(e); });

    // Remembered so that the destructor removes the listener only if it was added.
    _queueListening = _queue->AddListener(this).IsOk();
}

ScheduleController::~ScheduleController() {
    // The queue stops first, so that no event is being handled while the members it uses are taken
    // down.
    _queue->Stop(true).Silent();
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> client;
    {
        std::lock_guard<std::mutex> lock(_clientMutex);
        // Taken out under the lock but stopped outside it, so a thread calling GetDbServiceClient
        // meanwhile gets null at once and does not wait for Stop.
        client = std::move(_client);
    }
    if (client)
        client->Stop();
    if (_queueListening)
        _queue->DelListener(this).Silent();
}

// ---- threads

bool ScheduleController::_CheckThr() const {
    // An empty id means that no queue thread is known, before the start or after a stop; any
    // thread passes then.
    const std::thread::id id = _queueThreadId.load();
    return id == std::thread::id() || id == std::this_thread::get_id();
}

bool ScheduleController::_CheckMthr() const {
    // Empty before _InitMthr and again once _DeinitMthr has begun; in both phases the check lets
    // any thread through.
    const std::thread::id id = _brainThreadId.load();
    return id == std::thread::id() || id == std::this_thread::get_id();
}

void ScheduleController::_LogAssert(const wchar_t* check, const char* method, int line) const {
    // The record goes to the debug log of the environment, not to _log; without one the failed
    // check leaves no trace.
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

void ScheduleController::_RunOnBrain(const std::function<void()>& func) const {
    // Callers pass lambdas that capture their locals by reference, so this must not return before
    // func has run.
    _brain.DoVoidFuncSync(func);
}

void ScheduleController::AddEventForProcessing(const std::shared_ptr<Sync::Event>& event) {
    // Does not wait for the result: _OnEvent handles the event later on the queue thread, and an
    // id it does not know is only logged.
    _queue->OnEvent(event);
}

// ---- lifecycle

void ScheduleController::_InitMthr() {
    _log.LogRecord("_InitMthr", L"Starting...");
    // Set before the index is filled and the client is made, since both steps check for the brain
    // thread.
    _brainThreadId = std::this_thread::get_id();
    Dbg::LogStream ls(__func__, _log);

    // A controller that is not found is logged and the start goes on; later code tests _fileKeeper
    // and _webSocket for null and leaves out the work that needs them.
    if (auto* keeper = _brain.FindController<FileKeeperController>(ToUnsigned(ControllerId::FileKeeper)))
        _fileKeeper = keeper->GetFileKeeper();
    else
        ls.LogRecord(L"Can`t find FileKeeperController");
    _webSocket = _brain.FindController<WebSocketController>(ToUnsigned(ControllerId::WebSocket));
    if (_webSocket == nullptr)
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
    // The cast gives the list one element type: &_storageFolder points to a non-const string, the
    // addresses of the two locals to const ones. A folder that cannot be made is logged and the
    // rest are still tried.
    for (const std::wstring* folder : {static_cast<const std::wstring*>(&_storageFolder), &backup, &edit}) {
        if (!fs::CreateFoldersForPath(*folder))
            ls.LogRecord(L"Can`t create folder '" + *folder + L"'");
    }
    if (_filer) {
        // Registration comes before the read, which works by the id returned here; _DeinitMthr
        // uses the same id to remove the storage. Failure of either step is logged and does not
        // end the start.
        _filerId = _filer->AddKeyStorage(_storage, _storageFolder.c_str(), backup.c_str(), edit.c_str(), _storageProxy);
        if (_filerId == Storage::IKeyStorageFiler::kInvalidStorageId)
            ls.LogRecord(L"Can`t add schedule storage to filer");
        else if (!_filer->ClearAndReadKeyStorage(_filerId))
            ls.LogRecord(L"Schedule storage read with errors");
    }

    const auto internal = schedule_controller::InternalParametersOf(_brain);
    if (!internal)
        ls.LogRecord(L"Can`t find player internal parameters");
    // Both settings are in place before the enumeration below adds the first block. Without
    // internal parameters the use of the local network is on.
    _blockIdx.SetFileKeeper(_fileKeeper);
    _blockIdx.SetUseLocalNetwork(internal ? internal->Advanced.ScheduleParameters.UseLocalNetwork : true);

    _storage->EnumerateValues<ScheduleBlockValue>(
        [this](const std::wstring& key, const std::shared_ptr<const ScheduleBlockValue>& value) {
            // The logging variant is used so that a malformed key costs one block and not the
            // whole start.
            _AddBlockToIndexLoggedMthr(key, value);
            return true;
        });

    // Comes last, so that messages of the service are handled only once the index is filled. If it
    // fails the controller stays up, and queries still work on the blocks already loaded.
    _InitDbServerClientMthr();
    ls.Ok();
}

void ScheduleController::_DeinitMthr() {
    // From here on the brain thread is gone: 110003 runs on the stopping thread.
    _brainThreadId = std::thread::id();
    _log.LogRecord("_DeinitMthr", L"Starting...");
    Dbg::LogStream ls(__func__, _log);
    // Queue and client stop before the storage leaves the filer, so no message is handled between
    // the two steps.
    _DeinitDbServerClientMthr();
    if (_filer && _filerId != Storage::IKeyStorageFiler::kInvalidStorageId) {
        _filer->RemoveKeyStorage(_filerId);
        // Marks the storage as removed, so a second call would skip the removal.
        _filerId = Storage::IKeyStorageFiler::kInvalidStorageId;
    }
    ls.Ok();
}

// Sets up a new client whose login is built from the parameters as they stand now, which is how a
// changed schedule id takes effect. Storage, index and filer registration are left as they are.
void ScheduleController::_ResetMthr() {
    _log.LogRecord("_ResetMthr", L"Starting...");
    Dbg::LogStream ls(__func__, _log);
    _DeinitDbServerClientMthr();
    _InitDbServerClientMthr();
    ls.Ok();
}

void ScheduleController::_OnScheduleIdChanged(const std::vector<Storage::NotifyStruct>& changes) {
    if (changes.empty())
        return;
    const auto older = std::dynamic_pointer_cast<const PlayerParametersValue>(changes.front().oldValue);
    const auto newer = std::dynamic_pointer_cast<const PlayerParametersValue>(changes.front().newValue);
    // Other parameter changes end here, as does a change where the old or the new value is
    // missing; a different ScheduleId alone starts the switch.
    if (!older || !newer || older->ScheduleId == newer->ScheduleId)
        return;
    _log.LogRecord("OnScheduleIdChanged", L" Starting...");
    Dbg::LogStream ls("OnScheduleIdChanged", _log);
    // The two events bracket the change: this one goes out while the old client and blocks are
    // still there, ScheduleSwitched after the reset has been carried out.
    _brain.FireSyncEvent(EventIds::ScheduleSwitching);
    if (const auto client = GetDbServiceClient())
        client->Stop();
    // The old client is stopped by now and can bring in no more messages for the old schedule. The
    // index is not touched here; it learns of the deletions through the block subscription.
    _storage->DeleteAllValues();
    _ResetMthr();
    _brain.FireSyncEvent(EventIds::ScheduleSwitched);
    ls.Ok();
}

// ---- database-service client

std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> ScheduleController::GetDbServiceClient() const {
    std::lock_guard<std::mutex> lock(_clientMutex);
    // The caller gets a share of its own, so the client stays alive during the call even if it is
    // replaced meanwhile. Null until a client was made, and in processor mode.
    return _client;
}

void ScheduleController::_StartQueueMthr() {
    _queue->Start().Silent();
    // Read after Start, when the queue has a thread to name. An event handled before this
    // assignment still passes _CheckThr, because the empty id accepts any thread.
    _queueThreadId = _queue->GetQueueThreadId();
}

bool ScheduleController::_InitDbServerClientMthr() {
    KARBIS_SCHEDULE_CHECK_MTHR();
    _log.LogRecord("_InitDbServerClientMthr", L"Starting...");
    Dbg::LogStream ls(__func__, _log);
    // Processor mode runs the queue without a client: ticks and posted events are handled, while
    // GetNetworks and GetSchedules give empty lists.
    if (_playerBrain.IsProcessorMode()) {
        _StartQueueMthr();
        ls.Ok();
        return true;
    }
    const auto& storage = _brain.GetKeyStorage();
    const auto config = storage ? std::dynamic_pointer_cast<const ServerConfigValue>(
                                      storage->GetAnyTypeValue(ServerConfigTypeId))
                                : nullptr;
    // The cast would also accept a class derived from ServerConfigValue; the id check rejects one
    // that reports another type. This and the next two failures return before the queue is
    // started.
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
    // Zero is noted but not refused; the client logs in with it.
    if (parameters->ScheduleId == 0)
        ls.LogRecord(L"InitDbServerClient. ScheduleId is empty");
    _scheduleId = parameters->ScheduleId;
    const int32_t offset = internal->Advanced.ScheduleParameters.SchedulePeriodOffset;
    // Zero and negative offsets give 0. Without the test, -3 would turn into 4294967293 in the
    // unsigned field.
    _windowDays = offset > 0 ? static_cast<uint32_t>(offset) : 0;

    auto login = std::make_shared<MelvarDbServiceCommon::CustomPlayerLoginParameters>();
    login->AppUserName = parameters->AppUserName;
    login->Type = MelvarDbServiceCommon::ClientType::VuvaveZiredo;
    login->SerialNumber = parameters->PlayerId;
    login->ScheduleId = parameters->ScheduleId;
    login->CanScheduleChanged = parameters->CanScheduleChanged;
    // With player id P1 the name has the form P1@module@computer, which tells apart two programs
    // or machines that use the same player id.
    const std::wstring clientName = parameters->PlayerId + L"@" + fs::GetRunningModuleNameW(false, false, 0) + L"@" +
                                    os::GetMyComputerName();
    auto client = MelvarDbServiceCommon::CreateDoubleServerDbClient(config->ClientParams, login, clientName);

    // Runs on the client's thread: hands the message over and does nothing else there.
    Sync::IEventQueue* queue = _queue.get();
    // The raw pointer requires _queue to outlive the client's calls, which is why the destructor
    // stops the client before the members are destroyed.
    client->SetAsyncMessageHandler([queue](const std::shared_ptr<Network::JsonMsg>& msg) {
        // Idle messages are dropped here, before they could wake the queue thread or count in its
        // statistics.
        if (!msg || msg->Msg == L"idle")
            return;
        queue->OnEvent(std::make_shared<ScheduleControllerEvent>(msg));
    });
    {
        std::lock_guard<std::mutex> lock(_clientMutex);
        // Published before the queue starts, so the first event handled there already finds the
        // client.
        _client = client;
    }
    // The queue runs before the client starts, because the client may report its connection as
    // soon as it is up.
    _StartQueueMthr();
    const bool started = client->Start();
    if (!started)
        ls.Fail(L"InitDbServerClient FAILED. Double server client start failed");
    else
        ls.Ok();
    return started;
}

void ScheduleController::_DeinitDbServerClientMthr() {
    // Closed first, so nothing the old client still reports is handled after this.
    _queue->Stop(true).Silent();
    // A later start may bring another thread, which must not be measured against the id of the old
    // one.
    _queueThreadId = std::thread::id();
    // The stopped client stays in _client until _InitDbServerClientMthr puts a new one there, so
    // GetDbServiceClient can still return it.
    if (const auto client = GetDbServiceClient())
        client->Stop();
}

uint32_t ScheduleController::_GetActiveRole() const {
    const auto client = GetDbServiceClient();
    // The whole || expression is the condition: 0 means that role A is active or that there is no
    // client, 1 is everything else.
    return !client || client->IsActive(Redundancy::RedundancyRole::A) ? 0 : 1;
}

std::vector<MelvarDbServiceCommon::ScheduleNetwork> ScheduleController::GetNetworks() const {
    const auto client = GetDbServiceClient();
    // No client gives an empty list, which a caller cannot tell from a service without networks.
    // GetSchedules does the same.
    return client ? client->GetNetworks() : std::vector<MelvarDbServiceCommon::ScheduleNetwork>();
}

std::vector<MelvarDbServiceCommon::Schedule> ScheduleController::GetSchedules(uint32_t networkId) const {
    const auto client = GetDbServiceClient();
    return client ? client->GetSchedules(networkId) : std::vector<MelvarDbServiceCommon::Schedule>();
}

// ---- own queue

void ScheduleController::OnEvent(const std::shared_ptr<Sync::Event>& event) {
    // Takes raw ticks; the factor set in the constructor makes them milliseconds. The time covers
    // handling alone, not the wait in the queue.
    _eventStatistic->Begin(static_cast<int64_t>(hrt::GetClock()));
    _OnEvent(event);
    _eventStatistic->End(static_cast<int64_t>(hrt::GetClock()));
}

void ScheduleController::_OnEvent(const std::shared_ptr<Sync::Event>& event) {
    KARBIS_SCHEDULE_CHECK_THR();
    if (!event)
        return;
    Dbg::LogStream ls(__func__, _log);
    // Success is the starting state; a branch that fails or wants no record overrides it below.
    ls.Ok();
    switch (event->GetId()) {
    case EventIds::ScheduleMessage:
        _OnScheduleMessageThr(*event, ls);
        break;
    case EventIds::ScheduleSendModifications:
        // The events that carry local changes and play logs come with their senders; until then
        // nothing of these ids can be read.
        ls.S() << L" Event=ScheduleControllerSendModificationsEvent";
        ls.Fail(L"evt == nullptr");
        break;
    case EventIds::ScheduleSendLogs: {
        ls.S() << L" Event=ScheduleControllerSendLogsEvent";
        // The id alone does not prove the class, since AddEventForProcessing accepts any event.
        const auto* logs = dynamic_cast<const ScheduleControllerSendLogsEvent*>(event.get());
        if (logs == nullptr) {
            ls.Fail(L"evt == nullptr");
            break;
        }
        _SendLogsToServerThr(logs->Items);
        break;
    }
    case Sync::EventIds::NewMinute:
        _eventStatistic->GetStatData(true).ToLog();
        // The tick comes each minute, so it leaves no record of its own beside the statistics.
        ls.Silent();
        break;
    case Sync::EventIds::NewHour:
        ls.S() << L" Event=NewHour";
        _CheckForNewScheduleThr();
        _SendPlaybackLogsThr();
        break;
    default:
        // An unknown id is named in the record but not counted as a failure.
        ls.S() << L" Event=Undefined EventId=" << event->GetId();
        break;
    }
}

void ScheduleController::_OnScheduleMessageThr(const Sync::Event& event, Dbg::LogStream& ls) {
    const auto* scheduleEvent = dynamic_cast<const ScheduleControllerEvent*>(&event);
    // The client's handler drops null messages, but events may also come in through
    // AddEventForProcessing, so class and message are both tested here.
    if (scheduleEvent == nullptr || !scheduleEvent->Msg) {
        ls.Fail(L"Bad ScheduleControllerEvent");
        return;
    }
    const std::shared_ptr<Network::JsonMsg>& msg = scheduleEvent->Msg;
    ls.S() << L" MsgType=" << msg->Msg;
    if (msg->Msg == L"connection_ready") {
        const auto* ready = dynamic_cast<const Network::JsonMsgConnectionReady*>(msg.get());
        // A message of this name but of another class counts as not ready, the same as one with
        // IsReady false.
        if (ready != nullptr && ready->IsReady) {
            ls.S() << L" Service connection ready...";
            // Asynchronous, so this thread goes on to the reload without waiting for the handlers
            // on the brain, _OnConnectedMthr among them.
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
        // The message is used on both threads: the event carries it to the brain, while the call
        // after it handles it here. Neither side should change it.
        _brain.FireAsyncEvent(std::make_shared<DBSettingsChangedEvent>(msg));
        _OnMsgSettingsChangedThr(msg);
    } else if (msg->Msg == L"update_customizable_params") {
        ls.S() << L" Event=JsonMsgUpdateCustomizableParams";
        if (const auto* update = dynamic_cast<const Network::JsonMsgUpdateCustomizableParams*>(msg.get())) {
            // Copied because the lambda runs later on the brain, when the message may already be
            // gone.
            const MelvarDbServiceCommon::CustomizableParams params = update->Params;
            _brain.DoVoidFuncAsync([this, params] { _SetCustomizableParamsMthr(params); });
        }
    }
}

// The schedule's synchronisation with the service fills these in; for now they only keep the
// thread rule.
ErrInfo ScheduleController::_ReloadScheduleThr() {
    KARBIS_SCHEDULE_CHECK_THR();
    return ErrInfo();
}

void ScheduleController::_CheckForNewScheduleThr() {
    KARBIS_SCHEDULE_CHECK_THR();
}

void ScheduleController::_OnMsgScheduleBlockChangedThr(const std::shared_ptr<Network::JsonMsg>&) {
    KARBIS_SCHEDULE_CHECK_THR();
}

void ScheduleController::_OnMsgSettingsChangedThr(const std::shared_ptr<Network::JsonMsg>&) {
    KARBIS_SCHEDULE_CHECK_THR();
}

void ScheduleController::_SetCustomizableParamsMthr(const MelvarDbServiceCommon::CustomizableParams&) {
    KARBIS_SCHEDULE_CHECK_MTHR();
}

void ScheduleController::_OnConnectedMthr() {
    KARBIS_SCHEDULE_CHECK_MTHR();
}

void ScheduleController::_OnSettingsChangedMthr(const Sync::Event&) {
    KARBIS_SCHEDULE_CHECK_MTHR();
}

// ---- brain-thread events

void ScheduleController::_OnNewHourMthr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    // Old fixed start times are dropped here, on the thread that works on the index; the copied
    // tick then starts the hourly work on the queue thread.
    _blockIdx.PruneFixStartTimes(DateTime::Now());
    _queue->OnEvent(schedule_controller::CopyTimeEvent<Sync::NewHourEvent>(event));
}

void ScheduleController::_SendWebMessageMthr(std::string_view tag, const JSON::Value& json) const {
    if (_webSocket != nullptr)
        _webSocket->SendStringData(tag, json.GetStringUtf8());
}

void ScheduleController::_OnElementStartedPlayingMthr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    const auto* started = dynamic_cast<const ElemToPlayerEvent*>(&event);
    if (started == nullptr || !started->Element)
        return;
    const PlayerElement& element = *started->Element;
    const auto& block = element.GetBlock();
    const auto& elem = element.GetElem();
    const auto& playLog = element.GetElemPlayLogInfo();
    // An element played from outside the schedule has no block, so there is no key to keep its
    // start time under.
    if (!block || !elem || !playLog)
        return;
    // The key joins the local day of the block, its database id and the element's id within the
    // block.
    const FixStartTimeKey key(element.GetBlockTime().DayStartLocal(), block->GetDbId(), elem->GetInBlockId());
    const DateTime::Time playTime = playLog->PlayTime;

    const auto& storage = _brain.GetKeyStorage();
    const auto state =
        storage ? std::dynamic_pointer_cast<const PlayerStateValue>(storage->GetAnyTypeValue(PlayerStateTypeId)) : nullptr;
    if (state) {
        // The stored value is const and may be held by others, so a copy is changed and put in its
        // place. The other fields carry over; with no stored state nothing is written.
        auto updated = std::make_shared<PlayerStateValue>(*state);
        StartTimeFixInfo last;
        last.ScheduleId = playLog->ScheduleId.value_or(0);
        last.Date = key.Day;
        last.StartTime = playTime;
        last.BlockId = key.BlockId;
        last.ElemInBlockId = key.ElemId;
        updated->LastPlayedElem = last;
        storage->SetAnyTypeValue(PlayerStateTypeId, updated, nullptr);
    }

    // SetFixStartTime must stay on the left of &&: it records the time even without a web socket,
    // and swapping the two would lose it. Clients are told only when it returns true.
    if (_blockIdx.SetFixStartTime(key, playTime) && _webSocket != nullptr) {
        JSON::Value stfx;
        stfx.SetTypeObject();
        stfx[L"Date"] = schedule_controller::LocalDayText(key.Day);
        JSON::Value& values = stfx[L"Values"];
        // A single started element gives an array of one entry, with the day standing once beside
        // it.
        values.SetTypeArray();
        key.ToJson(values[0UL], playTime);
        _SendWebMessageMthr(schedule_controller::kStfxTag, stfx);
    }
}

void ScheduleController::_OnNewFileCapturedMthr(const Sync::Event& event) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    const auto* captured = dynamic_cast<const FileKeeperCapturedNewFileEvent*>(&event);
    // The document is meant for web clients alone, so without a socket it is not even built.
    if (captured == nullptr || _webSocket == nullptr)
        return;
    JSON::Value fknf;
    fknf.SetTypeObject();
    fknf[L"FilePath"] = captured->OrigPath;
    fknf[L"FileState"] = SingleFileStateEnumToName(captured->State);
    _SendWebMessageMthr(schedule_controller::kFknfTag, fknf);
}

void ScheduleController::_OnBlocksChangedMthr(const std::vector<Storage::NotifyStruct>& changes) {
    for (const Storage::NotifyStruct& change : changes) {
        std::shared_ptr<WebNotify> notify;
        // A new value means that the block was added or changed, and the old value tells which.
        // With only an old value the block was deleted; if neither is a schedule block, the change
        // is passed over.
        if (const auto newer = std::dynamic_pointer_cast<const ScheduleBlockValue>(change.newValue)) {
            _AddBlockToIndexLoggedMthr(change.key, newer);
            notify = CreateBlockChangedNotify(
                newer, change.oldValue ? WebNotifyObjectStateType::Changed : WebNotifyObjectStateType::Created);
        } else if (const auto older = std::dynamic_pointer_cast<const ScheduleBlockValue>(change.oldValue)) {
            // A key that cannot be parsed here could not be parsed on adding either, so there is
            // no index entry to remove. The deletion is still reported to clients.
            try {
                _blockIdx.Del(schedule_controller::BlockIdFromKey(change.key));
            } catch (const std::exception&) {
                _log.LogRecord("OnBlocksChanged", L"Bad ScheduleBlock key '" + change.key + L"' skipped");
            }
            notify = CreateBlockChangedNotify(older, WebNotifyObjectStateType::Deleted);
        }
        // Collected rather than sent, so a burst of changes can leave together from
        // _OnNewSecondMthr.
        if (notify)
            _webNotifications.CollectNotify(std::move(notify));
    }
}

void ScheduleController::_OnNewSecondMthr() {
    if (_webSocket != nullptr && _webNotifications.CanSendNotify())
        _webNotifications.SendNotifyCollect(*_webSocket);
}

// ---- the index and its queries

void ScheduleController::_AddBlockToIndexMthr(const std::wstring& key,
                                              const std::shared_ptr<const ScheduleBlockValue>& value) {
    KARBIS_SCHEDULE_CHECK_MTHR();
    if (!value)
        return;
    const double beginSec = value->GetBlockTimeSec();
    // For example 3600.5 s becomes 3600500000000 ns; trunc drops any part below a nanosecond.
    const int64_t beginNs = static_cast<int64_t>(std::trunc(beginSec * 1e9));
    const DateTime::Time day = DateTime::Time::FromLocalMillisec(static_cast<uint64_t>(value->GetBlockDateMs()));
    // The date is read as local time and the offset added as elapsed time. On a day when the
    // clocks change, the wall time of a later block is therefore shifted against its offset.
    const DateTime::Time blockTime(day.Ns() + beginNs);
    // Parsed before the index or the file keeper is touched, so a bad key throws and leaves both
    // unchanged.
    const uint64_t id = schedule_controller::BlockIdFromKey(key);
    _blockIdx.Add(blockTime, id, value->GetBlock());
    if (_fileKeeper != nullptr)
        value->NotifyFileKeeperAboutFiles(blockTime, _fileKeeper);
}

void ScheduleController::_AddBlockToIndexLoggedMthr(const std::wstring& key,
                                                    const std::shared_ptr<const ScheduleBlockValue>& value) {
    // Stops the exception here, so that the loops over stored or changed blocks go on with the
    // next one.
    try {
        _AddBlockToIndexMthr(key, value);
    } catch (const std::exception&) {
        _log.LogRecord("AddBlockToIndex", L"Bad ScheduleBlock key '" + key + L"' skipped");
    }
}

// Serves list and count queries alike: either output may be null, and a null list saves building
// the block objects.
void ScheduleController::_GetBlocksByTimeMthr(BlockList* blocks, uint64_t* count, DateTime::Time from,
                                              DateTime::Time to) const {
    // The range includes `from` and excludes `to`, so a block that starts exactly at midnight
    // belongs to one day and is not counted twice. Only the start time matters: a block begun
    // before `from` is left out even if it is still running then.
    for (ScheduleIter it = _blockIdx.FindBlockByTimeGe(from); !it.IsEnd() && it.GetBlockTime() < to;
         it = it.NextBlock()) {
        // Adds to the caller's value, which therefore has to start at 0.
        if (count != nullptr)
            ++*count;
        if (blocks == nullptr)
            continue;
        const DateTime::Time blockTime = it.GetBlockTime();
        // Milliseconds of the local day start on the local clock, the form in which
        // _AddBlockToIndexMthr reads the block date. The second day of 1970 gives 86400000 in any
        // time zone.
        const auto dayMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               blockTime.DayStartLocal().Local().time_since_epoch())
                               .count();
        blocks->push_back(std::make_shared<ScheduleBlock>(static_cast<int64_t>(dayMs), it.GetBlock()));
    }
}

void ScheduleController::GetScheduleBlocksByTime(BlockList& blocks, DateTime::Time from, DateTime::Time to) const {
    _RunOnBrain([&] { _GetBlocksByTimeMthr(&blocks, nullptr, from, to); });
}

void ScheduleController::GetScheduleBlocksByDate(BlockList& blocks, DateTime::Time t) const {
    // The end is the start of the next local day and not 24 hours later, so days of 23 or 25 hours
    // are covered in full.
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
    bool result = false;
    // The index has no lock here; running on the brain thread is what keeps this read apart from
    // changes to it.
    _RunOnBrain([&] { result = _blockIdx.GetStartTimes(day, json); });
    return result;
}

bool ScheduleController::SetInvalidScheduleItem(const FixStartTimeKey& key, const ScheduleItemInfo& info) {
    bool result = false;
    // A write takes the same way as the queries, so it cannot fall into the middle of a walk
    // through the index.
    _RunOnBrain([&] { result = _blockIdx.SetInvalidScheduleItem(key, info); });
    return result;
}

}  // namespace VexoPlayer

#undef KARBIS_SCHEDULE_CHECK_MTHR
#undef KARBIS_SCHEDULE_CHECK_THR
