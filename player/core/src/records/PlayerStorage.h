#pragma once

// The player's records as key-storage values: each type id is its class name, each value is
// permanent, and a record that exists once is stored under its type id (the preset record under
// "PlayerAudioProcessorPreset", play-log items under their own identifiers).

#include "records/MpxRdsRecords.h"
#include "records/PlayerInternalParameters.h"
#include "records/PlayerParameters.h"
#include "records/PlayerState.h"
#include "records/RetransmissionChannels.h"
#include "records/ServiceSecrets.h"
#include "schedule/ScheduleBlock.h"
#include "storage/StorageValue.h"

namespace VexoPlayer {

extern const wchar_t* const ServerConfigTypeId;
extern const wchar_t* const ServiceSecretsTypeId;
extern const wchar_t* const PlayerParametersTypeId;
extern const wchar_t* const PlayerCustomParametersTypeId;
extern const wchar_t* const PlayerStateTypeId;
extern const wchar_t* const PlayerInternalParametersTypeId;
extern const wchar_t* const PlayerAudioProcessorPresetTypeId;
extern const wchar_t* const PlayLogItemTypeId;
extern const wchar_t* const RetransmissionChannelsTypeId;
extern const wchar_t* const DtmfRecognitionStatisticsTypeId;
extern const wchar_t* const ServiceStateTypeId;
extern const wchar_t* const ScheduleBlockTypeId;
extern const wchar_t* const MpxEncoderSettingsTypeId;
extern const wchar_t* const RdsEncoderSettingsTypeId;
extern const wchar_t* const RdsTransmitDataTypeId;

using ServerConfigValue = Storage::Value<ServerConfig, &ServerConfigTypeId, true>;
// Never written to a log; nothing answers it.
using ServiceSecretsValue = Storage::Value<ServiceSecrets, &ServiceSecretsTypeId, true>;
using PlayerParametersValue = Storage::Value<PlayerParameters, &PlayerParametersTypeId, true>;
using PlayerCustomParametersValue = Storage::Value<PlayerCustomParameters, &PlayerCustomParametersTypeId, true>;
using PlayerStateValue = Storage::Value<PlayerState, &PlayerStateTypeId, true>;
using PlayerInternalParametersValue =
    Storage::Value<PlayerInternalParameters, &PlayerInternalParametersTypeId, true>;
using PlayerAudioProcessorPresetValue =
    Storage::Value<PlayerAudioProcessorPreset, &PlayerAudioProcessorPresetTypeId, true>;
using PlayLogItemValue = Storage::Value<PlayLogItem, &PlayLogItemTypeId, true>;
using RetransmissionChannelsValue = Storage::Value<RetransmissionChannels, &RetransmissionChannelsTypeId, true>;
using DtmfRecognitionStatisticsValue =
    Storage::Value<DtmfRecognitionStatistics, &DtmfRecognitionStatisticsTypeId, true>;
using ServiceStateValue = Storage::Value<ServiceState, &ServiceStateTypeId, true>;
// Stored under the block id in decimal digits.
using ScheduleBlockValue = Storage::Value<ScheduleBlock, &ScheduleBlockTypeId, true>;
using MpxEncoderSettingsValue = Storage::Value<MpxEncoderSettings, &MpxEncoderSettingsTypeId, true>;
using RdsEncoderSettingsValue = Storage::Value<RdsEncoderSettings, &RdsEncoderSettingsTypeId, true>;
using RdsTransmitDataValue = Storage::Value<RdsTransmitData, &RdsTransmitDataTypeId, true>;

// Called by the brain so that the records' registrations, made at static initialisation, are
// part of the program; there is nothing left for it to do.
void InitVexoPlayerStorage();

}  // namespace VexoPlayer
