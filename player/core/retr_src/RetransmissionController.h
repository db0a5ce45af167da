#pragma once

// The retransmission controller (id 7) as the service has it without live inputs: no thread
// and no channels. Every operation answers as for an unknown channel and writes one record to
// the debug stream "RetransmissionController". The live-input channels come
// behind this same surface.

#include <cstdint>
#include <functional>
#include <string>

#include "StereoLevels.h"
#include "VexoPlayerController.h"
#include "errors/LogStream.h"

namespace Core {
class BaseBrain;
struct SilenceAnalyzerThresholds;
}  // namespace Core

namespace VexoPlayer {

class RetransmissionController : public Controller {
public:
    explicit RetransmissionController(Core::BaseBrain& brain);
    ~RetransmissionController() override;

    bool SetOutputGain(int32_t channelNumber, double gain);
    bool SetThresholds(int32_t channelNumber, const Core::SilenceAnalyzerThresholds& thresholds);
    bool IsSignal(int32_t channelNumber) const;
    // Calls fn once per channel with its id and levels: never, as there are none.
    void EnumerateLevelsOfChannels(const std::function<void(const std::wstring&, const Core::StereoLevels&)>& fn) const;

private:
    mutable Dbg::LogHolder _log;
};

}  // namespace VexoPlayer
