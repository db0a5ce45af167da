/*
 * Converts video type labels to and from their names and sorts them into raster, RGB, YUV and
 * compressed groups. The names sit in a table built at module start and deleted at module end, and
 * the lookups fall back to Undefined outside that time. The group tests need no table, as they
 * only compare enum numbers.
 */
#include "video-codec-type.h"

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "text/EnumConvert.h"

namespace media {

namespace {

const impl::LibraryInitTerm video_codec_type_library_holder;

cmn::EnumConvert* VideoCodecTypeConvertor = nullptr;

bool VideoCodecTypeInRange(VideoCodecType type, uint32_t first, uint32_t last) {
    const auto v = static_cast<uint32_t>(type);
    // Works because each group is one unbroken run of enum values: YUV420NV12 is 11, inside 5 to
    // 12. A new value must keep the runs whole, or the limits below must change.
    return v >= first && v <= last;
}

}  // namespace

namespace impl {

void init_video_codec_type_convertor() {
    // The numbers must match VideoCodecType, and VideoFormat reads and writes these texts as JSON,
    // so a changed name makes stored formats load as Undefined.
    VideoCodecTypeConvertor = new cmn::EnumConvert({
        {0, L"Undefined"},  {1, L"BGR24"},       {2, L"RGB24"},       {3, L"BGRA32"},
        {4, L"RGBA32"},     {5, L"YUV444P"},     {6, L"YUYV422"},     {7, L"YUV422P"},
        {8, L"YUV420P"},    {9, L"YUV411P"},     {10, L"YUV410P"},    {11, L"YUV420NV12"},
        {12, L"YUV420NV21"}, {13, L"MPEG2"},     {14, L"MPEG4P2"},    {15, L"H264AVC"},
        {16, L"H265HEVC"},  {17, L"VC_OTHER"},
    });
}

void init_module_video_codec_type() {
    init_video_codec_type_convertor();
}

void term_module_video_codec_type() {
    delete VideoCodecTypeConvertor;
    VideoCodecTypeConvertor = nullptr;
}

}  // namespace impl

const std::wstring& VideoCodecTypeToName(VideoCodecType type) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::wstring undefined = L"Undefined";
    if (!VideoCodecTypeConvertor)
        return undefined;
    return VideoCodecTypeConvertor->ToName(type);
}

VideoCodecType VideoCodecNameToType(const std::wstring& name) {
    if (!VideoCodecTypeConvertor)
        return VideoCodecType::Undefined;
    return VideoCodecTypeConvertor->ToValue(name, VideoCodecType::Undefined);
}

bool IsValidVideoType(VideoCodecType type) {
    return VideoCodecTypeInRange(type, 1, 17);
}

bool IsRasterVideoType(VideoCodecType type) {
    return VideoCodecTypeInRange(type, 1, 12);
}

bool IsRgbPixelVideoType(VideoCodecType type) {
    return VideoCodecTypeInRange(type, 1, 4);
}

bool IsYuvPixelVideoType(VideoCodecType type) {
    return VideoCodecTypeInRange(type, 5, 12);
}

bool IsCompressedVideoType(VideoCodecType type) {
    return VideoCodecTypeInRange(type, 13, 17);
}

}  // namespace media
