#pragma once

// The player's render graph, built whole from the stored internal parameters:
//
//   timeline mixer -> [audio processor] -> output gain -> level meter -> splitter "Main"
//     -> per Program device: device gain -> chain to the device format -> device render
//     -> per Mpx device:     MPX encoder -> level meter -> [MPX thread ring] -> device render
//     -> per internet device: device gain -> chain to the first stream's format -> cast transmitter
//     -> per WebSocket device: device gain -> chain to PCM at the stream's rate -> WebSocket audio
//        render (MP3 messages to the WebSocket controller) -> "Null" device (the pace)
//   PFL mixer (role Pfl) / web PFL mixer (role WebPfl) -> device gain -> chain -> that device
//
// A video player ("PlayerType" VideoPlayer) with a video device (of role Program and a raster
// "VideoDeviceFormat") puts video on its timeline mixer: a demultiplexer after the mixer gives
// the audio to the chain above and the frames to a video device render ("OpenGL-Window",
// "FullScreenVideo"), timed by the clock of that device's sound card (of the first device that
// plays when the card is left out). A window that cannot open is logged by the video render,
// which then drops the frames as they fall due: the sound plays on. The PFL mixers carry no
// video; further video devices, and every one of an audio player, play their sound only.
//
// A device of role Pfl or WebPfl, of any kind, plays its role's PFL mixer instead of the
// programme (one device per role); the sources on those mixers are added by Id and UserName.
// The master device pulls the programme; every other device takes the splitter's copies at its
// own pace. A device that cannot be made or fails Init is logged once and left out; the rest
// play. Build and destruction run on the player controller's queue; the gain setters, the level
// and processor getters and the preset calls may come from any thread while the devices pull.
// The device threads take no lock of this class.

#include <cstdint>
#include <functional>
#include <map>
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
class AudioFormat;
class IAudioProcessorKarbis;
class IAudioProcessorKarbisPresets;
class IMediaSource;
class IMpxEncoder;
class ISyncClock;
class ITimelineMixer;
class IVideoDeviceRender;
class IVideoPlaybackDevice;
class VideoFormat;
struct VideoPlaybackDeviceInfo;
enum class AudioDriverType : uint8_t;
}  // namespace media

namespace mpx {
struct CreateMpxEncoderParamsBase;
}

namespace VexoPlayer {

struct PlayerInternalParameters;
class PlayerElement;

// One source of a PFL mixer.
struct PflSourceState {
    std::wstring DisplayName;
    bool On = false;
};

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
    // Where WebSocket outputs send their messages (any thread); empty: they are left out.
    std::function<void(const std::vector<uint8_t>&)> SendWebSocketData;
    // Whether a client receives them now (any thread); empty: always.
    std::function<bool()> WebSocketListening;
    // Registers a function to call (any thread) whenever a client may have come, so that an output
    // asleep while nobody listens wakes; answers the key the second takes to remove it. Either
    // empty: outputs look again once a second.
    std::function<uint64_t(std::function<void()>)> WatchWebSocketReceivers;
    std::function<void(uint64_t)> UnwatchWebSocketReceivers;
    // The timeline mixer's callback for a source it removed by itself (device thread, the
    // mixer's mutex held: it may not allocate, lock or wait, and must not drop the source's last
    // reference; the player writes it into its device-notice ring).
    std::function<void(std::shared_ptr<media::IMediaSource>)> OnSourceRemoved;
    // Makes the video output's playback device (on its dispatch thread); empty: the media
    // library's factory.
    std::function<std::shared_ptr<media::IVideoPlaybackDevice>(const media::VideoPlaybackDeviceInfo&)> VideoDevice;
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
    // The programme's format at the mixer (interleaved stereo float).
    std::shared_ptr<const media::AudioFormat> GetMixerFormat() const;
    // Empty without a processor node.
    std::shared_ptr<media::IAudioProcessorKarbis> GetProcessorNode() const;
    std::shared_ptr<media::IAudioProcessorKarbisPresets> GetPresets() const;
    // Of the first Mpx device that plays; empty without one.
    std::shared_ptr<media::IMpxEncoder> GetMpxEncoder() const;
    std::shared_ptr<Core::LevelMeter> GetMpxLevelMeter() const;
    // The format elements decode their video to; null without a video output.
    std::shared_ptr<const media::VideoFormat> GetVideoFormat() const;
    // The video output and the clock that times it; empty members without one.
    struct VideoOutput {
        std::wstring DeviceId;
        std::shared_ptr<media::IVideoDeviceRender> Render;
        std::shared_ptr<media::ISyncClock> Clock;
    };
    VideoOutput GetVideoOutput() const;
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

    // Whether the render has the web PFL mixer (web) or the PFL mixer.
    bool HasPflMixer(bool web) const;
    // The sources of the web PFL mixer (web) or the PFL mixer by id; empty without that mixer.
    std::map<std::wstring, PflSourceState> GetPflStates(bool web) const;
    // False for an unknown source; without that mixer also logged ("_webPflMixerPtr=null",
    // "_pflMixerPtr=null").
    bool SetPflOn(const std::wstring& sourceId, bool on, bool web, Dbg::LogHolder& log);
    // Puts a live source on a PFL mixer, muted, under its id and user name; false without that
    // mixer. A source is pulled by one mixer only: each mixer gets its own.
    bool AddPflSource(bool web, const std::wstring& id, const std::wstring& userName,
                      std::shared_ptr<media::IMediaSource> source);
    void DelPflSource(bool web, const std::wstring& id);
    // Event 28 on the web PFL: the WebSocket outputs send "wpfl".
    void OnWebPfl(const std::wstring& sourceId, bool on);
    // Event 6: the internet outputs send the element's title.
    void OnElemToPlayer(const PlayerElement& elem, Dbg::LogHolder& log);

    struct Graph;

private:
    explicit PlayerRender(std::unique_ptr<Graph> graph);
    std::unique_ptr<Graph> _graph;
};

}  // namespace VexoPlayer
