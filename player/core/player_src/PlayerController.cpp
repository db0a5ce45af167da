/*
 * Runs the player's render from the worker thread of one event queue. Brain handlers and several
 * public calls post events to it; OnEvent first takes the device notices, then rebuilds the
 * render, applies parameters, runs handed-over work or passes the event to the schedule player,
 * and ends with a preload pass if one is due. _mutex guards the render pointer, the names and the
 * settings shared between threads, while _applied belongs to the worker and, once the queue has
 * stopped, to the stopping thread. Getters work on their own reference to the render, so a rebuild
 * cannot destroy it during a call.
 */
#include "PlayerController.h"

#include <algorithm>

#include "CoreBaseBrain.h"
#include "DeviceNotices.h"
#include "IEventQueue.h"
#include "LevelMeter.h"
#include "PlayerElement.h"
#include "RetransmissionController.h"
#include "SchedulePlayer.h"
#include "_karbis/audio-processor-karbis.h"
#include "base/PlayerEvents.h"
#include "json/json_value.h"
#include "mpx-encoder.h"
#include "mpxrds/MpxRdsController.h"
#include "notify/INotifySink.h"
#include "records/PlayerQueueItem.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "render_wrappers/PlayerRender.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "timeline-mixer.h"

#include <pthread.h>

