#pragma once

// The label of every video stream: a raster pixel layout (the frame's bytes are pixels) or a
// compressed codec, with the names used in JSON and texts.

#include <cstdint>
#include <string>

namespace media {

enum class VideoCodecType : uint32_t {
    Undefined = 0,
    BGR24 = 1,
    RGB24 = 2,
    BGRA32 = 3,
    RGBA32 = 4,
    YUV444P = 5,
    YUYV422 = 6,
    YUV422P = 7,
    YUV420P = 8,
    YUV411P = 9,
    YUV410P = 10,
    YUV420NV12 = 11,
    YUV420NV21 = 12,
    MPEG2 = 13,
    MPEG4P2 = 14,
    H264AVC = 15,
    H265HEVC = 16,
    VC_OTHER = 17,
};

// "Undefined" for every value while the library is not initialised; the empty text for a value
// without a name.
const std::wstring& VideoCodecTypeToName(VideoCodecType type);
// Exact, case-sensitive; Undefined for any other text.
VideoCodecType VideoCodecNameToType(const std::wstring& name);

bool IsValidVideoType(VideoCodecType type);       // 1 to 17
bool IsRasterVideoType(VideoCodecType type);      // 1 to 12
bool IsRgbPixelVideoType(VideoCodecType type);    // 1 to 4
bool IsYuvPixelVideoType(VideoCodecType type);    // 5 to 12
bool IsCompressedVideoType(VideoCodecType type);  // 13 to 17

}  // namespace media
