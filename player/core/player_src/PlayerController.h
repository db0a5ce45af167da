#pragma once

// The player controller (id 6) as the service has it without its playback engine: no thread,
// no render graph, play mode "Auto". Every operation answers as the engine answers when it has
// nothing to play (false, empty, no processor, zero levels) and writes one record to the debug
// stream "PlayerController", so that callers can be followed in the log. The playback engine
// (render graph and outputs) comes behind this same surface.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StereoLevels.h"
#include "VexoPlayerController.h"
#include "errors/ErrInfo.h"
#include "errors/LogStream.h"

namespace Core {
class BaseBrain;
class LevelMeter;
}  // namespace Core
namespace JSON {
class Value;
}
namespace media {
class IKarbisWrapper;
class IMpxEncoder;
}  // namespace media

namespace VexoPlayer {

// One source of a PFL mixer.
struct PflSourceState {
    std::wstring DisplayName;
    bool On = false;
};

class PlayerController : public Controller {
public:
    explicit PlayerController(Core::BaseBrain& brain);
    ~PlayerController() override;

    bool StartPlay();
    bool StopPlay();
    bool IsPlayStarted() const;
    bool SetRetrOn(uint32_t channelNumber);
    bool SetRetrOff();
    // The mode stays "Auto": there is no engine to switch.
    bool SetPlayMode(const std::wstring& mode);
    std::wstring GetPlayMode() const;
    bool SetNext(uint64_t blockId, uint32_t elemId);
    void SetManualLoad(uint64_t blockId, uint32_t elemId, bool manual);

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
    bool SetPflOn(const std::wstring& sourceId, bool on, bool web);

    std::wstring GetPlayerId() const;
    Core::StereoLevels GetOutputLevel() const;
    std::shared_ptr<media::IMpxEncoder> GetMpxEncoderNodePtr() const;
    std::shared_ptr<Core::LevelMeter> GetMpxLevelMeterPtr() const;
    // True once after a render rebuild; there is none.
    bool GetFlagRenderHasBeenReset();

private:
    void _Record(const char* method, std::wstring_view text) const;

    mutable Dbg::LogHolder _log;
};

}  // namespace VexoPlayer