namespace VexoPlayer {

namespace player_controller {

const wchar_t* const kPresetFolder = L"karbis_presets";

const wchar_t* PlayerAnswer(bool value) {
    return value ? L"true" : L"false";
}

// The brain events the player controller only records (1, 9, 10, 11 and 25 act).
constexpr uint32_t kFollowedEvents[] = {EventIds::RemoteCommand, EventIds::RetrSignalChanged};

// The queue's idle tick: a preload pass is due.
inline constexpr uint32_t kPreloadTickEvent = 90100;
// The device-notice ring has notices.
inline constexpr uint32_t kDeviceNoticesEvent = 90004;
// Work handed to RunOnQueue (the schedule player numbers its own events from 90101).
inline constexpr uint32_t kRunEvent = 90005;

// Holds the function until the worker runs it in OnEvent, so whatever the function captures must
// stay valid until then.
class RunEvent : public Sync::Event {
public:
    explicit RunEvent(std::function<void()> work) : Event(kRunEvent), Work(std::move(work)) {}
    const std::function<void()> Work;
};
// Notices the device threads may leave before "PlayerCtrl" takes them: a few per element end,
// DTMF text and silence change, so a stalled queue of seconds still loses none.
inline constexpr size_t kDeviceNoticeSlots = 256;

// Event 11 on the controller's own queue, with the record read on the brain thread.
class RebuildRenderEvent : public Sync::Event {
public:
    explicit RebuildRenderEvent(std::shared_ptr<const PlayerInternalParameters> params)
        : Event(EventIds::RebuildRender), Params(std::move(params)) {}
    // Null when no parameters are stored; _Rebuild then releases the old render and builds none.
    const std::shared_ptr<const PlayerInternalParameters> Params;
};

}  // namespace player_controller

using player_controller::PlayerAnswer;

// The queue is created in the initializer list because the relay's wake function and the handlers
// below post to it. It is not started here: _OnServiceStarted does that and posts the first
// rebuild.
PlayerController::PlayerController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::Player),
      _log(L"PlayerController", true, 1),
      _queue(Sync::EventQueueFactory::CreateEventQueue()),
      _playMode(uint32_t(PlayMode::Auto)) {
    for (uint32_t id : player_controller::kFollowedEvents)
        _brain.AddEventHandler(id, [this, id](const Sync::Event&) { _Record("OnEvent", std::to_wstring(id)); });
    // One event object serves every wake-up, so the relay thread does not build a new one each
    // time.
    _noticesEvent = std::make_shared<Sync::Event>(player_controller::kDeviceNoticesEvent);
    _notices = std::make_unique<DeviceNotices>(player_controller::kDeviceNoticeSlots,
                                               [this] { _queue->OnEvent(_noticesEvent); });
    // The schedule player asks for the render through a callback instead of holding a pointer,
    // because each rebuild replaces the render.
    _schedulePlayer = std::make_unique<SchedulePlayer>(
        brain, _log,
        SchedulePlayer::Callbacks{[this] { return _Render(); },
                                  [this](int32_t number, ERetrMode mode) { _SwitchForSchedule(number, mode); },
                                  [this](double delaySeconds) { return _PrepareSwitchOff(delaySeconds); },
                                  [this](DateTime::Time offAt) { _SwitchOffAsPrepared(offAt); }});
    // A schedule switch drops what is queued but the playing elements; the service's blocks
    // replace the temporary ones under the queued pointers.
    for (uint32_t id : {EventIds::ScheduleSwitched, EventIds::ScheduleSwitching})
        _brain.AddEventHandler(id, [this, id](const Sync::Event&) {
            _Record("OnEvent", std::to_wstring(id));
            _queue->OnEvent(SchedulePlayer::MakeDropQueuedEvent());
        });
    _brain.AddEventHandler(EventIds::NewBlockCreatedOnServer, [this](const Sync::Event& event) {
        _Record("OnEvent", std::to_wstring(EventIds::NewBlockCreatedOnServer));
        // A null update means the event holds nothing for the queued blocks, so nothing is posted.
        if (auto update = SchedulePlayer::MakeUpdateBlocksEvent(event))
            _queue->OnEvent(update);
    });
    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { _OnServiceStarted(); });
    _brain.AddEventHandler(EventIds::AboutToStop, [this](const Sync::Event&) {
        _Record("OnEvent", std::to_wstring(EventIds::AboutToStop));
        _OnAboutToStop();
    });
    _brain.AddEventHandler(EventIds::RebuildRender, [this](const Sync::Event&) { _PostRebuild(); });
    _brain.AddEventHandler(EventIds::ElemToPlayer, [this](const Sync::Event& event) {
        const auto* elem = dynamic_cast<const ElemToPlayerEvent*>(&event);
        // This handler does not go through the queue, so it takes its own reference; a rebuild on
        // the worker at the same moment cannot destroy the render during the call.
        const std::shared_ptr<PlayerRender> render = _Render();
        if (elem && elem->Element && render)
            render->OnElemToPlayer(*elem->Element, _log);
    });
    _brain.AddEventHandler(EventIds::Pfl, [this](const Sync::Event& event) {
        const auto* pfl = dynamic_cast<const PflEvent*>(&event);
        const std::shared_ptr<PlayerRender> render = _Render();
        // Only web PFL events go on to the render here; the others are ignored. SetPflOn fires
        // this event for both kinds and also calls the render itself.
        if (pfl && pfl->Web && render)
            render->OnWebPfl(pfl->SourceId, pfl->On);
    });
    _queue->AddListener(this).Silent();  // a new queue takes every listener
    // The default period holds until a render has been applied; _PreloadPassIfDue then switches to
    // the period of the applied parameters.
    _passPeriodMs = PlayerInternalAdvancedParameters().PreloadPeriodMs;
    _queue->SetTimeout(_passPeriodMs, std::make_shared<Sync::Event>(player_controller::kPreloadTickEvent));
    _queue->SetThreadStartedCallback([] { pthread_setname_np(pthread_self(), "PlayerCtrl"); });
    _Record("PlayerController", L"created");
}

PlayerController::~PlayerController() {
    // Stopping a second time is harmless after AboutToStop: _queueRunning is false by then, the
    // render pointer is empty, and the remaining steps find nothing more to release.
    _OnAboutToStop();
    _queue->DelListener(this).Silent();  // added by the constructor
    _Record("~PlayerController", L"");
}

void PlayerController::_Record(const char* method, std::wstring_view text) const {
    _log.LogRecord(method, text);
}

