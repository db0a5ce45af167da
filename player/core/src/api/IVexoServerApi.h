#pragma once

// The player service API: the one interface through which the REST router and the front panel
// read and control the player. The API controller (id 1) implements it. Operations run on the
// caller's thread (a REST I/O thread, or the brain thread for the front panel); each says below
// where it waits. The order of the operations is fixed: the interface has no virtual
// destructor, and whoever holds it never owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Auth/JwtToken.h"
#include "errors/ErrInfo.h"
#include "json/json_value.h"
#include "records/PlayerEnums.h"
#include "records/PlayerParameters.h"
#include "rest/replies/RestApiPlayerState.h"
#include "rest/replies/RestApiScheduleOverview.h"
#include "storage/IKeyStorageFiler.h"

namespace Core {
class IAuthBase;
class SelfCheckData;
}  // namespace Core
namespace DateTime {
class Time;
}
namespace media {
struct AudioDeviceRef;
}
namespace VexoPlayer {
struct RemoteCmd;
}

// A document with a success flag; the document is undefined when nothing could be done.
struct ApiJsonResult {
    JSON::Value Document;
    bool Ok = false;
};

// A document and an error text, empty on success.
struct ApiDocumentAndError {
    JSON::Value Document;
    std::wstring Error;
};

class IVexoServerApi {
public:
    virtual VexoPlayer::ServerVersion GetApiVersion() const = 0;
    // Null when no self check can be made.
    virtual std::shared_ptr<Core::SelfCheckData> CheckSelfStatus() const = 0;
    // Local wall-clock milliseconds since 1970 (the local clock counted as if it were UTC).
    virtual int64_t GetTime() const = 0;
    virtual std::vector<RestApi::PlayerQueueItem> GetPlayerQueue() const = 0;
    // Copies of the stored records, or their defaults when none is stored.
    virtual VexoPlayer::PlayerParameters GetPlayerParams() const = 0;
    virtual VexoPlayer::ServerConfig GetServerConfig() const = 0;
    virtual void SetServerConfig(const VexoPlayer::ServerConfig& config) = 0;
    virtual JSON::Value CreateDevice(const JSON::Value& request) = 0;
    virtual VexoPlayer::PlayerCustomParameters GetPlayerCustomParams() const = 0;
    // The name is replaced only when the argument has one; the language always.
    virtual void SetPlayerCustomParams(const VexoPlayer::PlayerCustomParameters& params) = 0;
    virtual std::vector<media::AudioDeviceRef> GetPlaybackAudioDevices() const = 0;
    virtual bool SetPlaybackAudioDevice(const std::wstring& name) = 0;
    virtual std::vector<media::AudioDeviceRef> GetCaptureAudioDevices() const = 0;
    virtual JSON::Value IsAudioProcessorPresent() const = 0;
    virtual JSON::Value GetAudioProcessorPresetsList() const = 0;
    virtual JSON::Value GetCurrentAudioProcessorPreset() const = 0;
    virtual bool SwitchAudioProcessorPreset(const JSON::Value& name, bool flag) = 0;
    virtual ApiJsonResult GetCurrentAudioProcessorInfo() const = 0;
    virtual bool AudioProcessorConnectOutputTo(const JSON::Value& request) = 0;
    virtual ApiJsonResult SaveAudioProcessorToJson() = 0;
    virtual bool LoadAudioProcessorFromJson(const JSON::Value& processor) = 0;
    virtual bool SaveAudioProcessorToFile(const JSON::Value& name) = 0;
    virtual bool DeleteAudioProcessorPreset(const JSON::Value& name) = 0;
    virtual bool AudioProcessorDefaultElement(unsigned index) = 0;
    virtual bool LoadAudioProcessorElementFromJson(unsigned index, const JSON::Value& element) = 0;
    virtual ApiJsonResult SaveAudioProcessorElementToJson(unsigned index) = 0;
    virtual ApiJsonResult GetAudioProcessorElementPresetsList(unsigned index) = 0;
    virtual bool DeleteAudioProcessorElementPreset(unsigned index, const JSON::Value& name) = 0;
    virtual bool LoadAudioProcessorElementFromFile(unsigned index, const JSON::Value& name) = 0;
    virtual bool SaveAudioProcessorElementToFile(unsigned index, const JSON::Value& name) = 0;
    virtual ApiJsonResult GetAudioProcessorElemParameterValues(unsigned index) const = 0;
    virtual ApiJsonResult GetAllAudioProcessorParameterValues() const = 0;
    virtual ApiJsonResult SetAudioProcessorParameterGetElemParams(const JSON::Value& request) = 0;
    // "BaseParameters", "InternalParameters", "RetransmissionParameters": each only when stored.
    virtual JSON::Value GetAllPlayerParameters() const = 0;
    // False when a member present does not read; see the controller for what is stored then.
    virtual bool SetAllPlayerParameters(const JSON::Value& document) = 0;
    virtual std::vector<RestApi::ClockSizeInfo> GetClockSizeInfos(const std::wstring& date) const = 0;
    virtual std::vector<RestApi::Clock> GetClocks(const std::wstring& date, const std::set<unsigned>& hours) const = 0;
    // Play control: forwarded to the player controller; false (nothing) without one.
    virtual bool StartPlay() = 0;
    virtual bool StopPlay() = 0;
    virtual bool IsPlayStarted() = 0;
    virtual bool SetRetrOn(unsigned channelNumber) = 0;
    virtual bool SetRetrOff() = 0;
    virtual bool SetPlayMode(VexoPlayer::PlayMode mode) = 0;
    virtual bool SetNext(uint64_t blockId, unsigned elemId) = 0;
    virtual void SetManualLoad(uint64_t blockId, unsigned elemId, bool manual) = 0;
    // To the retransmission controller; false without one.
    virtual bool OnRemoteCmd(const VexoPlayer::RemoteCmd& command) = 0;
    // "Auto" without a player controller.
    virtual VexoPlayer::PlayMode GetPlayMode() const = 0;
    // "Manual" and not playing without a player controller.
    virtual RestApi::PlayerState GetPlayerState() const = 0;
    virtual RestApi::RetrState GetRetrState() const = 0;
    virtual RestApi::PlayerStateAndQueue GetPlayerStateAndQueue() const = 0;
    virtual std::vector<RestApi::Network> GetNetworks() = 0;
    virtual std::vector<RestApi::Schedule> GetSchedules(unsigned networkId) = 0;
    virtual bool GetStartTimes(const DateTime::Time& day, JSON::Value& out) const = 0;
    virtual bool SetSchedule(unsigned scheduleId) = 0;
    // Newest first; every channel's, or only those of the given channel number.
    virtual JSON::Value GetDtmfStatistics(unsigned channelNumber, bool allChannels) = 0;
    virtual void ResetDtmfStatistics() = 0;
    // The same store on every call.
    virtual std::shared_ptr<Core::IAuthBase> GetAuthBase() const = 0;
    // The installation's key the store signs its tokens with, for the router that checks them;
    // null when none could be made (no login issues a token then). Never logged or answered.
    virtual MelvarDbServiceCommon::JwtSigningKey GetJwtSigningKey() const = 0;
    // Tells `done` once, within `limit`, whether every change stored before the call is on
    // disk, failed to be written (the storage's error; the values stay queued for the storage's
    // retry) or is still on its way. Waits for nothing: `done` runs on the storage writer's or
    // its clock's thread, or at once on the caller's. Any thread.
    virtual void WhenStored(std::chrono::milliseconds limit, Storage::SyncCallback done) const = 0;
    virtual bool SetPflOn(const JSON::Value& request) = 0;
    virtual JSON::Value GetPflStates() const = 0;
    virtual JSON::Value GetDataArrayForProxy() const = 0;
    // Of the appliance's hardware service, which the caller waits for.
    virtual ResultOrErr<JSON::Value> GetFmTunerParameters() const = 0;
    virtual bool SetFmTunerParameters(const JSON::Value& frequency) = 0;
    virtual ApiDocumentAndError GetRdsData() = 0;
    virtual ApiDocumentAndError GetRdsPars() = 0;
    virtual ApiDocumentAndError GetMpxPars() = 0;
    virtual ApiDocumentAndError SetRdsData(const JSON::Value& data) = 0;
    virtual ApiDocumentAndError SetRdsPars(const JSON::Value& pars) = 0;
    virtual ApiDocumentAndError SetMpxPars(const JSON::Value& pars) = 0;
    // Whether the local media cache holds a copy of the file the schedule names.
    virtual bool IsContentDownloaded(const std::wstring& filePath) const = 0;
    virtual JSON::Value GetPlayerAdvancedState() const = 0;
    // {"type": "ServiceState", "value": ...}, or an empty object when none is stored.
    virtual JSON::Value GetServiceState() const = 0;
    // GetServiceState's document as UTF-8 JSON text; written again only when the stored record
    // changed since the last call.
    virtual std::shared_ptr<const std::string> GetServiceStateText() const = 0;
    virtual ErrInfo GetNetplan(JSON::Value& out) const = 0;
    virtual ErrInfo SetNetplan(const JSON::Value& netplan) = 0;
    virtual ErrInfo GetNtpServers(JSON::Value& out) const = 0;
    virtual ErrInfo SetNtpServers(const JSON::Value& servers) = 0;
    virtual std::wstring CreateFileUploadSession(const std::wstring& fileName, unsigned size) = 0;
    virtual bool DeleteFileUploadSession(const std::wstring& sessionId) = 0;
    virtual bool SaveUploadedBytes(const std::wstring& sessionId, const char* bytes, size_t count) = 0;
    // The chunk of a content range: refused (false, nothing written) unless it starts at the
    // bytes received so far and the range's total is the announced size.
    virtual bool SaveUploadedBytes(const std::wstring& sessionId, uint64_t start, uint64_t total, const char* bytes,
                                   size_t count) = 0;
    virtual ErrInfo UpdateOsStart(const std::wstring& sessionId) = 0;
    virtual ErrInfo UpdateSoftwareStart(const std::wstring& sessionId) = 0;
    // Of the appliance's hardware service, which the caller waits for.
    virtual ErrInfo GetDeviceParameters(JSON::Value& out) = 0;
    virtual ErrInfo UpdateDeviceParameters(const JSON::Value& params) = 0;

protected:
    ~IVexoServerApi() = default;
};
