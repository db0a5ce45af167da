#pragma once

// The API controller (id 1): the player service API for the REST router and the front panel,
// the database-service client access of the authentication store and the player's part of the
// self-check report. It owns the authentication store, the UI metadata and the netplan and NTP
// managers; everything else it reaches through the other controllers and the stored records.
//
// The operations run on their callers' threads: records are written through the brain's
// storage proxy (each call carried out on the brain thread) and the ones the REST routes and the
// session checks read come from copies the brain republishes on change; the controllers are
// called through their own thread-safe entry points. The brain thread never waits for the
// hardware service: events 29 and 30 send their requests from a worker of this controller and
// hand the answers to the front panel on the brain thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "SelfCheckData.h"
#include "api/IVexoServerApi.h"
#include "base/VexoPlayerController.h"
#include "web/INetworkClientAccess.h"

class IDebugLog;
class IFileKeeper;

namespace Core {
class AuthBase;
class BaseBrain;
class ChronyNtpManager;
class MetaManager;
class NetplanManager;
}  // namespace Core
namespace os {
class BackgroundWorker;
}
namespace Storage {
class IKeyStorage;
class PublishedKeyStorage;
}

namespace media {
class IKarbisWrapper;
}

namespace VexoPlayer {

class MpxRdsController;
class PlayerController;
class ScheduleController;

class ApiController : public Controller,
                      public IVexoServerApi,
                      public Core::INetworkClientAccess,
                      public Core::ISelfCheckDataObtainer {
public:
    struct UploadFileInfo {
        std::wstring FileName;
        uint32_t Size = 0;
        uint64_t Received = 0;
    };

    explicit ApiController(Core::BaseBrain& brain);
    ~ApiController() override;

    // The start-up work, on the brain thread when the service has started (event 110002).
    void Init();

    // ---- play control and player state
    int64_t GetTime() const override;
    std::vector<RestApi::PlayerQueueItem> GetPlayerQueue() const override;
    bool StartPlay() override;
    bool StopPlay() override;
    bool IsPlayStarted() override;
    bool SetRetrOn(unsigned channelNumber) override;
    bool SetRetrOff() override;
    bool SetPlayMode(PlayMode mode) override;
    bool SetNext(uint64_t blockId, unsigned elemId) override;
    void SetManualLoad(uint64_t blockId, unsigned elemId, bool manual) override;
    bool OnRemoteCmd(const RemoteCmd& command) override;
    PlayMode GetPlayMode() const override;
    RestApi::PlayerState GetPlayerState() const override;
    void GetPlayerState(JSON::Value& out) const override;
    RestApi::RetrState GetRetrState() const override;
    RestApi::PlayerStateAndQueue GetPlayerStateAndQueue() const override;
    bool IsContentDownloaded(const std::wstring& filePath) const override;
    JSON::Value GetPlayerAdvancedState() const override;

    // ---- parameters and configuration
    PlayerParameters GetPlayerParams() const override;
    ServerConfig GetServerConfig() const override;
    void SetServerConfig(const ServerConfig& config) override;
    PlayerCustomParameters GetPlayerCustomParams() const override;
    void SetPlayerCustomParams(const PlayerCustomParameters& params) override;
    JSON::Value GetServiceState() const override;
    std::shared_ptr<const std::string> GetServiceStateText() const override;
    std::shared_ptr<Core::IAuthBase> GetAuthBase() const override;
    MelvarDbServiceCommon::JwtSigningKey GetJwtSigningKey() const override;
    void WhenStored(std::chrono::milliseconds limit, Storage::SyncCallback done) const override;
    JSON::Value GetAllPlayerParameters() const override;
    bool SetAllPlayerParameters(const JSON::Value& document) override;
    ErrInfo GetDeviceParameters(JSON::Value& out) override;
    ErrInfo UpdateDeviceParameters(const JSON::Value& params) override;
    ResultOrErr<JSON::Value> GetFmTunerParameters() const override;
    bool SetFmTunerParameters(const JSON::Value& frequency) override;
    void GetFmTunerState(JSON::Value& out) const override;
    // ---- self-check getters
    void GetAudioProcState(JSON::Value& out) const override;
    void GetScheduleState(JSON::Value& out) const override;
    void GetSilenceState(JSON::Value& out) const override;
    void GetMpxState(JSON::Value& out) const override;
    JSON::Value GetDtmfStatistics(unsigned channelNumber, bool allChannels) override;
    void ResetDtmfStatistics() override;

    // ---- the database-service client: the schedule controller's, or none
    std::shared_ptr<MelvarDbServiceCommon::IDoubleServerDbClient> GetNetClient() const override;

    // ---- version, self status, devices, processor, schedule views, MPX/RDS, PFL, network, uploads
    ServerVersion GetApiVersion() const override;
    std::shared_ptr<Core::SelfCheckData> CheckSelfStatus() const override;
    JSON::Value CreateDevice(const JSON::Value& request) override;
    std::vector<media::AudioDeviceRef> GetPlaybackAudioDevices() const override;
    bool SetPlaybackAudioDevice(const std::wstring& name) override;
    std::vector<media::AudioDeviceRef> GetCaptureAudioDevices() const override;
    JSON::Value IsAudioProcessorPresent() const override;
    JSON::Value GetAudioProcessorPresetsList() const override;
    JSON::Value GetCurrentAudioProcessorPreset() const override;
    bool SwitchAudioProcessorPreset(const JSON::Value& name, bool flag) override;
    ApiJsonResult GetCurrentAudioProcessorInfo() const override;
    bool AudioProcessorConnectOutputTo(const JSON::Value& request) override;
    ApiJsonResult SaveAudioProcessorToJson() override;
    bool LoadAudioProcessorFromJson(const JSON::Value& processor) override;
    bool SaveAudioProcessorToFile(const JSON::Value& name) override;
    bool DeleteAudioProcessorPreset(const JSON::Value& name) override;
    bool AudioProcessorDefaultElement(unsigned index) override;
    bool LoadAudioProcessorElementFromJson(unsigned index, const JSON::Value& element) override;
    ApiJsonResult SaveAudioProcessorElementToJson(unsigned index) override;
    ApiJsonResult GetAudioProcessorElementPresetsList(unsigned index) override;
    bool DeleteAudioProcessorElementPreset(unsigned index, const JSON::Value& name) override;
    bool LoadAudioProcessorElementFromFile(unsigned index, const JSON::Value& name) override;
    bool SaveAudioProcessorElementToFile(unsigned index, const JSON::Value& name) override;
    ApiJsonResult GetAudioProcessorElemParameterValues(unsigned index) const override;
    ApiJsonResult GetAllAudioProcessorParameterValues() const override;
    ApiJsonResult SetAudioProcessorParameterGetElemParams(const JSON::Value& request) override;
    std::vector<RestApi::ClockSizeInfo> GetClockSizeInfos(const std::wstring& date) const override;
    std::vector<RestApi::Clock> GetClocks(const std::wstring& date, const std::set<unsigned>& hours) const override;
    std::vector<RestApi::Network> GetNetworks() override;
    std::vector<RestApi::Schedule> GetSchedules(unsigned networkId) override;
    bool GetStartTimes(const DateTime::Time& day, JSON::Value& out) const override;
    bool SetSchedule(unsigned scheduleId) override;
    bool SetPflOn(const JSON::Value& request) override;
    JSON::Value GetPflStates() const override;
    JSON::Value GetDataArrayForProxy() const override;
    ApiDocumentAndError GetRdsData() override;
    ApiDocumentAndError GetRdsPars() override;
    ApiDocumentAndError GetMpxPars() override;
    ApiDocumentAndError SetRdsData(const JSON::Value& data) override;
    ApiDocumentAndError SetRdsPars(const JSON::Value& pars) override;
    ApiDocumentAndError SetMpxPars(const JSON::Value& pars) override;
    ErrInfo GetNetplan(JSON::Value& out) const override;
    ErrInfo SetNetplan(const JSON::Value& netplan) override;
    ErrInfo GetNtpServers(JSON::Value& out) const override;
    ErrInfo SetNtpServers(const JSON::Value& servers) override;
    std::wstring CreateFileUploadSession(const std::wstring& fileName, unsigned size) override;
    bool DeleteFileUploadSession(const std::wstring& sessionId) override;
    bool SaveUploadedBytes(const std::wstring& sessionId, const char* bytes, size_t count) override;
    bool SaveUploadedBytes(const std::wstring& sessionId, uint64_t start, uint64_t total, const char* bytes,
                           size_t count) override;

    // Sessions open at once; a further one is refused until one is deleted.
    static constexpr size_t kMaxUploadSessions = 8;
    ErrInfo UpdateOsStart(const std::wstring& sessionId) override;
    ErrInfo UpdateSoftwareStart(const std::wstring& sessionId) override;

    // The front panel's reset of the device settings: the manager's factory netplan.
    ErrInfo ResetNetplanToDefault();

    // The netplan manager's file paths and the upload folder, as Init set them.
    std::string GetNetplanPath() const;
    std::string GetMacNetplanPath() const;
    const std::wstring& GetUploadFolder() const { return _uploadFolder; }

private:
    // Empties a folder given by an absolute path of at least three components, removing links
    // without following them; refuses (false, logged) any other path, and a folder that leads
    // elsewhere through a link. A missing folder has nothing to empty. Throws
    // std::filesystem::filesystem_error when something cannot be removed.
    bool ClearCategory(const std::wstring& folder) const;

    Storage::IKeyStorage& _Storage() const;
    PlayerController* _Player() const;
    // The schedule controller and the file keeper, or null.
    ScheduleController* _Schedule() const;
    IFileKeeper* _FileKeeper() const;
    // Run the task on the brain thread while the caller waits, when the player controller (and
    // for _OnProcessor its running processor) exists; otherwise nothing runs.
    void _OnPlayer(const std::function<void(PlayerController&)>& task) const;
    void _OnProcessor(const std::function<void(media::IKarbisWrapper&)>& task) const;
    // The MPX/RDS controller's answer, on the brain thread; "Internal player error" without it.
    ApiDocumentAndError _OnMpxRds(const std::function<std::wstring(MpxRdsController&, JSON::Value&)>& task);
    // Adds the UI metadata of the configured language to the document.
    void _ConfigureWithMeta(JSON::Value& document) const;
    // The two hardware GETs against the service the parameters name.
    static ErrInfo _GetDeviceParameters(const PlayerParameters& params, JSON::Value& out);
    static ResultOrErr<JSON::Value> _GetFmTunerParameters(const PlayerParameters& params);
    // Brain thread: queue the hardware GET of event 29 or 30 on the worker.
    void _OnFrequencyChanged();
    void _OnDeviceParametersChanged();
    // Brain thread: the answers reach the front panel.
    void _PassFrequency(const JSON::Value& frequency);
    void _PassDeviceParameters(const JSON::Value& params);
    void _Log(const std::wstring& text) const;
    // Under _uploadMutex: verifies the session's package, unpacks its archive into the folder
    // and runs the command (after "systemd-run" for the OS). `texts` are the log prefixes.
    ErrInfo _StartUpdate(const std::wstring& sessionId, const std::wstring& unpackFolder, const std::wstring& command,
                         bool transientUnit, const wchar_t* unpackText, const wchar_t* scriptText);
    // Under _uploadMutex: the session's file path.
    std::wstring _UploadFilePath(const std::wstring& sessionId, const UploadFileInfo& info) const;
    // Under _uploadMutex: appends the chunk when the session exists and it stays within the
    // announced size.
    bool _AppendChunk(const std::wstring& sessionId, UploadFileInfo& info, const char* bytes, size_t count);

    std::shared_ptr<IDebugLog> _debugLog;
    // Read once from "ServiceSecrets" at construction, like the store that signs with it.
    MelvarDbServiceCommon::JwtSigningKey _signingKey;
    // Before the store, which reads through it.
    std::shared_ptr<Storage::PublishedKeyStorage> _records;
    std::shared_ptr<Core::AuthBase> _authBase;
    std::unique_ptr<Core::MetaManager> _metaManager;
    std::unique_ptr<Core::NetplanManager> _netplanManager;
    std::unique_ptr<Core::ChronyNtpManager> _ntpManager;
    // The stored service state GetServiceStateText wrote last, and its text.
    mutable std::mutex _serviceStateTextMutex;
    mutable std::shared_ptr<const void> _serviceStateRecord;
    mutable std::shared_ptr<const std::string> _serviceStateText;
    std::mutex _uploadMutex;
    std::map<std::wstring, UploadFileInfo> _uploads;
    std::wstring _uploadFolder;
    // Runs the hardware requests of events 29 and 30; stopped first when the controller goes.
    std::unique_ptr<os::BackgroundWorker> _hardwareWorker;
    // Expires with the controller: answers that arrive later are dropped on the brain thread.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

}  // namespace VexoPlayer
