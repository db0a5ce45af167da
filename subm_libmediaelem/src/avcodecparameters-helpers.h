#pragma once

// The JSON form of FFmpeg's stream description (the value of "lavc-codecpars"): the groups
// "common", "video", "audio" and "extradata", keyed by FFmpeg's field names, enumerations as
// FFmpeg's integer values.

struct AVCodecParameters;

namespace JSON {
class Value;
}

namespace media::lavx {

// Writes "common", then "video" and "audio" on request, then "extradata" when there is any, into
// target itself (members are created or reused). Returns target.
JSON::Value& AVCodecParameters_GetToJson(JSON::Value& target, const AVCodecParameters& source,
                                         bool writeVideo, bool writeAudio);

// Reads the groups present; a missing key in a present group reads as 0, an absent group leaves
// its fields alone. False when "extradata" is not an array, is longer than a description can
// hold, or its buffer cannot be allocated (extradata_size is then 0); the groups read before
// stay set. A value of the wrong JSON type throws JSON::Exception, leaving what was set before.
bool AVCodecParameters_SetFromJson(AVCodecParameters& target, const JSON::Value& source);

}  // namespace media::lavx
