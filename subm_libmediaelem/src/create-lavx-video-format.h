#pragma once

// From FFmpeg's video stream descriptions to the media library's video formats and back: codec
// ids and pixel formats to and from video codec types, and an AVStream to a VideoFormat with the
// codec-parameter record of its codec and its colour space. Used by the code that reads files
// through FFmpeg; the two enumerations come from FFmpeg's small headers.

#include <memory>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include "video-codec-type.h"

struct AVStream;

namespace media {

class VideoFormat;

namespace lavx {

// MPEG-1 and MPEG-2 video give MPEG2; other ids of FFmpeg's video range VC_OTHER; NONE and
// ids from 0x10000 up Undefined.
VideoCodecType MatchLavxVideoCodecType(AVCodecID codecId);
// The twelve raster layouts (the full-range YUVJ formats as their plain YUV types); any other
// pixel format Undefined.
VideoCodecType MatchLavxVideoPixelType(AVPixelFormat pixelFormat);
// The reverse for the twelve raster types; AV_PIX_FMT_NONE for every other type.
AVPixelFormat GetLavxVideoPixelType(VideoCodecType codecType);

// The stream's format with a record holding a copy of its description and the colour space it
// declares; null without codecpar or for a codec id that is not video.
std::shared_ptr<VideoFormat> CreateLavxVideoFormat(const AVStream& stream);

}  // namespace lavx
}  // namespace media
