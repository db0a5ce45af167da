#pragma once

// The live inputs the player can switch into the programme (sound-card captures and received
// internet streams) with their DTMF recognition settings, switch patterns and silence
// thresholds; the remote command that asks the player to switch; and the stored statistics of
// recognised DTMF texts.

#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SilenceAnalyzerThresholds.h"
#include "dtmf/dtmf.h"
#include "records/PlayerEnums.h"

namespace JSON {
class Value;
}
namespace media {
struct InetAudioConnectInfo;
}

namespace VexoPlayer {

// The DTMF detector's settings of one channel; the defaults are those of a new channel, a
// member missing on reading takes the reading default instead.
struct DtmfConfig {
    dsp::DtmfChannelsMode ChannelsMode = dsp::DtmfChannelsMode::Stereo;
    uint16_t MinSignal = 80;
    uint16_t MaxSignal = 80;
    uint16_t MinBreak = 40;
    uint16_t MaxBreak = 40;
    int16_t Threshold = -35;
    uint8_t SsnRatio = 67;
    float Gain = 0.0f;
    bool VerboseMode = false;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    bool operator==(const DtmfConfig& other) const;
    bool operator!=(const DtmfConfig& other) const { return !(*this == other); }
    // The detector's own form, field for field.
    dsp::DtmfConfig ToDspConfig() const;
};

struct DtmfSwitchPattern {
    bool Active = false;
    std::wstring Dtmf;  // each character kept in 8 bits
    RemoteCommandSwitchType SwitchType = RemoteCommandSwitchType::Undefined;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    bool operator==(const DtmfSwitchPattern& other) const = default;
};

class RetransmissionChannel {
public:
    RetransmissionChannel();
    RetransmissionChannel(const RetransmissionChannel&) = default;
    RetransmissionChannel& operator=(const RetransmissionChannel&) = default;
    virtual ~RetransmissionChannel() = default;

    virtual void GetToJson(JSON::Value& json) const;
    virtual bool SetFromJson(const JSON::Value& json);
    // "OutputGain" and the silence thresholds are not compared: the API applies them to the
    // running channel.
    virtual bool CanApplyParamsImmediately(const RetransmissionChannel& newer) const;

    std::wstring Id;  // made new by the constructor, empty when read without one
    std::wstring UserName;
    int32_t Number = 0;
    AudioDeviceType Type = AudioDeviceType::Undefined;
    std::wstring Device;
    double OutputGain = 0.0;  // dB
    uint32_t AudioBlockSizeSmpl = 480;
    uint32_t AudioBufferSizeSmpl = 4800;
    uint32_t InetAudioBufferSizeMs = 1000;
    bool IsActive = true;
    VexoPlayer::DtmfConfig DtmfConfig;
    std::vector<DtmfSwitchPattern> DtmfSwitchPatterns;
    Core::SilenceAnalyzerThresholds SilenceThresholds;
};

// "ConnectInfo" may hold a login password: written to the storage's files, never a log.
class InternetRetransmissionChannel : public RetransmissionChannel {
public:
    void GetToJson(JSON::Value& json) const override;
    bool SetFromJson(const JSON::Value& json) override;
    bool CanApplyParamsImmediately(const RetransmissionChannel& newer) const override;

    std::shared_ptr<media::InetAudioConnectInfo> ConnectInfo;  // absent by default
};

struct RetransmissionChannels {
    // More channels than this read as false.
    static constexpr size_t kMaxChannels = 64;

    std::vector<std::shared_ptr<RetransmissionChannel>> Channels;

    void GetToJson(JSON::Value& json) const;
    // False on an active number used twice (the channels before it stay) or too many channels.
    // Inactive channels are numbered -1, -2, ... in list order.
    bool SetFromJson(const JSON::Value& json);
    bool CanApplyParamsImmediately(const RetransmissionChannels& newer) const;
};

struct RemoteCmd {
    RemoteCmdType Type = RemoteCmdType::Undefined;
    uint32_t Chan = 0;
    std::wstring Cmd;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    void ToStream(std::wostream& out) const;
    std::wstring ToString() const;
};

// A command with the switch type of the pattern that made it.
struct RemoteCommand : RemoteCmd {
    RemoteCommandSwitchType SwitchType = RemoteCommandSwitchType::Undefined;

    void ToStream(std::wostream& out) const;
    std::wstring ToString() const;
};

struct DtmfRecognitionItem {
    uint32_t ChannelNumber = 0;
    std::wstring RecognitionTime;  // local time "%Y-%m-%d %H:%M:%S"
    std::wstring RecognitionValue;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
};

struct DtmfRecognitionStatistics {
    // The newest items kept; older ones are dropped as new ones come.
    static constexpr size_t kMaxItems = 10000;

    std::deque<DtmfRecognitionItem> Items;  // oldest first

    void AddItem(uint32_t channelNumber, const std::wstring& dtmf);
    void Clear() { Items.clear(); }
    void GetToJson(JSON::Value& json) const;
    // False, with the list empty, without a "ChannelsStatistics" array.
    bool SetFromJson(const JSON::Value& json);
};

}  // namespace VexoPlayer
