#pragma once

// The player's render graph, built whole from the stored internal parameters:
//
//   timeline mixer -> [audio processor] -> output gain -> level meter -> splitter "Main"
//     -> per Program device: device gain -> chain to the device format -> device render
//     -> per Mpx device:     MPX encoder -> level meter -> [MPX thread ring] -> device render
//
// The master device pulls the programme; every other device takes the splitter's copies at its
// own pace. A device that cannot be made or fails Init is logged once and left out; the rest
// play. Build and destruction run on the player controller's queue; the gain setters, the level
// and processor getters and the preset calls may come from any thread while the devices pull.
// The device threads take no lock of this class.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StereoLevels.h"

namespace Core {
class LevelMeter;
}
namespace Dbg {
class LogHolder;
}
namespace media {
class IAudioProcessorKarbis;
class IAudioProcessorKarbisPresets;
class IMpxEncoder;
class ITimelineMixer;
enum class AudioDriverType : uint8_t;
}  // namespace media

namespace mpx {
struct CreateMpxEncoderParamsBase;
}

namespace VexoPlayer {

struct PlayerInternalParameters;

struct PlayerRenderSettings {
    std::shared_ptr<const PlayerInternalParameters> Params;
    // The processor node goes after the mixer ("ApplicationType" KarbisProcessor).
    bool WithProcessor = false;
    // The preset store's base folder and the preset installed at start (empty: pass-through).
    std::wstring PresetFolder;
    std::wstring PresetName;
    // Driver families searched for a device name, in order; empty: the render factory's order.
    std::vector<media::AudioDriverType> DriverOrder;
    // What each MPX encoder node is made from, called once per node on the builder's thread
    // (the stored MPX settings and an RDS sequencer of the node's own); the input and output
    // rates are the mixer's and the device's. Empty: the encoder's defaults without RDS.
    std::function<mpx::CreateMpxEncoderParamsBase()> Mpx;
};

class PlayerRender {
public:
    // Null when the record has no mixer it can run or no device could be started.
    static std::unique_ptr<PlayerRender> Build(const PlayerRenderSettings& settings, Dbg::LogHolder& log);
    // Stops and de-initialises every device before the graph goes.
    ~PlayerRender();
    PlayerRender(const PlayerRender&) = delete;
    PlayerRender& operator=(const PlayerRender&) = delete;

    // Gains in dB, applied to the running graph.
    void SetOutputGainCommon(double db);
    // False for a device that is not playing.
    bool SetOutputGain(const std::wstring& deviceId, double db);

    Core::StereoLevels GetOutputLevel() const;
    std::shared_ptr<media::ITimelineMixer> GetTimelineMixer() const;
    // Empty without a processor node.
    std::shared_ptr<media::IAudioProcessorKarbis> GetProcessorNode() const;
    std::shared_ptr<media::IAudioProcessorKarbisPresets> GetPresets() const;
    // Of the first Mpx device that plays; empty without one.
    std::shared_ptr<media::IMpxEncoder> GetMpxEncoder() const;
    std::shared_ptr<Core::LevelMeter> GetMpxLevelMeter() const;
    // Ids of the devices that play, the master first.
    std::vector<std::wstring> GetPlayingDeviceIds() const;
    // Fill of the first MPX ring (0 to 1) and its bounds since the start; -1 without a ring.
    struct RingStats {
        double Now = -1.0;
        double Min = -1.0;
        double Max = -1.0;
        uint64_t Underruns = 0;
    };
    RingStats GetMpxRingStats() const;

    struct Graph;

private:
    explicit PlayerRender(std::unique_ptr<Graph> graph);
    std::unique_ptr<Graph> _graph;
};

}  // namespace VexoPlayer