void PlayerController::_OnServiceStarted() {
    _TakeStoredPlayMode();
    const auto& storage = _brain.GetKeyStorage();
    if (storage) {
        // The subscription is made before _PostRebuild reads the stored record, so a change
        // between the two still posts its own event.
        const uint64_t id = storage->SubscribeValueChangedByType(
            PlayerInternalParametersTypeId, [this](const std::vector<Storage::NotifyStruct>& changes) {
                // The player id, preset name and encoder source are refreshed before the event is
                // posted, so a rebuild caused by the change finds the current ones in _stored.
                _TakeStoredSettings();
                for (const Storage::NotifyStruct& change : changes) {
                    // The cast gives null for a missing value or one of another type. OnEvent
                    // passes that null to _Rebuild, which leaves the player without a render.
                    auto value = std::dynamic_pointer_cast<const PlayerInternalParametersValue>(change.newValue);
                    _queue->OnEvent(std::make_shared<ChangePlayerParametersEvent>(value));
                }
            });
        StoreKvsSubscription(id);
    }
    // The flag keeps a repeated ServiceStarted from starting the queue twice; such a repeat only
    // posts another rebuild. If the start fails, the method returns before the rebuild, as no
    // worker would run it.
    if (!_queueRunning) {
        if (ErrInfo err = _queue->Start(); !err.IsOk()) {
            _Record("OnServiceStarted", L"Can`t start the queue PlayerCtrl: " + err.GetErrorText());
            err.Silent();
            return;
        }
        _queueRunning = true;
    }
    _PostRebuild();
}

// Gathers what a rebuild needs besides the main parameters and leaves it in _stored, from where
// _Rebuild copies it under _mutex. The storage and the controllers are asked before the lock is
// taken, so none of their code runs with _mutex held. A missing record gives an empty name and no
// processor; without a key storage _stored keeps its previous content.
void PlayerController::_TakeStoredSettings() {
    const auto& storage = _brain.GetKeyStorage();
    if (!storage)
        return;
    auto player = storage->GetValue<PlayerParametersValue>(PlayerParametersTypeId);
    auto preset = storage->GetValue<PlayerAudioProcessorPresetValue>(PlayerAudioProcessorPresetTypeId);
    auto* mpxRds = _brain.FindController<MpxRdsController>(static_cast<unsigned>(ControllerId::MpxRds));
    auto* web = _brain.FindController<INotifySink>(static_cast<uint32_t>(ControllerId::WebSocket));
    // The controllers live until the brain's Deinit, after this queue has stopped.
    std::function<mpx::CreateMpxEncoderParamsBase()> mpx;
    // The encoder parameters are fetched when this function is called, not now, so the render gets
    // those valid at that time.
    if (mpxRds)
        mpx = [mpxRds] { return mpxRds->GetEncoderCreateParams(); };
    std::lock_guard<std::mutex> lock(_mutex);
    _stored.Mpx = std::move(mpx);
    _stored.WebSocket = web;
    _stored.PlayerId = player ? player->PlayerId : std::wstring();
    _stored.WithProcessor = player && player->AppType == ApplicationType::KarbisProcessor;
    _stored.PresetName = preset ? preset->CurrentPresetName : std::wstring();
}

void PlayerController::_PostRebuild() {
    _TakeStoredSettings();
    const auto& storage = _brain.GetKeyStorage();
    std::shared_ptr<const PlayerInternalParameters> params;
    if (storage)
        params = storage->GetValue<PlayerInternalParametersValue>(PlayerInternalParametersTypeId);
    // The event is posted even with null parameters, so that a deleted record also takes the
    // running render down.
    _queue->OnEvent(std::make_shared<player_controller::RebuildRenderEvent>(std::move(params)));
}

