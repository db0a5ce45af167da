#pragma once

// The player's enumerations and their two-way name tables, each pair made from one list. Stored
// records and the REST layer write every enumerated field by name; a value outside a table
// writes the empty text, and a text that is no name reads as the value 0.

#include <cstdint>
#include <string>
#include <string_view>

#include "text/EnumConvert.h"

namespace VexoPlayer {

#define VEXO_APPLICATION_TYPE_LIST(X) X(Player, 0) X(Qm100Player, 1) X(KarbisProcessor, 2)
CMN_ENUM_CLASS(ApplicationType, uint32_t, VEXO_APPLICATION_TYPE_LIST);

#define VEXO_PLAYER_TYPE_LIST(X) X(AudioPlayer, 0) X(VideoPlayer, 1)
CMN_ENUM_CLASS(PlayerType, uint32_t, VEXO_PLAYER_TYPE_LIST);

// The kind of an output device or of a live input; the sound-card kind covers the video output.
#define VEXO_AUDIO_DEVICE_TYPE_LIST(X) \
    X(Undefined, 0) X(SoundCardChannel, 1) X(InternetChannel, 2) X(WebSocketChannel, 3)
CMN_ENUM_CLASS(AudioDeviceType, uint32_t, VEXO_AUDIO_DEVICE_TYPE_LIST);

#define VEXO_DEVICE_ROLE_LIST(X) X(Program, 0) X(Pfl, 1) X(WebPfl, 2) X(Mpx, 3)
CMN_ENUM_CLASS(DeviceRole, uint32_t, VEXO_DEVICE_ROLE_LIST);

// What a recognised DTMF switch pattern switches.
#define VEXO_REMOTE_COMMAND_SWITCH_TYPE_LIST(X) X(Undefined, 0) X(Retransmission, 1) X(Broadcasting, 2)
CMN_ENUM_CLASS(RemoteCommandSwitchType, uint32_t, VEXO_REMOTE_COMMAND_SWITCH_TYPE_LIST);

#define VEXO_REMOTE_CMD_TYPE_LIST(X) \
    X(Undefined, 0) X(ToRetransmission, 1) X(ToBroadcasting, 2) X(Dtmf, 3) X(Command, 4)
CMN_ENUM_CLASS(RemoteCmdType, uint32_t, VEXO_REMOTE_CMD_TYPE_LIST);

#define VEXO_PLAY_MODE_LIST(X) X(Manual, 0) X(Live, 1) X(Auto, 2)
CMN_ENUM_CLASS(PlayMode, uint32_t, VEXO_PLAY_MODE_LIST);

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
