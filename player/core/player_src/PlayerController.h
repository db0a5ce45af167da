#pragma once

// The player controller (id 6): it owns the player's render graph (render_wrappers/PlayerRender)
// and builds it on its own queue "PlayerCtrl" from the stored "PlayerInternalParameters": at the
// service start, on event 11, and on a change of that record (event 26 on its queue) that the
// running graph cannot take as it is; a change it can take (gains) goes to the graph live. After
// a rebuild it fires event 12 on the brain and sets the reset flag. The getters may be called
// from any thread: they copy the render under a short lock and read it outside. Play control
// (schedule playback) is not part of this engine yet. The live side (PlayerControllerLive.cpp):
// the active retransmission channels feed the mixer, one of them on air; the play mode
// ("Manual" the operator switches, "Live" a live input is the programme, "Auto" the schedule
// decides) is kept, stored and sent to web clients as the state chunk. Schedule playback (the
// "Main" and "Fill" queues, the preload pass, the start rules) is the SchedulePlayer's, run on
// the same queue. What the device threads report (a source the mixer removed, a DTMF text, a
// silence change) goes through the device-notice ring (DeviceNotices.h), which "PlayerCtrl"
// empties before each event it handles.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StereoLevels.h"
#include "SyncEvent.h"
#include "base/VexoPlayerController.h"
#include "errors/ErrInfo.h"
#include "errors/LogStream.h"
#include "render_wrappers/PlayerRender.h"
#include "time/DateTime.h"

namespace Core {
class BaseBrain;
class LevelMeter;
}  // namespace Core
namespace JSON {
class Value;
}
namespace Sync {
class IEventQueue;
}
namespace mpx {
struct CreateMpxEncoderParamsBase;
}
namespace media {
class IKarbisWrapper;
class IMediaSource;
class IMpxEncoder;
class ITimelineMixer;
enum class AudioDriverType : uint8_t;
}  // namespace media

namespace RestApi {
struct PlayerQueueItem;
}

namespace VexoPlayer {

class DeviceNotices;
class PlayerElement;
class SchedulePlayer;
class PlayerRender;
class RemoteCommandEvent;
class INotifySink;
class RetransmissionController;
struct PlayerInternalParameters;
enum class PlayMode : uint32_t;
enum class ERetrMode : uint32_t;

class PlayerController : public Controller, private Sync::IEventListener {
public:
    explicit PlayerController(Core::BaseBrain& brain);
    ~PlayerController() override;

    bool StartPlay();
    bool StopPlay();
    bool IsPlayStarted() const;
    bool SetRetrOn(uint32_t channelNumber);
    bool SetRetrOff();
    // False for a name that is no play mode; unchanged, it only logs.
    bool SetPlayMode(const std::wstring& mode);
    std::wstring GetPlayMode() const;
    bool SetNext(uint64_t blockId, uint32_t elemId);
    void SetManualLoad(uint64_t blockId, uint32_t elemId, bool manual);
    // Both queues, "Fill" first, then "Main" (any thread).
    std::vector<RestApi::PlayerQueueItem> GetPlayerQueue() const;
    // Any thread: the work runs on the controller's queue thread after what is queued there (a
    // test stands for a busy queue with it).
    void RunOnQueue(std::function<void()> work);

    bool IsAudioProcessorPresent() const;
    std::wstring GetCurrentAudioProcessorPreset() const;
    std::vector<std::wstring> GetAudioProcPresetsList() const;
    bool SwitchAudioProcPreset(const std::wstring& name, bool flag);
    // Errors: there is no processor to load into or save from.
    ErrInfo CreateAndLoadPresetFromJson(const JSON::Value& processor);
    ErrInfo SaveAudioProcPreset(const std::wstring& name);
    std::shared_ptr<media::IKarbisWrapper> GetKarbisProcessor() const;

