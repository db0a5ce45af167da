/*
 * Sets up the API's stores and managers, prepares the folders at service start, and answers play
 * and state requests by passing them to the other controllers. Hardware changes take a longer way:
 * an event on the brain thread queues a request on the worker, and its answer is posted back to
 * the brain thread for the front panel. The constructor registers the handlers, while Init waits
 * for the started event. Requests look up their controller anew and fall back to a neutral answer
 * when it is absent.
 */
#include "api/ApiController.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "CoreBaseBrain.h"
#include "MetaManager.h"
#include "PlayerController.h"
#include "QM100/QM100Records.h"
#include "RetransmissionController.h"
#include "base/PlayerEvents.h"
#include "base/IServiceModes.h"
#include "chrony_ntp/ChronyNtpManager.h"
#include "debuglog/IDebugLog.h"
#include "env/Environment.h"
#include "net_plan/NetplanManager.h"
#include "panel/FrontPanelController.h"
#include "records/PlayerRecordUpdate.h"
#include "records/PlayerStorage.h"
#include "schedule/FileKeeperController.h"
#include "storage/PublishedKeyStorage.h"
#include "text/text_conv.h"
#include "time/DateTime.h"
#include "web/AuthBase.h"
#include "web/HardwareCheck.h"
#include "workflow/BackgroundWorker.h"

