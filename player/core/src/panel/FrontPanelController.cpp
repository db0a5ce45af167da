/*
 * Keeps a model of what the front panel shows and redraws the panel from it. Other threads hand in
 * frequencies, levels and storage changes through Post; the queue delivers them to OnEvent, and
 * Dispatch picks the handler that changes _model. A handler that changed something calls
 * UpdateScreenManagerModels, which passes the model to the screen manager and sends the regions to
 * redraw over the link. Button presses go to the object of the current screen state. The model has
 * no lock here, so once the queue runs, changes to it belong on the queue's thread.
 */
#include "panel/FrontPanelController.h"

#include <utility>

#include "CoreBaseBrain.h"
#include "IEventQueue.h"
#include "NetworkState.h"
#include "PlayerController.h"
#include "api/ApiController.h"
#include "base/PlayerEvents.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "graphics/QmScreen.h"
#include "levels/level_helpers.h"
#include "notify/INotifySink.h"
#include "panel/FrontPanelControllerEvents.h"
#include "panel/FrontPanelEvents.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "records/RetransmissionChannels.h"
#include "storage/IKeyStorage.h"

namespace VexoPlayer {

namespace frontpanel_controller_detail {

// The stored value when it is present and of that type, else empty.
template <class ValueT>
std::shared_ptr<const ValueT> StoredAs(const std::shared_ptr<const Storage::ValueBase>& value) {
    // The type id is compared first; should the object behind a matching id still not be a ValueT,
    // the cast gives null. Callers therefore need only one test for missing, foreign and
    // mismatched values.
    if (!value || value->GetTypeId() != ValueT::GetTypeIdText())
        return nullptr;
    return std::dynamic_pointer_cast<const ValueT>(value);
}

// Filters by type but keeps the base pointer, so one event class can carry the values of all four
// subscribed record types. The handlers do the cast with StoredAs.
std::shared_ptr<const Storage::ValueBase> OfType(const std::shared_ptr<const Storage::ValueBase>& value,
                                                 const std::wstring& typeId) {
    return value && value->GetTypeId() == typeId ? value : nullptr;
}

}  // namespace frontpanel_controller_detail

namespace fpc = frontpanel_controller_detail;

// The link manager is given the queue itself, so the queue must exist before it and outlast its
// link. The player controller is looked up only once, here, so it has to be in the brain already;
// without it each PFL switch is refused.
FrontPanelController::FrontPanelController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::FrontPanel),
      _log(Environment()->DebugLog()),
      _eventQueue(Sync::EventQueueFactory::CreateEventQueue()),
      _playerController(brain.FindController<PlayerController>(ToUnsigned(ControllerId::Player))),
      _frontPanelManager(*_eventQueue),
      _screenManager(*this) {
    AddScreenStates();
    AddCommonEventSubscriptions();
    AddStorageEventSubscriptions();
    Log(L"Created", 1);
}

FrontPanelController::~FrontPanelController() {
    // A brain torn down without its stop event still ends the thread and the link before the
    // queue the link posts to goes away.
    _queueRunning.store(false);
    (void)_eventQueue->Stop(true);
    _frontPanelManager.StopXchng();
    _eventQueue.reset();
    Log(L"Destroyed", 1);
}

// The index in the array is the state's enum value, which lets the button handler use GetState()
// as an index. A slot may be null, and the code that uses the slots tests for that.
void FrontPanelController::AddScreenStates() {
    for (size_t index = 0; index < _screenStates.size(); ++index)
        _screenStates[index] =
            Screen::IScreenState::CreateScreenState(static_cast<Screen::State::Enumeration>(index), *this);
}

void FrontPanelController::AddCommonEventSubscriptions() {
    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { OnBrainStarted(); });
    _brain.AddEventHandler(EventIds::AboutToStop, [this](const Sync::Event&) { OnBrainStopped(); });
}

