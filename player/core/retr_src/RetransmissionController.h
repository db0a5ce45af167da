#pragma once

// The retransmission controller (id 7): the live inputs the player can switch into the
// programme. It keeps the stored "RetransmissionChannels" record (read on the brain thread at
// the service start and on each change) and the running channels (`LiveChannel`), which the
// player controller builds and releases on its queue "PlayerCtrl" with each render, since they
// feed its mixer. A change of the record that the running channels can take (gains, silence
// thresholds) reaches them at once; any other change has the player rebuild them.
//
// Every public operation may be called from any thread: the channel list is copied under a
// short lock and used outside it; `EnumerateLevelsOfChannels` calls back with no lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LiveChannel.h"
#include "StereoLevels.h"
#include "base/VexoPlayerController.h"
#include "errors/LogStream.h"

namespace Core {
class BaseBrain;
struct SilenceAnalyzerThresholds;
}  // namespace Core
namespace JSON {
class Value;
}
namespace media {
class IMediaSource;
}

namespace VexoPlayer {

// How the channel on air got there: "Off" none; "Manual" the operator (or a remote command);
// "Scheduled" and "Filler" come with schedule playback.
enum class ERetrMode : uint32_t {
    Off = 0,
    Scheduled = 1,
    Manual = 2,
    Filler = 3,
};

// "Off", "Scheduled", "Manual", "Filler"; the empty text for any other value.
std::wstring ERetrModeToStr(ERetrMode mode);

// The retransmission as it is now: its mode, the channel switched in and each channel's signal.
struct RetrControllerState {
    struct Channel {
        int32_t Number = 0;
        bool Signal = false;
    };
    ERetrMode Mode = ERetrMode::Off;
    int32_t CurrentChannel = 0;
    bool Signal = false;
    std::vector<Channel> Channels;  // in the channels' order
};

class RetransmissionController : public Controller {
public:
    explicit RetransmissionController(Core::BaseBrain& brain);
    ~RetransmissionController() override;

    bool SetOutputGain(int32_t channelNumber, double gain);
    bool SetThresholds(int32_t channelNumber, const Core::SilenceAnalyzerThresholds& thresholds);
    bool IsSignal(int32_t channelNumber) const;
    // Calls fn once per active channel with its id and levels, outside any lock.
    void EnumerateLevelsOfChannels(const std::function<void(const std::wstring&, const Core::StereoLevels&)>& fn) const;
    // "Channel not found" (logged, false) when no active channel has the command's number;
    // otherwise the command with the channel's active patterns it matches goes to the player's
    // queue as event 4 (true).
    bool OnRemoteCmd(const RemoteCmd& cmd);
    RetrControllerState GetRetrState() const;
    // "Analog" and "AES": the signal of the stored channels on "in_analog1" and "in_digital1"
    // (false without one; the last of several on one device wins).
    void GetSilenceState(JSON::Value& json) const;

    // ---- for the player controller
    // The stored record (may be empty).
    std::shared_ptr<const RetransmissionChannels> GetStoredChannels() const;
    // Queue "PlayerCtrl": releases the running channels, then builds every active stored one.
    // Answers the outputs for the mixer, those of channels without a graph left out.
    std::vector<std::shared_ptr<media::IMediaSource>> BuildChannels(const LiveChannelSettings& settings,
                                                                    const LiveChannelCallbacks& callbacks);
    // Stops and forgets the running channels; answers their outputs (for the mixer to drop).
    std::vector<std::shared_ptr<media::IMediaSource>> ReleaseChannels();
    std::shared_ptr<LiveChannel> FindChannel(int32_t number) const;
    // Active channel numbers, ascending.
    std::vector<int32_t> GetChannelNumbers() const;
    // The channel on air and how (number ignored with Off).
    void SetOnAir(ERetrMode mode, int32_t number);

private:
    void _OnServiceStarted();
    // With `notify`, a change the running channels cannot take has the player rebuild them.
    void _TakeStored(std::shared_ptr<const RetransmissionChannels> channels, bool notify);
    std::vector<std::shared_ptr<LiveChannel>> _Channels() const;
    // "Channel not found" logged for an unknown number.
    std::shared_ptr<LiveChannel> _FindOrLog(const char* method, int32_t number, const std::wstring& more = {}) const;

    mutable Dbg::LogHolder _log;
    mutable std::mutex _mutex;  // guards the members below; held only to copy or swap them
    std::shared_ptr<const RetransmissionChannels> _stored;
    std::vector<std::shared_ptr<LiveChannel>> _channels;
    ERetrMode _mode = ERetrMode::Off;
    int32_t _onAir = 0;
};

}  // namespace VexoPlayer