namespace VexoPlayer {

namespace {

namespace stdfs = std::filesystem;

// Why a folder may not be emptied, or null when it may. A path that does not name a folder
// deep inside the file system could take the system or a user's files with it.
const wchar_t* RefusalOf(const stdfs::path& folder) {
    if (folder.empty())
        return L"empty path";
    if (!folder.is_absolute())
        return L"relative path";
    // Dots are resolved before counting, so "/srv/a/b/../.." counts as "/srv", one component, and
    // not as five.
    const stdfs::path normal = folder.lexically_normal();
    size_t components = 0;
    // A trailing slash yields an empty last part, which must not count: "/var/lib/" has two
    // components.
    for (const stdfs::path& part : normal.relative_path())
        if (!part.empty())
            ++components;
    if (components == 0)
        return L"root path";
    // "/var/lib" is refused with two components, "/var/lib/player" passes with three.
    if (components < 3)
        return L"fewer than three components";
    return nullptr;
}

}  // namespace

ApiController::ApiController(Core::BaseBrain& brain) : Controller(brain, ControllerId::Api) {
    Environment env;
    _debugLog = env->DebugLog();
    _metaManager = std::make_unique<Core::MetaManager>();
    _netplanManager = std::make_unique<Core::NetplanManager>();
    _ntpManager = std::make_unique<Core::ChronyNtpManager>();
    // The brain made the signing key before the controllers. The password key of the database
    // service's coded passwords is the installer's setting; without it only local users (whose
    // stored form is a salted hash) can log in, which is said here once per start (in processor
    // mode there is no service to deliver users). Neither key is logged.
    Core::AuthBase::Options authOptions;
    // This text stands when the record is absent. When it exists, PasswordKey gets the string's
    // address to report its own reason.
    std::wstring keyProblem = L"no record \"ServiceSecrets\"";
    if (const auto secrets = ReadSingleRecord<ServiceSecretsValue>(*_brain.GetStorageProxy())) {
        // Stays null when the record is missing or its text is not enough valid hex.
        _signingKey = secrets->SigningKey();
        authOptions.PasswordKey = secrets->PasswordKey(&keyProblem);
    }
    // A brain that does not implement IServiceModes counts as not being in processor mode, so the
    // notice is logged.
    const auto* modes = dynamic_cast<const IServiceModes*>(&brain);
    if (!authOptions.PasswordKey.IsSet && !(modes != nullptr && modes->IsProcessorMode()))
        _Log(L"Users of the database service cannot log in, only local users: " + keyProblem);
    authOptions.SigningKey = _signingKey;
    // A login, refresh or logout counts once its session is on disk, within the time a REST
    // change waits for its confirmation (RestRouter::kStoreConfirmLimit). The store waits on the
    // REST router's identity worker, never on an I/O thread.
    authOptions.ConfirmStored = [this](Storage::SyncCallback done) {
        _brain.WhenStorageSynced(std::chrono::milliseconds(8000), std::move(done));
    };
    // What the REST reads and the session checks take, published on every change: a GET then
    // waits for no brain round trip. Writes still go through the proxy to the brain.
    _records = std::make_shared<Storage::PublishedKeyStorage>(_brain.GetStorageProxy());
    _records->Follow({PlayerParametersValue::GetTypeIdText(), PlayerCustomParametersValue::GetTypeIdText(),
                      ServerConfigValue::GetTypeIdText(), ServiceStateValue::GetTypeIdText(),
                      PlayerInternalParametersValue::GetTypeIdText(), RetransmissionChannelsValue::GetTypeIdText(),
                      DtmfRecognitionStatisticsValue::GetTypeIdText(), Core::AuthLocalTypeId});
    // The store takes a reference to *_records, so the published copies must be built first and
    // outlive it. The member order in the class ensures the second: _authBase is declared later
    // and so destroyed earlier.
    _authBase = std::make_shared<Core::AuthBase>(*this, *_records, std::move(authOptions));
    _brain.AddEventHandler(Sync::EventIds::ServiceStarted, [this](const Sync::Event&) { Init(); });
    _brain.AddEventHandler(Sync::EventIds::ServiceStopping, [](const Sync::Event&) {});
    _brain.AddEventHandler(EventIds::FrequencyChanged, [this](const Sync::Event&) { _OnFrequencyChanged(); });
    _brain.AddEventHandler(EventIds::DeviceParametersChanged,
                           [this](const Sync::Event&) { _OnDeviceParametersChanged(); });
    _uploadFolder = (stdfs::path(text::UTF16_UTF8(_brain.GetStorageRootPath())) / "upload_updates").wstring();
    // With a single thread the hardware requests do not overlap, and a slow one delays those
    // queued behind it.
    _hardwareWorker = std::make_unique<os::BackgroundWorker>(L"ApiHardware");
    _hardwareWorker->StartThreads(1);
}

ApiController::~ApiController() {
    // A request in flight ends within the client's limits; queued ones are dropped.
    _hardwareWorker->StopThreads();
    // The key is the same pointer value that AddJob was given; a different one would not match
    // this controller's jobs.
    _hardwareWorker->ClearPending(reinterpret_cast<uintptr_t>(this));
    _hardwareWorker.reset();
}

// Gives the published copies, not the brain's proxy.
Storage::IKeyStorage& ApiController::_Storage() const {
    return *_records;
}

void ApiController::_Log(const std::wstring& text) const {
    if (_debugLog)
        _debugLog->LogRecord(std::wstring_view(text));
}

// A step that fails is logged and the next one still runs, so bad netplan paths or missing
// metadata do not keep the upload folder from being prepared.
void ApiController::Init() {
    const PlayerParameters params = GetPlayerParams();

    ErrInfo netplan = _netplanManager->SetPaths(text::UTF16_UTF8(params.NetplanName),
                                                text::UTF16_UTF8(params.MacNetplanName));
    if (!netplan.IsOk())
        _Log(L"Can`t set netplan paths. Err: " + netplan.GetErrorText());
    netplan.Silent();

    const std::wstring metaFolder =
        (stdfs::path(text::UTF16_UTF8(_brain.GetStorageRootPath())) / "open_api").wstring();
    // Every application type other than Qm100Player gets the Player metadata.
    const Core::MetaApplicationType metaType = params.AppType == ApplicationType::Qm100Player
                                                   ? Core::MetaApplicationType::Qm100
                                                   : Core::MetaApplicationType::Player;
    ErrInfo meta = _metaManager->LoadMeta(metaFolder, metaType);
    if (!meta.IsOk())
        _Log(L"Can`t load advanced metadata. Err: " + meta.GetErrorText());
    meta.Silent();

    std::error_code ec;
    const stdfs::path upload(_uploadFolder);
    // Upload sessions live only in memory, so files left from an earlier run belong to no session
    // and are removed. The two unpack folders are emptied only on this branch, when the upload
    // folder already exists.
    if (stdfs::is_directory(upload, ec)) {
        // A refused folder only returns false and the next is still tried, but an exception skips
        // the folders after it.
        try {
            ClearCategory(_uploadFolder);
            ClearCategory(params.UnpackArchiveSoftwareUpdatePath);
            ClearCategory(params.UnpackArchiveOsUpdatePath);
        } catch (const std::exception& e) {
            _Log(L"Clear upload category exception. Exception: " + text::UTF8_UTF16(e.what()));
        }
    } else if (!stdfs::create_directories(upload, ec) || ec) {
        _Log(L"Can`t create updates directory. Path: " + _uploadFolder);
    }

    // On this hardware the event is fired once without a real change, so that
    // _OnDeviceParametersChanged fetches the first values for the front panel.
    if (Core::HardwareCheck::IsQM100Hardware())
        _brain.FireAsyncEvent(std::make_shared<DeviceParametersChangedEvent>());
}

std::string ApiController::GetNetplanPath() const {
    return _netplanManager->NetplanPath();
}

std::string ApiController::GetMacNetplanPath() const {
    return _netplanManager->MacPath();
}

// The path is checked twice, as written and as resolved. If "/data/app/upload" is a link to
// "/etc", the written path passes with three components, but the target has one and is refused.
// Both checks come before anything is removed.
bool ApiController::ClearCategory(const std::wstring& folder) const {
    const stdfs::path path(folder);
    const wchar_t* refusal = RefusalOf(path);
    std::error_code ec;
    // symlink_status does not follow the last link, so a dangling link still counts as existing;
    // canonical then fails on it and the folder is refused. A path that does not exist skips this
    // block and ends below as nothing to empty.
    if (refusal == nullptr && stdfs::exists(stdfs::symlink_status(path, ec))) {
        // A link on the way may lead anywhere: what is emptied is where it leads.
        const stdfs::path target = stdfs::canonical(path, ec);
        if (ec)
            refusal = L"cannot be resolved";
        else if (const wchar_t* targetRefusal = RefusalOf(target))
            refusal = targetRefusal;
    }
    if (refusal != nullptr) {
        _Log(L"ClearCategory refused (" + std::wstring(refusal) + L"): \"" + folder + L"\"");
        return false;
    }
    // A plain file at this path also ends here: it is left in place and the result is true.
    if (!stdfs::is_directory(path, ec))
        return true;  // nothing to empty
    // Links are entries like any other: remove_all removes a link, never what it points to.
    for (const stdfs::directory_entry& entry : stdfs::directory_iterator(path))
        stdfs::remove_all(entry.path());
    return true;
}

// ---- hardware requests of events 29 and 30

void ApiController::_OnFrequencyChanged() {
    // The parameters are read here and copied into the job, so the worker reads no records. A
    // change made after queuing affects only later requests.
    const PlayerParameters params = GetPlayerParams();
    // A weak pointer, because a shared one held by a queued task would keep _alive from expiring
    // with the controller.
    std::weak_ptr<int> alive = _alive;
    _hardwareWorker->AddJob(reinterpret_cast<uintptr_t>(this), [this, params, alive] {
        ResultOrErr<JSON::Value> frequency = _GetFmTunerParameters(params);
        if (!frequency.IsOk())
            return;  // the error has gone to the debug log
        // The answer goes back to the brain thread, since the panel is to be called there and not
        // from the worker. The document is moved into the task because the job's own result ends
        // with the job.
        _brain.DoVoidFuncAsync([this, alive, document = std::move(frequency.Result)] {
            // This test must come before any use of this, which may already be gone when the task
            // runs.
            if (alive.lock())
                _PassFrequency(document);
        });
    });
}

// Takes the same path as _OnFrequencyChanged: copy the parameters, ask on the worker, deliver on
// the brain thread. A failed request delivers nothing.
void ApiController::_OnDeviceParametersChanged() {
    const PlayerParameters params = GetPlayerParams();
    std::weak_ptr<int> alive = _alive;
    _hardwareWorker->AddJob(reinterpret_cast<uintptr_t>(this), [this, params, alive] {
        JSON::Value document;
        ErrInfo err = _GetDeviceParameters(params, document);
        if (!err.IsOk())
            return;
        _brain.DoVoidFuncAsync([this, alive, document = std::move(document)] {
            if (alive.lock())
                _PassDeviceParameters(document);
        });
    });
}

// An answer that does not parse is dropped whole, unlike in _PassDeviceParameters, where a partial
// one is still delivered.
void ApiController::_PassFrequency(const JSON::Value& document) {
    MelvarDbServiceCommon::QM100::HardwareFrequency frequency;
    if (!frequency.SetFromJson(document))
        return;
    // Without a front panel controller the answer is simply discarded.
    if (auto* panel = _brain.FindController<FrontPanelController>(ToUnsigned(ControllerId::FrontPanel)))
        panel->OnFrequencyUpdate(frequency);
}

void ApiController::_PassDeviceParameters(const JSON::Value& document) {
    // Members the reply lacks keep the record's defaults.
    MelvarDbServiceCommon::QM100::HardwareParameters params;
    (void)params.SetFromJson(document);
    if (auto* panel = _brain.FindController<FrontPanelController>(ToUnsigned(ControllerId::FrontPanel)))
        panel->OnHardwareParamsUpdate(params);
}

// ---- play control and player state

namespace {

// Returns null when the brain has no such controller. Callers must test for it, and look it up on
// each call instead of keeping the pointer.
template <class T>
T* FindIn(const Core::BaseBrain& brain, ControllerId id) {
    return brain.FindController<T>(ToUnsigned(id));
}

}  // namespace

// Milliseconds counted in local time, not UTC: at UTC+3 the value is 10,800,000 ahead of the UTC
// count. Clients must not add the zone offset again.
int64_t ApiController::GetTime() const {
    const auto local = DateTime::Now().Local().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(local).count();
}

// An empty result can mean an empty queue or no player controller; the caller cannot tell them
// apart.
std::vector<RestApi::PlayerQueueItem> ApiController::GetPlayerQueue() const {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    return player != nullptr ? player->GetPlayerQueue() : std::vector<RestApi::PlayerQueueItem>();
}

// False covers both a missing player controller and a refusal by it. The same holds for the other
// bool play commands here.
bool ApiController::StartPlay() {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    return player != nullptr && player->StartPlay();
}

bool ApiController::StopPlay() {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    return player != nullptr && player->StopPlay();
}

bool ApiController::IsPlayStarted() {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    return player != nullptr && player->IsPlayStarted();
}

bool ApiController::SetRetrOn(unsigned channelNumber) {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    return player != nullptr && player->SetRetrOn(channelNumber);
}

bool ApiController::SetRetrOff() {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    return player != nullptr && player->SetRetrOff();
}

bool ApiController::SetPlayMode(PlayMode mode) {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    // The controller has its own mode type; FromPlayModeType converts on the way in and
    // ToPlayModeType on the way out, so a new mode needs both.
    return player != nullptr && player->SetPlayMode(FromPlayModeType(mode));
}

bool ApiController::SetNext(uint64_t blockId, unsigned elemId) {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    return player != nullptr && player->SetNext(blockId, elemId);
}

// Has no result, so a call without a player controller passes unnoticed.
void ApiController::SetManualLoad(uint64_t blockId, unsigned elemId, bool manual) {
    if (auto* player = FindIn<PlayerController>(_brain, ControllerId::Player))
        player->SetManualLoad(blockId, elemId, manual);
}

// True means only that the command reached the retransmission controller, not that it had an
// effect.
bool ApiController::OnRemoteCmd(const RemoteCmd& command) {
    auto* retr = FindIn<RetransmissionController>(_brain, ControllerId::Retransmission);
    if (retr == nullptr)
        return false;
    retr->OnRemoteCmd(command);
    return true;
}

PlayMode ApiController::GetPlayMode() const {
    auto* player = FindIn<PlayerController>(_brain, ControllerId::Player);
    // Without a player the mode reads as Auto, as if it had been set.
    return player != nullptr ? ToPlayModeType(player->GetPlayMode()) : PlayMode::Auto;
}

// Mode and IsPlaying come from two separate calls, so a change in between can show in one and not
// the other. Without a player the defaults of the state are returned.
RestApi::PlayerState ApiController::GetPlayerState() const {
    RestApi::PlayerState state;
    if (auto* player = FindIn<PlayerController>(_brain, ControllerId::Player)) {
        state.Mode = ToPlayModeType(player->GetPlayMode());
        state.IsPlaying = player->IsPlayStarted();
    }
    return state;
}

void ApiController::GetPlayerState(JSON::Value& out) const {
    out.SetTypeObject();
    GetPlayerState().GetToJson(out);
}

RestApi::RetrState ApiController::GetRetrState() const {
    RestApi::RetrState state;
    auto* retr = FindIn<RetransmissionController>(_brain, ControllerId::Retransmission);
    if (retr == nullptr)
        return state;
    // All fields are filled from this one returned state, so the controller is asked once and not
    // per field or channel.
    const RetrControllerState now = retr->GetRetrState();
    state.RetrMode = ERetrModeToStr(now.Mode);
    state.RetrChanNum = static_cast<uint32_t>(now.CurrentChannel);
    state.IsRetrSignal = now.Signal;
    for (const RetrControllerState::Channel& channel : now.Channels)
        state.Channels.push_back(RestApi::RetrChannelState{static_cast<uint32_t>(channel.Number), channel.Signal});
    return state;
}

// The three parts are gathered one after another, not under a common lock; the queue may already
// be newer than the state beside it.
RestApi::PlayerStateAndQueue ApiController::GetPlayerStateAndQueue() const {
    const IVexoServerApi& api = *this;
    RestApi::PlayerStateAndQueue all;
    all.State = api.GetPlayerState();
    all.RetrState = api.GetRetrState();
    all.Queue = api.GetPlayerQueue();
    return all;
}

// False also when the file keeper controller is absent, so it does not prove that the file is
// missing.
bool ApiController::IsContentDownloaded(const std::wstring& filePath) const {
    auto* keeper = FindIn<FileKeeperController>(_brain, ControllerId::FileKeeper);
    return keeper != nullptr && keeper->HasLocalCopy(filePath);
}

// Builds the state inside a "PlayerState" wrapper because the metadata step works on the whole
// document, then returns only the inner value. A caller therefore sees "Advanced" at the top
// level.
JSON::Value ApiController::GetPlayerAdvancedState() const {
    JSON::Value document;
    document.SetTypeObject();
    JSON::Value& advanced = document[L"PlayerState"][L"Advanced"];
    advanced.SetTypeObject();
    // Without self-check data the "ASelfCheckState" member is left out altogether, whereas
    // "FileKeeperState" is always present, if only as an empty object.
    if (const std::shared_ptr<Core::SelfCheckData> selfCheck = CheckSelfStatus()) {
        JSON::Value& state = advanced[L"ASelfCheckState"];
        state.SetTypeObject();
        selfCheck->GetToJson(state);
    }
    // Filled from the file keeper when its controller exists; an empty object otherwise.
    JSON::Value& keeperState = advanced[L"FileKeeperState"];
    keeperState.SetTypeObject();
    // The controller can exist while its keeper does not, hence two tests.
    if (auto* controller = FindIn<FileKeeperController>(_brain, ControllerId::FileKeeper))
        if (const IFileKeeper* keeper = controller->GetFileKeeper())
            keeper->GetState().GetToJson(keeperState);
    // Runs last, when both state members are in place, so that the metadata is applied to the
    // finished document.
    _ConfigureWithMeta(document);
    return document[L"PlayerState"];
}

void ApiController::_ConfigureWithMeta(JSON::Value& document) const {
    // The language is read on each call, so a changed setting shows in the next answer without
    // reloading the metadata from Init.
    const PlayerCustomParameters custom = static_cast<const IVexoServerApi&>(*this).GetPlayerCustomParams();
    _metaManager->ApplyMeta(custom.Language, document);
}

}  // namespace VexoPlayer