void FrontPanelController::AddStorageEventSubscriptions() {
    struct Subscription {
        const wchar_t* typeId;
        uint32_t eventId;
    };
    const Subscription subscriptions[] = {
        {PlayerParametersTypeId, FrontPanelEventIds::PlayerParametersUpdate},
        {RetransmissionChannelsTypeId, FrontPanelEventIds::RetransmissionChannelsUpdate},
        {PlayerInternalParametersTypeId, FrontPanelEventIds::PlayerInternalParametersUpdate},
        {Core::NetworkStateTypeId, FrontPanelEventIds::NetworkStateUpdate},
    };
    for (const Subscription& s : subscriptions) {
        // The callback outlives this local table, so it captures copies of the type id and the
        // event id.
        const std::wstring typeId = s.typeId;
        const uint32_t eventId = s.eventId;
        StoreKvsSubscription(_brain.GetKeyStorage()->SubscribeValueChangedByType(
            typeId, [this, typeId, eventId](const std::vector<Storage::NotifyStruct>& changes) {
                // The flag is tested here as well as in Post, so that no event is built while the
                // queue is not running. Only the first entry of a notification is passed on.
                if (changes.empty() || !_queueRunning.load())
                    return;
                Post(std::make_shared<StorageUpdateEvent>(eventId, fpc::OfType(changes.front().oldValue, typeId),
                                                          fpc::OfType(changes.front().newValue, typeId)));
            }));
    }
}

void FrontPanelController::OnBrainStarted() {
    if (_started)
        return;
    // Set before the records are read, so a second start event does nothing, whatever the first
    // one found.
    _started = true;
    const auto& storage = _brain.GetKeyStorage();
    const auto params = fpc::StoredAs<PlayerParametersValue>(storage->GetAnyTypeValue(PlayerParametersTypeId));
    const auto custom =
        fpc::StoredAs<PlayerCustomParametersValue>(storage->GetAnyTypeValue(PlayerCustomParametersTypeId));
    // Without both records neither queue nor link is started, and _queueRunning stays false, so
    // whatever is posted is dropped. The custom parameters are only tested for presence.
    if (!params || !custom)
        return;
    // The model is filled before the queue starts, while no handler can be working on it.
    _outputChannelId = params->PlayerId;
    _model.SetDeviceId(params->PlayerId);
    AddChannels();

    (void)_eventQueue->AddListener(this);
    (void)_eventQueue->Start();
    // Set only once the queue has its listener and is started, so Post never hands an event to a
    // queue that nobody serves.
    _queueRunning.store(true);

    // The link is opened after the queue runs, because it posts its own events there directly and
    // its first one must find the listener.
    ErrInfo link = _frontPanelManager.CreateXchngProto(params->FrontPanelListenAddress, params->FrontPanelEmuPort,
                                                       params->FrontPanelUartBaudeRate, params->FrontPanelUartPath);
    // The exchange is started only if the protocol was made, so link holds the first error of the
    // two steps. A failure does not undo the start: the queue keeps running and the model stays
    // current without a panel.
    if (link.IsOk())
        link = _frontPanelManager.StartXchng();
    if (!link.IsOk())
        Log(L"no front-panel link: " + link.GetErrorText(), 0);

    _brain.FireAsyncEvent(std::make_shared<FrequencyChangedEvent>());
    Log(L"Initialized", 1);
}

void FrontPanelController::OnBrainStopped() {
    // The order matters: first no new posts, then the end of the queue, and the link last, since a
    // handler that is still running may send regions through it.
    _queueRunning.store(false);
    // Closed for good: what the link or the data senders post from now on is refused.
    (void)_eventQueue->Stop(true);
    (void)_eventQueue->DelListener(this);
    _frontPanelManager.StopXchng();
    Log(L"Denitialized", 1);
}

void FrontPanelController::Post(std::shared_ptr<Sync::Event> event) {
    if (!_queueRunning.load())
        return;
    // Counted before it is queued: the queue's thread may handle the event at once, and
    // _handledEvents must not get ahead of this count.
    _acceptedEvents.fetch_add(1);
    _eventQueue->OnEvent(event);
}