    void SetOutputGainCommon(double gain);
    void SetOutputGain(const std::wstring& deviceId, double gain);
    // Source id -> state; empty without a render.
    std::map<std::wstring, PflSourceState> GetPflStates(bool web) const;
    // Queues event 28 on the brain, then switches; false without a render or that PFL mixer.
    bool SetPflOn(const std::wstring& sourceId, bool on, bool web);
    // A live source on the PFL (web false) or web PFL mixer under its id and user name; false
    // without a render or that mixer.
    bool AddPflSource(bool web, const std::wstring& id, const std::wstring& userName,
                      std::shared_ptr<media::IMediaSource> source);

    std::wstring GetPlayerId() const;
    Core::StereoLevels GetOutputLevel() const;
    std::shared_ptr<media::IMpxEncoder> GetMpxEncoderNodePtr() const;
    std::shared_ptr<Core::LevelMeter> GetMpxLevelMeterPtr() const;
    // True once after each render rebuild (reading clears it).
    bool GetFlagRenderHasBeenReset();

    // The programme's timeline mixer of the running graph; empty without a render.
    std::shared_ptr<media::ITimelineMixer> GetTimelineMixer() const;
    // Ids of the devices that play, the master first; empty without a render.
    std::vector<std::wstring> GetPlayingDeviceIds() const;
    // Fill of the MPX thread's ring (0 to 1), its bounds since the build and the device's
    // underruns; Now is -1 without a ring.
    struct MpxRingState {
        double Now = -1.0;
        double Min = -1.0;
        double Max = -1.0;
        uint64_t Underruns = 0;
    };
    MpxRingState GetMpxRingState() const;
    // Driver families searched for a device name, in order (empty, the default: the render
    // factory's order); taken by the next build.
    void SetDeviceDriverOrder(std::vector<media::AudioDriverType> order);
    // How the next build's video output makes its playback device; empty (the default): the
    // media library's "OpenGL-Window".
    void SetVideoDeviceFactory(decltype(PlayerRenderSettings::VideoDevice) factory);
    // The running render's video output (empty members without one).
    PlayerRender::VideoOutput GetVideoOutput() const;
    // Where the processor's preset store lives: "karbis_presets" in the storage root.
    std::wstring GetPresetFolder() const;

    // ---- live side
    // Any thread: the event goes to the queue "PlayerCtrl".
    void PostEvent(std::shared_ptr<Sync::Event> event);
    // Any thread: the retransmission channels are built again on the queue (their record
    // changed in a way the running channels cannot take).
    void RebuildLiveInputs();
    // The number of the channel on air; -1 none.
    int32_t GetRetrChannelOnAir() const { return _OnAirNumber(); }
    // The state chunk sent to web clients: tag "plst", length, UTF-8 JSON.
    std::vector<uint8_t> MakePlayerStateChunk() const;

private:
    void OnEvent(const std::shared_ptr<Sync::Event>& event) override;
    // The queue's thread (or the controlling one once the queue has stopped): what the device
    // threads reported, handled in order; removals lost to a full ring are found on the mixer.
    void _TakeDeviceNotices();
    void _Record(const char* method, std::wstring_view text) const;
    void _OnServiceStarted();
    void _OnAboutToStop();
    // Brain thread: the records a build needs besides the internal parameters, and event 11
    // posted to the queue with the stored internal parameters.
    void _TakeStoredSettings();
    void _PostRebuild();
    // On the queue.
    void _Rebuild(std::shared_ptr<const PlayerInternalParameters> params);
    void _ApplyLive(const PlayerInternalParameters& params);
    std::shared_ptr<PlayerRender> _Render() const;
    // Live side, on the queue unless said otherwise.
    bool _OnLiveEvent(const std::shared_ptr<Sync::Event>& event);
    // Any thread: "Player in auto mode" and false in "Auto", else the event queued and true.
    bool _QueueUnlessAuto(const char* method, std::shared_ptr<Sync::Event> event);
    void _BuildLiveInputs();
    void _ReleaseLiveInputs(bool keepOnAir);  // also the brain thread once the queue stopped
    void _SwitchOn(int32_t number, ERetrMode mode);
    // Schedule playback's retransmissions ("Scheduled", "Filler"); -1 takes the channel off.
    void _SwitchForSchedule(int32_t number, ERetrMode mode);
    void _PreloadPassIfDue(bool tick);
    void _SwitchOff(int32_t onlyNumber);  // -1: whatever is on air
    // Schedule playback knows when the channel on air goes off: its fade-out is started that
    // many seconds of programme audio ahead; false when it cannot be (see FadeOutAhead).
    bool _PrepareSwitchOff(double delaySeconds);
    // The switch prepared so: off air without a second fade, its element finished at `offAt` (the
    // programme clock's time of the fade's start). Any other channel on air goes off as usual.
    void _SwitchOffAsPrepared(DateTime::Time offAt);
    // The bookkeeping of a switch-off whose fade is under way.
    void _TakeOffAir(int32_t onAir, DateTime::Time finished);
    // The channel on air and its mode; number -1 (mode Off) when none.
    void _SetOnAir(int32_t number, ERetrMode mode);
    int32_t _OnAirNumber() const { return int32_t(uint32_t(_onAir.load())); }
    ERetrMode _OnAirMode() const { return ERetrMode(uint32_t(_onAir.load() >> 32)); }
    // Event 7 for the element on air, which is then forgotten.
    void _FinishOnAirElement(DateTime::Time finished);
    void _OnPlayModeChanged();
    void _OnRemoteCommand(const RemoteCommandEvent& event);
    void _OnDtmfText(int32_t number, const std::string& text);
    void _SendPlayerState();
    void _TakeStoredPlayMode();  // brain thread
    RetransmissionController* _Retr() const;
    std::shared_ptr<media::IKarbisWrapper> _Processor() const;
    void _StorePresetName(const std::wstring& name);