// Stops in a fixed order: preloading, the queue, the render with its devices, the schedule
// player's queues, the live inputs, and last the ring. The queue must stop before the rest,
// because its worker uses _applied and the schedule player without a lock and is the ring's
// consumer; after that this thread may take over all three.
void PlayerController::_OnAboutToStop() {
    // Event 1: no more preloading; what plays fades out as the queue drains.
    _schedulePlayer->StopPreloading();
    if (_queueRunning) {
        // StopPlay is posted before Stop(true), so that it is among the events the queue still
        // handles.
        _queue->OnEvent(std::make_shared<Sync::Event>(EventIds::StopPlay));
        ErrInfo err = _queue->Stop(true);
        if (!err.IsOk())
            _Record("OnAboutToStop", L"Can`t stop the queue PlayerCtrl: " + err.GetErrorText());
        err.Silent();
        _queueRunning = false;
    }
    std::shared_ptr<PlayerRender> render;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The swap empties _render under the lock, so getters give their no-render answers from
        // here on, while the local pointer keeps the old render until it is released below.
        render.swap(_render);
    }
    if (render)
        _Record("OnAboutToStop", L"render released");
    render.reset();  // the devices stop here, outside the lock
    _schedulePlayer->ReleaseAll();  // the queue has stopped: nothing else touches the queues
    _ReleaseLiveInputs(false);
    _applied.reset();
    // What the stopped devices reported last is of no use now; its sources are released here.
    DeviceNotice dropped;
    // The ring is emptied only after the render is gone, so notices its devices pushed while
    // stopping are caught too.
    while (_notices->Pop(dropped))
        dropped.Source.reset();
    (void)_notices->TakeLostRemovals();
    (void)_notices->TakeLostOthers();
}

// Empties the ring and turns each notice into the call or event it stands for. Pop allows one
// consumer, so this must run on the queue's worker only.
void PlayerController::_TakeDeviceNotices() {
    DeviceNotice notice;
    while (_notices->Pop(notice)) {
        switch (notice.What) {
            case DeviceNotice::Kind::SourceRemoved:
                // The event takes over the source and carries the time the device thread reported,
                // so a busy queue does not shift the recorded end of the element.
                _schedulePlayer->OnEvent(std::make_shared<PlaybackFinishedEvent>(std::move(notice.Source), notice.When),
                                         _applied.get(), PlayMode(_playMode.load()));
                break;
            case DeviceNotice::Kind::Dtmf:
                _OnDtmfText(notice.Channel, notice.TextString());
                break;
            case DeviceNotice::Kind::Silence:
                // The sense is reversed: the notice says silent, the event says signal present, so
                // Silent true is sent as false.
                _brain.FireAsyncEvent(std::make_shared<RetrSignalChangedEvent>(uint32_t(notice.Channel), !notice.Silent));
                break;
        }
        notice.Source.reset();  // the last reference of a removed element's chain goes here
    }
    // Taking the count also resets it, so a loss is handled once. Only removals have a recovery
    // step, because the mixer can still be asked which sources are gone; a lost DTMF or silence
    // notice is just recorded.
    if (const uint64_t lost = _notices->TakeLostRemovals()) {
        _Record("DeviceNotices", std::to_wstring(lost) + L" source removals lost to a full ring; taken from the mixer");
        _schedulePlayer->FinishRemovedSources();
    }
    if (const uint64_t lost = _notices->TakeLostOthers())
        _Record("DeviceNotices", std::to_wstring(lost) + L" DTMF or silence notices lost to a full ring");
}