// Two overloads share this name. This one runs on the caller's thread and only posts; the one that
// takes an event changes the model on the queue's thread.
void FrontPanelController::OnFrequencyUpdate(const MelvarDbServiceCommon::QM100::HardwareFrequency& frequency) {
    // Rare (a hardware-service answer), so each one is on record for the operator.
    if (_log)
        _log->LogRecord(L"FrontPanelController::OnFrequencyUpdate: " + std::to_wstring(frequency.FrequencyFM1) + L" " +
                            std::to_wstring(frequency.FrequencyFM2),
                        1);
    if (_queueRunning.load())
        Post(std::make_shared<FrequencyUpdateEvent>(frequency));
}

// Of all the parameters only the device name travels on in the event, as it is the only one the
// model takes.
void FrontPanelController::OnHardwareParamsUpdate(const MelvarDbServiceCommon::QM100::HardwareParameters& params) {
    if (_log)
        _log->LogRecord(L"FrontPanelController::OnHardwareParamsUpdate: " + params.DeviceName, 1);
    if (_queueRunning.load())
        Post(std::make_shared<HardwareParamsUpdateEvent>(params.DeviceName));
}

// Runs on the web data sender's thread, for the player and then for each retransmission channel of
// a tick. The levels are passed on unconverted; OnPlayerMetersUpdate turns them into decibels on
// the queue's thread.
void FrontPanelController::OnChannelLevelsUpdate(const std::wstring& channelId, const Core::StereoLevels& levels) {
    // Checked before anything is made: this comes ten times a second per channel.
    if (_queueRunning.load())
        Post(std::make_shared<PlayerMetersUpdateEvent>(channelId, levels));
}

void FrontPanelController::OnEvent(const std::shared_ptr<Sync::Event>& event) {
    if (!event)
        return;
    // The count below follows the handler, so once _handledEvents has caught up with
    // _acceptedEvents, the effects of the posted events are complete.
    Dispatch(*event);
    // The panel's own events (0 to 3) come from the manager, not through Post.
    if (event->GetId() >= FrontPanelEventIds::PlayerMetersUpdate)
        _handledEvents.fetch_add(1);
}

// The id alone picks the handler. Each handler that reads the event's data then casts it to the
// class it expects and ignores an event of another class, so an id sent with the wrong class does
// nothing.
void FrontPanelController::Dispatch(const Sync::Event& event) {
    switch (event.GetId()) {
        case FrontPanelEventIds::Connected:
            OnFrontPanelConnected();
            break;
        case FrontPanelEventIds::Disconnected:
            // The screen state, the model and the pixels stay: the next connection redraws all.
            break;
        case FrontPanelEventIds::ButtonAction:
            OnFrontPanelButtonAction(event);
            break;
        case FrontPanelEventIds::VersionReceived:
            OnFrontPanelVersionReceived(event);
            break;
        case FrontPanelEventIds::FrequencyUpdate:
            OnFrequencyUpdate(event);
            break;
        case FrontPanelEventIds::HardwareParamsUpdate:
            OnHardwareParametersUpdate(event);
            break;
        case FrontPanelEventIds::PlayerParametersUpdate:
            OnPlayerParametersUpdate(event);
            break;
        case FrontPanelEventIds::NetworkStateUpdate:
            OnNetworkInterfacesStateUpdate(event);
            break;
        case FrontPanelEventIds::PlayerMetersUpdate:
            OnPlayerMetersUpdate(event);
            break;
        case FrontPanelEventIds::PlayerInternalParametersUpdate:
            OnPlayerInternalParametersUpdate(event);
            break;
        case FrontPanelEventIds::RetransmissionChannelsUpdate:
            OnPlayerRetransmissionChannelsUpdate(event);
            break;
        default:  // not ours
            break;
    }
}

void FrontPanelController::OnFrontPanelConnected() {
    _screenManager.ClearScreen();
    // The result can be ignored, as everything is redrawn next. What a newly connected panel
    // displays is not known here, so sending only the changes would not be enough.
    _screenManager.SetModels(_model);
    UpdateScreens(true);
    // The web data sender sleeps while nobody sees the meters: they move again at once.
    if (auto* web = _brain.FindController<INotifySink>(ToUnsigned(ControllerId::WebSocket)))
        web->WakeSender();
}

