#pragma once

// The record the player builds its media graph from: the player type, the output devices with
// the master device, and the advanced settings of preloading, output gain, the MPX thread, the
// mixer, the gap filler, the schedule window, fades and disk space.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "DiskSpaceParameters.h"
#include "records/PlayerEnums.h"

namespace JSON {
class Value;
}
namespace media {
class AudioFormat;
}

namespace VexoPlayer {

class RenderDeviceParameters;

struct MixerParameters {
    std::shared_ptr<media::AudioFormat> AudioFormat;  // absent by default
    uint32_t MixerBlockSizeSmpl = 480;

    void GetToJson(JSON::Value& json) const;
    // False, keeping format and block size, when "AudioFormat" is not PCM.
    bool SetFromJson(const JSON::Value& json);
    // The format is not compared: a new one reaches the running mixer.
    bool CanApplyParamsImmediately(const MixerParameters& newer) const;
};

struct GapFillerParameters {
    bool FillGapWithMusicOn = true;
    bool FillGapWithRetrOn = false;
    uint32_t FillGapWithRetrChan = 0;  // 0-based here, 1-based in JSON

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
};

struct ScheduleParameters {
    int32_t SchedulePeriodOffset = 1;  // days beyond today
    bool UseLocalNetwork = true;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    bool CanApplyParamsImmediately(const ScheduleParameters& newer) const;
};

struct PlayerAudioTransitionParameters {
    double FadeGainMinDb = -40.0;
    double FadeOutDurationSec = 1.0;
    double RetrFadeInDurationSec = 1.0;
    double RetrFadeOutDurationSec = 1.0;

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    // "FadeGainMinDb" as a linear factor.
    double FadeGainMinMult() const;
};

struct PlayerInternalAdvancedParameters {
    PlayerInternalAdvancedParameters();

    uint32_t PreloadTimeMs = 1000;
    uint32_t PreloadPeriodMs = 100;
    double OutputGain = 0.0;  // dB
    bool MpxThreadEnable = true;
    float MpxThreadBufferMs = 50.0f;
    VexoPlayer::MixerParameters MixerParameters;
    VexoPlayer::GapFillerParameters GapFillerParameters;
    VexoPlayer::ScheduleParameters ScheduleParameters;
    PlayerAudioTransitionParameters CrossfadeParameters;
    Core::DiskSpaceParameters DiskSpaceParameters;  // 1024 MiB kept free, no disk named

    void GetToJson(JSON::Value& json) const;
    bool SetFromJson(const JSON::Value& json);
    bool CanApplyParamsImmediately(const PlayerInternalAdvancedParameters& newer) const;
};

struct PlayerInternalParameters {
    // Devices by "Id".
    using DeviceMap = std::map<std::wstring, std::shared_ptr<RenderDeviceParameters>>;

    // More devices than this in a stored or requested list read as false.
    static constexpr size_t kMaxRenderDevices = 64;

    VexoPlayer::PlayerType PlayerType = VexoPlayer::PlayerType::AudioPlayer;
    std::wstring MasterRenderId;
    DeviceMap RenderDevices;
    PlayerInternalAdvancedParameters Advanced;

    void GetToJson(JSON::Value& json) const;
    // False for a device list that is no array, empty, longer than kMaxRenderDevices, or whose
    // master is none of its devices; the record is then partly read. Without "RenderDevices"
    // the one device of the older form stands at the top level.
    bool SetFromJson(const JSON::Value& json);
    // Asked of the stored record with the new one: can the running graph take it as it is.
    bool CanApplyParamsImmediately(const PlayerInternalParameters& newer) const;
    // No member is protected from change through the API.
    void CopyImmutableFromApiValues(const PlayerInternalParameters&) {}
};

}  // namespace VexoPlayer
