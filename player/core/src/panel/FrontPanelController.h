#pragma once

// The front-panel controller (id 13). It owns the panel link (FrontPanelManager), the screen
// data model, the screen manager with its view models and the six screen states, and is the
// context the states act on. Everything that reaches the panel's screens — the panel's own
// frames, stored-record changes, device data from the hardware service, level readings — is
// posted to the controller's own event queue and handled on its one thread; after each change
// the screen manager re-reads the model and the changed regions go to the panel.
//
//     brain event 110002 → OnBrainStarted: needs "PlayerParameters" and "PlayerCustomParameters";
//                          starts the queue, listens on "FrontPanelListenAddress":"FrontPanelEmuPort"
//                          and asks the API controller for the frequencies (brain event 29)
//     brain event 1      → OnBrainStopped: the queue is closed for good, the link stopped
//
// The channels that can be listened to are the program sound-card outputs of
// "PlayerInternalParameters" and every retransmission channel; the program's levels arrive under
// the player id read at the start, each channel's under its own id. The PFL flag follows the
// player: switching on is shown only once the player's PFL mixer took the source.
//
// Events are accepted only while the queue runs: before the start, when the start found a
// record missing, and after the stop they are dropped, so that readings posted ten times a
// second per channel never pile up in a queue nobody serves.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "StereoLevels.h"
#include "SyncEvent.h"
#include "base/VexoPlayerController.h"
#include "panel/FrontPanelManager.h"
#include "panel/ScreenDataModel.h"
#include "panel/ScreenManager.h"
#include "panel/ScreenState.h"

class IDebugLog;

namespace Core {
class BaseBrain;
}
namespace DotMatrix::Graphics {
struct RedrawRequestData;
}
namespace MelvarDbServiceCommon::QM100 {
struct HardwareFrequency;
struct HardwareParameters;
}  // namespace MelvarDbServiceCommon::QM100
namespace Sync {
class IEventQueue;
}

