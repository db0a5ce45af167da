/*
 * Keeps two lists apart: the stored channel records, replaced whole on each storage notification,
 * and the running channels made from them. A notification either passes gains and thresholds to
 * the running channels or asks the player for a rebuild, which reads the stored list through
 * BuildChannels. Queries work on a copy of the running list, and its shared pointers keep a
 * channel alive until the query ends, even if it is released meanwhile. Each release also sets the
 * mode to Off, so after a rebuild the state shows nothing on air until SetOnAir is called.
 */
#include "RetransmissionController.h"

#include <algorithm>

#include "CoreBaseBrain.h"
#include "PlayerController.h"
#include "SilenceAnalyzerThresholds.h"
#include "base/PlayerEvents.h"
#include "json/json_value.h"
#include "media-graph-interfaces.h"
#include "records/PlayerStorage.h"
#include "storage/IKeyStorage.h"

namespace VexoPlayer {

namespace retransmission_controller {

const wchar_t* const kNotFound = L"Channel not found: ";

// ToRetransmission and ToBroadcasting give exactly one entry whatever the patterns say. Dtmf and
// Command give one entry per matching pattern, so two patterns with the same text give two entries
// in stored order. The vector is empty when nothing matches, and OnRemoteCmd posts it all the
// same.
std::vector<RemoteCommand> MatchCommand(const RemoteCmd& cmd, const RetransmissionChannel& channel) {
    std::vector<RemoteCommand> matches;
    const auto add = [&](RemoteCommandSwitchType type) {
        RemoteCommand command;
        // Fills only the RemoteCmd base of the new object; SwitchType belongs to the derived part
        // and is set separately.
        static_cast<RemoteCmd&>(command) = cmd;
        command.SwitchType = type;
        matches.push_back(std::move(command));
    };
    switch (cmd.Type) {
        case RemoteCmdType::ToRetransmission:
            add(RemoteCommandSwitchType::Retransmission);
            break;
        case RemoteCmdType::ToBroadcasting:
            add(RemoteCommandSwitchType::Broadcasting);
            break;
        case RemoteCmdType::Dtmf:
        case RemoteCmdType::Command:
            // The whole text has to match: pattern "12" does not answer to "123". An empty pattern
            // is skipped because it would otherwise match a command that carries no text.
            for (const DtmfSwitchPattern& pattern : channel.DtmfSwitchPatterns)
                if (pattern.Active && !pattern.Dtmf.empty() && pattern.Dtmf == cmd.Cmd)
                    add(pattern.SwitchType);
            break;
        default:
            break;
    }
    return matches;
}

}  // namespace retransmission_controller

using retransmission_controller::kNotFound;

std::wstring ERetrModeToStr(ERetrMode mode) {
    switch (mode) {
        case ERetrMode::Off:
            return L"Off";
        case ERetrMode::Scheduled:
            return L"Scheduled";
        case ERetrMode::Manual:
            return L"Manual";
        case ERetrMode::Filler:
            return L"Filler";
    }
    return std::wstring();
}

RetransmissionController::RetransmissionController(Core::BaseBrain& brain)
    : Controller(brain, ControllerId::Retransmission), _log(L"RetransmissionController", true, 1) {
    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { _OnServiceStarted(); });
    _log.LogRecord("RetransmissionController", L"created");
}

RetransmissionController::~RetransmissionController() {
    ReleaseChannels();
    _log.LogRecord("~RetransmissionController", L"");
}

void RetransmissionController::_OnServiceStarted() {
    const auto& storage = _brain.GetKeyStorage();
    if (!storage)
        return;
    // The player builds the channels with its first render.
    _TakeStored(storage->GetValue<RetransmissionChannelsValue>(RetransmissionChannelsTypeId), false);
    const uint64_t id = storage->SubscribeValueChangedByType(
        RetransmissionChannelsTypeId, [this](const std::vector<Storage::NotifyStruct>& changes) {
            // A null newValue, or one of another type, casts to null. _TakeStored then keeps a
            // null list and, if there was a list before, asks for a rebuild.
            for (const Storage::NotifyStruct& change : changes)
                _TakeStored(std::dynamic_pointer_cast<const RetransmissionChannelsValue>(change.newValue), true);
        });
    StoreKvsSubscription(id);
}

