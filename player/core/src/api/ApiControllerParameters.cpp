// The API controller's operations on the stored player records and the appliance's hardware
// service.

#include <algorithm>

#include "CoreBaseBrain.h"
#include "PlayerController.h"
#include "QM100/QM100Records.h"
#include "RetransmissionController.h"
#include "api/ApiController.h"
#include "base/PlayerEvents.h"
#include "records/PlayerRecordUpdate.h"
#include "records/PlayerStorage.h"
#include "records/RenderDeviceParameters.h"
#include "schedule/FileKeeperController.h"
#include "web/AuthBase.h"
#include "web/RestClient.h"

namespace VexoPlayer {

namespace {

// Both paths serve reads and writes alike: a GET fetches the document and a PUT of the same path
// replaces it, so the query method alone tells the two apart.
const wchar_t* const kDeviceParametersPath = L"/api/hardware/device_parameters";
const wchar_t* const kFrequencyPath = L"/api/hardware/frequency";

// Each call builds its own client from the parameters it is handed. The public operations pass
// freshly read player parameters, so a changed address or port takes effect on the next request.
Core::RestClient HardwareClient(const PlayerParameters& params) {
    return Core::RestClient(params.HardwareRestIpAddr, params.HardwareRestPort);
}

// The body is optional: reads pass null and the behavior keeps its default body.
Core::QueryBehavior HardwareQuery(Core::QueryMethods method, const wchar_t* path, const JSON::Value* body) {
    Core::QueryBehavior behavior;
    behavior.Method = method;
    behavior.Path = path;
    if (body != nullptr)
        behavior.Body = *body;
    // Only a GET is expected to answer with a JSON document. A PUT is judged by the result of
    // ExecQuery, and HardwarePut drops its reply value.
    behavior.ParseJsonReply = method == Core::QueryMethods::Get;
    return behavior;
}

// The file and line recorded here are those of this helper, so the method name and the text are
// what tell one failed operation from another.
ErrInfo HardwareError(const char* method, const wchar_t* text) {
    ErrInfo err(method, __FILE__, __LINE__);
    err.StrError(text);
    return err;
}

// The PUT of a document; true once the service took it (a 2xx reply).
bool HardwarePut(const PlayerParameters& params, const wchar_t* path, const JSON::Value& body) {
    JSON::Value reply;
    return HardwareClient(params).ExecQuery(HardwareQuery(Core::QueryMethods::Put, path, &body), reply);
}

}  // namespace

// ---- player, server and custom parameters

PlayerParameters ApiController::GetPlayerParams() const {
    // With no stored record the caller gets default-constructed parameters, not an error. The
    // result is a copy, so later updates of the record do not reach it.
    const auto stored = ReadSingleRecord<PlayerParametersValue>(_Storage());
    return stored ? static_cast<const PlayerParameters&>(*stored) : PlayerParameters();
}

ServerConfig ApiController::GetServerConfig() const {
    const auto stored = ReadSingleRecord<ServerConfigValue>(_Storage());
    return stored ? static_cast<const ServerConfig&>(*stored) : ServerConfig();
}

// Only ClientParams is taken from the argument. The rest of the record comes from the stored one,
// so a caller cannot change other settings through this call.
void ApiController::SetServerConfig(const ServerConfig& config) {
    // The update works on a copy because readers may still hold the stored record. CopyForUpdate
    // also accepts an empty pointer, which is how the first record comes into being.
    auto fresh = CopyForUpdate<ServerConfigValue>(ReadSingleRecord<ServerConfigValue>(_Storage()));
    fresh->ClientParams = config.ClientParams;
    StoreSingleRecord(_Storage(), std::move(fresh), L"UpdateServerConfig");
}

PlayerCustomParameters ApiController::GetPlayerCustomParams() const {
    const auto stored = ReadSingleRecord<PlayerCustomParametersValue>(_Storage());
    return stored ? static_cast<const PlayerCustomParameters&>(*stored) : PlayerCustomParameters();
}

// The two members follow different rules: an unset ApplicationName keeps the stored name, while
// Language is overwritten whatever it holds. A caller that wants to change just the name must pass
// the current language along.
void ApiController::SetPlayerCustomParams(const PlayerCustomParameters& params) {
    auto fresh = CopyForUpdate<PlayerCustomParametersValue>(ReadSingleRecord<PlayerCustomParametersValue>(_Storage()));
    if (params.ApplicationName)
        fresh->ApplicationName = params.ApplicationName;
    fresh->Language = params.Language;
    StoreSingleRecord(_Storage(), std::move(fresh), L"UpdatePlayerCustomParameters.");
}

// Without a stored record the answer is still a JSON object, just an empty one.
JSON::Value ApiController::GetServiceState() const {
    JSON::Value json;
    json.SetTypeObject();
    if (const auto stored = ReadSingleRecord<ServiceStateValue>(_Storage()))
        stored->GetJsonValue(json, nullptr);
    return json;
}

// Serves the service state as UTF-8 text and converts it again only when the record has been
// replaced. The cache key is the record's pointer, not its content.
std::shared_ptr<const std::string> ApiController::GetServiceStateText() const {
    // A stored value is never changed in place: the same record is the same text.
    const auto stored = ReadSingleRecord<ServiceStateValue>(_Storage());
    {
        std::lock_guard<std::mutex> lock(_serviceStateTextMutex);
        // The text is tested as well as the record: before the first call both the cached record
        // and a missing stored one are null, and comparing records alone would return a null text.
        if (_serviceStateText && _serviceStateRecord == stored)
            return _serviceStateText;
    }
    // The conversion runs outside the lock, so a large state does not hold up other readers. Two
    // threads may both convert the same record; each gets a correct text and the later one stays
    // cached.
    JSON::Value json;
    json.SetTypeObject();
    if (stored)
        stored->GetJsonValue(json, nullptr);
    auto text = std::make_shared<const std::string>(json.GetStringUtf8());
    std::lock_guard<std::mutex> lock(_serviceStateTextMutex);
    // Keeping the record itself, not its bare address, holds it alive. A new record therefore
    // cannot land at the same address and be mistaken for the cached one. Record and text must
    // change under one lock.
    _serviceStateRecord = stored;
    _serviceStateText = text;
    return text;
}

std::shared_ptr<Core::IAuthBase> ApiController::GetAuthBase() const {
    return _authBase;
}

MelvarDbServiceCommon::JwtSigningKey ApiController::GetJwtSigningKey() const {
    return _signingKey;
}

void ApiController::WhenStored(std::chrono::milliseconds limit, Storage::SyncCallback done) const {
    _brain.WhenStorageSynced(limit, std::move(done));
}

// The result is null both when the schedule controller is absent and when it has no client, so
// callers must test it.
std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> ApiController::GetNetClient() const {
    // The schedule controller's client, while it has one.
    const auto* schedule = _brain.FindController<IScheduleDbClientSource>(ToUnsigned(ControllerId::Schedule));
    return schedule != nullptr ? schedule->GetDbServiceClient() : nullptr;
}

// ---- all player parameters in one document

JSON::Value ApiController::GetAllPlayerParameters() const {
    // A section appears only when its record is stored, so a missing member means that nothing is
    // stored for it. The metadata step runs last because it works on the assembled document.
    JSON::Value document;
    document.SetTypeObject();
    Storage::IKeyStorage& storage = _Storage();
    if (const auto base = ReadSingleRecord<PlayerParametersValue>(storage)) {
        JSON::Value& member = document[L"BaseParameters"];
        member.SetTypeObject();
        base->GetToJson(member);
    }
    if (const auto internal = ReadSingleRecord<PlayerInternalParametersValue>(storage)) {
        JSON::Value& member = document[L"InternalParameters"];
        member.SetTypeObject();
        internal->GetToJson(member);
    }
    if (const auto channels = ReadSingleRecord<RetransmissionChannelsValue>(storage)) {
        JSON::Value& member = document[L"RetransmissionParameters"];
        member.SetTypeObject();
        channels->GetToJson(member);
    }
    _ConfigureWithMeta(document);
    return document;
}

// Stores the sections present in the document and tries to apply them to the running player
// without a rebuild. False means that a section could not be read; true means that the request was
// handled, even if a rebuild was needed.
bool ApiController::SetAllPlayerParameters(const JSON::Value& document) {
    Storage::IKeyStorage& storage = _Storage();
    auto* player = _brain.FindController<PlayerController>(ToUnsigned(ControllerId::Player));
    bool processed = false;
    // Starts true and is only ever lowered, so one section that cannot be applied live is enough
    // to cause the rebuild.
    bool allLive = true;

    const JSON::Value* internalJson = document.Type() == JSON::ObjectType_Object ? document.Find(L"InternalParameters")
                                                                                : nullptr;
    const auto storedInternal = ReadSingleRecord<PlayerInternalParametersValue>(storage);
    // The internal section counts as processed only when a record is already stored; unlike the
    // retransmission section below, it is not created here.
    if (internalJson != nullptr && storedInternal) {
        processed = true;
        auto fresh = CopyForUpdate<PlayerInternalParametersValue>(storedInternal);
        if (!fresh->SetFromJson(*internalJson))
            return false;
        // This must follow SetFromJson, so that what it takes from the stored record wins over the
        // request, and precede the comparison below, which has to see the record in its final
        // form.
        fresh->CopyImmutableFromApiValues(*storedInternal);
        fresh->Advanced.DiskSpaceParameters.CheckDiskName();
        // The decision compares old and new values, so it is made while both are at hand, before
        // the new record is moved into the storage.
        const bool immediately = storedInternal->CanApplyParamsImmediately(*fresh);
        // This second pointer keeps the new record readable after fresh has been moved away.
        const std::shared_ptr<const PlayerInternalParametersValue> applied = fresh;
        StoreSingleRecord(storage, std::move(fresh), L"UI_UpdateInternalPlayerParameters");
        bool live = immediately;
        if (immediately) {
            if (applied->Advanced.OutputGain != storedInternal->Advanced.OutputGain && player != nullptr)
                player->SetOutputGainCommon(applied->Advanced.OutputGain);
            // Equal counts alone do not prove the same devices, so each stored id is looked up
            // too. With ids 1 and 2 stored and 1 and 3 sent, the sizes match, but the search for 2
            // fails and live becomes false.
            if (applied->RenderDevices.size() == storedInternal->RenderDevices.size()) {
                for (const auto& [id, device] : storedInternal->RenderDevices) {
                    const auto found = applied->RenderDevices.find(id);
                    if (found == applied->RenderDevices.end()) {
                        live = false;
                        break;
                    }
                    // Only gains that differ are sent to the player, and an empty device pointer
                    // on either side is skipped.
                    if (device && found->second && found->second->Common.OutputGain != device->Common.OutputGain &&
                        player != nullptr)
                        player->SetOutputGain(id, found->second->Common.OutputGain);
                }
            } else {
                live = false;
            }
        }
        allLive = allLive && live;
    }

    const JSON::Value* channelsJson =
        document.Type() == JSON::ObjectType_Object ? document.Find(L"RetransmissionParameters") : nullptr;
    if (channelsJson != nullptr) {
        processed = true;
        const auto storedChannels = ReadSingleRecord<RetransmissionChannelsValue>(storage);
        if (storedChannels) {
            auto fresh = CopyForUpdate<RetransmissionChannelsValue>(storedChannels);
            if (!fresh->SetFromJson(*channelsJson))
                return false;
            // Here the record's own verdict decides alone; no channel-by-channel comparison
            // follows as it does for the devices.
            const bool immediately = storedChannels->CanApplyParamsImmediately(*fresh);
            const std::shared_ptr<const RetransmissionChannelsValue> applied = fresh;
            StoreSingleRecord(storage, std::move(fresh), L"UI_UpdatePlayerRetransmissionChannels");
            if (immediately) {
                if (auto* retr = _brain.FindController<RetransmissionController>(ToUnsigned(ControllerId::Retransmission)))
                    for (const auto& channel : applied->Channels) {
                        if (!channel)
                            continue;
                        // Gain and thresholds are set for every channel, changed or not, and the
                        // channel is addressed by its Number, not by its place in the list.
                        retr->SetOutputGain(channel->Number, channel->OutputGain);
                        retr->SetThresholds(channel->Number, channel->SilenceThresholds);
                    }
            }
            allLive = allLive && immediately;
        } else {
            // No record exists yet, so there is nothing to compare with. The first channels are
            // stored and lead to a rebuild.
            auto fresh = CopyForUpdate<RetransmissionChannelsValue>(nullptr);
            if (!fresh->SetFromJson(*channelsJson))
                return false;
            StoreSingleRecord(storage, std::move(fresh), L"UI_CreatePlayerRetransmissionChannels");
            allLive = false;
        }
    }

    // A document with neither section also triggers the rebuild, because processed stays false.
    // The event is skipped only when something was processed and all of it was applied live.
    if (!processed || !allLive)
        _brain.FireAsyncEvent(EventIds::RebuildRender);
    return true;
}

// ---- device hardware parameters and the FM tuner

ErrInfo ApiController::_GetDeviceParameters(const PlayerParameters& params, JSON::Value& out) {
    // The reply is received in a local value, so out keeps its old content when the query fails.
    JSON::Value reply;
    if (!HardwareClient(params).ExecQuery(HardwareQuery(Core::QueryMethods::Get, kDeviceParametersPath, nullptr), reply))
        return HardwareError("GetDeviceParameters", L"Can't get hw parameters.");
    out = std::move(reply);
    return ErrInfo();
}

ResultOrErr<JSON::Value> ApiController::_GetFmTunerParameters(const PlayerParameters& params) {
    JSON::Value reply;
    if (!HardwareClient(params).ExecQuery(HardwareQuery(Core::QueryMethods::Get, kFrequencyPath, nullptr), reply))
        return ResultOrErr<JSON::Value>(HardwareError("GetFmTunerParameters", L"Can't get tuner parameters."));
    ResultOrErr<JSON::Value> result;
    result.Result = std::move(reply);
    return result;
}

ErrInfo ApiController::GetDeviceParameters(JSON::Value& out) {
    return _GetDeviceParameters(GetPlayerParams(), out);
}

ErrInfo ApiController::UpdateDeviceParameters(const JSON::Value& params) {
    if (!HardwarePut(GetPlayerParams(), kDeviceParametersPath, params))
        return HardwareError("UpdateDeviceParameters", L"Can`t update device parameters");
    // Listeners are told only after the service has accepted the document; a failed PUT returns
    // before this point.
    _brain.FireAsyncEvent(std::make_shared<DeviceParametersChangedEvent>());
    return ErrInfo();
}

ResultOrErr<JSON::Value> ApiController::GetFmTunerParameters() const {
    return _GetFmTunerParameters(GetPlayerParams());
}

bool ApiController::SetFmTunerParameters(const JSON::Value& frequency) {
    if (!HardwarePut(GetPlayerParams(), kFrequencyPath, frequency))
        return false;
    _brain.FireAsyncEvent(std::make_shared<FrequencyChangedEvent>());
    return true;
}

// Both flags are written whatever happens to the query. A flag is true only if its quality block
// is present with a non-zero Pilot: Pilot 1 for FM1 and no block for FM2 gives true and false.
void ApiController::GetFmTunerState(JSON::Value& out) const {
    MelvarDbServiceCommon::QM100::HardwareFrequency frequency;
    ResultOrErr<JSON::Value> answer = static_cast<const IVexoServerApi&>(*this).GetFmTunerParameters();
    if (answer.IsOk())
        (void)frequency.SetFromJson(answer.Result);
    answer.Silent();
    out.SetTypeObject();
    out[L"PilotFM1"] = frequency.QualityFM1.has_value() && frequency.QualityFM1->Pilot != 0;
    out[L"PilotFM2"] = frequency.QualityFM2.has_value() && frequency.QualityFM2->Pilot != 0;
}

// ---- DTMF statistics

JSON::Value ApiController::GetDtmfStatistics(unsigned channelNumber, bool allChannels) {
    JSON::Value list;
    list.SetTypeArray();
    const auto stored = ReadSingleRecord<DtmfRecognitionStatisticsValue>(_Storage());
    if (!stored)
        return list;
    unsigned long index = 0;
    for (auto item = stored->Items.rbegin(); item != stored->Items.rend(); ++item) {
        if (!allChannels && item->ChannelNumber != channelNumber)
            continue;
        // The index grows only on a match, so the list has no gaps. For stored channels 1, 2, 1
        // and a request for 1, the third item becomes element 0 and the first becomes element 1.
        JSON::Value& element = list[index++];
        element.SetTypeObject();
        item->GetToJson(element);
    }
    return list;
}

void ApiController::ResetDtmfStatistics() {
    const auto stored = ReadSingleRecord<DtmfRecognitionStatisticsValue>(_Storage());
    if (!stored)
        return;
    // Clears a copy and stores that, so a reader that is walking the old record is not disturbed.
    // Without a record nothing is written.
    auto fresh = CopyForUpdate<DtmfRecognitionStatisticsValue>(stored);
    fresh->Clear();
    StoreSingleRecord(_Storage(), std::move(fresh), L"ClearDtmfRecognitionStatistics");
}

}  // namespace VexoPlayer
