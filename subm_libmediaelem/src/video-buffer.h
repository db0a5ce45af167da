#pragma once

// One video frame travelling through the media graph: raster pixels in the planes its format
// describes, or the bytes of one compressed frame, with the shared format and the frame's
// position in its stream. Buffers are made only through the static Allocate operations and held
// by VideoBufferPtr handles; one buffer is used by one thread at a time.

#include <cstdint>
#include <memory>

#include "debuglog/UsageCounter.h"
#include "object-pool.h"
#include "video-codec-type.h"
#include "video-position.h"

namespace media {

class AlignedMemoryBuffer;
class VideoBuffer;
class VideoFormat;

using VideoBufferPtr = pool_shared_ptr<VideoBuffer>;
using VideoFormatPtr = std::shared_ptr<const VideoFormat>;

// The 32-bit value with its four bytes in reverse order.
unsigned swaby(unsigned value);

class VideoBuffer {
public:
    // What Allocate and SetupVideoBuffer are asked to make.
    enum CreateType : uint32_t {
        Unspecified = 0,       // any valid format, no data
        CompressedNoData = 1,  // valid compressed format, no data
        RasterNoData = 2,      // valid raster format, no data
        RasterAllocated = 3,   // valid raster format, data of the format's buffer size
    };

    virtual ~VideoBuffer();

    // ---- creation: a handle without a buffer when a requirement fails. The overloads taking a
    // format by reference share a clone of it (which shares its codec parameters).
    static VideoBufferPtr Allocate();
    // Shares the source's format and data object and copies its position; no bytes are copied.
    static VideoBufferPtr Allocate(const VideoBuffer& source);
    // Types above 3 count as Unspecified.
    static VideoBufferPtr Allocate(const VideoFormatPtr& format, CreateType type);
    static VideoBufferPtr Allocate(const VideoFormat& format, CreateType type);
    // A compressed format with the given data size.
    static VideoBufferPtr Allocate(const VideoFormatPtr& format, uint64_t dataSize);
    static VideoBufferPtr Allocate(const VideoFormat& format, uint64_t dataSize);

    // ---- setup and sizes
    // A null or invalid format invalidates the position, empties the data and returns false.
    // Otherwise the buffer takes the format, has an empty data object and stands at frame 0.
    bool _SetupVideoBuffer(const VideoFormatPtr& format);
    // A valid raster format; RasterNoData or RasterAllocated, any other type throws
    // std::invalid_argument before anything changes.
    bool SetupVideoBuffer(const VideoFormatPtr& format, CreateType type);
    // A valid compressed format with the given data size.
    bool SetupVideoBuffer(const VideoFormatPtr& format, uint64_t dataSize);
    bool SetDataBufferSize(uint64_t bytes);
    void _SetupRasterBuffer();
    // Drops format and position and frees the data memory, keeping the data object.
    void CleanupVideoBuffer();
    // Drops format and position and empties the data, keeping the memory.
    void ResetVideoBuffer();
    // Frees the data memory; format and position stay.
    void ReleaseDataBuffer();

    // Takes the source's format, data object and position; no bytes are copied.
    void ShareFrameOf(const VideoBuffer& source);

    // ---- queries
    bool IsValidVideoBuffer() const;
    bool IsRasterVideoBuffer() const;
    bool IsCompressedVideoBuffer() const;
    VideoCodecType GetVideoCodecType() const;
    // The format's size, or 0 unless the buffer is valid.
    uint32_t GetPixelWidth() const;
    uint32_t GetPixelHeight() const;
    // Throw std::logic_error without a raster format.
    uint64_t GetPlaneLineSize(uint32_t plane) const;
    uint64_t GetPlaneSize(uint32_t plane) const;
    uint64_t GetFormatBufferSize() const;
    // Throws without a raster format; null when the plane lies outside the data.
    uint8_t* GetPlaneMemoryPtr(uint32_t plane) const;

    const VideoFormatPtr& GetVideoFormatPtr() const { return _format; }
    // 0/1 without a format.
    ratio::NaturalRatio32 GetFormatFrameRate() const;
    const std::shared_ptr<AlignedMemoryBuffer>& GetBufferPtr() const { return _data; }
    uint64_t GetBufferSize() const;
    uint8_t* GetBufferMemoryPtr() const;
    // One frame at the format's frame period; invalid without one.
    VideoPosition GetBufferDuration() const;

    // ---- positions
    const VideoPosition& GetVideoPosition() const { return _position; }
    FrameCounter GetVideoPositionCounter() const { return _position.GetFrameCounter(); }
    double GetVideoPositionSeconds() const { return _position.GetSeconds(); }
    int64_t GetVideoPositionMillisecs() const { return _position.GetMillisecs(); }
    int64_t GetVideoPositionMicrosecs() const { return _position.GetMicrosecs(); }
    // One frame later; invalid when the position is.
    VideoPosition GetEndingVideoPosition() const;
    void SetVideoPositionCounter(FrameCounter count) { _position.SetCount(count.value); }
    // Converted into the buffer's own frame period; nothing changes while it is invalid.
    void SetVideoPosition(const VideoPosition& position) { _position.Set(position); }
    void SetVideoPosition(const AudioPosition& position) { _position.Set(position); }
    void SetVideoPosition(double seconds) { _position.SetSeconds(seconds); }
    void AddVideoPosition(const VideoPosition& position) { _position += position; }
    void AddVideoPosition(const AudioPosition& position) { _position += position; }
    void AddVideoPosition(double seconds) { _position.AddSeconds(seconds); }
    void AddVideoPositionCounter(FrameCounter count) { _position.SetCount(_position.GetCount() + count.value); }

    // ---- pixels
    // The source's bytes, when codec type and size agree (false and nothing changed otherwise);
    // position and format stay.
    bool CopyVideoPixelsFrom(const VideoBuffer& source);
    // Copies a w x h image of the given type, one pointer and line size per plane, with its
    // top-left corner at (x, y), clipped to the frame. x, w must be whole multiples of the
    // widest chroma unit and y, h of the tallest (align rounds w and h down first).
    bool PutVideoPixelsToBuffer(VideoCodecType type, const uint8_t* const* planes,
                                const unsigned* lineSizes, unsigned width, unsigned height, int x,
                                int y, bool align);
    // Fills the frame with one colour 0xAARRGGBB; a YUV frame without a YUV colour space is
    // filled as BT.601.
    void MakeColor(unsigned color);
    // Opaque black in every pixel format.
    void MakeBlack();

protected:
    VideoBuffer();
    VideoBuffer(const VideoBuffer&) = delete;
    VideoBuffer& operator=(const VideoBuffer&) = delete;
    friend class ObjectPool<VideoBuffer>;

private:
    static VideoBufferPtr _Wrap(VideoBuffer* buffer);
    bool _EnsureDataObject();
    const VideoFormat& _RasterFormat() const;

    VideoPosition _position;
    VideoFormatPtr _format;
    std::shared_ptr<AlignedMemoryBuffer> _data;
    cmn::UsageCounter<VideoBuffer> _usage{"VideoBuffer"};
};

}  // namespace media
