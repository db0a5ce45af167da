#pragma once

// The player's enumerations and their two-way name tables. Stored records and the REST layer
// write every enumerated field by name; a value outside a table writes the empty text, and a
// text that is no name reads as the value 0.

#include <cstdint>
#include <string>
#include <string_view>

#include "text/EnumConvert.h"

namespace VexoPlayer {

enum class ApplicationType : uint32_t {
    Player = 0,
    Qm100Player = 1,
    KarbisProcessor = 2,
};

enum class PlayerType : uint32_t {
    AudioPlayer = 0,
    VideoPlayer = 1,
};

// The kind of an output device or of a live input; the sound-card kind covers the video output.
enum class AudioDeviceType : uint32_t {
    Undefined = 0,
    SoundCardChannel = 1,
    InternetChannel = 2,
    WebSocketChannel = 3,
};

enum class DeviceRole : uint32_t {
    Program = 0,
    Pfl = 1,
    WebPfl = 2,
    Mpx = 3,
};

// What a recognised DTMF switch pattern switches.
enum class RemoteCommandSwitchType : uint32_t {
    Undefined = 0,
    Retransmission = 1,
    Broadcasting = 2,
};

enum class RemoteCmdType : uint32_t {
    Undefined = 0,
    ToRetransmission = 1,
    ToBroadcasting = 2,
    Dtmf = 3,
    Command = 4,
};

enum class PlayMode : uint32_t {
    Manual = 0,
    Live = 1,
    Auto = 2,
};

extern const cmn::EnumConvert APPLICATION_TYPE_CONV;
extern const cmn::EnumConvert PLAYER_TYPE_CONV;
extern const cmn::EnumConvert AUDIO_DEVICE_TYPE_CONV;
extern const cmn::EnumConvert AUDIO_DEVICE_ROLE_CONV;
// Names of dsp::DtmfChannelsMode.
extern const cmn::EnumConvert DTMF_CHANNELS_MODE_CONV;
extern const cmn::EnumConvert REMOTE_COMMAND_SWITCH_TYPE_CONV;
extern const cmn::EnumConvert REMOTE_CMD_TYPE_CONV;
extern const cmn::EnumConvert PLAY_MODE_TYPE_CONV;

// The value of an exact name, the value 0 for any other text.
template <class E>
E NameToEnum(const cmn::EnumConvert& table, std::wstring_view name) {
    return table.ToValue(name, static_cast<E>(0));
}

std::wstring ApplicationTypeToName(ApplicationType type);
std::wstring AudioDeviceTypeToName(AudioDeviceType type);
AudioDeviceType AudioDeviceTypeToEnum(std::wstring_view name);
std::wstring FromPlayModeType(PlayMode mode);
PlayMode ToPlayModeType(const std::wstring& name);

}  // namespace VexoPlayer
