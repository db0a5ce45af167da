#include "records/PlayerEnums.h"

namespace VexoPlayer {

// Built during static initialisation, before any record is read, and never changed afterwards.
const cmn::EnumConvert APPLICATION_TYPE_CONV({{0, L"Player"}, {1, L"Qm100Player"}, {2, L"KarbisProcessor"}});
const cmn::EnumConvert PLAYER_TYPE_CONV({{0, L"AudioPlayer"}, {1, L"VideoPlayer"}});
const cmn::EnumConvert AUDIO_DEVICE_TYPE_CONV(
    {{0, L"Undefined"}, {1, L"SoundCardChannel"}, {2, L"InternetChannel"}, {3, L"WebSocketChannel"}});
const cmn::EnumConvert AUDIO_DEVICE_ROLE_CONV({{0, L"Program"}, {1, L"Pfl"}, {2, L"WebPfl"}, {3, L"Mpx"}});
const cmn::EnumConvert DTMF_CHANNELS_MODE_CONV(
    {{0, L"StereoInv"}, {1, L"Stereo"}, {2, L"MonoLeft"}, {3, L"MonoRight"}});
const cmn::EnumConvert REMOTE_COMMAND_SWITCH_TYPE_CONV(
    {{0, L"Undefined"}, {1, L"Retransmission"}, {2, L"Broadcasting"}});
const cmn::EnumConvert REMOTE_CMD_TYPE_CONV(
    {{0, L"Undefined"}, {1, L"ToRetransmission"}, {2, L"ToBroadcasting"}, {3, L"Dtmf"}, {4, L"Command"}});
const cmn::EnumConvert PLAY_MODE_TYPE_CONV({{0, L"Manual"}, {1, L"Live"}, {2, L"Auto"}});

std::wstring ApplicationTypeToName(ApplicationType type) { return APPLICATION_TYPE_CONV.ToName(type); }

std::wstring AudioDeviceTypeToName(AudioDeviceType type) { return AUDIO_DEVICE_TYPE_CONV.ToName(type); }

AudioDeviceType AudioDeviceTypeToEnum(std::wstring_view name) {
    return NameToEnum<AudioDeviceType>(AUDIO_DEVICE_TYPE_CONV, name);
}

std::wstring FromPlayModeType(PlayMode mode) { return PLAY_MODE_TYPE_CONV.ToName(mode); }

PlayMode ToPlayModeType(const std::wstring& name) { return NameToEnum<PlayMode>(PLAY_MODE_TYPE_CONV, name); }

}  // namespace VexoPlayer