void FrontPanelController::OnFrontPanelButtonAction(const Sync::Event& event) {
    const auto* button = dynamic_cast<const FrontPanelButtonnActionEvent*>(&event);
    if (button == nullptr)
        return;
    // Kept because the state's handler may call SetState; the comparison afterwards shows whether
    // another screen is now up.
    const Screen::State::Enumeration previous = GetState();
    // The value is used as an index, so it is checked against both ends of the array and for an
    // empty slot.
    if (previous < 0 || static_cast<size_t>(previous) >= _screenStates.size() || !_screenStates[previous])
        return;
    _screenStates[previous]->OnButtonAction(button->button, static_cast<Action>(button->action),
                                            button->GetDirection());
    // Called before the states are compared, so that a newly entered screen is also drawn from the
    // current model. A change of screen needs the full redraw, since the pixels of the old one are
    // all stale; within one screen the changed parts are enough.
    const bool changed = _screenManager.SetModels(_model);
    if (GetState() != previous)
        UpdateScreens(true);
    else if (changed)
        UpdateScreens(false);
}

void FrontPanelController::OnFrontPanelVersionReceived(const Sync::Event& event) {
    const auto* version = dynamic_cast<const FrontPanelVersionReceivedEvent*>(&event);
    if (version == nullptr)
        return;
    // The first of the nine bytes is not part of the text; each byte is one character code.
    std::wstring text;
    // Nine bytes give eight characters. A zero byte does not end the text but goes into it as a
    // character, and an empty array gives an empty text.
    for (size_t i = 1; i < version->version.size(); ++i)
        text.push_back(static_cast<wchar_t>(version->version[i]));
    if (_model.SetFrontPanelVersion(text))
        UpdateScreenManagerModels(false);
}

void FrontPanelController::OnFrequencyUpdate(const Sync::Event& event) {
    const auto* update = dynamic_cast<const FrequencyUpdateEvent*>(&event);
    if (update == nullptr)
        return;
    // Both results are taken before they are combined: with the calls joined by ||, a change of
    // the first frequency would skip the setter of the second.
    const bool first = _model.SetFrequency1(update->frequency.FrequencyFM1);
    const bool second = _model.SetFrequency2(update->frequency.FrequencyFM2);
    if (first || second)
        UpdateScreenManagerModels(false);
}

void FrontPanelController::OnHardwareParametersUpdate(const Sync::Event& event) {
    const auto* update = dynamic_cast<const HardwareParamsUpdateEvent*>(&event);
    if (update != nullptr && _model.SetDeviceName(update->deviceName))
        UpdateScreenManagerModels(false);
}

void FrontPanelController::OnPlayerParametersUpdate(const Sync::Event& event) {
    const auto* update = dynamic_cast<const StorageUpdateEvent*>(&event);
    if (update == nullptr)
        return;
    // The meters keep following the player id read at the start (_outputChannelId).
    if (const auto params = fpc::StoredAs<PlayerParametersValue>(update->newValue))
        if (_model.SetDeviceId(params->PlayerId))
            UpdateScreenManagerModels(false);
}

void FrontPanelController::OnNetworkInterfacesStateUpdate(const Sync::Event& event) {
    const auto* update = dynamic_cast<const StorageUpdateEvent*>(&event);
    // A deleted record leaves the last state shown.
    if (update == nullptr || !fpc::StoredAs<Core::NetworkStateValue>(update->newValue))
        return;
    // No change is reported here, so the comparison in the screen manager decides whether anything
    // is redrawn.
    _model.SetNetState(update->newValue);
    UpdateScreenManagerModels(false);
}

// A full redraw clears the screen before it asks for the regions, so nothing of an earlier screen
// remains under the new one.
void FrontPanelController::UpdateScreens(bool full) {
    if (full)
        _screenManager.ClearScreen();
    SendScreensRedrawRequests(_screenManager.GetRedrawRequests(full));
}

// The model is handed over even when force is set, so a forced redraw shows current values. The
// result tells whether the screen manager saw a change, not whether something was drawn: a forced
// call without a change redraws and returns false.
bool FrontPanelController::UpdateScreenManagerModels(bool force) {
    const bool changed = _screenManager.SetModels(_model);
    if (changed || force)
        UpdateScreens(force);
    return changed;
}

