#pragma once

// Codec-parameter records of audio streams described by FFmpeg: the general holder for any
// codec the library has no record of its own for (AC_OTHER), and the AAC and AC-3 records, which
// let a caller ask a format's record for exactly the codec it expects.

#include "lavx-codec-parameters.h"

namespace media {

// JSON: {"data": {"lavc-codecpars": ...}}; "data" stays null without a description.
class LavxAudioCodecParameters final
    : public LavxCodecRecord<LavxAudioCodecParameters, LavxAudioCodecParametersData, true> {};

class AacAudioCodecParametersData : public LavxAudioCodecParametersData {};
class AacAudioCodecParameters final
    : public LavxCodecRecord<AacAudioCodecParameters, AacAudioCodecParametersData, false> {};

class AC3AudioCodecParametersData : public LavxAudioCodecParametersData {};
class AC3AudioCodecParameters final
    : public LavxCodecRecord<AC3AudioCodecParameters, AC3AudioCodecParametersData, false> {};

}  // namespace media
