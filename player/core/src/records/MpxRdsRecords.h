#pragma once

// The MPX/RDS controller's stored documents: the MPX encoder settings, the RDS encoder settings
// and the RDS transmit data, each the DSP library's record in the key storage's form. A stored
// record is read with the same whole-document check as a new one; a stored document that fails
// it reads as false (the storage then takes its copy) rather than as a half-read record.

#include "mpx/mpx_settings.h"
#include "rds/rds_records.h"

namespace JSON {
class Value;
}

namespace VexoPlayer {

struct MpxEncoderSettings : mpx::MpxSettings {
    void GetToJson(JSON::Value& json) const { ToJson(json); }
    bool SetFromJson(const JSON::Value& json) { return FromJson(json).empty(); }
};

struct RdsEncoderSettings : rds::EncoderSettings {
    void GetToJson(JSON::Value& json) const { ToJson(json); }
    bool SetFromJson(const JSON::Value& json) { return FromJson(json).empty(); }
};

struct RdsTransmitData : rds::TransmitData {
    void GetToJson(JSON::Value& json) const { ToJson(json); }
    bool SetFromJson(const JSON::Value& json) { return FromJson(json).empty(); }
};

}  // namespace VexoPlayer