// The new list is stored before the player is asked to rebuild, because BuildChannels takes its
// records from _stored and would otherwise build the old ones again.
void RetransmissionController::_TakeStored(std::shared_ptr<const RetransmissionChannels> channels, bool notify) {
    std::shared_ptr<const RetransmissionChannels> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        old = _stored;
        _stored = channels;
    }
    // Compares the pointers, not the contents: an equal list in a new object still goes on to the
    // check below.
    if (!notify || old == channels)
        return;
    // With no list on one side there is nothing to compare, so the first list to arrive and the
    // loss of the list both lead to a rebuild.
    if (!old || !channels || !old->CanApplyParamsImmediately(*channels)) {
        // Devices, patterns or the list itself changed: the player rebuilds the channels.
        if (auto* player = _brain.FindController<PlayerController>(unsigned(ControllerId::Player)))
            player->RebuildLiveInputs();
        return;
    }
    for (const auto& record : channels->Channels) {
        if (!record || !record->IsActive)
            continue;
        // Null while the player has not built this channel; the next BuildChannels uses the new
        // record anyway.
        if (const auto channel = FindChannel(record->Number)) {
            channel->SetOutputGainDb(record->OutputGain);
            channel->SetThresholds(record->SilenceThresholds);
        }
    }
    _log.LogRecord("ApplyChannels", L"gains and thresholds applied to the running channels");
}

std::shared_ptr<const RetransmissionChannels> RetransmissionController::GetStoredChannels() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stored;
}

std::vector<std::shared_ptr<LiveChannel>> RetransmissionController::_Channels() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _channels;
}

std::vector<std::shared_ptr<media::IMediaSource>> RetransmissionController::BuildChannels(
    const LiveChannelSettings& settings, const LiveChannelCallbacks& callbacks) {
    // Lets go of the old channels before new ones are made, so that this list does not hold a
    // device its successor needs. The outputs returned here are dropped: a caller whose mixer
    // still has them must call ReleaseChannels itself beforehand.
    ReleaseChannels();
    const std::shared_ptr<const RetransmissionChannels> stored = GetStoredChannels();
    std::vector<std::shared_ptr<LiveChannel>> built;
    std::vector<std::shared_ptr<media::IMediaSource>> outputs;
    if (stored) {
        for (size_t i = 0; i < stored->Channels.size(); ++i) {
            const auto& record = stored->Channels[i];
            if (!record || !record->IsActive)
                continue;
            // The index counts skipped records too: with an inactive record at 0 and an active one
            // at 1, the channel gets index 1.
            auto channel = LiveChannel::Build(record, uint32_t(i), settings, callbacks, _log);
            if (auto output = channel->Output())
                outputs.push_back(std::move(output));
            // A channel without an output is listed as well, so FindChannel and the state queries
            // still know its number.
            built.push_back(std::move(channel));
        }
    }
    // The lock is taken only once the building is done. Queries made during the build do not wait
    // for it; they see an empty list.
    std::lock_guard<std::mutex> lock(_mutex);
    _channels = std::move(built);
    return outputs;
}

std::vector<std::shared_ptr<media::IMediaSource>> RetransmissionController::ReleaseChannels() {
    std::vector<std::shared_ptr<LiveChannel>> old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Swapping instead of clearing keeps channel destructors from running under _mutex. A
        // second call in a row finds an empty list and returns no outputs.
        old.swap(_channels);
        _mode = ERetrMode::Off;
        _onAir = 0;
    }
    std::vector<std::shared_ptr<media::IMediaSource>> outputs;
    for (const auto& channel : old)
        if (auto output = channel->Output())
            outputs.push_back(std::move(output));
    return outputs;  // the devices stop with the last owner, outside the lock
}

// If two running channels share a number, the first in stored order is found and the other cannot
// be reached by number.
std::shared_ptr<LiveChannel> RetransmissionController::FindChannel(int32_t number) const {
    for (const auto& channel : _Channels())
        if (channel->Number() == number)
            return channel;
    return nullptr;
}