void PlayerController::OnEvent(const std::shared_ptr<Sync::Event>& event) {
    // What the devices reported comes before the event: it happened before it was handled.
    _TakeDeviceNotices();
    switch (event->GetId()) {
        case player_controller::kDeviceNoticesEvent:
            break;
        case EventIds::RebuildRender:
            _Rebuild(static_cast<const player_controller::RebuildRenderEvent&>(*event).Params);
            break;
        case EventIds::ChangePlayerParameters: {
            auto params = static_cast<const ChangePlayerParametersEvent&>(*event).Params;
            // The live path needs a new record, an applied one to compare it with, and a running
            // render. If one is missing, or the difference is too large to apply live, the render
            // is rebuilt.
            if (params && _applied && _Render() && _applied->CanApplyParamsImmediately(*params)) {
                _ApplyLive(*params);
                // The next change must be compared with what now runs, so the applied record moves
                // forward with it.
                _applied = params;
            } else {
                _Rebuild(params);
            }
            break;
        }
        case player_controller::kPreloadTickEvent:
            // A tick forces the pass and returns, which skips the check at the end that other
            // events go through.
            _PreloadPassIfDue(true);
            return;
        case player_controller::kRunEvent:
            if (const auto* run = dynamic_cast<const player_controller::RunEvent*>(event.get()))
                run->Work();
            break;
        default:
            // The schedule player sees the event first; only what it does not claim goes to the
            // live inputs.
            if (!_schedulePlayer->OnEvent(event, _applied.get(), PlayMode(_playMode.load())))
                _OnLiveEvent(event);
            break;
    }
    _PreloadPassIfDue(false);
}

// Runs the schedule player's preload pass, either forced by the idle tick or after another event
// once a full period has gone by since the last pass.
void PlayerController::_PreloadPassIfDue(bool tick) {
    // The stored period is raised to at least 10 ms, so a value of 0 gives 10 and not an endless
    // run of ticks. Without applied parameters the current period stays.
    const uint32_t period = _applied ? std::max<uint32_t>(_applied->Advanced.PreloadPeriodMs, 10) : _passPeriodMs;
    if (period != _passPeriodMs) {
        _passPeriodMs = period;
        _queue->SetTimeout(period, std::make_shared<Sync::Event>(player_controller::kPreloadTickEvent));
    }
    // The idle tick comes only after a quiet period: busy queues run the pass after an event.
    const auto now = std::chrono::steady_clock::now();
    // With a period of 200 ms, an event 50 ms after the last pass does nothing here, while one
    // after 230 ms runs the pass.
    if (!tick && now - _lastPass < std::chrono::milliseconds(period))
        return;
    _lastPass = now;
    _schedulePlayer->Pass(_applied.get(), PlayMode(_playMode.load()));
}

// Returns before the work has run; the caller gets no result and must not rely on its effects yet.
void PlayerController::RunOnQueue(std::function<void()> work) {
    _queue->OnEvent(std::make_shared<player_controller::RunEvent>(std::move(work)));
}

std::vector<RestApi::PlayerQueueItem> PlayerController::GetPlayerQueue() const {
    return _schedulePlayer->GetPlayerQueue();
}

// The render is used without a null check because OnEvent has just tested it on the same thread,
// and while the queue runs only this thread replaces it. Just the output gains are set here, so
// CanApplyParamsImmediately must accept no other difference: OnEvent then records the whole new
// set as applied.
void PlayerController::_ApplyLive(const PlayerInternalParameters& params) {
    const std::shared_ptr<PlayerRender> render = _Render();
    render->SetOutputGainCommon(params.Advanced.OutputGain);
    for (const auto& [id, device] : params.RenderDevices)
        if (device)
            render->SetOutputGain(id, device->Common.OutputGain);
    _Record("ApplyParameters", L"applied to the running render");
}