void FrontPanelController::SendScreensRedrawRequests(
    const std::vector<std::shared_ptr<DotMatrix::Graphics::RedrawRequestData>>& requests) {
    for (const auto& request : requests)
        if (request) {
            // Counted first: whoever sees the region at the panel finds it counted.
            _sentRegions.fetch_add(1);
            _frontPanelManager.SendScreenRedrawRequest(request->rect, request->data);
        }
}

void FrontPanelController::SetState(Screen::State::Enumeration state) {
    // The old state is saved and _state changed before the objects are told, so one that asks this
    // controller during OnStateChanged sees the new state. Each state object is told, not only the
    // ones left and entered, and also when both states are the same.
    const Screen::State::Enumeration old = _state;
    _state = state;
    for (auto& screenState : _screenStates)
        if (screenState)
            screenState->OnStateChanged(old, state);
    // Entering the menu ends listening. The player's answer is not used, as a switch off is shown
    // in any case. Nothing is drawn here: after a button press the handler sees the changed state
    // and redraws in full.
    if (state == Screen::State::Menu && GetPflState()) {
        _model.SetPflState(false);
        SwitchPlayerPfl(_model.GetSelectedChannelId(), false);
    }
}

DotMatrix::Model::IMenu* FrontPanelController::GetMenu() {
    return _model.GetMenu().get();
}

bool FrontPanelController::SelectPreviousChannel() {
    if (!SelectChannelImpl(false))
        return false;
    UpdateScreenManagerModels(false);
    return true;
}

bool FrontPanelController::SelectNextChannel() {
    if (!SelectChannelImpl(true))
        return false;
    UpdateScreenManagerModels(false);
    return true;
}

// PFL follows the selection. The old source must be switched off before the selection moves,
// because GetSelectedChannelId names the new channel afterwards. Drawing is left to the two
// callers, so the steps in between never reach the panel.
bool FrontPanelController::SelectChannelImpl(bool forward) {
    const bool wasOn = GetPflState();
    if (wasOn) {
        _model.SetPflState(false);
        SwitchPlayerPfl(_model.GetSelectedChannelId(), false);
    }
    if (!_model.ChannelSelectionImpl(forward))
        return false;
    // With A listened to and B next, A is switched off, the selection moves and B is switched on.
    // If the player refuses B, the flag stays cleared and B is shown as selected but not listened
    // to.
    if (wasOn && SwitchPlayerPfl(_model.GetSelectedChannelId(), true))
        _model.SetPflState(true);
    return true;
}

bool FrontPanelController::SetPflState(bool on) {
    bool modelChanged = false;
    // Two separate answers: the return value says what the player did, modelChanged whether the
    // screen needs an update. A switch off can be refused and still need one.
    const bool accepted = SetPflStateImpl(on, modelChanged);
    // A refused switch on changed nothing; a switch off is shown whatever the player said.
    if (modelChanged)
        UpdateScreenManagerModels(false);
    return accepted;
}

bool FrontPanelController::SetPflStateImpl(bool on, bool& modelChanged) {
    // The screen must never show a source as listened to that the player did not route.
    const bool accepted = SwitchPlayerPfl(_model.GetSelectedChannelId(), on);
    // With on true and a refusal the bracket is false and the model is not touched. With on false
    // the bracket is true whatever the player answered, so the flag is cleared.
    modelChanged = (accepted || !on) && _model.SetPflState(on);
    return accepted;
}

bool FrontPanelController::GetPflState() {
    return _model.GetPflState();
}

// A missing player controller counts as a refusal, so a switch on then leaves the model as it was.
bool FrontPanelController::SwitchPlayerPfl(const std::wstring& sourceId, bool on) {
    return _playerController != nullptr && _playerController->SetPflOn(sourceId, on, false);
}

// The redraw is tried only if the selection moved, and the result is true only if the screen
// manager saw a change as well.
bool FrontPanelController::SelectPreviousNetInterface() {
    return _model.SelectPreviousNetInterface() && UpdateScreenManagerModels(false);
}

