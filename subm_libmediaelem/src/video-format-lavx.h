#pragma once

// Codec-parameter records of video streams described by FFmpeg: the general holder for any
// other codec (VC_OTHER), and the MPEG-2, MPEG-4 Part 2, H.264 and H.265 records.

#include "lavx-codec-parameters.h"

namespace media {

// JSON: {"data": {"lavc-codecpars": ...}}; "data" stays null without a description.
class LavxVideoCodecParameters final
    : public LavxCodecRecord<LavxVideoCodecParameters, LavxVideoCodecParametersData, true> {};

class Mpeg2VideoCodecParametersData : public LavxVideoCodecParametersData {};
class Mpeg2VideoCodecParameters final
    : public LavxCodecRecord<Mpeg2VideoCodecParameters, Mpeg2VideoCodecParametersData, false> {};

class Mpeg4VideoCodecParametersData : public LavxVideoCodecParametersData {};
class Mpeg4VideoCodecParameters final
    : public LavxCodecRecord<Mpeg4VideoCodecParameters, Mpeg4VideoCodecParametersData, false> {};

class H264VideoCodecParametersData : public LavxVideoCodecParametersData {};
class H264VideoCodecParameters final
    : public LavxCodecRecord<H264VideoCodecParameters, H264VideoCodecParametersData, false> {};

class H265VideoCodecParametersData : public LavxVideoCodecParametersData {};
class H265VideoCodecParameters final
    : public LavxCodecRecord<H265VideoCodecParameters, H265VideoCodecParametersData, false> {};

}  // namespace media