// Replaces the render on the worker thread: release everything tied to the old one, copy the
// settings under the lock, build, publish, then announce. A failure on the way leaves the player
// with no render and an empty _applied, so the next parameter change comes back here instead of
// taking the live path.
void PlayerController::_Rebuild(std::shared_ptr<const PlayerInternalParameters> params) {
    // The old render goes first: a sound card is opened by one render at a time. What its mixer
    // played ends with it.
    _schedulePlayer->ReleaseAll();
    _ReleaseLiveInputs(true);
    std::shared_ptr<PlayerRender> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old.swap(_render);
    }
    old.reset();
    _applied.reset();
    // Checked only after the release, so that null parameters still stop the old render.
    if (!params) {
        _Record("Rebuild", L"no PlayerInternalParameters stored; no render");
        return;
    }
    PlayerRenderSettings settings;
    settings.Params = params;
    settings.PresetFolder = GetPresetFolder();
    std::wstring playerId;
    {
        // The lock covers only the copying. Build runs without it, so getters on other threads do
        // not wait while the devices are opened.
        std::lock_guard<std::mutex> lock(_mutex);
        settings.DriverOrder = _driverOrder;
        settings.VideoDevice = _videoDevice;
        settings.WithProcessor = _stored.WithProcessor;
        settings.PresetName = _stored.PresetName;
        settings.Mpx = _stored.Mpx;
        // Device thread, the mixer's mutex held: only the notice ring.
        settings.OnSourceRemoved = _notices->SourceRemovedCallback();
        // The WebSocket controller (10) goes after this one (6), so it outlives every render.
        if (INotifySink* web = _stored.WebSocket) {
            settings.SendWebSocketData = [web](const std::vector<uint8_t>& message) { web->SendBinaryData(message); };
            settings.WebSocketListening = [web] { return web->HasReceivers(); };
            settings.WatchWebSocketReceivers = [web](std::function<void()> watcher) {
                // The key returned here is the one the render later hands to
                // UnwatchWebSocketReceivers to remove the same watcher.
                return web->AddReceiverWatcher(std::move(watcher));
            };
            settings.UnwatchWebSocketReceivers = [web](uint64_t key) { web->RemoveReceiverWatcher(key); };
        }
        playerId = _stored.PlayerId;
    }
    std::shared_ptr<PlayerRender> render = PlayerRender::Build(settings, _log);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _render = render;
        _playerId = playerId;
        // The preset name is published only if the new graph has a processor; otherwise
        // GetCurrentAudioProcessorPreset returns an empty string.
        _presetName = render && render->GetProcessorNode() ? settings.PresetName : std::wstring();
    }
    if (!render)
        return;
    _applied = params;
    _BuildLiveInputs();
    _Record("Rebuild", L"render started with " + std::to_wstring(render->GetPlayingDeviceIds().size()) + L" devices");
    // The flag is set before the event is fired, so a listener that asks GetFlagRenderHasBeenReset
    // on RenderRestarted already finds it true.
    _renderReset.store(true);
    _brain.FireAsyncEvent(EventIds::RenderRestarted);
}

// Copies the pointer under the lock and returns it. Callers must test the copy and keep using it
// for the whole call, because a second call may return another render or null.
std::shared_ptr<PlayerRender> PlayerController::_Render() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _render;
}

// Null at three stages gives the same answer: no render, no processor node in its graph, or no
// processor in the node.
std::shared_ptr<media::IKarbisWrapper> PlayerController::_Processor() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    const auto node = render ? render->GetProcessorNode() : nullptr;
    return node ? node->GetProcessor() : nullptr;
}

std::wstring PlayerController::GetPresetFolder() const {
    std::wstring root = _brain.GetStorageRootPath();
    // The separator is added only when missing, so "/data" and "/data/" both give
    // "/data/karbis_presets". An empty root gives the bare folder name.
    if (!root.empty() && root.back() != L'/')
        root += L'/';
    return root + player_controller::kPresetFolder;
}

// Only stores the order; a running render keeps its devices, and the next _Rebuild reads the new
// value.
void PlayerController::SetDeviceDriverOrder(std::vector<media::AudioDriverType> order) {
    std::lock_guard<std::mutex> lock(_mutex);
    _driverOrder = std::move(order);
}



bool PlayerController::IsPlayStarted() const {
    return _schedulePlayer->IsPlayStarted();
}