bool FrontPanelController::SelectNextNetInterface() {
    return _model.SelectNextNetInterface() && UpdateScreenManagerModels(false);
}

bool FrontPanelController::ResetSettings() {
    return ResetDeviceSettingsToDefault();
}

bool FrontPanelController::ResetDeviceSettingsToDefault() {
    // The factory network configuration is the API controller's (id 1); a brain without one has
    // nothing to reset through. This runs on the queue thread for as long as netplan takes; the
    // netplan manager serialises it with the REST routes' changes.
    auto* api = _brain.FindController<ApiController>(ToUnsigned(ControllerId::Api));
    if (api == nullptr)
        return false;
    // The call blocks this queue's thread, so events posted meanwhile, meters and buttons
    // included, wait until it returns.
    const ErrInfo error = api->ResetNetplanToDefault();
    if (error.IsOk())
        return true;
    Log(error.GetErrorText(), 1);
    error.Silent();
    return false;
}

// ---- channels and meters

bool FrontPanelController::IsDeviceSoundCardProgram(const RenderDeviceParameters& device) {
    // Both conditions must hold: a sound card with another role, or another kind of device with
    // the program role, does not become a channel on the panel.
    return device.GetDeviceType() == AudioDeviceType::SoundCardChannel && device.Role == DeviceRole::Program;
}

// The closing true marks the channel as an output device: OnPlayerMetersUpdate then meters it from
// the program's levels and this gain. Retransmission channels pass false and are metered by levels
// sent under their own id.
bool FrontPanelController::UpdateRenderDeviceChannelImpl(const RenderDeviceParameters& device) {
    return _model.UpdateChannel(
        DataModel::ChannelInfo{device.Id, device.UserName, static_cast<float>(device.Common.OutputGain), true});
}

bool FrontPanelController::UpdateRetransmissionChannelImpl(const RetransmissionChannel& channel) {
    return _model.UpdateChannel(
        DataModel::ChannelInfo{channel.Id, channel.UserName, static_cast<float>(channel.OutputGain), false});
}

// Fills the model from the stored records without drawing, as the link is opened only later.
// Either record may be missing, which just leaves its channels out; later changes arrive through
// the two update handlers.
void FrontPanelController::AddChannels() {
    const auto& storage = _brain.GetKeyStorage();
    if (const auto params = fpc::StoredAs<PlayerInternalParametersValue>(
            storage->GetAnyTypeValue(PlayerInternalParametersTypeId)))
        for (const auto& [id, device] : params->RenderDevices)
            if (device && IsDeviceSoundCardProgram(*device))
                UpdateRenderDeviceChannelImpl(*device);
    if (const auto channels =
            fpc::StoredAs<RetransmissionChannelsValue>(storage->GetAnyTypeValue(RetransmissionChannelsTypeId)))
        for (const auto& channel : channels->Channels)
            if (channel)
                UpdateRetransmissionChannelImpl(*channel);
}

void FrontPanelController::OnPlayerInternalParametersUpdate(const Sync::Event& event) {
    const auto* update = dynamic_cast<const StorageUpdateEvent*>(&event);
    if (update == nullptr)
        return;
    const auto oldParams = fpc::StoredAs<PlayerInternalParametersValue>(update->oldValue);
    const auto newParams = fpc::StoredAs<PlayerInternalParametersValue>(update->newValue);
    // The handler works by comparison, so if either version is missing the channels stay as they
    // are.
    if (!oldParams || !newParams)
        return;
    // Collected with |=, which unlike || always makes the call, so each removal and update reaches
    // the model and a single redraw follows at the end.
    bool changed = false;
    for (const auto& [id, device] : oldParams->RenderDevices)
        if (newParams->RenderDevices.find(id) == newParams->RenderDevices.end())
            changed |= _model.RemoveChannel(id);
    for (const auto& [id, device] : newParams->RenderDevices) {
        if (!device || !IsDeviceSoundCardProgram(*device))
            continue;
        // A device that was absent or null before is treated as new, and the same UpdateChannel
        // call that changes a channel also adds it.
        const auto old = oldParams->RenderDevices.find(id);
        // A change of kind or role alone changes nothing; a NaN gain always counts as changed.
        const bool differs = old == oldParams->RenderDevices.end() || !old->second ||
                             old->second->UserName != device->UserName ||
                             !(old->second->Common.OutputGain == device->Common.OutputGain);
        if (differs)
            changed |= UpdateRenderDeviceChannelImpl(*device);
    }
    if (changed)
        UpdateScreenManagerModels(false);
}

