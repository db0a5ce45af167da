/*
 * Makes pooled video frame buffers, fills them with pixels and ties each to a shared format, a
 * shared data object and a stream position. Allocate takes an object from the pool and _Wrap gives
 * it a deleter that hands it back. The setup calls then store the format, empty the data and put
 * the position at frame 0, after which the data can be sized. Pixel operations read plane offsets
 * and line sizes from the format, so a format must be in place before they run. ShareFrameOf makes
 * two buffers use one data object, so a resize or write through one shows in the other.
 */
#include "video-buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "_libmediaelem-init.h"
#include "_libmediaelem-modules.h"
#include "aligned-memory-buffer.h"
#include "video-format.h"

namespace media {

namespace {

const impl::LibraryInitTerm video_buffer_library_holder;

// Constant initialisation sets this null before the holder above is constructed, so the assignment
// cannot wipe out a pool created by library start-up.
ObjectPool<VideoBuffer>* _VideoBufferPool = nullptr;

// Whether a valid format is of the kind a create type asks for.
bool VideoFormatFitsCreateType(const VideoFormat& format, VideoBuffer::CreateType type) {
    switch (type) {
    case VideoBuffer::CompressedNoData: return format.IsCompressedVideoFormat();
    case VideoBuffer::RasterNoData:
    case VideoBuffer::RasterAllocated: return format.IsRasterVideoFormat();
    default: return true;
    }
}

// Writes the pixel's bytes over every whole pixel of the data.
void VideoFillPixels(uint8_t* data, uint64_t size, const uint8_t* pixel, uint32_t pixelSize) {
    // The division drops a partial pixel at the end: 10 bytes with 3-byte pixels give 3 pixels,
    // and the last byte keeps its old value.
    const uint64_t count = size / pixelSize;
    for (uint64_t i = 0; i < count; ++i, data += pixelSize)
        std::memcpy(data, pixel, pixelSize);
}

}  // namespace

namespace impl {

void init_module_video_buffer() {
    _VideoBufferPool = new ObjectPool<VideoBuffer>();
}

void term_module_video_buffer() {
    delete _VideoBufferPool;
    // Allocate and the deleter in _Wrap both test this pointer and fall back to plain new and
    // delete, so it must not keep the address of a deleted pool.
    _VideoBufferPool = nullptr;
}

}  // namespace impl

unsigned swaby(unsigned value) {
    // For example, 0x11223344 becomes 0x44332211.
    return __builtin_bswap32(value);
}

VideoBuffer::VideoBuffer() = default;
VideoBuffer::~VideoBuffer() = default;

VideoBufferPtr VideoBuffer::_Wrap(VideoBuffer* buffer) {
    // The pool outlives every buffer: the deleter holds the library until it has run.
    return VideoBufferPtr(std::shared_ptr<VideoBuffer>(buffer, [holder = impl::LibraryInitTerm()](VideoBuffer* b) {
        // Ends the life of the last handle: the object goes back for reuse while the pool exists,
        // so its destructor does not run at this point.
        if (_VideoBufferPool)
            _VideoBufferPool->ReturnObjectInstance(b);
        else
            delete b;
    }));
}

// ---- creation

VideoBufferPtr VideoBuffer::Allocate() {
    return _Wrap(_VideoBufferPool ? _VideoBufferPool->ObtainObjectInstance(0) : new VideoBuffer());
}

VideoBufferPtr VideoBuffer::Allocate(const VideoBuffer& source) {
    VideoBufferPtr buffer = Allocate();
    buffer->ShareFrameOf(source);
    return buffer;
}

// Copies two shared pointers and the position, so the cost does not depend on the frame size. The
// data object held before is let go, and is freed if no other buffer owns it.
void VideoBuffer::ShareFrameOf(const VideoBuffer& source) {
    _format = source._format;
    _data = source._data;
    _position = source._position;
}

VideoBufferPtr VideoBuffer::Allocate(const VideoFormatPtr& format, CreateType type) {
    if (type > RasterAllocated)
        type = Unspecified;
    // The format is checked before a buffer is taken from the pool, so a refused request costs no
    // pool object. Unspecified passes the type test with either raster or compressed formats.
    if (!format || !format->IsValidVideoFormat() || !VideoFormatFitsCreateType(*format, type))
        return {};
    VideoBufferPtr buffer = Allocate();
    if (!buffer->_SetupVideoBuffer(format))
        return {};
    // A failure here drops the local handle, which returns the half-prepared buffer through its
    // deleter.
    if (type == RasterAllocated && !buffer->SetDataBufferSize(format->GetRequiredBufferSize()))
        return {};
    return buffer;
}

VideoBufferPtr VideoBuffer::Allocate(const VideoFormat& format, CreateType type) {
    // The clone cuts the buffer loose from the caller's object: a later SetWidth on that object
    // does not change this buffer's planes.
    return Allocate(VideoFormatPtr(format.Clone()), type);
}

// The type of the second argument picks the overload. A plain integer does not convert to
// CreateType, so Allocate(format, 3) asks for 3 bytes of compressed data and not for
// RasterAllocated.
VideoBufferPtr VideoBuffer::Allocate(const VideoFormatPtr& format, uint64_t dataSize) {
    if (!format || !format->IsValidVideoFormat() || !format->IsCompressedVideoFormat())
        return {};
    VideoBufferPtr buffer = Allocate();
    if (!buffer->SetupVideoBuffer(format, dataSize))
        return {};
    return buffer;
}

VideoBufferPtr VideoBuffer::Allocate(const VideoFormat& format, uint64_t dataSize) {
    return Allocate(VideoFormatPtr(format.Clone()), dataSize);
}

// ---- setup and sizes

bool VideoBuffer::_EnsureDataObject() {
    if (!_data)
        _data = std::make_shared<AlignedMemoryBuffer>();
    return true;
}

bool VideoBuffer::_SetupVideoBuffer(const VideoFormatPtr& format) {
    if (!format || !format->IsValidVideoFormat()) {
        // The old format stays in place, but the invalid position alone is enough to make
        // IsValidVideoBuffer return false.
        _position.SetInvalid();
        if (_data)
            _data->SetDataSize(0);
        return false;
    }
    _format = format;
    if (_data)
        _data->SetDataSize(0);
    else
        _EnsureDataObject();
    // The format's frame rate is handed over as the period of one frame, so 1/25 makes each count
    // worth 40 ms.
    _position = VideoPosition(0, format->GetFrameRate());
    return true;
}

bool VideoBuffer::SetupVideoBuffer(const VideoFormatPtr& format, CreateType type) {
    if (type != RasterNoData && type != RasterAllocated)
        throw std::invalid_argument("VideoBuffer::SetupVideoBuffer: not a raster create type");
    // Tested here first because _SetupVideoBuffer clears position and data when it refuses a
    // format. A wrong kind of format therefore returns false with the buffer as it was.
    if (!format || !format->IsValidVideoFormat() || !format->IsRasterVideoFormat())
        return false;
    if (!_SetupVideoBuffer(format))
        return false;
    return type == RasterNoData || SetDataBufferSize(format->GetRequiredBufferSize());
}

bool VideoBuffer::SetupVideoBuffer(const VideoFormatPtr& format, uint64_t dataSize) {
    if (!format || !format->IsValidVideoFormat() || !format->IsCompressedVideoFormat())
        return false;
    // The order matters: the first call empties the data, so the size has to be set after it. If
    // only the sizing fails, the new format and position are already in place.
    return _SetupVideoBuffer(format) && SetDataBufferSize(dataSize);
}

bool VideoBuffer::SetDataBufferSize(uint64_t bytes) {
    _EnsureDataObject();
    return _data->SetDataSize(bytes);
}

// Sizes the data for the format already held and leaves the position alone, unlike
// _SetupVideoBuffer, which restarts it at 0. Without a format nothing happens.
void VideoBuffer::_SetupRasterBuffer() {
    if (!_format)
        return;
    _EnsureDataObject();
    _data->SetDataSize(_format->GetRequiredBufferSize());
}

void VideoBuffer::CleanupVideoBuffer() {
    _format.reset();
    _position.SetInvalid();
    // The data object itself survives, so buffers that share it through ShareFrameOf keep a usable
    // pointer but lose the bytes as well.
    if (_data)
        _data->SetMemorySize(0, true);
}

void VideoBuffer::ResetVideoBuffer() {
    _format.reset();
    _position.SetInvalid();
    if (_data)
        _data->SetDataSize(0);
}

void VideoBuffer::ReleaseDataBuffer() {
    if (_data)
        _data->SetMemorySize(0, true);
}

// ---- queries

bool VideoBuffer::IsValidVideoBuffer() const {
    // Only the presence of the data object counts, not its size: a RasterNoData buffer, or one
    // after ReleaseDataBuffer, is still valid.
    return _position.IsValid() && _format && _format->IsValidVideoFormat() && _data;
}

bool VideoBuffer::IsRasterVideoBuffer() const {
    return _format && _format->IsRasterVideoFormat();
}

bool VideoBuffer::IsCompressedVideoBuffer() const {
    return _format && _format->IsCompressedVideoFormat();
}

VideoCodecType VideoBuffer::GetVideoCodecType() const {
    return _format ? _format->GetCodecType() : VideoCodecType::Undefined;
}

uint32_t VideoBuffer::GetPixelWidth() const {
    return IsValidVideoBuffer() ? _format->GetPixelWidth() : 0;
}

uint32_t VideoBuffer::GetPixelHeight() const {
    return IsValidVideoBuffer() ? _format->GetPixelHeight() : 0;
}

const VideoFormat& VideoBuffer::_RasterFormat() const {
    // Gives the size queries one common check, so the callers can use the reference without
    // testing for null. The reference is good only while this buffer or another owner keeps the
    // format.
    if (!_format || !_format->IsRasterVideoFormat())
        throw std::logic_error("VideoBuffer: no raster video format");
    return *_format;
}

uint64_t VideoBuffer::GetPlaneLineSize(uint32_t plane) const {
    return _RasterFormat().GetRequiredPlaneLineSize(plane);
}

uint64_t VideoBuffer::GetPlaneSize(uint32_t plane) const {
    // A plane number beyond the format's planes gives 0 here, while GetPlaneMemoryPtr passes on
    // the std::out_of_range of GetPlaneOffset once data is present.
    return _RasterFormat().GetRequiredPlaneSize(plane);
}

uint64_t VideoBuffer::GetFormatBufferSize() const {
    return _RasterFormat().GetRequiredBufferSize();
}

uint8_t* VideoBuffer::GetPlaneMemoryPtr(uint32_t plane) const {
    const VideoFormat& format = _RasterFormat();
    if (!_data || !_data->GetMemoryPtr() || _data->GetDataSize() == 0)
        return nullptr;
    const uint64_t offset = format.GetPlaneOffset(plane);
    // Only the start of the plane is compared with the data size. After SetDataBufferSize with a
    // smaller size, a plane may begin inside the data and end beyond it.
    if (offset >= _data->GetDataSize())
        return nullptr;
    return _data->GetMemoryPtr() + offset;
}

ratio::NaturalRatio32 VideoBuffer::GetFormatFrameRate() const {
    return _format ? _format->GetFrameRate() : ratio::NaturalRatio32(0, 1);
}

uint64_t VideoBuffer::GetBufferSize() const {
    return _data ? _data->GetDataSize() : 0;
}

uint8_t* VideoBuffer::GetBufferMemoryPtr() const {
    return _data ? _data->GetMemoryPtr() : nullptr;
}

VideoPosition VideoBuffer::GetBufferDuration() const {
    // Both parts are tested because a period with a zero in either place describes no frame
    // length.
    if (!_format || _format->GetFrameRate().numerator == 0 || _format->GetFrameRate().denominator == 0)
        return {};
    return VideoPosition(1, _format->GetFrameRate());
}

VideoPosition VideoBuffer::GetEndingVideoPosition() const {
    if (!_position.IsValid())
        return {};
    return _position + FrameCounter(1);
}

// ---- pixels

bool VideoBuffer::CopyVideoPixelsFrom(const VideoBuffer& source) {
    // Sizes come from GetPixelWidth and GetPixelHeight, which give 0 for an invalid buffer, so a
    // valid target refuses an invalid source.
    if (GetVideoCodecType() != source.GetVideoCodecType() || GetPixelWidth() != source.GetPixelWidth() ||
        GetPixelHeight() != source.GetPixelHeight())
        return false;
    if (!source._data)
        return SetDataBufferSize(0);
    // Buffers joined by ShareFrameOf already hold the same bytes, and memcpy must not be given
    // overlapping ranges.
    if (_data == source._data)
        return true;
    // The source's real byte count is used and not a size worked out from the format, since
    // compressed frames of one format differ in length.
    const uint64_t size = source._data->GetDataSize();
    if (!SetDataBufferSize(size))
        return false;
    // An empty buffer may have no memory, and memcpy needs valid pointers even for a length of 0.
    if (size != 0)
        std::memcpy(_data->GetMemoryPtr(), source._data->GetMemoryPtr(), size);
    return true;
}

bool VideoBuffer::PutVideoPixelsToBuffer(VideoCodecType type, const uint8_t* const* planes,
                                         const unsigned* lineSizes, unsigned width, unsigned height,
                                         int x, int y, bool align) {
    if (!IsValidVideoBuffer() || !_format->IsRasterVideoFormat() || type != _format->GetCodecType() ||
        !planes || !lineSizes)
        return false;
    // An empty image succeeds before its plane pointers and line sizes are looked at.
    if (width == 0 || height == 0)
        return true;

    const RasterImageLayoutInfo& layout = media::GetRasterImageLayoutInfo(type);
    if (layout.numPlanes == 0 || layout.numComponents == 0)
        return false;
    const uint32_t planeCount = std::min(layout.numPlanes, kMaxRasterPlanes);
    // Collects the widest and tallest unit over the planes. If one plane has 2x2 units and the
    // others 1x1, positions and sizes must be multiples of 2 both ways.
    int64_t hUnit = 1, vUnit = 1;
    for (uint32_t i = 0; i < planeCount; ++i) {
        if (!planes[i] || lineSizes[i] == 0)
            return false;
        hUnit = std::max<int64_t>(hUnit, layout.planes[i].unitWidth);
        vUnit = std::max<int64_t>(vUnit, layout.planes[i].unitHeight);
    }

    // Signed 64-bit values let unsigned sizes mix with negative positions without wrapping.
    int64_t w = width, h = height;
    // With 2x2 units, 641x481 becomes 640x480. An image narrower than one unit becomes 0 wide and
    // ends at the clipping test below with true and nothing copied.
    if (align) {
        w -= w % hUnit;
        h -= h % vUnit;
    }
    // Only whole chroma units can be placed.
    if (w % hUnit != 0 || x % hUnit != 0 || h % vUnit != 0 || y % vUnit != 0)
        return false;

    // Clips to the frame. With w 64 in a frame 640 wide, x = -16 skips 16 source columns and
    // copies 48 to column 0, while x = 600 skips none and copies 40. Widening before the minus
    // keeps the smallest int from overflowing.
    const int64_t skipCols = x < 0 ? -int64_t(x) : 0;
    const int64_t skipRows = y < 0 ? -int64_t(y) : 0;
    const int64_t dstX = std::max(x, 0), dstY = std::max(y, 0);
    const int64_t frameW = GetPixelWidth(), frameH = GetPixelHeight();
    if (skipCols >= w || skipRows >= h || dstX >= frameW || dstY >= frameH)
        return true;
    // The copied size is still a whole number of units, because x, y, w and h were checked above
    // and VideoFormat rounds its own width and height up to whole units.
    const int64_t copyW = std::min(w - skipCols, frameW - dstX);
    const int64_t copyH = std::min(h - skipRows, frameH - dstY);

    // The data may be empty or released up to now, so it gets its full size before the memory
    // pointer is read.
    if (!SetDataBufferSize(_format->GetRequiredBufferSize()))
        return false;
    uint8_t* frame = _data->GetMemoryPtr();
    for (uint32_t i = 0; i < planeCount; ++i) {
        const RasterPlaneInfo& p = layout.planes[i];
        // A unit size of 0 in the layout counts as 1, which keeps the divisions below valid.
        const int64_t uw = std::max<uint32_t>(p.unitWidth, 1), uh = std::max<uint32_t>(p.unitHeight, 1);
        const uint64_t dstLine = _format->GetRequiredPlaneLineSize(i);
        uint8_t* dst = frame + _format->GetPlaneOffset(i) + uint64_t(dstY / uh) * dstLine +
                       uint64_t(dstX / uw) * p.bytesPerUnit;
        const uint8_t* src = planes[i] + uint64_t(skipCols / uw) * p.bytesPerUnit +
                             uint64_t(skipRows / uh) * lineSizes[i];
        // Pixels become units, then bytes: 48 pixels in a plane with 2-pixel units of 1 byte are
        // 24 bytes. Source and target lines step by their own sizes, so line padding is neither
        // read nor written.
        const uint64_t lineBytes = uint64_t(copyW / uw) * p.bytesPerUnit;
        for (int64_t line = 0; line < copyH / uh; ++line) {
            std::memcpy(dst, src, lineBytes);
            dst += dstLine;
            src += lineSizes[i];
        }
    }
    return true;
}

void VideoBuffer::MakeColor(unsigned color) {
    // Only the format is required, not a valid position, so a frame can be filled whatever its
    // place in the stream.
    if (!_format || !_format->IsRasterVideoFormat())
        return;
    if (!SetDataBufferSize(_format->GetRequiredBufferSize()))
        return;
    uint8_t* data = _data->GetMemoryPtr();
    const uint64_t size = _data->GetDataSize();
    if (!data || size == 0)
        return;

    // For example, 0xFF102030 splits into a = 0xFF, r = 0x10, g = 0x20 and b = 0x30.
    const uint8_t b = color & 0xFF, g = (color >> 8) & 0xFF, r = (color >> 16) & 0xFF,
                  a = (color >> 24) & 0xFF;
    const VideoCodecType type = _format->GetCodecType();
    switch (type) {
    case VideoCodecType::BGR24:
    case VideoCodecType::RGB24: {
        // Grey has three equal bytes, so one memset does the work of the pixel loop.
        if (b == g && g == r)
            return void(std::memset(data, b, size));
        const uint8_t bgr[] = {b, g, r}, rgb[] = {r, g, b};
        return VideoFillPixels(data, size, type == VideoCodecType::BGR24 ? bgr : rgb, 3);
    }
    case VideoCodecType::BGRA32:
    case VideoCodecType::RGBA32: {
        // Alpha has to match too: 0xFFFFFFFF takes this short way, but opaque black 0xFF000000
        // needs the pixel loop.
        if (b == g && g == r && r == a)
            return void(std::memset(data, b, size));
        const uint8_t bgra[] = {b, g, r, a}, rgba[] = {r, g, b, a};
        return VideoFillPixels(data, size, type == VideoCodecType::BGRA32 ? bgra : rgba, 4);
    }
    default: break;
    }

    // A YUV frame whose colour space says nothing usable is taken as BT.601.
    const ColorSpace cs = IsYuvColorSpace(_format->GetColorSpace()) ? _format->GetColorSpace() : ColorSpace::BT_601;
    // The converter takes a pair of pixels. Passing the same colour twice makes both luma bytes
    // equal, so the lowest byte can stand for each pixel in the planar cases.
    const unsigned yuyv = BGR2YUYV(cs, color, color);
    const uint8_t yv = yuyv & 0xFF, u = (yuyv >> 8) & 0xFF, v = (yuyv >> 24) & 0xFF;
    switch (type) {
    case VideoCodecType::YUV444P:
    case VideoCodecType::YUV422P:
    case VideoCodecType::YUV420P:
    case VideoCodecType::YUV411P:
    case VideoCodecType::YUV410P:
        // Each plane is one value throughout, so whole plane sizes are filled, line padding
        // included.
        std::memset(data, yv, _format->GetRequiredPlaneSize(0));
        std::memset(data + _format->GetPlaneOffset(1), u, _format->GetRequiredPlaneSize(1));
        std::memset(data + _format->GetPlaneOffset(2), v, _format->GetRequiredPlaneSize(2));
        return;
    case VideoCodecType::YUYV422: {
        // Shifting the bytes out lowest first fixes their order in memory whatever the byte order
        // of the machine.
        const uint8_t unit[] = {uint8_t(yuyv), uint8_t(yuyv >> 8), uint8_t(yuyv >> 16), uint8_t(yuyv >> 24)};
        return VideoFillPixels(data, size, unit, 4);
    }
    case VideoCodecType::YUV420NV12:
    case VideoCodecType::YUV420NV21: {
        // The chroma pair's byte order comes from the layout: Cb first in NV12, Cr in NV21.
        const RasterImageLayoutInfo& layout = _format->GetRasterImageLayoutInfo();
        uint8_t pair[2];
        // The lowest bit of the component offset is its place inside the two-byte pair.
        pair[layout.components[1].offset & 1] = u;
        pair[layout.components[2].offset & 1] = v;
        std::memset(data, yv, _format->GetRequiredPlaneSize(0));
        VideoFillPixels(data + _format->GetPlaneOffset(1), _format->GetRequiredPlaneSize(1), pair, 2);
        return;
    }
    default:
        std::memset(data, 0, size);
        return;
    }
}

void VideoBuffer::MakeBlack() {
    // Goes through the colour conversion because zero bytes are black only in RGB; in YUV, zero
    // chroma gives green.
    MakeColor(0xFF000000u);
}

}  // namespace media
