/*
 * Builds a VideoFormat from FFmpeg's description of a video stream: codec type, frame period,
 * size, codec record and colour space. CreateLavxVideoFormat returns null if there is no
 * description or the codec id is not a video one; otherwise it hands the type it found to
 * LavxVideoRecordFor, so type and record agree. The pixel format table serves only the two pixel
 * lookups; the colour space is worked out from the stream's own fields.
 */
#include "create-lavx-video-format.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

#include "_libmediaelem-init.h"
#include "codec-parameters.h"
#include "video-format-lavx.h"
#include "video-format.h"

namespace media::lavx {

namespace {

const impl::LibraryInitTerm create_lavx_video_format_library_holder;

// FFmpeg's video codec ids lie below its first audio id.
constexpr int kLavxLastVideoCodecId = 0xFFFF;

struct LavxPixelFmtPair {
    AVPixelFormat lavx;
    VideoCodecType media;
};

// The first row of each type is its way back to FFmpeg.
constexpr LavxPixelFmtPair kLavxPixelFmts[] = {
    {AV_PIX_FMT_BGR24, VideoCodecType::BGR24},
    {AV_PIX_FMT_RGB24, VideoCodecType::RGB24},
    {AV_PIX_FMT_BGRA, VideoCodecType::BGRA32},
    {AV_PIX_FMT_RGBA, VideoCodecType::RGBA32},
    {AV_PIX_FMT_YUV444P, VideoCodecType::YUV444P},
    {AV_PIX_FMT_YUVJ444P, VideoCodecType::YUV444P},
    {AV_PIX_FMT_YUYV422, VideoCodecType::YUYV422},
    {AV_PIX_FMT_YUV422P, VideoCodecType::YUV422P},
    {AV_PIX_FMT_YUVJ422P, VideoCodecType::YUV422P},
    {AV_PIX_FMT_YUV420P, VideoCodecType::YUV420P},
    {AV_PIX_FMT_YUVJ420P, VideoCodecType::YUV420P},
    {AV_PIX_FMT_YUV411P, VideoCodecType::YUV411P},
    {AV_PIX_FMT_YUV410P, VideoCodecType::YUV410P},
    {AV_PIX_FMT_NV12, VideoCodecType::YUV420NV12},
    {AV_PIX_FMT_NV21, VideoCodecType::YUV420NV21},
};

// The default covers VC_OTHER: such a stream still gets a record, but of the general class.
std::shared_ptr<CodecParameters> LavxVideoRecordFor(VideoCodecType type, const AVCodecParameters& pars) {
    switch (type) {
    case VideoCodecType::MPEG2: return MakeLavxCodecRecord<Mpeg2VideoCodecParameters>(pars);
    case VideoCodecType::MPEG4P2: return MakeLavxCodecRecord<Mpeg4VideoCodecParameters>(pars);
    case VideoCodecType::H264AVC: return MakeLavxCodecRecord<H264VideoCodecParameters>(pars);
    case VideoCodecType::H265HEVC: return MakeLavxCodecRecord<H265VideoCodecParameters>(pars);
    default: return MakeLavxCodecRecord<LavxVideoCodecParameters>(pars);
    }
}

ColorSpace LavxColorSpaceOf(const AVCodecParameters& pars) {
    // RGB is tested before the range because full-range RGB would otherwise be taken for JPEG,
    // which counts as a YUV space.
    if (pars.color_space == AVCOL_SPC_RGB)
        return ColorSpace::RGB;
    // Full range decides before the matrix: the only full-range space here is JPEG.
    if (pars.color_range == AVCOL_RANGE_JPEG)
        return ColorSpace::JPEG;
    switch (pars.color_space) {
    case AVCOL_SPC_BT709: return ColorSpace::BT_709;
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_YCGCO: return ColorSpace::BT_601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return ColorSpace::BT_2020;
    default: break;
    }
    // Reached only when neither the range nor the matrix gave an answer. The YUVJ formats imply
    // full range by themselves, so YUVJ420P with both fields unspecified still gives JPEG; a
    // format of -1, FFmpeg's mark for unknown, gives Undefined.
    switch (pars.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return ColorSpace::JPEG;
    default: return ColorSpace::Undefined;
    }
}

}  // namespace

VideoCodecType MatchLavxVideoCodecType(AVCodecID codecId) {
    switch (codecId) {
    case AV_CODEC_ID_NONE: return VideoCodecType::Undefined;
    // MPEG-1 video shares the MPEG2 type, so the type alone does not tell the two apart later.
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO: return VideoCodecType::MPEG2;
    case AV_CODEC_ID_MPEG4: return VideoCodecType::MPEG4P2;
    case AV_CODEC_ID_H264: return VideoCodecType::H264AVC;
    case AV_CODEC_ID_HEVC: return VideoCodecType::H265HEVC;
    default: break;
    }
    // VP9 has no case and becomes VC_OTHER; an audio id such as AAC's lies above 0xFFFF and
    // becomes Undefined.
    const int id = static_cast<int>(codecId);
    return id > 0 && id <= kLavxLastVideoCodecId ? VideoCodecType::VC_OTHER : VideoCodecType::Undefined;
}

VideoCodecType MatchLavxVideoPixelType(AVPixelFormat pixelFormat) {
    for (const auto& pair : kLavxPixelFmts)
        if (pair.lavx == pixelFormat)
            return pair.media;
    return VideoCodecType::Undefined;
}

// The search stops at the first matching row, so YUV420P gives AV_PIX_FMT_YUV420P and never
// AV_PIX_FMT_YUVJ420P. A round trip through both lookups thus loses the full-range mark of the
// YUVJ formats.
AVPixelFormat GetLavxVideoPixelType(VideoCodecType codecType) {
    for (const auto& pair : kLavxPixelFmts)
        if (pair.media == codecType)
            return pair.lavx;
    return AV_PIX_FMT_NONE;
}

// The frame rate is passed denominator first: 30000/1001 frames per second go in as (1001, 30000),
// a period of about 33.37 ms. Negative rate parts and sizes are raised to 0 before the cast, since
// -1 cast directly would become 4294967295.
std::shared_ptr<VideoFormat> CreateLavxVideoFormat(const AVStream& stream) {
    const AVCodecParameters* pars = stream.codecpar;
    if (!pars)
        return nullptr;
    const VideoCodecType type = MatchLavxVideoCodecType(pars->codec_id);
    if (type == VideoCodecType::Undefined)
        return nullptr;

    auto format = std::make_shared<VideoFormat>();
    format->SetCodecType(type);
    // The format keeps the frame period: the inverse of the stream's frame rate.
    format->SetFrameRate(ratio::NaturalRatio32(static_cast<uint32_t>(std::max(stream.r_frame_rate.den, 0)),
                                               static_cast<uint32_t>(std::max(stream.r_frame_rate.num, 0))));
    format->SetHeight(static_cast<uint32_t>(std::max(pars->height, 0)));
    format->SetWidth(static_cast<uint32_t>(std::max(pars->width, 0)));
    format->SetCodecSpecificPars(LavxVideoRecordFor(type, *pars));
    format->SetColorSpace(LavxColorSpaceOf(*pars));
    return format;
}

}  // namespace media::lavx