void FrontPanelController::OnPlayerRetransmissionChannelsUpdate(const Sync::Event& event) {
    const auto* update = dynamic_cast<const StorageUpdateEvent*>(&event);
    if (update == nullptr)
        return;
    // Here one missing version is enough to go on: without an old list each new channel is added,
    // without a new one each old channel is removed.
    const auto oldChannels = fpc::StoredAs<RetransmissionChannelsValue>(update->oldValue);
    const auto newChannels = fpc::StoredAs<RetransmissionChannelsValue>(update->newValue);
    // The first channel present with that id, or null.
    const auto find = [](const RetransmissionChannels* list, const std::wstring& id) -> const RetransmissionChannel* {
        // A null list is searched like an empty one, which is what lets the loops below do without
        // cases for a created or deleted record.
        if (list != nullptr)
            for (const auto& channel : list->Channels)
                if (channel && channel->Id == id)
                    return channel.get();
        return nullptr;
    };
    // Old channels A and B against new ones B and C: A is not found in the new list and is
    // removed, B is left alone if its name and gain are equal, and C has no old entry and is
    // added.
    bool changed = false;
    if (oldChannels)
        for (const auto& channel : oldChannels->Channels)
            if (channel && find(newChannels.get(), channel->Id) == nullptr)
                changed |= _model.RemoveChannel(channel->Id);
    if (newChannels)
        for (const auto& channel : newChannels->Channels) {
            if (!channel)
                continue;
            // Entries are matched by id and not by position, so a list that was only reordered
            // causes no update.
            const RetransmissionChannel* old = find(oldChannels.get(), channel->Id);
            if (old == nullptr || old->UserName != channel->UserName || !(old->OutputGain == channel->OutputGain))
                changed |= UpdateRetransmissionChannelImpl(*channel);
        }
    if (changed)
        UpdateScreenManagerModels(false);
}

void FrontPanelController::OnPlayerMetersUpdate(const Sync::Event& event) {
    const auto* update = dynamic_cast<const PlayerMetersUpdateEvent*>(&event);
    if (update == nullptr)
        return;
    // Converted to decibels first, so that an output gain can simply be added: a program at -12 dB
    // on a card with a gain of -6 is shown at -18.
    const float leftDb = dsp::ValueToDb(update->levels.Left);
    const float rightDb = dsp::ValueToDb(update->levels.Right);
    // Only the indicator of the screen shown moves; the other keeps its last values.
    const DataModel::ChannelInfo* selected = _state == Screen::State::Pfl ? _model.GetSelectedChannelInfo() : nullptr;
    bool changed = false;
    // Which branch applies depends on the screen and the id. The main screen follows the player's
    // own id. On the PFL screen a selected sound card also follows that id, as the sender posts no
    // levels for render devices, while a retransmission channel is matched by its own.
    if (IsOutputChannel(update->channelId) && _state == Screen::State::Main) {
        changed = _model.SetMainIndicatorValues(leftDb, rightDb);
    } else if (selected != nullptr && IsOutputChannel(update->channelId) && selected->isOutputDevice) {
        // A program sound card is metered as the program shifted by the card's output gain.
        changed = _model.SetPflIndicatorValues(leftDb + selected->outputGain, rightDb + selected->outputGain);
    } else if (selected != nullptr && selected->id == update->channelId) {
        changed = _model.SetPflIndicatorValues(leftDb, rightDb);
    } else {
        // Levels of a channel that is not on show end here, without touching the model or the
        // screens.
        return;
    }
    if (changed)
        UpdateScreenManagerModels(false);
}

// Without a debug log the text is dropped.
void FrontPanelController::Log(const std::wstring& text, int level) const {
    if (_log)
        _log->LogRecord(_logPrefix + text, level);
}

}  // namespace VexoPlayer
