#pragma once

// How a frame of each raster video codec type lies in memory: chroma subsampling, one packed
// plane or several planes, and per plane the component it carries and the size and pixel
// coverage of one storage unit; per component its plane and byte offset. Video formats derive
// their plane geometry from it and video buffers copy and fill pixels by it.

#include <cstdint>
#include <string>

#include "video-codec-type.h"

namespace media {

enum class ChromaSubsampling : uint32_t {
    Undefined = 0,
    CS_444 = 1,  // "4:4:4"
    CS_422 = 2,  // "4:2:2"
    CS_420 = 3,  // "4:2:0"
    CS_411 = 4,  // "4:1:1"
    CS_410 = 5,  // "4:1:0"
};

enum class PixelComponent : uint32_t {
    Unused = 0,
    A = 1,
    Y = 2,
    Cb = 3,
    Cr = 4,
    CbCr = 5,    // interleaved chroma pair
    YCbCrY = 6,  // packed luma-chroma quadruple
    R = 7,
    G = 8,
    B = 9,
    RGB = 10,  // packed colour triple or quadruple
    RGBA = 11,
};

enum class RasterLayout : uint32_t {
    Unused = 0,
    Single = 1,  // one packed plane
    TwoLines = 2,
    Planar = 3,  // one plane per component or component pair
};

struct RasterPlaneInfo {
    PixelComponent component;
    uint32_t bytesPerUnit;
    uint32_t unitWidth;   // pixels one unit covers across: the plane's horizontal divisor
    uint32_t unitHeight;  // lines one unit covers: the plane's vertical divisor
    uint32_t lineAlignment;
};

struct RasterComponentInfo {
    PixelComponent component;
    uint32_t plane;
    uint32_t offset;  // bytes into the plane's unit
    uint32_t size;    // bytes
};

inline constexpr uint32_t kMaxRasterPlanes = 4;
inline constexpr uint32_t kMaxRasterComponents = 4;

// Records beyond the plane and component counts are all zero.
struct RasterImageLayoutInfo {
    ChromaSubsampling chromaSubsampling;
    RasterLayout rasterLayout;
    uint32_t numPlanes;  // 0 for a type that is not raster
    uint32_t numComponents;
    RasterPlaneInfo planes[kMaxRasterPlanes];
    RasterComponentInfo components[kMaxRasterComponents];

    void Clear();
    // The table record of the type (record 0 for a type above 12).
    void Set(VideoCodecType type);
};

inline constexpr uint32_t kRasterLayoutTableSize = 13;
// Indexed by the video codec type 0 to 12; record 0 is all zero, and so is the whole table
// before the library initialisation.
extern RasterImageLayoutInfo raster_image_layout_data[kRasterLayoutTableSize];

const RasterImageLayoutInfo& GetRasterImageLayoutInfo(VideoCodecType type);

// Outside the library's lifetime "Undefined", "Unused" and "Unused"; the empty text for a value
// without a name.
const std::wstring& ChromaSubsamplingToStr(ChromaSubsampling value);
const std::wstring& PixelComponentToStr(PixelComponent value);
const std::wstring& RasterLayoutToStr(RasterLayout value);
// Exact, case-sensitive; 0 for any other text.
ChromaSubsampling StrToChromaSubsampling(const std::wstring& name);
PixelComponent StrToPixelComponent(const std::wstring& name);
RasterLayout StrToRasterLayout(const std::wstring& name);

}  // namespace media
