/*
 * Describes a video stream and works out how a raster frame lies in memory. The setters store
 * codec type and size, then run _Recalculate, which rounds the size to whole chroma units and
 * derives line sizes, plane sizes and the total from the layout table. Video buffers use these
 * results to size and address their data. JSON loading fills the same fields, creates a codec
 * record to suit the type and ends with the same calculation.
 */
#include "video-format.h"

#include <algorithm>
#include <cwchar>
#include <stdexcept>

#include "_libmediaelem-modules.h"
#include "codec-parameters.h"
#include "json/json_value.h"
#include "video-format-lavx.h"

namespace media {

namespace {

const impl::LibraryInitTerm video_format_library_holder;

uint32_t VideoFormatCeilDiv(uint32_t value, uint32_t divisor) {
    // The sum is done in 64 bits so that a value near the 32-bit limit does not wrap. For example,
    // 5 divided by 2 gives 3.
    return uint32_t((uint64_t(value) + divisor - 1) / divisor);
}

uint32_t VideoFormatRoundUp(uint32_t value, uint32_t multiple) {
    return VideoFormatCeilDiv(value, multiple) * multiple;
}

// Unsigned 32-bit member; 0 when missing, not an integer or out of range.
uint32_t VideoFormatReadUnsigned(const JSON::Value& value, std::wstring_view key) {
    return value.TryGet<unsigned int>(key, 0u);
}

std::wstring VideoFormatRateText(const ratio::NaturalRatio32& period) {
    if (period.numerator == 0 || period.denominator == 0)
        return L"*invalid* FPS ";
    // The ratio is seconds per frame, so 1/25 prints as "25Hz ". Other periods are divided out to
    // two significant digits: 1001/30000 is 29.97 and prints as "30.Hz ", the # flag keeping the
    // point.
    if (period.numerator == 1)
        return std::to_wstring(period.denominator) + L"Hz ";
    wchar_t text[64];
    std::swprintf(text, std::size(text), L"%#.2g",
                  double(period.denominator) / double(period.numerator));
    return std::wstring(text) + L"Hz ";
}

}  // namespace

namespace impl {

// The module has no state of its own to set up, so both hooks are empty.
void init_module_video_format() {}
void term_module_video_format() {}

}  // namespace impl

VideoFormat::VideoFormat() : MediaFormat(MediaType::Video) {}

std::shared_ptr<VideoFormat> VideoFormat::Clone() const {
    return std::make_shared<VideoFormat>(*this);
}

bool VideoFormat::operator==(const VideoFormat& other) const {
    if (!MediaFormat::operator==(other) || _codecType != other._codecType ||
        _frameRate != other._frameRate || _width != other._width || _height != other._height)
        return false;
    // Two formats without a codec record match, while one with and one without differ. Past this
    // test both pointers can be followed.
    if (!_codecPars || !other._codecPars)
        return !_codecPars && !other._codecPars;
    return _codecPars->IsEqualTo(*other._codecPars);
}

const RasterImageLayoutInfo& VideoFormat::GetRasterImageLayoutInfo() const {
    // The namespace prefix is needed: inside the class the plain name finds this member, which
    // takes no argument.
    return media::GetRasterImageLayoutInfo(_codecType);
}

ChromaSubsampling VideoFormat::GetChromaSubsampling() const {
    return GetRasterImageLayoutInfo().chromaSubsampling;
}

RasterLayout VideoFormat::GetRasterLayout() const {
    return GetRasterImageLayoutInfo().rasterLayout;
}

void VideoFormat::Setup(VideoCodecType codecType, ratio::NaturalRatio32 frameRate, uint32_t width,
                        uint32_t height, ColorSpace colorSpace) {
    _codecType = codecType;
    _frameRate = frameRate;
    _width = width;
    _height = height;
    _colorSpace = colorSpace;
    _Recalculate();
}

void VideoFormat::SetCodecType(VideoCodecType codecType) {
    // The new type is applied to the size already stored, and earlier rounding is not undone. A
    // width of 641 that became 642 under 2-pixel units stays 642 under a type with 1-pixel units.
    _codecType = codecType;
    _Recalculate();
}

void VideoFormat::SetWidth(uint32_t width) {
    _width = width;
    _Recalculate();
}

void VideoFormat::SetHeight(uint32_t height) {
    _height = height;
    _Recalculate();
}

void VideoFormat::SetImageSize(RectSize size) {
    // Both sides are set before the single recalculation, so no layout is worked out from a new
    // width and an old height.
    _width = size.width;
    _height = size.height;
    _Recalculate();
}

void VideoFormat::SetCodecSpecificPars(std::shared_ptr<CodecParameters> codecPars) {
    _codecPars = std::move(codecPars);
}

const VideoPlaneInfo& VideoFormat::GetRasterPlaneInfo(uint32_t plane) const {
    // A format that is compressed or has no size has 0 planes, so even plane 0 throws here. The
    // two size getters below return 0 in that case.
    if (plane >= _numPlanes)
        throw std::out_of_range("VideoFormat::GetRasterPlaneInfo: no such plane");
    return _planes[plane];
}

uint64_t VideoFormat::GetPlaneOffset(uint32_t plane) const {
    if (plane >= _numPlanes)
        throw std::out_of_range("VideoFormat::GetPlaneOffset: no such plane");
    // Planes follow one another without gaps. With planes of 307200, 76800 and 76800 bytes, plane
    // 2 starts at 384000.
    uint64_t offset = 0;
    for (uint32_t i = 0; i < plane; ++i)
        offset += _planes[i].planeSize;
    return offset;
}

uint64_t VideoFormat::GetRequiredPlaneLineSize(uint32_t plane) const {
    return plane < _numPlanes ? _planes[plane].lineSize : 0;
}

uint64_t VideoFormat::GetRequiredPlaneSize(uint32_t plane) const {
    return plane < _numPlanes ? _planes[plane].planeSize : 0;
}

bool VideoFormat::IsValidVideoFormat() const {
    return _mediaType == MediaType::Video && IsValidVideoType(_codecType) && _width != 0 &&
           _height != 0 && _frameRate.numerator != 0 && _frameRate.denominator != 0;
}

bool VideoFormat::IsRasterVideoFormat() const {
    // Looks at the type alone, so a raster format without size or frame rate still passes. Callers
    // that need a usable frame test IsValidVideoFormat as well.
    return _mediaType == MediaType::Video && IsRasterVideoType(_codecType);
}

bool VideoFormat::IsCompressedVideoFormat() const {
    return _mediaType == MediaType::Video && IsCompressedVideoType(_codecType);
}

std::shared_ptr<CodecParameters> VideoFormat::CreateCodecParameters(VideoCodecType codecType) {
    switch (codecType) {
    case VideoCodecType::MPEG2:
        return std::make_shared<Mpeg2VideoCodecParameters>();
    case VideoCodecType::MPEG4P2:
        return std::make_shared<Mpeg4VideoCodecParameters>();
    case VideoCodecType::H264AVC:
        return std::make_shared<H264VideoCodecParameters>();
    case VideoCodecType::H265HEVC:
        return std::make_shared<H265VideoCodecParameters>();
    default:
        // Raster types and VC_OTHER get no record here, and SetFromJson then skips the stored
        // parameters without failing.
        return nullptr;
    }
}

void VideoFormat::_Recalculate() {
    // Old results are cleared first, so each early return below leaves a format with no planes and
    // a required size of 0.
    _requiredBufferSize = 0;
    std::fill(std::begin(_planes), std::end(_planes), VideoPlaneInfo{});
    _numPlanes = 0;
    if (_mediaType != MediaType::Video || !IsRasterVideoType(_codecType) || _width == 0 ||
        _height == 0)
        return;

    const RasterImageLayoutInfo& layout = GetRasterImageLayoutInfo();
    const uint32_t planes = std::min(layout.numPlanes, kMaxRasterPlanes);
    if (planes == 0)
        return;

    // Finds the largest unit over the planes, since the frame must hold whole units of the
    // coarsest one.
    uint32_t hmax = 1, vmax = 1;
    for (uint32_t i = 0; i < planes; ++i) {
        hmax = std::max(hmax, layout.planes[i].unitWidth);
        vmax = std::max(vmax, layout.planes[i].unitHeight);
    }
    // Whole chroma units only: a frame never ends in half a unit.
    if (hmax > 1)
        _width = VideoFormatRoundUp(_width, hmax);
    if (vmax > 1)
        _height = VideoFormatRoundUp(_height, vmax);

    for (uint32_t i = 0; i < planes; ++i) {
        const RasterPlaneInfo& p = layout.planes[i];
        VideoPlaneInfo& plane = _planes[i];
        plane.unitsPerLine = p.unitWidth < 2 ? _width : VideoFormatCeilDiv(_width, p.unitWidth);
        plane.lineSize = uint64_t(plane.unitsPerLine) * p.bytesPerUnit;
        // Rounds the line up to the alignment: 5 units of 3 bytes are 15, and an alignment of 4
        // makes that 16.
        if (p.lineAlignment > 1)
            plane.lineSize = (plane.lineSize + p.lineAlignment - 1) / p.lineAlignment *
                             p.lineAlignment;
        plane.lines = p.unitHeight < 2 ? _height : VideoFormatCeilDiv(_height, p.unitHeight);
        plane.planeSize = plane.lineSize * plane.lines;
        // For 640x480 with 1-byte units and no alignment, one full plane and two of 2x2 units add
        // up to 307200 + 76800 + 76800 = 460800.
        _requiredBufferSize += plane.planeSize;
    }
    _numPlanes = planes;
}

void VideoFormat::GetToJson(JSON::Value& value) const {
    value[L"CodecType"] = VideoCodecTypeToName(_codecType);
    _frameRate.GetToJson(value[L"FrameRate"]);
    value[L"Width"] = _width;
    value[L"Height"] = _height;
    value[L"ColorsSp"] = ColorSpaceToStr(_colorSpace);
    if (_codecPars)
        _codecPars->GetToJson(value[L"CodecPars"]);
}

bool VideoFormat::SetFromJson(const JSON::Value& value) {
    _codecType = VideoCodecNameToType(value.TryGet<std::wstring>(L"CodecType", L"Undefined"));
    _frameRate = {};
    // Find is called only on a JSON object. Without the member the rate keeps the default just
    // assigned, so nothing is left over from an earlier format.
    if (const JSON::Value* rate = value.Type() == JSON::ObjectType_Object ? value.Find(L"FrameRate") : nullptr)
        _frameRate.SetFromJson(*rate);
    _width = VideoFormatReadUnsigned(value, L"Width");
    _height = VideoFormatReadUnsigned(value, L"Height");
    _colorSpace = StrToColorSpace(value.TryGet<std::wstring>(L"ColorsSp", L"Undefined"));

    // The record is read from the member that GetToJson writes; "_CodecPars" is the name
    // older stored formats used.
    _codecPars.reset();
    bool result = true;
    const JSON::Value* pars = nullptr;
    if (value.Type() == JSON::ObjectType_Object) {
        pars = value.Find(L"CodecPars");
        if (!pars)
            pars = value.Find(L"_CodecPars");
    }
    if (pars) {
        // The record depends on the codec type, so the type has to be read before this point.
        if (std::shared_ptr<CodecParameters> record = CreateCodecParameters(_codecType)) {
            _codecPars = record;
            // Only the record's own reading can make the result false. Missing or unknown fields
            // elsewhere still return true, so callers learn about them from IsValidVideoFormat.
            // After a failure the other fields and the record stay set.
            result = record->SetFromJson(*pars);
        }
    }
    // Runs last, when type, width and height are all known, and also after a failed record.
    _Recalculate();
    return result;
}

std::wstring VideoFormat::GetCodecDecriptionString() const {
    if (!IsValidVideoType(_codecType))
        return {};
    std::wstring text = VideoCodecTypeToName(_codecType) + L" " + std::to_wstring(_width) + L"x" +
                        std::to_wstring(_height) + L" ";
    text += VideoFormatRateText(_frameRate);
    const RasterImageLayoutInfo& layout = GetRasterImageLayoutInfo();
    const std::wstring geometry = std::to_wstring(_numPlanes) + L"planes " +
                                  std::to_wstring(layout.numComponents) + L"components ";
    if (IsRgbPixelVideoType(_codecType)) {
        text += L"RGB raster " + geometry;
    } else if (IsYuvPixelVideoType(_codecType)) {
        text += L"YUV raster " + ChromaSubsamplingToStr(layout.chromaSubsampling) + L" " +
                ColorSpaceToStr(_colorSpace) + L" " + RasterLayoutToStr(layout.rasterLayout) +
                L" " + geometry;
    } else if (_codecPars) {
        const std::wstring pars = _codecPars->GetCodecParamsDecriptionString();
        // A record with nothing to say adds no colon. Otherwise the text reads like "H264AVC
        // 1920x1080 25Hz : " followed by the parameters.
        if (!pars.empty())
            text += L": " + pars;
    }
    return text;
}

}  // namespace media
