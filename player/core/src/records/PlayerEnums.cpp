#include "records/PlayerEnums.h"

namespace VexoPlayer {

// Built during static initialisation, before any record is read, and never changed afterwards.
const cmn::EnumConvert APPLICATION_TYPE_CONV(CMN_ENUM_NAMES(VEXO_APPLICATION_TYPE_LIST));
const cmn::EnumConvert PLAYER_TYPE_CONV(CMN_ENUM_NAMES(VEXO_PLAYER_TYPE_LIST));
const cmn::EnumConvert AUDIO_DEVICE_TYPE_CONV(CMN_ENUM_NAMES(VEXO_AUDIO_DEVICE_TYPE_LIST));
const cmn::EnumConvert AUDIO_DEVICE_ROLE_CONV(CMN_ENUM_NAMES(VEXO_DEVICE_ROLE_LIST));
// The enumeration is the DTMF detector's (dsp::DtmfChannelsMode), which has no list of its own.
const cmn::EnumConvert DTMF_CHANNELS_MODE_CONV(
    {{0, L"StereoInv"}, {1, L"Stereo"}, {2, L"MonoLeft"}, {3, L"MonoRight"}});
const cmn::EnumConvert REMOTE_COMMAND_SWITCH_TYPE_CONV(CMN_ENUM_NAMES(VEXO_REMOTE_COMMAND_SWITCH_TYPE_LIST));
const cmn::EnumConvert REMOTE_CMD_TYPE_CONV(CMN_ENUM_NAMES(VEXO_REMOTE_CMD_TYPE_LIST));
const cmn::EnumConvert PLAY_MODE_TYPE_CONV(CMN_ENUM_NAMES(VEXO_PLAY_MODE_LIST));

std::wstring ApplicationTypeToName(ApplicationType type) { return APPLICATION_TYPE_CONV.ToName(type); }

std::wstring AudioDeviceTypeToName(AudioDeviceType type) { return AUDIO_DEVICE_TYPE_CONV.ToName(type); }

AudioDeviceType AudioDeviceTypeToEnum(std::wstring_view name) {
    return NameToEnum<AudioDeviceType>(AUDIO_DEVICE_TYPE_CONV, name);
}

std::wstring FromPlayModeType(PlayMode mode) { return PLAY_MODE_TYPE_CONV.ToName(mode); }

PlayMode ToPlayModeType(const std::wstring& name) { return NameToEnum<PlayMode>(PLAY_MODE_TYPE_CONV, name); }

}  // namespace VexoPlayer
