#pragma once

// The retransmission controller (id 7) as the service has it without live inputs: no thread
// and no channels. Every operation answers as for an unknown channel and writes one record to
// the debug stream "RetransmissionController". The live-input channels come
// behind this same surface.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "StereoLevels.h"
#include "VexoPlayerController.h"
#include "errors/LogStream.h"

namespace Core {
class BaseBrain;
struct SilenceAnalyzerThresholds;
}  // namespace Core

namespace VexoPlayer {

struct RemoteCmd;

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
    // A command for a channel number that no channel has: "Channel not found".
    void OnRemoteCmd(const RemoteCmd& command);
    // Mode "Off", no channel, no channels.
    RetrControllerState GetRetrState() const;
    // Calls fn once per channel with its id and levels: never, as there are none.
    void EnumerateLevelsOfChannels(const std::function<void(const std::wstring&, const Core::StereoLevels&)>& fn) const;

private:
    mutable Dbg::LogHolder _log;
};

}  // namespace VexoPlayer