bool PlayerController::SetNext(uint64_t blockId, uint32_t elemId) {
    std::wstring why;
    // The item is prepared on the caller's thread, so a wrong block or element is refused at once
    // with a reason. True means the request was queued, not that the element is playing or loaded.
    auto item = _schedulePlayer->PrepareSetNext(blockId, elemId, why);
    if (!item) {
        _Record(__func__, why + L"; block " + std::to_wstring(blockId) + L" elem " + std::to_wstring(elemId));
        return false;
    }
    _queue->OnEvent(std::make_shared<SetNextEvent>(std::move(item)));
    return true;
}

void PlayerController::SetManualLoad(uint64_t blockId, uint32_t elemId, bool manual) {
    _Record(__func__, L"block " + std::to_wstring(blockId) + L" elem " + std::to_wstring(elemId) + L" manual " +
                          PlayerAnswer(manual));
    _queue->OnEvent(std::make_shared<SetManualLoadEvent>(blockId, elemId, manual));
}

bool PlayerController::IsAudioProcessorPresent() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render && render->GetProcessorNode();
}

std::wstring PlayerController::GetCurrentAudioProcessorPreset() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _presetName;
}

std::vector<std::wstring> PlayerController::GetAudioProcPresetsList() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    const auto presets = render ? render->GetPresets() : nullptr;
    return presets ? presets->GetPresetsList() : std::vector<std::wstring>();
}

// Keeps the name in two places: _presetName answers the getter now, and the stored value is what
// _TakeStoredSettings reads for a later rebuild. The lock ends before the storage is written, so
// no storage code runs with _mutex held.
void PlayerController::_StorePresetName(const std::wstring& name) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _presetName = name;
    }
    auto value = std::make_shared<PlayerAudioProcessorPresetValue>();
    value->CurrentPresetName = name;
    _brain.GetStorageProxy()->SetValue(PlayerAudioProcessorPresetTypeId, value,
                                       Storage::OperationInfo::CreateSystem(L"SwitchAudioProcPreset"));
}

bool PlayerController::SwitchAudioProcPreset(const std::wstring& name, bool flag) {
    const std::shared_ptr<PlayerRender> render = _Render();
    const auto node = render ? render->GetProcessorNode() : nullptr;
    if (!node) {
        _Record(__func__, name + L": no audio processor");
        return false;
    }
    auto [preset, fullName] = render->GetPresets()->GetPreset(name);
    // An empty full name is taken as "preset not found". The name is stored only after the node
    // has accepted the preset, so a failed switch leaves the previous name in place.
    if (fullName.empty() || !node->SwitchPreset(preset, flag)) {
        _Record(__func__, L"Can`t load preset " + name);
        return false;
    }
    _StorePresetName(name);
    _Record(__func__, name);
    return true;
}

ErrInfo PlayerController::CreateAndLoadPresetFromJson(const JSON::Value& processor) {
    const std::shared_ptr<PlayerRender> render = _Render();
    const auto node = render ? render->GetProcessorNode() : nullptr;
    ErrInfo err(ERR_LOCATION);
    if (!node) {
        err.StrError(L"no audio processor in the player's graph");
        return err;
    }
    if (!node->SwitchPreset(processor, false)) {
        err.StrError(L"the processor document does not build an audio processor");
        return err;
    }
    // The unsaved custom preset: there is no stored name for it.
    std::lock_guard<std::mutex> lock(_mutex);
    // Only the reported name is cleared. The stored one stays, so a later rebuild starts again
    // from the last named preset and not from this document.
    _presetName.clear();
    return ErrInfo();
}

ErrInfo PlayerController::SaveAudioProcPreset(const std::wstring& name) {
    ErrInfo err(ERR_LOCATION);
    const auto processor = _Processor();
    if (!processor) {
        err.StrError(L"no audio processor in the player's graph; preset not saved: " + name);
        return err;
    }
    auto [saved, fullName] = processor->SaveProcessor(std::wstring_view(name));
    if (!saved) {
        err.StrError(L"Can`t save the audio processor preset: " + name);
        return err;
    }
    // The name returned by SaveProcessor is stored, not the one passed in, since the two may
    // differ.
    _StorePresetName(fullName);
    return ErrInfo();
}

