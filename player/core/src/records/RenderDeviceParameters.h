#pragma once

// The output devices the player plays to: a sound card (or a video window on it), an
// internet-stream transmitter or a WebSocket audio stream. The player builds one render per
// record; CanApplyParamsImmediately tells whether a changed record can reach the running
// player without rebuilding its graph.

#include <cstdint>
#include <memory>
#include <string>

#include "records/PlayerEnums.h"
#include "records/WebSocketAdvancedParameters.h"

namespace JSON {
class Value;
}
namespace media {
class AudioFormat;
class VideoFormat;
struct InetAudioConnectInfo;
}  // namespace media

namespace VexoPlayer {

struct RenderDeviceAdvancedParameters {
    double OutputGain = 0.0;  // dB

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    bool operator==(const RenderDeviceAdvancedParameters& other) const { return OutputGain == other.OutputGain; }
    bool operator!=(const RenderDeviceAdvancedParameters& other) const { return !(*this == other); }
};

struct SoundCardAdvancedParameters {
    uint32_t AudioBlockSizeSmpl = 480;
    uint32_t AudioBufferSizeSmpl = 4800;
    std::shared_ptr<media::AudioFormat> AudioDeviceFormat;  // PCM only; absent by default

    void GetToJson(JSON::Value& json) const;
    // False when "AudioDeviceFormat" is not PCM (the previous format stays); a missing format
    // becomes absent.
    bool SetFromJson(const JSON::Value& json);
    bool CanApplyParamsImmediately(const SoundCardAdvancedParameters& newer) const;
};

class RenderDeviceParameters {
public:
    RenderDeviceParameters();
    RenderDeviceParameters(const RenderDeviceParameters&) = default;
    RenderDeviceParameters& operator=(const RenderDeviceParameters&) = default;
    virtual ~RenderDeviceParameters() = default;

    virtual AudioDeviceType GetDeviceType() const { return AudioDeviceType::Undefined; }
    virtual void GetToJson(JSON::Value& json) const;
    // Always true; "DeviceType" is not read (it chose the class).
    virtual bool SetFromJson(const JSON::Value& json);
    virtual bool CanApplyParamsImmediately(const RenderDeviceParameters& newer) const;

    // Name, user name, kind and output gain; "Id" and "Role" are not compared.
    bool operator==(const RenderDeviceParameters& other) const;
    bool operator!=(const RenderDeviceParameters& other) const { return !(*this == other); }

    std::wstring Id;  // made new by the constructor
    std::wstring AudioDeviceName = L"default";
    std::wstring UserName;
    DeviceRole Role = DeviceRole::Program;
    RenderDeviceAdvancedParameters Common;  // "Advanced" -> "Common"
};

class SoundCardDeviceParameters : public RenderDeviceParameters {
public:
    AudioDeviceType GetDeviceType() const override { return AudioDeviceType::SoundCardChannel; }
    void GetToJson(JSON::Value& json) const override;
    bool SetFromJson(const JSON::Value& json) override;
    bool CanApplyParamsImmediately(const RenderDeviceParameters& newer) const override;

    SoundCardAdvancedParameters SoundCardParams;  // "Advanced" -> "SoundCardParams"
};

// Reports the sound-card kind: a video window plays its sound through a sound card.
class VideoDeviceParameters : public SoundCardDeviceParameters {
public:
    void GetToJson(JSON::Value& json) const override;
    bool SetFromJson(const JSON::Value& json) override;
    bool CanApplyParamsImmediately(const RenderDeviceParameters& newer) const override;

    std::shared_ptr<media::VideoFormat> VideoDeviceFormat;  // absent by default
    bool FullScreenVideo = false;
};

// "ConnectInfo" holds the streaming server's source password: the record's JSON carries it for
// the transmitter and the storage's files, never a log.
class InternetDeviceParameters : public RenderDeviceParameters {
public:
    AudioDeviceType GetDeviceType() const override { return AudioDeviceType::InternetChannel; }
    void GetToJson(JSON::Value& json) const override;
    bool SetFromJson(const JSON::Value& json) override;
    // Only the very same connection record counts as unchanged.
    bool CanApplyParamsImmediately(const RenderDeviceParameters& newer) const override;

    std::shared_ptr<media::InetAudioConnectInfo> ConnectInfo;  // absent by default
};

class WebSocketDeviceParameters : public RenderDeviceParameters {
public:
    AudioDeviceType GetDeviceType() const override { return AudioDeviceType::WebSocketChannel; }
    void GetToJson(JSON::Value& json) const override;
    bool SetFromJson(const JSON::Value& json) override;
    bool CanApplyParamsImmediately(const RenderDeviceParameters& newer) const override;

    Core::WebSocketAdvancedParameters WebSocketDeviceParams;  // "Advanced" -> "WebSocketDeviceParams"
};

}  // namespace VexoPlayer
