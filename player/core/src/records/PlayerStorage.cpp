/*
 * Defines the type id texts of the player's records and registers their value types with the
 * storage during static initialisation. The ids are constants initialised from literals, so they
 * are ready before the first registration object is constructed.
 */
#include "records/PlayerStorage.h"

namespace VexoPlayer {

// Records are stored under these texts, so changing one leaves those already stored under the old
// text unfound. The extern declarations in the header give the constants external linkage; without
// them each would be private to its source file.
const wchar_t* const ServerConfigTypeId = L"ServerConfig";
const wchar_t* const ServiceSecretsTypeId = L"ServiceSecrets";
const wchar_t* const PlayerParametersTypeId = L"PlayerParameters";
const wchar_t* const PlayerCustomParametersTypeId = L"PlayerCustomParameters";
const wchar_t* const PlayerStateTypeId = L"PlayerState";
const wchar_t* const PlayerInternalParametersTypeId = L"PlayerInternalParameters";
const wchar_t* const PlayerAudioProcessorPresetTypeId = L"PlayerAudioProcessorPreset";
const wchar_t* const PlayLogItemTypeId = L"PlayLogItem";
const wchar_t* const RetransmissionChannelsTypeId = L"RetransmissionChannels";
const wchar_t* const DtmfRecognitionStatisticsTypeId = L"DtmfRecognitionStatistics";
const wchar_t* const ServiceStateTypeId = L"ServiceState";
const wchar_t* const ScheduleBlockTypeId = L"ScheduleBlock";
const wchar_t* const MpxEncoderSettingsTypeId = L"MpxEncoderSettings";
const wchar_t* const RdsEncoderSettingsTypeId = L"RdsEncoderSettings";
const wchar_t* const RdsTransmitDataTypeId = L"RdsTransmitData";

namespace {

// Registered in this order at program start, removed again at exit.
ServerConfigValue::AutoRegister ServerConfigRegistration;
ServiceSecretsValue::AutoRegister ServiceSecretsRegistration;
PlayerParametersValue::AutoRegister PlayerParametersRegistration;
PlayerCustomParametersValue::AutoRegister PlayerCustomParametersRegistration;
PlayerStateValue::AutoRegister PlayerStateRegistration;
PlayerInternalParametersValue::AutoRegister PlayerInternalParametersRegistration;
PlayerAudioProcessorPresetValue::AutoRegister PlayerAudioProcessorPresetRegistration;
PlayLogItemValue::AutoRegister PlayLogItemRegistration;
RetransmissionChannelsValue::AutoRegister RetransmissionChannelsRegistration;
DtmfRecognitionStatisticsValue::AutoRegister DtmfRecognitionStatisticsRegistration;
ServiceStateValue::AutoRegister ServiceStateRegistration;
ScheduleBlockValue::AutoRegister ScheduleBlockRegistration;
MpxEncoderSettingsValue::AutoRegister MpxEncoderSettingsRegistration;
RdsEncoderSettingsValue::AutoRegister RdsEncoderSettingsRegistration;
RdsTransmitDataValue::AutoRegister RdsTransmitDataRegistration;

}  // namespace

// In a static library, the linker takes an object file only when something refers to it. A call to
// this empty function is such a reference and brings the registration objects above along with it.
void InitVexoPlayerStorage() {}

}  // namespace VexoPlayer
