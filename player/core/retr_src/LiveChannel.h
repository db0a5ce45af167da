#pragma once

// One active retransmission channel as the graph has it: recorder (a capture device, or the
// internet cast receiver) -> chain to the mixer format -> live preloader -> DTMF detector ->
// level meter -> channel gain -> air gain, whose output is what the programme's mixer takes.
// The air gain is 0 while the channel is off air and carries the fades of a switch; the channel
// stays on the mixer so that its DTMF detector and silence detector keep hearing it.
// With PFL buses the channel gain feeds a splitter: its master output goes on to the air gain
// (the programme's device thread pulls it), the others are the channel as the PFL and web PFL
// mixers hear it, before the air gain, on air or not.
//
// A channel whose device cannot be made, initialised or converted stays listed without a
// graph (silent); the reason is logged once, when it is built. The detector and meter
// callbacks run on the device thread: they only hand the text or state to `post`.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "StereoLevels.h"
#include "records/RetransmissionChannels.h"

namespace Dbg {
class LogHolder;
}
namespace media {
class AudioFormat;
class IMediaSource;
enum class AudioDriverType : uint8_t;
}  // namespace media

namespace VexoPlayer {

struct LiveChannelCallbacks {
    // Device thread: a text the detector reported whole.
    std::function<void(int32_t number, const std::string& text)> OnDtmf;
    // Device thread: the meter's silence state changed.
    std::function<void(uint32_t index, bool silent)> OnSilent;
};

struct LiveChannelSettings {
    std::shared_ptr<const media::AudioFormat> MixerFormat;
    std::vector<media::AudioDriverType> DriverOrder;  // empty: the recorder factory's order
    // The PFL buses the render has: each gets an output of its own.
    bool Pfl = false;
    bool WebPfl = false;
};

class LiveChannel {
public:
    // `index` is the channel's place in the stored list (event 5 names it).
    static std::shared_ptr<LiveChannel> Build(std::shared_ptr<const RetransmissionChannel> record, uint32_t index,
                                              const LiveChannelSettings& settings, const LiveChannelCallbacks& callbacks,
                                              Dbg::LogHolder& log);
    ~LiveChannel();
    LiveChannel(const LiveChannel&) = delete;
    LiveChannel& operator=(const LiveChannel&) = delete;

    const RetransmissionChannel& Record() const { return *_record; }
    int32_t Number() const { return _record->Number; }
    // Null for a channel without a graph.
    std::shared_ptr<media::IMediaSource> Output() const;
    bool HasGraph() const { return _nodes != nullptr; }
    // The channel for the PFL (web false) or web PFL mixer; null without a graph or that bus.
    std::shared_ptr<media::IMediaSource> PflOutput(bool web) const;
    // The id the PFL mixers know the channel by: the record's "Id", else its number.
    std::wstring PflId() const;

    void SetOutputGainDb(double gainDb);
    // The gain the channel's gain node is at, in dB (0 without a graph).
    double GetOutputGainDb() const;
    void SetThresholds(const Core::SilenceAnalyzerThresholds& thresholds);
    bool IsSignal() const;
    Core::StereoLevels GetLevels() const;
    // The fades of a switch; `minGain` linear.
    void FadeIn(double minGain, double seconds);
    void FadeOut(double minGain, double seconds);
    // The fade-out of a switch that is known ahead: it begins after `delaySeconds` of the
    // programme's audio have passed through the channel, whatever thread runs late then. False,
    // and nothing is changed, without a graph or while a fade still runs (the fade-out would cut
    // it short): the switch then fades out when it is made.
    bool FadeOutAhead(double minGain, double delaySeconds, double seconds);
    // The on-air gain in force, linear (0 without a graph).
    double GetAirGain() const;

private:
    LiveChannel() = default;
    bool _BuildGraph(const LiveChannelSettings& settings, const LiveChannelCallbacks& callbacks, uint32_t index,
                     Dbg::LogHolder& log);

    struct Nodes;
    std::shared_ptr<const RetransmissionChannel> _record;
    std::unique_ptr<Nodes> _nodes;  // null: no graph
};

}  // namespace VexoPlayer
