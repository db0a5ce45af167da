// The player controller's live side: play modes, the retransmission channels on the programme's
// mixer and the PFL buses, switching one of them on air with its fades, remote commands, DTMF
// texts and silence flags. Everything that changes the graph runs on the queue "PlayerCtrl"; the
// channels' device callbacks only write into its device-notice ring.

#include <algorithm>
#include <cstring>

#include "CoreBaseBrain.h"
#include "DeviceNotices.h"
#include "IEventQueue.h"
#include "JsonMsg/ElemPlayLogInfo.h"
#include "PlayerController.h"
#include "PlayerElement.h"
#include "RetransmissionController.h"
#include "SchedulePlayer.h"
#include "base/PlayerEvents.h"
#include "notify/INotifySink.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerStorage.h"
#include "render_wrappers/PlayerRender.h"
#include "storage/IKeyStorage.h"
#include "storage/OperationInfo.h"
#include "text/text_conv.h"
#include "timeline-mixer.h"

namespace VexoPlayer {

namespace player_controller_live {

const wchar_t* const kAutoRefusal = L"Player in auto mode";
// Four bytes without a terminating zero, so it is copied by length and must not be used as a C
// string.
const char kStateTag[4] = {'p', 'l', 's', 't'};

// Events of the queue's own, never fired on the brain.
inline constexpr uint32_t kRebuildLiveEvent = 90003;

// The name goes to a mode and back, and passes only if it returns unchanged. A text that merely
// falls back to some mode, or is spelled differently from that mode's own name, fails the
// comparison.
bool IsPlayModeName(const std::wstring& name) {
    return FromPlayModeType(ToPlayModeType(name)) == name;
}

}  // namespace player_controller_live

using player_controller_live::kAutoRefusal;

// Looked up afresh at each call and possibly null, so the callers test the result before using it.
RetransmissionController* PlayerController::_Retr() const {
    return _brain.FindController<RetransmissionController>(unsigned(ControllerId::Retransmission));
}

void PlayerController::PostEvent(std::shared_ptr<Sync::Event> event) {
    _queue->OnEvent(event);
}

void PlayerController::RebuildLiveInputs() {
    _queue->OnEvent(std::make_shared<Sync::Event>(player_controller_live::kRebuildLiveEvent));
}

// ---- play control

bool PlayerController::_QueueUnlessAuto(const char* method, std::shared_ptr<Sync::Event> event) {
    // The mode is tested on the caller's thread, before anything is queued. True therefore means
    // "queued", not "done": a start for an unknown channel, for example, returns true here and is
    // only logged later by _SwitchOn.
    if (PlayMode(_playMode.load()) == PlayMode::Auto) {
        _Record(method, kAutoRefusal);
        return false;
    }
    _queue->OnEvent(std::move(event));
    return true;
}

bool PlayerController::StartPlay() {
    return _QueueUnlessAuto(__func__, std::make_shared<Sync::Event>(EventIds::StartNext));
}

bool PlayerController::StopPlay() {
    return _QueueUnlessAuto(__func__, std::make_shared<Sync::Event>(EventIds::StopPlay));
}

bool PlayerController::SetRetrOn(uint32_t channelNumber) {
    return _QueueUnlessAuto(__func__, std::make_shared<StartRetransmissionEvent>(channelNumber));
}

bool PlayerController::SetRetrOff() {
    return _QueueUnlessAuto(__func__, std::make_shared<Sync::Event>(EventIds::StopRetransmission));
}

bool PlayerController::SetPlayMode(const std::wstring& mode) {
    if (!player_controller_live::IsPlayModeName(mode)) {
        _Record(__func__, L"no such play mode: " + mode);
        return false;
    }
    const uint32_t wanted = uint32_t(ToPlayModeType(mode));
    // One atomic step sets the mode and yields the old one, so of two threads asking for the same
    // new mode only one goes on to notify and store. It also comes before the chunk and the event
    // below, because both of their readers take the mode from _playMode.
    if (_playMode.exchange(wanted) == wanted) {
        _Record(__func__, L"unchanged: " + mode);
        return true;
    }
    _Record(__func__, mode);
    _SendPlayerState();
    _queue->OnEvent(std::make_shared<Sync::Event>(EventIds::PlayModeChanged));
    // The record is written by the brain, not by the caller. The mode is captured by value, so
    // each call stores its own mode even if _playMode has moved on by the time this runs.
    _brain.DoVoidFuncAsync([this, wanted] {
        const auto& storage = _brain.GetStorageProxy();
        if (!storage)
            return;
        auto stored = storage->GetValue<PlayerStateValue>(PlayerStateTypeId);
        // A new value is filled from the stored one instead of changing the stored one in place:
        // other holders of that shared record see no change, and whatever else it contains
        // survives the write.
        auto value = std::make_shared<PlayerStateValue>();
        if (stored)
            static_cast<PlayerState&>(*value) = *stored;
        value->PlayMode = PlayMode(wanted);
        storage->SetValue(PlayerStateTypeId, value, Storage::OperationInfo::CreateSystem(L"SetPlayMode"));
    });
    return true;
}

std::wstring PlayerController::GetPlayMode() const {
    return FromPlayModeType(PlayMode(_playMode.load()));
}

// Without storage or a stored record the mode stays as it is. Nothing is queued or sent to clients
// from here.
void PlayerController::_TakeStoredPlayMode() {
    const auto& storage = _brain.GetKeyStorage();
    if (!storage)
        return;
    if (auto stored = storage->GetValue<PlayerStateValue>(PlayerStateTypeId))
        _playMode.store(uint32_t(stored->PlayMode));
}

void PlayerController::_SetOnAir(int32_t number, ERetrMode mode) {
    const ERetrMode stored = number < 0 ? ERetrMode::Off : mode;
    // The number goes through uint32_t first: -1 becomes 0xFFFFFFFF in the low half only, whereas
    // a sign-extended -1 would fill the mode's half with ones too. The mode is widened to 64 bits
    // before the shift for the same reason of space. Channel 3 with mode value m gives m * 2^32 +
    // 3.
    _onAir.store(uint64_t(uint32_t(stored)) << 32 | uint32_t(number));
}

std::vector<uint8_t> PlayerController::MakePlayerStateChunk() const {
    // A single load supplies both number and mode; two loads could straddle a switch and report
    // the new channel with the old mode.
    const uint64_t word = _onAir.load();
    const int32_t onAir = int32_t(uint32_t(word));
    const ERetrMode mode = onAir >= 0 ? ERetrMode(uint32_t(word >> 32)) : ERetrMode::Off;
    // "Playing" tells only whether a retransmission channel is on air, not whether the schedule
    // plays. With none on air the text carries "Playing":false and "Channel":-1.
    std::string json = "{\"Mode\":\"" + text::UTF16_UTF8(GetPlayMode()) + "\",\"Playing\":" +
                       (onAir >= 0 ? "true" : "false") + ",\"Retransmission\":{\"Mode\":\"" +
                       text::UTF16_UTF8(ERetrModeToStr(mode)) + "\",\"Channel\":" + std::to_string(onAir) + "}}";
    std::vector<uint8_t> chunk(8 + json.size());
    std::memcpy(chunk.data(), player_controller_live::kStateTag, 4);
    const uint32_t size = uint32_t(json.size());
    // The length is written lowest byte first whatever the machine's byte order, and counts the
    // UTF-8 bytes after the 8-byte header. A text of 300 bytes (0x12C) gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        chunk[4 + i] = uint8_t(size >> (8 * i));
    std::memcpy(chunk.data() + 8, json.data(), json.size());
    return chunk;
}

// Runs on the thread of its caller, which is the queue's or that of whoever called SetPlayMode.
// The chunk is built from atomics alone, so no lock is needed.
void PlayerController::_SendPlayerState() {
    if (auto* web = _brain.FindController<INotifySink>(unsigned(ControllerId::WebSocket)))
        web->SendBinaryData(MakePlayerStateChunk());
}

// ---- the queue

bool PlayerController::_OnLiveEvent(const std::shared_ptr<Sync::Event>& event) {
    using namespace player_controller_live;
    // The casts below rely on the id alone, so whoever posts one of these ids must post the
    // matching event class. False hands any other event back to the caller.
    switch (event->GetId()) {
        case EventIds::StartRetransmission:
            _SwitchOn(int32_t(static_cast<const StartRetransmissionEvent&>(*event).ChannelNumber), ERetrMode::Manual);
            return true;
        case EventIds::StopRetransmission:
            _SwitchOff(-1);
            return true;
        case EventIds::PlayModeChanged:
            _OnPlayModeChanged();
            return true;
        case EventIds::RemoteCommand:
            _OnRemoteCommand(static_cast<const RemoteCommandEvent&>(*event));
            return true;
        case kRebuildLiveEvent:
            // Release has to come first: the build overwrites _liveOutputs, and without it the old
            // outputs would stay on the mixer with nothing left to remove them by. Passing true
            // leaves _onAir and the element on air in place, so the build can resume that channel.
            _ReleaseLiveInputs(true);
            _BuildLiveInputs();
            return true;
        default:
            return false;
    }
}

void PlayerController::_BuildLiveInputs() {
    RetransmissionController* retr = _Retr();
    const std::shared_ptr<PlayerRender> render = _Render();
    const auto mixer = render ? render->GetTimelineMixer() : nullptr;
    if (!retr || !mixer)
        return;
    LiveChannelSettings settings;
    settings.MixerFormat = render->GetMixerFormat();
    settings.Pfl = render->HasPflMixer(false);
    settings.WebPfl = render->HasPflMixer(true);
    {
        // The order can be set from another thread, so it is copied under the lock. The scope ends
        // before the channels are built, which keeps the lock short.
        std::lock_guard<std::mutex> lock(_mutex);
        settings.DriverOrder = _driverOrder;
    }
    LiveChannelCallbacks callbacks;
    // Device thread: only the notice ring, taken on the queue.
    callbacks.OnDtmf = _notices->DtmfCallback();
    callbacks.OnSilent = _notices->SilenceCallback();
    // The returned outputs are kept because _ReleaseLiveInputs must later take exactly these off
    // the mixer.
    _liveOutputs = retr->BuildChannels(settings, callbacks);
    for (const auto& output : _liveOutputs)
        mixer->AddMediaSource(output, media::MediaStreamMode::Live);
    // Each running channel on both PFL buses, by its id and user name, muted until SetPflOn.
    for (int32_t number : retr->GetChannelNumbers()) {
        const auto channel = retr->FindChannel(number);
        if (!channel || !channel->HasGraph())
            continue;
        // The |= below does not short-circuit, so both buses are tried even when the first accepts
        // the channel. One accepted bus is enough for the id to be remembered, and release then
        // goes over both.
        bool placed = false;
        for (bool web : {false, true})
            placed |= render->AddPflSource(web, channel->PflId(), channel->Record().UserName, channel->PflOutput(web));
        if (placed)
            _livePflIds.push_back(channel->PflId());
    }
    // A rebuild keeps what was heard on PFL, as it keeps the channel on air.
    for (const auto& [web, id] : _livePflKept)
        if (render->HasPflMixer(web))
            render->SetPflOn(id, true, web, _log);
    // The list serves one rebuild only; left filled, it would switch these sources on again at the
    // next build, after an operator had turned them off.
    _livePflKept.clear();
    // A channel that was on air before the rebuild goes on at once, without a new element.
    const int32_t onAir = _OnAirNumber();
    if (onAir < 0)
        return;
    if (const auto channel = retr->FindChannel(onAir); channel && channel->HasGraph()) {
        // Full gain over zero seconds: the listener already heard this channel, so it returns
        // without the configured fade-in.
        channel->FadeIn(1.0, 0.0);
        // It stays on air as it came there (the schedule's channel stays the schedule's).
        retr->SetOnAir(_OnAirMode(), onAir);
    } else {
        // The channel is gone or has no running input after the rebuild, so it goes off air in the
        // usual way: logged, its element finished if it has one, and clients told.
        _SwitchOff(-1);
    }
}

// Undoes _BuildLiveInputs in reverse: the outputs leave the programme mixer and the PFL buses
// first, and only then are the channels behind them released.
void PlayerController::_ReleaseLiveInputs(bool keepOnAir) {
    const std::shared_ptr<PlayerRender> render = _Render();
    const auto mixer = render ? render->GetTimelineMixer() : nullptr;
    if (mixer)
        for (const auto& output : _liveOutputs)
            mixer->DelMediaSource(output);
    _liveOutputs.clear();
    _livePflKept.clear();
    if (render)
        for (bool web : {false, true}) {
            // Taken before the loop deletes anything, since a deleted source no longer shows
            // whether it was on. Each bus is noted separately: a channel heard only on the web bus
            // leaves the one pair (true, id) and comes back on that bus alone.
            const auto states = render->GetPflStates(web);
            for (const std::wstring& id : _livePflIds) {
                if (const auto it = states.find(id); keepOnAir && it != states.end() && it->second.On)
                    _livePflKept.emplace_back(web, id);
                render->DelPflSource(web, id);
            }
        }
    _livePflIds.clear();
    _preparedOff = -1;  // the fade went with the channel's graph
    if (!keepOnAir && _onAirElem) {
        _FinishOnAirElement(DateTime::Now());
        _SetOnAir(-1, ERetrMode::Off);
    }
    if (RetransmissionController* retr = _Retr())
        retr->ReleaseChannels();
}

// Needs _onAirElem to be set; both callers test it first. The start time comes along with the
// copied record, and only the finish time is new.
void PlayerController::_FinishOnAirElement(DateTime::Time at) {
    // Event 6's handlers may still read the shared record: event 7 carries a finished copy.
    auto finished = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>(*_onAirElem->GetElemPlayLogInfo());
    finished->PlayFinished = at;
    _brain.FireAsyncEvent(
        std::make_shared<PlayingFinishedElemPlayerEvent>(std::make_shared<PlayerElement>(*_onAirElem, finished)));
    _onAirElem.reset();
}

void PlayerController::_SwitchOn(int32_t number, ERetrMode mode) {
    RetransmissionController* retr = _Retr();
    const auto channel = retr ? retr->FindChannel(number) : nullptr;
    // Both refusals stand before _SwitchOff, so a request for an unknown channel leaves the
    // present one on air.
    if (!channel) {
        _Record("SwitchRetrOn", L"Channel not found: " + std::to_wstring(number));
        return;
    }
    // The number alone decides: a manual request for a channel the schedule has put on air changes
    // neither its mode nor its element.
    if (_OnAirNumber() == number) {
        _Record("SwitchRetrOn", L"channel " + std::to_wstring(number) + L" is on air already");
        return;
    }
    PlayerAudioTransitionParameters fades;
    if (_applied)
        fades = _applied->Advanced.CrossfadeParameters;
    // The old channel's fade-out is started and its bookkeeping closed before the new one fades
    // in. Its event 7 is therefore fired ahead of the new element's event 6, and _TakeOffAir
    // cannot wipe the new channel's state.
    _SwitchOff(-1);
    // _SwitchOff returns early when nothing is on air and then leaves this untouched. A leftover
    // number equal to the new channel would make _SwitchOffAsPrepared skip the fade-out.
    _preparedOff = -1;
    channel->FadeIn(fades.FadeGainMinMult(), fades.RetrFadeInDurationSec);
    if (mode == ERetrMode::Scheduled) {
        // A retransmission element of the schedule: its own element reports events 6 and 7.
        _SetOnAir(number, mode);
        retr->SetOnAir(mode, number);
        _Record("SwitchRetrOn", L"channel " + std::to_wstring(number) + L" on air for the schedule");
        _SendPlayerState();
        return;
    }
    auto playLog = std::make_shared<MelvarDbServiceCommon::ElemPlayLogInfo>();
    playLog->BlockTime.reset();  // no schedule block
    playLog->PlayTime = DateTime::Now();  // just before event 6
    _onAirElem = std::make_shared<PlayerElement>(PlayerElement::RetrChannel{number, channel->Record().UserName},
                                                 std::move(playLog));
    _SetOnAir(number, mode);
    // Only manual switching counts here, which includes the choice made for "Live" mode. A filler
    // or scheduled channel does not alter what "Live" will pick next.
    if (mode == ERetrMode::Manual)
        _lastSwitched = number;
    retr->SetOnAir(mode, number);
    _Record("SwitchRetrOn", L"channel " + std::to_wstring(number) + L" on air" +
                                (channel->HasGraph() ? L"" : L" (silent: its input is not running)"));
    _brain.FireAsyncEvent(std::make_shared<ElemToPlayerEvent>(_onAirElem));
    _SendPlayerState();
}

// Filler 0 becomes channel 1, while scheduled 1 stays channel 1. The negative test must precede
// the shift, or a filler's -1 would turn into channel 0 instead of switching off.
void PlayerController::_SwitchForSchedule(int32_t number, ERetrMode mode) {
    // Gap filler channels are numbered from 0 in the record, channels from 1.
    if (number < 0)
        _SwitchOff(-1);
    else
        _SwitchOn(mode == ERetrMode::Filler ? number + 1 : number, mode);
}

void PlayerController::_SwitchOff(int32_t onlyNumber) {
    const int32_t onAir = _OnAirNumber();
    // With channel 3 on air, a call for 2 does nothing, while 3 or -1 takes it off.
    if (onAir < 0 || (onlyNumber >= 0 && onlyNumber != onAir))
        return;
    RetransmissionController* retr = _Retr();
    PlayerAudioTransitionParameters fades;
    if (_applied)
        fades = _applied->Advanced.CrossfadeParameters;
    // Also a prepared fade-out that has not begun yet: the switch made now is the one heard.
    if (const auto channel = retr ? retr->FindChannel(onAir) : nullptr)
        channel->FadeOut(fades.FadeGainMinMult(), fades.RetrFadeOutDurationSec);
    _preparedOff = -1;
    _TakeOffAir(onAir, DateTime::Now());
}

// Only starts the delayed fade: the channel stays on air, with its element open, until
// _SwitchOffAsPrepared closes it. With a delay of 2 and a fade of 1 second, the sound is down 3
// seconds of programme audio from now.
bool PlayerController::_PrepareSwitchOff(double delaySeconds) {
    const int32_t onAir = _OnAirNumber();
    RetransmissionController* retr = _Retr();
    const auto channel = onAir >= 0 && retr ? retr->FindChannel(onAir) : nullptr;
    if (!channel)
        return false;
    PlayerAudioTransitionParameters fades;
    if (_applied)
        fades = _applied->Advanced.CrossfadeParameters;
    if (!channel->FadeOutAhead(fades.FadeGainMinMult(), delaySeconds, fades.RetrFadeOutDurationSec))
        return false;
    _preparedOff = onAir;
    return true;
}

void PlayerController::_SwitchOffAsPrepared(DateTime::Time offAt) {
    const int32_t onAir = _OnAirNumber();
    // If channel 3 was prepared and 5 was switched on meanwhile, _SwitchOn has reset the mark to
    // -1. Channel 5 then gets an ordinary fade-out and the present time as its finish, and offAt
    // is not used.
    if (onAir < 0 || onAir != _preparedOff) {
        _SwitchOff(-1);
        return;
    }
    _preparedOff = -1;
    _TakeOffAir(onAir, offAt);
}

void PlayerController::_TakeOffAir(int32_t onAir, DateTime::Time finished) {
    if (RetransmissionController* retr = _Retr())
        retr->SetOnAir(ERetrMode::Off, 0);
    // Must precede _SendPlayerState, which reads the channel from _onAir. A scheduled
    // retransmission has no _onAirElem, so no event 7 is fired for it here.
    _SetOnAir(-1, ERetrMode::Off);
    _Record("SwitchRetrOff", L"channel " + std::to_wstring(onAir) + L" off air");
    if (_onAirElem)
        _FinishOnAirElement(finished);
    _SendPlayerState();
}

void PlayerController::_OnPlayModeChanged() {
    // The mode is read when the event is handled, not when it was posted: after a quick change to
    // "Live" and back to "Manual" both events find "Manual" and do nothing. A channel already on
    // air is left alone, also when "Live" is left.
    if (PlayMode(_playMode.load()) != PlayMode::Live || _OnAirNumber() >= 0)
        return;
    // A live input is the programme: the last switched channel, else the lowest numbered.
    RetransmissionController* retr = _Retr();
    if (!retr)
        return;
    const std::vector<int32_t> numbers = retr->GetChannelNumbers();
    if (numbers.empty()) {
        _Record("PlayModeChanged", L"Live: no active channel");
        return;
    }
    // The last channel may have disappeared in a rebuild, and the initial -1 matches no channel;
    // both cases take the first of the list.
    const bool lastKnown = std::find(numbers.begin(), numbers.end(), _lastSwitched) != numbers.end();
    _SwitchOn(lastKnown ? _lastSwitched : numbers.front(), ERetrMode::Manual);
}

void PlayerController::_OnRemoteCommand(const RemoteCommandEvent& event) {
    // Commands run in order and the mode is read again for each, so a change to "Auto" from
    // another thread stops the remaining ones. A start and then a stop for channel 2 leave it off
    // air.
    for (const RemoteCommand& command : event.Matches) {
        if (PlayMode(_playMode.load()) == PlayMode::Auto) {
            _Record("RemoteCommand", std::wstring(kAutoRefusal) + L";" + command.ToString());
            continue;
        }
        _Record("RemoteCommand", command.ToString());
        if (command.SwitchType == RemoteCommandSwitchType::Retransmission)
            _SwitchOn(int32_t(command.Chan), ERetrMode::Manual);
        else if (command.SwitchType == RemoteCommandSwitchType::Broadcasting) {
            // A retransmission the schedule holds is not ended by a remote command. Otherwise the
            // command stops only its own channel, so one for 2 leaves 3 on air.
            if (_schedulePlayer && _schedulePlayer->HoldsRetransmissionOnAir())
                _Record("RemoteCommand", L"Scheduled retransmission stays on air;" + command.ToString());
            else
                _SwitchOff(int32_t(command.Chan));
        }
    }
}

void PlayerController::_OnDtmfText(int32_t number, const std::string& text) {
    // Each byte becomes one wide character, which is enough for DTMF symbols because they are
    // plain ASCII.
    const std::wstring dtmf(text.begin(), text.end());
    _Record("Dtmf", L"channel " + std::to_wstring(number) + L": " + dtmf);
    // The text and number are captured by value because the brain runs this later. The statistics
    // are kept whether or not the text matches a command.
    _brain.DoVoidFuncAsync([this, number, dtmf] {
        const auto& storage = _brain.GetStorageProxy();
        if (!storage)
            return;
        auto value = std::make_shared<DtmfRecognitionStatisticsValue>();
        if (auto stored = storage->GetValue<DtmfRecognitionStatisticsValue>(DtmfRecognitionStatisticsTypeId))
            static_cast<DtmfRecognitionStatistics&>(*value) = *stored;
        value->AddItem(uint32_t(number), dtmf);
        storage->SetValue(DtmfRecognitionStatisticsTypeId, value,
                          Storage::OperationInfo::CreateSystem(L"AddDtmfRecognitionStatisticsValue"));
    });
    if (RetransmissionController* retr = _Retr()) {
        RemoteCmd cmd;
        cmd.Type = RemoteCmdType::Dtmf;
        cmd.Chan = uint32_t(number);
        cmd.Cmd = dtmf;
        retr->OnRemoteCmd(cmd);
    }
}

}  // namespace VexoPlayer
