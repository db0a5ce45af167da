#pragma once

// The description of a video stream: codec type (raster pixel layout or compressed codec),
// frame period, image size, colour space and an optional codec-parameter record. For raster
// types it also holds the memory geometry of one frame (plane lines, plane sizes, offsets), from
// which video buffers allocate and address frames.

#include <cstdint>
#include <memory>
#include <string>

#include "color-space.h"
#include "media-format.h"
#include "raster-image-layout.h"
#include "ratio/NaturalRatio.h"
#include "video-codec-type.h"

namespace media {

class CodecParameters;

struct RectSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct VideoPlaneInfo {
    uint32_t unitsPerLine = 0;
    uint32_t lines = 0;
    uint64_t lineSize = 0;   // bytes
    uint64_t planeSize = 0;  // bytes
};

class VideoFormat : public MediaFormat {
public:
    VideoFormat();
    VideoFormat(const VideoFormat&) = default;
    VideoFormat& operator=(const VideoFormat&) = default;
    ~VideoFormat() override = default;

    // "CodecType", "FrameRate" ([numerator, denominator] of the frame period), "Width",
    // "Height", "ColorsSp" and, with a record, "CodecPars"; other members are left alone.
    void GetToJson(JSON::Value& value) const override;
    // Members missing or of the wrong type read as their defaults. False only when the codec
    // record's own reader fails.
    bool SetFromJson(const JSON::Value& value) override;
    operator VideoFormat*() override { return this; }

    // The codec-parameter record is shared with this format, not copied.
    std::shared_ptr<VideoFormat> Clone() const;

    // Formats are equal without regard to the colour space; frame periods by value.
    bool operator==(const VideoFormat& other) const;
    bool operator!=(const VideoFormat& other) const { return !(*this == other); }

    VideoCodecType GetCodecType() const { return _codecType; }
    // The frame period: 1/25 for 25 frames per second.
    const ratio::NaturalRatio32& GetFrameRate() const { return _frameRate; }
    // Rounded up to whole chroma units of a raster type.
    uint32_t GetPixelWidth() const { return _width; }
    uint32_t GetPixelHeight() const { return _height; }
    RectSize GetPixelSize() const { return {_width, _height}; }
    ColorSpace GetColorSpace() const { return _colorSpace; }
    std::shared_ptr<CodecParameters> GetCodecSpecificParameters() const { return _codecPars; }
    const RasterImageLayoutInfo& GetRasterImageLayoutInfo() const;
    ChromaSubsampling GetChromaSubsampling() const;
    RasterLayout GetRasterLayout() const;
    uint32_t GetNumberOfPlanes() const { return _numPlanes; }
    uint64_t GetRequiredBufferSize() const { return _requiredBufferSize; }

    // The setters of the codec type and the size recalculate the frame geometry.
    void Setup(VideoCodecType codecType, ratio::NaturalRatio32 frameRate, uint32_t width,
               uint32_t height, ColorSpace colorSpace);
    void SetCodecType(VideoCodecType codecType);
    void SetWidth(uint32_t width);
    void SetHeight(uint32_t height);
    void SetImageSize(RectSize size);
    void SetFrameRate(ratio::NaturalRatio32 frameRate) { _frameRate = frameRate; }
    void SetColorSpace(ColorSpace colorSpace) { _colorSpace = colorSpace; }
    void SetCodecSpecificPars(std::shared_ptr<CodecParameters> codecPars);

    // Throws std::out_of_range for a plane at or beyond the plane count.
    const VideoPlaneInfo& GetRasterPlaneInfo(uint32_t plane) const;
    uint64_t GetPlaneOffset(uint32_t plane) const;
    // 0 for a plane at or beyond the plane count.
    uint64_t GetRequiredPlaneLineSize(uint32_t plane) const;
    uint64_t GetRequiredPlaneSize(uint32_t plane) const;

    bool IsValidVideoFormat() const;
    bool IsRasterVideoFormat() const;
    bool IsCompressedVideoFormat() const;

    // A default record of the codec's class; null for raster types and VC_OTHER.
    static std::shared_ptr<CodecParameters> CreateCodecParameters(VideoCodecType codecType);

    // One line for logs: codec, size, rate, raster geometry or the codec record's text.
    std::wstring GetCodecDecriptionString() const;

private:
    void _Recalculate();

    VideoCodecType _codecType = VideoCodecType::Undefined;
    ratio::NaturalRatio32 _frameRate;
    uint32_t _width = 0;
    uint32_t _height = 0;
    ColorSpace _colorSpace = ColorSpace::Undefined;
    std::shared_ptr<CodecParameters> _codecPars;
    uint64_t _requiredBufferSize = 0;
    VideoPlaneInfo _planes[kMaxRasterPlanes];
    uint32_t _numPlanes = 0;
};

}  // namespace media
