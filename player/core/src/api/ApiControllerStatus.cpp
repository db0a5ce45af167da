// The API controller's MPX/RDS operations (on the brain thread, through the MPX/RDS
// controller), the web PFL switch, the live inputs' silence flags, the MPX level, the self
// status, the version and the data the proxy routes hand to other appliances.

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "CoreBaseBrain.h"
#include "DbClient/IDoubleServerDbClient.h"
#include "DiskSpaceParameters.h"
#include "Language.h"
#include "PlayerController.h"
#include "RetransmissionController.h"
#include "api/ApiController.h"
#include "build/BuildInfo.h"
#include "levels/level_helpers.h"
#include "mpxrds/MpxRdsController.h"
#include "notify/IMpxLevelSource.h"
#include "records/PlayerRecordUpdate.h"
#include "records/PlayerStorage.h"

namespace VexoPlayer {

// Runs one MPX/RDS task on the brain thread and hands back its document and error text. The six
// public operations below differ only in the controller method they pass in, so the lookup and the
// handling of a missing controller live here.
ApiDocumentAndError ApiController::_OnMpxRds(
    const std::function<std::wstring(MpxRdsController&, JSON::Value&)>& task) {
    ApiDocumentAndError result;
    // Set before the lookup, so this text is the answer when no MPX/RDS controller is found.
    // Otherwise the task's own return value replaces it, and an empty one means success.
    result.Error = L"Internal player error";
    // The lambda refers to the local result and to the caller's task, so this call must not return
    // before the lambda has run.
    _brain.DoVoidFuncSync([this, &task, &result] {
        if (auto* mpxRds = _brain.FindController<MpxRdsController>(ToUnsigned(ControllerId::MpxRds)))
            result.Error = task(*mpxRds, result.Document);
    });
    return result;
}

ApiDocumentAndError ApiController::GetMpxPars() {
    return _OnMpxRds([](MpxRdsController& c, JSON::Value& answer) { return c.GetMpxPars(answer); });
}
// The request is captured by reference, not copied; that holds only because _OnMpxRds finishes the
// task before it returns.
ApiDocumentAndError ApiController::SetMpxPars(const JSON::Value& pars) {
    return _OnMpxRds([&pars](MpxRdsController& c, JSON::Value& answer) { return c.SetMpxPars(pars, answer); });
}
ApiDocumentAndError ApiController::GetRdsPars() {
    return _OnMpxRds([](MpxRdsController& c, JSON::Value& answer) { return c.GetRdsPars(answer); });
}
ApiDocumentAndError ApiController::SetRdsPars(const JSON::Value& pars) {
    return _OnMpxRds([&pars](MpxRdsController& c, JSON::Value& answer) { return c.SetRdsPars(pars, answer); });
}
ApiDocumentAndError ApiController::GetRdsData() {
    return _OnMpxRds([](MpxRdsController& c, JSON::Value& answer) { return c.GetRdsData(answer); });
}
ApiDocumentAndError ApiController::SetRdsData(const JSON::Value& data) {
    return _OnMpxRds([&data](MpxRdsController& c, JSON::Value& answer) { return c.SetRdsData(data, answer); });
}

void ApiController::GetMpxState(JSON::Value& out) const {
    // The value reported when no level source is registered; otherwise the average level,
    // converted to dB, overwrites it.
    out[L"Level"] = -90.0;
    if (auto* webSocket = _brain.FindController<IMpxLevelSource>(ToUnsigned(ControllerId::WebSocket)))
        out[L"Level"] = static_cast<double>(dsp::ValueToDb(webSocket->GetMpxAverageLevel()));
}

// Makes the requested source the only one on, or switches it off. The result is the player's
// answer for that source; the answers for the others are dropped.
bool ApiController::SetPflOn(const JSON::Value& request) {
    PlayerController* player = _Player();
    if (player == nullptr)
        return false;
    const std::wstring id = request.TryGet<std::wstring>(L"Id", std::wstring());
    // Find is called on an object only; for another kind of request the flag stays null and counts
    // as off.
    const JSON::Value* flag = request.Type() == JSON::ObjectType_Object ? request.Find(L"IsPflOn") : nullptr;
    // Only a JSON literal can switch the source on: a missing member, a number or a quoted "true"
    // all mean off.
    const bool on = flag != nullptr && flag->Type() == JSON::ObjectType_Literal &&
                    request.TryGet<bool>(L"IsPflOn", false);
    // One source at a time on the web PFL: the others go off first.
    for (const auto& [sourceId, state] : player->GetPflStates(true))
        if (sourceId != id && state.On)
            player->SetPflOn(sourceId, false, true);
    // With A on and a request to switch B on, the loop has switched A off before B is switched on
    // here. The loop also runs for an off request.
    return player->SetPflOn(id, on, true);
}

JSON::Value ApiController::GetPflStates() const {
    JSON::Value list;
    // Typed as an array before the early return, so a missing player gives an empty list and not
    // an undefined value.
    list.SetTypeArray();
    PlayerController* player = _Player();
    if (player == nullptr)
        return list;
    const std::map<std::wstring, PflSourceState> states = player->GetPflStates(true);
    // Sized once from the same map the loop walks, so the index stays in range; the items follow
    // the map's order, by source id.
    list.SetArraySize(states.size());
    unsigned long i = 0;
    for (const auto& [sourceId, state] : states) {
        JSON::Value& item = list[i++];
        item[L"Id"] = sourceId;
        item[L"Name"] = state.DisplayName;
        item[L"IsPflOn"] = state.On;
    }
    return list;
}

// Each flag holds what IsSignal returns for the channel on that input. False is also the answer
// when there is no controller, no stored channel record or no channel on the input.
void ApiController::GetSilenceState(JSON::Value& out) const {
    out[L"Analog"] = false;
    out[L"AES"] = false;
    auto* retr = _brain.FindController<RetransmissionController>(ToUnsigned(ControllerId::Retransmission));
    if (retr == nullptr)
        return;
    const auto channels = ReadSingleRecord<RetransmissionChannelsValue>(_Storage());
    if (!channels)
        return;
    // Several channels on one input: the last one wins.
    for (const auto& channel : channels->Channels) {
        if (!channel)
            continue;
        // The stored record ties an input to a channel number, and the controller is asked by that
        // number: channel 3 on in_digital1 sets AES from IsSignal(3).
        if (channel->Device == L"in_analog1")
            out[L"Analog"] = retr->IsSignal(channel->Number);
        else if (channel->Device == L"in_digital1")
            out[L"AES"] = retr->IsSignal(channel->Number);
    }
}

ServerVersion ApiController::GetApiVersion() const {
    ServerVersion version;
    version.BuildVersion = build::wrelease_string;
    // " Mmm dd yyyy hh:mm:ss": the date is the three words after the leading blank.
    std::wstring stamp = build::wbuild_timestamp;
    // The empty check comes first, as front() must not be called on an empty string.
    while (!stamp.empty() && stamp.front() == L' ')
        stamp.erase(stamp.begin());
    // Three letters, a blank, two digits, a blank and four digits make 11 characters; a shorter
    // stamp is taken whole.
    version.BuildDate = stamp.substr(0, 11);
    const std::wstring image = Core::ImageHelper::GetImageVersion();
    // Without an image version the field keeps its default.
    if (!image.empty())
        version.ImageVersion = image;
    return version;
}

// Describes this player as a list with a single entry whose id is fixed at 1; an unset name
// becomes an empty string.
JSON::Value ApiController::GetDataArrayForProxy() const {
    const PlayerParameters params = GetPlayerParams();
    const PlayerCustomParameters custom = GetPlayerCustomParams();
    JSON::Value list;
    list.SetTypeArray();
    list.SetArraySize(1);
    JSON::Value& item = list[0];
    item[L"id"] = 1;
    item[L"appType"] = ApplicationTypeToName(params.AppType);
    item[L"language"] = Core::LanguageEnumToName(custom.Language);
    item[L"name"] = custom.ApplicationName.value_or(std::wstring());
    return list;
}

// Picks the data type by application type and fills in what is at hand. Service text and
// connection state keep their defaults when there is no stored record, no cleanup time or no
// client.
std::shared_ptr<Core::SelfCheckData> ApiController::CheckSelfStatus() const {
    const PlayerParameters params = GetPlayerParams();
    // The data classes take a non-const controller pointer while this method is const. The pointer
    // is raw, so it does not keep the controller alive.
    auto* obtainer = const_cast<ApiController*>(this);
    std::shared_ptr<Core::PlayerSelfCheckData> data;
    if (params.AppType == ApplicationType::Qm100Player)
        data = std::make_shared<Core::Qm100SelfCheckData>(obtainer);
    else
        data = std::make_shared<Core::PlayerSelfCheckData>(obtainer);
    if (const auto stored = ReadSingleRecord<ServiceStateValue>(_Storage()))
        if (!stored->LastCleanupDiskTime.empty())
            data->ServiceStateText = stored->LastCleanupDiskTime;
    if (const auto client = GetNetClient())
        data->ConnectionState = client->GetConnectionState();
    return data;
}

}  // namespace VexoPlayer