namespace VexoPlayer {

class PlayerController;
class RenderDeviceParameters;
class RetransmissionChannel;

class FrontPanelController : public Controller,
                             public Screen::IScreenStateTransitioner,
                             public Screen::IScreenStateTransitionerContext,
                             public Sync::IEventListener {
public:
    explicit FrontPanelController(Core::BaseBrain& brain);
    ~FrontPanelController() override;
    FrontPanelController(const FrontPanelController&) = delete;
    FrontPanelController& operator=(const FrontPanelController&) = delete;

    // ---- the screen states' context and the screen manager's transitioner (queue thread)
    Screen::State::Enumeration GetState() const override { return _state; }
    // Tells all six states; entering the menu turns PFL off. Draws nothing itself.
    void SetState(Screen::State::Enumeration state) override;
    DotMatrix::Model::IMenu* GetMenu() override;
    bool SelectPreviousChannel() override;
    bool SelectNextChannel() override;
    bool SetPflState(bool on) override;
    bool GetPflState() override;
    bool SelectPreviousNetInterface() override;
    bool SelectNextNetInterface() override;
    // The factory network configuration through the API controller; false without one.
    bool ResetSettings() override;

    // The queue's listener: every event of the controller's queue, on its thread.
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override;

    // Any thread: each posts one event (dropped while the queue does not run).
    void OnFrequencyUpdate(const MelvarDbServiceCommon::QM100::HardwareFrequency& frequency);
    void OnHardwareParamsUpdate(const MelvarDbServiceCommon::QM100::HardwareParameters& params);
    void OnChannelLevelsUpdate(const std::wstring& channelId, const Core::StereoLevels& levels);
    // Any thread: whether a panel is connected now (someone sees the meters).
    bool IsPanelConnected() const { return _frontPanelManager.IsConnected(); }

    // A device offered as a channel: a sound card of the role "Program".
    static bool IsDeviceSoundCardProgram(const RenderDeviceParameters& device);

    // The controller's own events (4 to 10, not the panel's) that the queue accepted since
    // construction, and those it has handled; any thread. Equal counts: none is waiting.
    uint64_t GetAcceptedEventCount() const { return _acceptedEvents.load(); }
    uint64_t GetHandledEventCount() const { return _handledEvents.load(); }
    // Screen regions handed to the panel link since construction (dropped while no panel is
    // connected); any thread.
    uint64_t GetSentRegionCount() const { return _sentRegions.load(); }
    // The screen as last drawn; for the queue thread, or while the queue does not run.
    const Screen::FirstGenScreen& GetScreen() const { return _screenManager.GetScreen(); }
    const DataModel::ScreenDataModel& GetModel() const { return _model; }

private:
    void AddCommonEventSubscriptions();
    void AddStorageEventSubscriptions();
    void AddScreenStates();
    void OnBrainStarted();
    void OnBrainStopped();
    // The handler of the event's id (queue thread).
    void Dispatch(const Sync::Event& event);
    // Hands the event to the queue while it runs; any thread.
    void Post(std::shared_ptr<Sync::Event> event);

    void OnFrontPanelConnected();
    void OnFrontPanelButtonAction(const Sync::Event& event);
    void OnFrontPanelVersionReceived(const Sync::Event& event);
    void OnFrequencyUpdate(const Sync::Event& event);
    void OnHardwareParametersUpdate(const Sync::Event& event);
    void OnPlayerParametersUpdate(const Sync::Event& event);
    void OnNetworkInterfacesStateUpdate(const Sync::Event& event);

    // Brain thread, before the queue starts: the channels of the stored records.
    void AddChannels();
    bool IsOutputChannel(const std::wstring& id) const { return id == _outputChannelId; }
    // The model's UpdateChannel of the channel record made from the device or channel.
    bool UpdateRenderDeviceChannelImpl(const RenderDeviceParameters& device);
    bool UpdateRetransmissionChannelImpl(const RetransmissionChannel& channel);
    void OnPlayerInternalParametersUpdate(const Sync::Event& event);
    void OnPlayerRetransmissionChannelsUpdate(const Sync::Event& event);
    void OnPlayerMetersUpdate(const Sync::Event& event);
    // The player's switch, then the flag: on only when the player took it, off always. Returns
    // whether the player took it; modelChanged tells whether the flag changed.
    bool SetPflStateImpl(bool on, bool& modelChanged);
    // The step without redrawing: PFL goes off for the old source and on again for the new one
    // (shown on only when the player took it). False only with no channel.
    bool SelectChannelImpl(bool forward);

    // Clears the screen first when full, then sends what the current view model drew.
    void UpdateScreens(bool full);
    // Re-reads the model; sends the changed regions when a view model changed, everything
    // when forced. True when something was sent for a change.
    bool UpdateScreenManagerModels(bool force);
    void SendScreensRedrawRequests(const std::vector<std::shared_ptr<DotMatrix::Graphics::RedrawRequestData>>& requests);
    bool ResetDeviceSettingsToDefault();
    // The player's PFL switch for the source; false (refused) without a player controller.
    bool SwitchPlayerPfl(const std::wstring& sourceId, bool on);
    void Log(const std::wstring& text, int level) const;

    std::shared_ptr<IDebugLog> _log;
    const std::wstring _logPrefix = L"FrontPanelController: ";
    std::unique_ptr<Sync::IEventQueue> _eventQueue;
    PlayerController* _playerController = nullptr;
    std::wstring _outputChannelId;
    FrontPanelManager _frontPanelManager;
    std::array<std::unique_ptr<Screen::IScreenState>, 6> _screenStates;
    Screen::State::Enumeration _state = Screen::State::Main;
    DataModel::ScreenDataModel _model;
    Screen::ScreenManager _screenManager;

    // From a start that found both records to the stop; written on the brain thread.
    std::atomic<bool> _queueRunning{false};
    bool _started = false;  // brain thread: the controller starts once
    std::atomic<uint64_t> _acceptedEvents{0};
    std::atomic<uint64_t> _handledEvents{0};
    std::atomic<uint64_t> _sentRegions{0};
};

}  // namespace VexoPlayer