std::vector<int32_t> RetransmissionController::GetChannelNumbers() const {
    std::vector<int32_t> numbers;
    for (const auto& channel : _Channels())
        numbers.push_back(channel->Number());
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The number is not checked against the running channels. With an unknown one, GetRetrState
// reports that number and leaves Signal false.
void RetransmissionController::SetOnAir(ERetrMode mode, int32_t number) {
    std::lock_guard<std::mutex> lock(_mutex);
    _mode = mode;
    _onAir = mode == ERetrMode::Off ? 0 : number;
}

std::shared_ptr<LiveChannel> RetransmissionController::_FindOrLog(const char* method, int32_t number,
                                                                  const std::wstring& more) const {
    auto channel = FindChannel(number);
    if (!channel)
        _log.LogRecord(method, kNotFound + std::to_wstring(number) + more);
    return channel;
}

// Changes the running channel only, not the stored record, so the next build starts from the
// record's gain again. True means the channel was found, even if it has no graph.
bool RetransmissionController::SetOutputGain(int32_t channelNumber, double gain) {
    const auto channel = _FindOrLog(__func__, channelNumber, L" " + std::to_wstring(gain));
    if (channel)
        channel->SetOutputGainDb(gain);
    return channel != nullptr;
}

bool RetransmissionController::SetThresholds(int32_t channelNumber, const Core::SilenceAnalyzerThresholds& thresholds) {
    const auto channel = _FindOrLog(__func__, channelNumber);
    if (channel)
        channel->SetThresholds(thresholds);
    return channel != nullptr;
}

bool RetransmissionController::IsSignal(int32_t channelNumber) const {
    const auto channel = _FindOrLog(__func__, channelNumber);
    return channel && channel->IsSignal();
}

void RetransmissionController::EnumerateLevelsOfChannels(
    const std::function<void(const std::wstring&, const Core::StereoLevels&)>& fn) const {
    // Passes the record's Id as stored, which may be empty; the fallback to the number belongs to
    // PflId.
    for (const auto& channel : _Channels())
        fn(channel->Record().Id, channel->GetLevels());
}

bool RetransmissionController::OnRemoteCmd(const RemoteCmd& cmd) {
    // Chan is unsigned and channel numbers are signed. Without the range check 2147483648 would
    // turn negative in the cast and could match a channel with a negative number.
    const auto channel = cmd.Chan <= uint32_t(INT32_MAX) ? FindChannel(int32_t(cmd.Chan)) : nullptr;
    if (!channel) {
        _log.LogRecord(__func__, kNotFound + cmd.ToString());
        return false;
    }
    auto* player = _brain.FindController<PlayerController>(unsigned(ControllerId::Player));
    if (!player) {
        _log.LogRecord(__func__, L"no player controller; dropped:" + cmd.ToString());
        return false;
    }
    // The patterns are matched here, on the calling thread, against the record the running channel
    // was built from; the event carries the finished matches to the player.
    player->PostEvent(std::make_shared<RemoteCommandEvent>(
        cmd, retransmission_controller::MatchCommand(cmd, channel->Record())));
    return true;
}

// The channel list and the mode are copied under two separate locks, so a release in between can
// give the old channels together with mode Off. IsSignal is asked with no lock held.
RetrControllerState RetransmissionController::GetRetrState() const {
    RetrControllerState state;
    const auto channels = _Channels();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        state.Mode = _mode;
        state.CurrentChannel = _mode == ERetrMode::Off ? 0 : _onAir;
    }
    for (const auto& channel : channels) {
        const bool signal = channel->IsSignal();
        // With channel 3 on air, 3 having a signal and 5 none, Signal is true and Channels holds
        // {3, true} and {5, false}.
        if (state.Mode != ERetrMode::Off && channel->Number() == state.CurrentChannel)
            state.Signal = signal;
        state.Channels.push_back({channel->Number(), signal});
    }
    return state;
}

void RetransmissionController::GetSilenceState(JSON::Value& json) const {
    bool analog = false;
    bool aes = false;
    if (const auto stored = GetStoredChannels()) {
        // The device name comes from the stored record but the signal from the running channel of
        // that number, so a record with no running channel counts as false.
        for (const auto& record : stored->Channels) {
            if (!record)
                continue;
            if (record->Device == L"in_analog1")
                analog = IsSignal(record->Number);
            else if (record->Device == L"in_digital1")
                aes = IsSignal(record->Number);
        }
    }
    json[std::wstring_view(L"Analog")] = analog;
    json[std::wstring_view(L"AES")] = aes;
}

}  // namespace VexoPlayer