    mutable Dbg::LogHolder _log;
    std::unique_ptr<Sync::IEventQueue> _queue;
    bool _queueRunning = false;  // brain thread
    // Made after the queue and gone before it: its relay posts the drain event to the queue.
    std::shared_ptr<Sync::Event> _noticesEvent;
    std::unique_ptr<DeviceNotices> _notices;

    mutable std::mutex _mutex;  // guards the members below; held only to copy or swap them
    std::shared_ptr<PlayerRender> _render;
    std::wstring _playerId;
    std::wstring _presetName;
    std::vector<media::AudioDriverType> _driverOrder;
    decltype(PlayerRenderSettings::VideoDevice) _videoDevice;
    struct StoredSettings {
        std::wstring PlayerId;
        bool WithProcessor = false;
        std::wstring PresetName;
        std::function<mpx::CreateMpxEncoderParamsBase()> Mpx;  // the MPX/RDS controller's, for each node
        INotifySink* WebSocket = nullptr;
    } _stored;

    std::shared_ptr<const PlayerInternalParameters> _applied;  // queue thread
    std::atomic<bool> _renderReset{false};

    // Live side.
    std::atomic<uint32_t> _playMode;                  // PlayMode
    // The channel on air (-1 none) and how it got there, in one word, so that a reader on
    // another thread never pairs one switch's channel with another's mode: the mode in the high
    // half, the number in the low half.
    std::atomic<uint64_t> _onAir{0xFFFFFFFFu};
    std::shared_ptr<PlayerElement> _onAirElem;        // queue thread
    int32_t _preparedOff = -1;  // the channel whose fade-out _PrepareSwitchOff started; queue thread
    int32_t _lastSwitched = -1;                       // queue thread
    std::vector<std::shared_ptr<media::IMediaSource>> _liveOutputs;  // on the mixer; queue thread
    std::vector<std::wstring> _livePflIds;  // the channels on the PFL mixers; queue thread
    // Channels heard on a PFL bus (web, id) when they were released to be built again.
    std::vector<std::pair<bool, std::wstring>> _livePflKept;  // queue thread

    // Schedule playback.
    std::unique_ptr<SchedulePlayer> _schedulePlayer;
    std::chrono::steady_clock::time_point _lastPass{};  // queue thread
    uint32_t _passPeriodMs = 0;                         // queue thread
};

}  // namespace VexoPlayer
