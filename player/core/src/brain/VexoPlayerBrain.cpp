/*
 * Takes the service through its life on top of the base brain: Init, Start, Stop and Deinit each
 * wrap the base call with the player's own steps. Init writes the default records before it
 * creates a controller, so a controller's constructor can already read them. Most controllers come
 * from a constant table that pairs an id with a factory function. The API pointer gained from the
 * first row feeds the second. Start and Stop share one flag, which decides whether there is
 * anything to stop.
 */
#include "brain/VexoPlayerBrain.h"

#include <chrono>
#include <memory>
#include <thread>

#include "BaseBrainConfig.h"
#include "PlayerController.h"
#include "RetransmissionController.h"
#include "api/ApiController.h"
#include "base/ControllerId.h"
#include "base/PlayerEvents.h"
#include "mpxrds/MpxRdsController.h"
#include "notify/WebSocketController.h"
#include "panel/FrontPanelController.h"
#include "playlog/PlayLogController.h"
#include "playlog/StatisticsController.h"
#include "rest/RestController.h"
#include "schedule/FileKeeperController.h"
#include "schedule/GapFillerController.h"
#include "schedule/ScheduleController.h"
#include "storage/IKeyStorage.h"

namespace VexoPlayer {

namespace {

// One row of the controller table, in creation order.
struct ControllerRow {
    ControllerId Id;
    // True leaves the row out when the brain runs in test mode.
    bool OutsideTestModeOnly;
    std::unique_ptr<Core::BaseController> (*Make)(Brain& brain);
};

// For controllers whose constructor takes the brain alone. The row's id is not passed on, so such
// a controller has to register itself under that same id.
template <class T>
std::unique_ptr<Core::BaseController> MakeController(Brain& brain) {
    return std::make_unique<T>(brain);
}

// Reads the brain's API pointer, which is null until the Api row has been created.
std::unique_ptr<Core::BaseController> MakeRestController(Brain& brain) {
    return std::make_unique<RestController>(brain, brain.GetVexoServerApi(), brain.IsLoopbackDefaultListeners());
}

// Their storages go on the brain's own filer.
std::unique_ptr<Core::BaseController> MakePlayLogController(Brain& brain) {
    return std::make_unique<PlayLogController>(brain, brain.GetKeyStorageFiler(), ControllerId::PlayLog);
}

std::unique_ptr<Core::BaseController> MakeScheduleController(Brain& brain) {
    return std::make_unique<ScheduleController>(brain, brain.GetKeyStorageFiler(), ControllerId::Schedule);
}

std::unique_ptr<Core::BaseController> MakeGapFillerController(Brain& brain) {
    return std::make_unique<GapFillerController>(brain, brain.GetKeyStorageFiler(), ControllerId::GapFiller);
}

// Rest has to stay behind Api, whose pointer its factory reads. The rows do not follow the numeric
// ids: PlayLog (5) comes before Schedule (4), and Retransmission (7) before Player (6).
constexpr ControllerRow kControllerRows[] = {
    {ControllerId::Api, false, &MakeController<ApiController>},
    {ControllerId::Rest, false, &MakeRestController},
    {ControllerId::PlayLog, false, &MakePlayLogController},
    {ControllerId::Schedule, false, &MakeScheduleController},
    {ControllerId::Retransmission, true, &MakeController<RetransmissionController>},
    {ControllerId::Player, true, &MakeController<PlayerController>},
    {ControllerId::Statistics, false, &MakeController<StatisticsController>},
    {ControllerId::FileKeeper, false, &MakeController<FileKeeperController>},
    {ControllerId::GapFiller, false, &MakeGapFillerController},
    {ControllerId::WebSocket, false, &MakeController<WebSocketController>},
    {ControllerId::MpxRds, false, &MakeController<MpxRdsController>},
    {ControllerId::FrontPanel, false, &MakeController<FrontPanelController>},
};

}  // namespace

Brain::Brain(const BrainInfo& info)
    : Core::BaseBrain(info),
      _testMode(info.TestMode),
      _i2sAudio(info.I2sAudio),
      _processorMode(info.ProcessorMode),
      _loopbackDefaultListeners(info.LoopbackDefaultListeners),
      _deviceInfoRetryPause(info.DeviceInfoRetryPause),
      _adminHashIterations(info.AdminHashIterations) {
    InitVexoPlayerStorage();
}

Brain::~Brain() = default;

ErrInfo Brain::Init() {
    ErrInfo err = Core::BaseBrain::Init();
    if (!err.IsOk())
        return err;
    CheckKeyStorage();
    _CreateControllers();
    return ErrInfo();
}

void Brain::_CreateControllers() {
    // The network controller comes first, and only when the stored brain configuration turns
    // monitoring on; a record that is not a brain configuration leaves it out.
    const auto config = std::dynamic_pointer_cast<const Core::BaseBrainConfigValue>(
        GetKeyStorage()->GetAnyTypeValue(Core::BaseBrainConfigTypeId));
    if (config && config->GetNetworkMonitorEnabled())
        CreateNetworkController(ToUnsigned(ControllerId::Network));
    for (const ControllerRow& row : kControllerRows) {
        if (row.OutsideTestModeOnly && _testMode)
            continue;
        AddController(row.Make(*this));
        // Done inside the loop and not after it, because the factory of the next row already
        // passes the pointer on.
        if (row.Id == ControllerId::Api)
            _api = FindController<ApiController>(ToUnsigned(ControllerId::Api));
    }
}

void Brain::Deinit() {
    Core::BaseBrain::Deinit();
    // The pointer does not own the controller; clearing it makes GetVexoServerApi return null
    // again.
    _api = nullptr;
    _started = false;
}

ErrInfo Brain::Start() {
    ErrInfo err = Core::BaseBrain::Start();
    // After a failed start the flag stays false, so a later Stop skips the event, the pause and
    // the base stop.
    if (err.IsOk())
        _started = true;
    return err;
}

void Brain::Stop() {
    if (!_started)
        return;
    // Cleared before the event is fired, so a nested Stop from one of its handlers returns at the
    // test above.
    _started = false;
    FireSyncEvent(EventIds::AboutToStop);
    // The controllers' own stop work posted from the handlers of event 1 gets its moment
    // before the queue ends. sleep_for resumes after a signal for the rest of its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Core::BaseBrain::Stop();
}

}  // namespace VexoPlayer