std::shared_ptr<media::IKarbisWrapper> PlayerController::GetKarbisProcessor() const {
    return _Processor();
}

// Acts on the running render only: the gain is written neither to _applied nor to the storage, and
// without a render the call does nothing.
void PlayerController::SetOutputGainCommon(double gain) {
    if (const std::shared_ptr<PlayerRender> render = _Render())
        render->SetOutputGainCommon(gain);
}

void PlayerController::SetOutputGain(const std::wstring& deviceId, double gain) {
    if (const std::shared_ptr<PlayerRender> render = _Render())
        render->SetOutputGain(deviceId, gain);
}

std::map<std::wstring, PflSourceState> PlayerController::GetPflStates(bool web) const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render ? render->GetPflStates(web) : std::map<std::wstring, PflSourceState>();
}

bool PlayerController::SetPflOn(const std::wstring& sourceId, bool on, bool web) {
    const std::shared_ptr<PlayerRender> render = _Render();
    if (!render) {
        _Record(__func__, sourceId + L": no render");
        return false;
    }
    // The event goes out before the render has answered, so listeners hear of the request even if
    // the call then returns false.
    _brain.FireAsyncEvent(std::make_shared<PflEvent>(sourceId, on, web));
    return render->SetPflOn(sourceId, on, web, _log);
}

bool PlayerController::AddPflSource(bool web, const std::wstring& id, const std::wstring& userName,
                                    std::shared_ptr<media::IMediaSource> source) {
    const std::shared_ptr<PlayerRender> render = _Render();
    // Without a render the source is not passed on, and the result is false.
    return render && render->AddPflSource(web, id, userName, std::move(source));
}

std::wstring PlayerController::GetPlayerId() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _playerId;
}

Core::StereoLevels PlayerController::GetOutputLevel() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render ? render->GetOutputLevel() : Core::StereoLevels{};
}

std::shared_ptr<media::IMpxEncoder> PlayerController::GetMpxEncoderNodePtr() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render ? render->GetMpxEncoder() : nullptr;
}

std::shared_ptr<Core::LevelMeter> PlayerController::GetMpxLevelMeterPtr() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render ? render->GetMpxLevelMeter() : nullptr;
}

bool PlayerController::GetFlagRenderHasBeenReset() {
    // The exchange reads and clears the flag in one step, so a rebuild is reported to one caller
    // only; two rebuilds before a call are reported as one.
    return _renderReset.exchange(false);
}

// The mixer belongs to the render of this moment. After a rebuild the caller must ask again,
// because an old pointer still refers to the replaced mixer.
std::shared_ptr<media::ITimelineMixer> PlayerController::GetTimelineMixer() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render ? render->GetTimelineMixer() : nullptr;
}

// Like the driver order, the factory is only stored here and used by the next rebuild.
void PlayerController::SetVideoDeviceFactory(decltype(PlayerRenderSettings::VideoDevice) factory) {
    std::lock_guard<std::mutex> lock(_mutex);
    _videoDevice = std::move(factory);
}

PlayerRender::VideoOutput PlayerController::GetVideoOutput() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render ? render->GetVideoOutput() : PlayerRender::VideoOutput();
}

std::vector<std::wstring> PlayerController::GetPlayingDeviceIds() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    return render ? render->GetPlayingDeviceIds() : std::vector<std::wstring>();
}

PlayerController::MpxRingState PlayerController::GetMpxRingState() const {
    const std::shared_ptr<PlayerRender> render = _Render();
    MpxRingState state;
    if (render) {
        // The four numbers come from one call, so they belong to the same reading; without a
        // render the default state is returned.
        const PlayerRender::RingStats stats = render->GetMpxRingStats();
        state = {stats.Now, stats.Min, stats.Max, stats.Underruns};
    }
    return state;
}

}  // namespace VexoPlayer
