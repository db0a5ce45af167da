/*
 * Checks VideoBuffer from allocation to pixel content: which formats it accepts, what two buffers
 * share, how positions turn into time, where planes start, and how pixels are placed or filled. A
 * test builds a format with VideoBufferTestFormat, passes it to VideoBuffer::Allocate and compares
 * sizes, positions or raw bytes. Where bytes are worked out by hand the frames are only a few
 * pixels wide, so expected offsets can be checked on paper. The last test takes its expected bytes
 * from the ffmpeg tool instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "aligned-memory-buffer.h"
#include "lavx_test_tools.h"
#include "video-buffer.h"
#include "video-format.h"

using media::ColorSpace;
using media::VideoBuffer;
using media::VideoBufferPtr;
using media::VideoCodecType;
using media::VideoFormat;
using media::VideoFormatPtr;

namespace {

// The rate is the length of one frame in seconds, so {1, 25} means 40 ms and not 25 seconds. The
// result of Setup is not looked at, which lets the allocation test pass 0x0 with {0, 0} and still
// get a format object that Allocate has to turn down.
VideoFormatPtr VideoBufferTestFormat(VideoCodecType type, uint32_t w, uint32_t h,
                                     ColorSpace cs = ColorSpace::BT_601, ratio::NaturalRatio32 rate = {1, 25}) {
    auto f = std::make_shared<VideoFormat>();
    f->Setup(type, rate, w, h, cs);
    return f;
}

// Returns a copy, so bytes taken before an operation can be compared with the buffer afterwards. A
// buffer with size 0 gives an empty vector.
std::vector<uint8_t> VideoBufferBytes(const VideoBuffer& b) {
    return std::vector<uint8_t>(b.GetBufferMemoryPtr(), b.GetBufferMemoryPtr() + b.GetBufferSize());
}

}  // namespace

// Walks the pairs of format and create type. Raster types need a raster format and
// CompressedNoData needs a compressed one, while Unspecified takes either; a null or invalid
// format is refused with a null pointer, not an exception.
TEST(VideoBuffer, AllocationRequirements) {
    const auto raster = VideoBufferTestFormat(VideoCodecType::YUV420P, 640, 360);
    const auto h264 = VideoBufferTestFormat(VideoCodecType::H264AVC, 640, 360);
    const auto invalid = VideoBufferTestFormat(VideoCodecType::YUV420P, 0, 0, ColorSpace::BT_601, {0, 0});
    struct Case {
        VideoFormatPtr format;
        VideoBuffer::CreateType type;
        bool made;
        // Bytes expected straight after Allocate. It is 0 for the NoData types and Unspecified;
        // RasterAllocated at 640x360 in YUV420P gives 640 * 360 * 3 / 2 = 345600.
        uint64_t size;
    };
    const Case cases[] = {
        {nullptr, VideoBuffer::Unspecified, false, 0},
        {invalid, VideoBuffer::Unspecified, false, 0},
        {raster, VideoBuffer::Unspecified, true, 0},
        {h264, VideoBuffer::Unspecified, true, 0},
        {raster, VideoBuffer::CompressedNoData, false, 0},
        {h264, VideoBuffer::CompressedNoData, true, 0},
        {h264, VideoBuffer::RasterNoData, false, 0},
        {raster, VideoBuffer::RasterNoData, true, 0},
        {h264, VideoBuffer::RasterAllocated, false, 0},
        {raster, VideoBuffer::RasterAllocated, true, 345600},
        {h264, static_cast<VideoBuffer::CreateType>(9), true, 0},  // counts as Unspecified
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        VideoBufferPtr b = VideoBuffer::Allocate(c.format, c.type);
        // Must be an ASSERT: the lines below dereference b, and a row that should have produced a
        // buffer but did not would crash there. The streamed index names the failing row.
        ASSERT_EQ(bool(b), c.made) << i;
        if (!b)
            continue;
        EXPECT_TRUE(b->IsValidVideoBuffer()) << i;
        EXPECT_EQ(b->GetBufferSize(), c.size) << i;
        EXPECT_EQ(b->GetVideoPositionCounter(), 0) << i;
        // The position counter starts at 0 but already carries the time base of the format, here
        // the helper's default of 1/25 s per frame.
        EXPECT_EQ(b->GetVideoPosition().GetFramePeriod(), (ratio::NaturalRatio32{1, 25})) << i;
    }

    // By reference the format is cloned, not held.
    VideoFormat local = *raster;
    // A format passed by reference may be a local that dies before the buffer, so the buffer has
    // to own a separate object. The address comparison below proves that it does.
    VideoBufferPtr b = VideoBuffer::Allocate(local, VideoBuffer::RasterAllocated);
    ASSERT_TRUE(b);
    EXPECT_NE(b->GetVideoFormatPtr().get(), &local);

    // Compressed with a data size.
    EXPECT_FALSE(VideoBuffer::Allocate(raster, uint64_t(100)));
    // The overload with a byte count is for compressed formats: the same 100 bytes are refused for
    // the raster format just above and accepted for H264.
    b = VideoBuffer::Allocate(h264, uint64_t(100));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetBufferSize(), 100u);
    // Compressed data has no planes, so asking for a plane size is an error and not a size of 0.
    EXPECT_THROW(b->GetPlaneSize(0), std::exception);
    // The buffer already holds its H264 format; setting it up again with another one throws
    // instead of replacing it.
    EXPECT_THROW(b->SetupVideoBuffer(raster, VideoBuffer::Unspecified), std::exception);

    // Allocate without arguments gives a real object without a format. Its getters must be
    // callable in that state and answer neutral values: width 0, rate 0/1 and a duration that is
    // not valid.
    VideoBufferPtr empty = VideoBuffer::Allocate();
    EXPECT_FALSE(empty->IsValidVideoBuffer());
    EXPECT_EQ(empty->GetPixelWidth(), 0u);
    EXPECT_EQ(empty->GetFormatFrameRate(), (ratio::NaturalRatio32{0, 1}));
    EXPECT_FALSE(empty->GetBufferDuration().IsValid());
}

// Two buffers can refer to one data object while each has its own position. The test first checks
// the sharing, then the time arithmetic on a, and last what resetting a does to b through the
// shared data.
TEST(VideoBuffer, SharingDurationsAndPositions) {
    VideoBufferPtr a = VideoBuffer::Allocate(VideoBufferTestFormat(VideoCodecType::RGB24, 4, 2), VideoBuffer::RasterAllocated);
    ASSERT_TRUE(a);
    a->SetVideoPositionCounter(10);
    // Allocating from another buffer takes over its data pointer and its position, without copying
    // pixels. The byte written through b below is therefore read back through a.
    VideoBufferPtr b = VideoBuffer::Allocate(*a);
    EXPECT_EQ(b->GetBufferPtr(), a->GetBufferPtr());
    EXPECT_EQ(b->GetVideoPositionCounter(), 10);
    b->GetBufferMemoryPtr()[5] = 0x5A;
    EXPECT_EQ(a->GetBufferMemoryPtr()[5], 0x5A);

    // One frame lasts 1/25 s, so the duration is 40 ms, counter 10 lies at 10 * 40 = 400 ms, and
    // the frame ends where number 11 begins.
    EXPECT_EQ(a->GetBufferDuration().GetMillisecs(), 40);
    EXPECT_EQ(a->GetEndingVideoPosition().GetCount(), 11);
    EXPECT_EQ(a->GetVideoPositionMillisecs(), 400);
    a->AddVideoPosition(media::AudioPosition(48000, 48000));  // one second: 25 frames
    EXPECT_EQ(a->GetVideoPositionCounter(), 35);
    // A position in another time base is converted, not taken over as a count: 100 units of 1/50 s
    // are 2 s, which is frame 50 at 1/25 s.
    a->SetVideoPosition(media::VideoPosition(100, {1, 50}));
    EXPECT_EQ(a->GetVideoPositionCounter(), 50);

    // Reset drops the format of a, and with it the time base. That is why a position given in
    // seconds a few lines below cannot be converted and leaves the counter at 0.
    a->ResetVideoBuffer();
    EXPECT_FALSE(a->GetVideoPosition().IsValid());
    EXPECT_FALSE(a->GetEndingVideoPosition().IsValid());
    a->SetVideoPosition(2.0);  // nothing changes while invalid
    EXPECT_FALSE(a->GetVideoPosition().IsValid());
    EXPECT_EQ(a->GetVideoPositionCounter(), 0);
    EXPECT_EQ(b->GetBufferSize(), 0u);  // the shared data object was emptied
    // Reset sets the data size to 0 but keeps the memory reserved. CleanupVideoBuffer goes further
    // and releases the memory, though the data object itself stays attached to b.
    EXPECT_GT(b->GetBufferPtr()->GetMemorySize(), 0u);
    b->CleanupVideoBuffer();
    EXPECT_TRUE(b->GetBufferPtr());
    EXPECT_EQ(b->GetBufferPtr()->GetMemorySize(), 0u);
}

// For 8x4 in YUV420P the planes lie one after another: luma takes 8 * 4 = 32 bytes, the first
// chroma plane 4 * 2 = 8, so the planes start at offsets 0, 32 and 40.
TEST(VideoBuffer, PlanePointersFollowTheData) {
    VideoBufferPtr b = VideoBuffer::Allocate(VideoBufferTestFormat(VideoCodecType::YUV420P, 8, 4), VideoBuffer::RasterAllocated);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->GetPlaneMemoryPtr(1), b->GetBufferMemoryPtr() + 32);
    EXPECT_EQ(b->GetPlaneMemoryPtr(2), b->GetBufferMemoryPtr() + 40);
    // A plane number the format does not have throws, whereas a plane that exists but has no data
    // behind it gives a null pointer, as the next checks show.
    EXPECT_THROW(b->GetPlaneMemoryPtr(3), std::exception);
    b->SetDataBufferSize(0);
    EXPECT_EQ(b->GetPlaneMemoryPtr(1), nullptr);
    b->SetDataBufferSize(32);  // plane 1 starts at the end of the data
    EXPECT_NE(b->GetPlaneMemoryPtr(0), nullptr);
    EXPECT_EQ(b->GetPlaneMemoryPtr(1), nullptr);
}

TEST(VideoBuffer, CopyPixelsNeedsTheSameTypeAndSize) {
    VideoBufferPtr src = VideoBuffer::Allocate(VideoBufferTestFormat(VideoCodecType::RGB24, 4, 2), VideoBuffer::RasterAllocated);
    VideoBufferPtr same = VideoBuffer::Allocate(VideoBufferTestFormat(VideoCodecType::RGB24, 4, 2), VideoBuffer::RasterNoData);
    VideoBufferPtr other = VideoBuffer::Allocate(VideoBufferTestFormat(VideoCodecType::RGB24, 6, 2), VideoBuffer::RasterAllocated);
    // Distinct values 1 to 24 for the 4 * 2 * 3 bytes, so a copy with shifted or swapped bytes
    // cannot compare equal.
    std::iota(src->GetBufferMemoryPtr(), src->GetBufferMemoryPtr() + src->GetBufferSize(), uint8_t(1));
    std::memset(other->GetBufferMemoryPtr(), 7, other->GetBufferSize());
    const auto before = VideoBufferBytes(*other);

    // The widths 4 and 6 differ. The refusal must come before the first byte is written, which the
    // comparison with the earlier copy checks.
    EXPECT_FALSE(other->CopyVideoPixelsFrom(*src));
    EXPECT_EQ(VideoBufferBytes(*other), before);

    same->SetVideoPositionCounter(3);
    // The target was made without data, so the copy also has to give it storage. Only pixels move:
    // the target keeps its own position 3 although the source is at 0.
    EXPECT_TRUE(same->CopyVideoPixelsFrom(*src));
    EXPECT_EQ(VideoBufferBytes(*same), VideoBufferBytes(*src));
    EXPECT_EQ(same->GetVideoPositionCounter(), 3);
}

TEST(VideoBuffer, PutPixelsPlacesAndClipsWholeUnits) {
    // A 4x4 YUV420P frame and an 8x4 source whose bytes name their plane, row and column.
    auto format = VideoBufferTestFormat(VideoCodecType::YUV420P, 4, 4);
    VideoBufferPtr b = VideoBuffer::Allocate(format, VideoBuffer::RasterAllocated);
    ASSERT_TRUE(b);
    // Luma is 8x4 and each chroma plane 4x2, since 4:2:0 halves both directions. The values run
    // from 0x00 to 0x37, 0x80 to 0x93 and 0xC0 to 0xD3, so a byte from the wrong plane shows at
    // once.
    std::vector<uint8_t> y(8 * 4), cb(4 * 2), cr(4 * 2);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 8; ++c)
            y[r * 8 + c] = uint8_t(r * 16 + c);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 4; ++c) {
            cb[r * 4 + c] = uint8_t(0x80 + r * 16 + c);
            cr[r * 4 + c] = uint8_t(0xC0 + r * 16 + c);
        }
    const uint8_t* planes[] = {y.data(), cb.data(), cr.data()};
    const unsigned lines[] = {8, 4, 4};

    // Every placing case starts from zeros, so a byte that was not written reads as 0.
    auto reset = [&] { std::memset(b->GetBufferMemoryPtr(), 0, b->GetBufferSize()); };
    // Row strides are 4 for luma and 2 for chroma because the frame is 4 pixels wide and its rows
    // are packed.
    auto Y = [&](int r, int c) { return b->GetPlaneMemoryPtr(0)[r * 4 + c]; };
    auto Cb = [&](int r, int c) { return b->GetPlaneMemoryPtr(1)[r * 2 + c]; };

    // Odd positions and sizes are refused, and so is a missing plane.
    EXPECT_FALSE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, planes, lines, 8, 4, 1, 0, false));
    EXPECT_FALSE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, planes, lines, 7, 4, 0, 0, false));
    const uint8_t* twoPlanes[] = {y.data(), cb.data(), nullptr};
    EXPECT_FALSE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, twoPlanes, lines, 8, 4, 0, 0, false));
    // The source layout must match that of the buffer: 4:2:2 pixels are refused for a 4:2:0 frame,
    // as no conversion takes place.
    EXPECT_FALSE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV422P, planes, lines, 8, 4, 0, 0, false));

    // x = -2: two source columns skipped, written from column 0.
    reset();
    // Source columns 2 to 5 land in frame columns 0 to 3, so Y(3, 3) comes from row 3, column 5: 3
    // * 16 + 5 = 53. Chroma moves by half as much, one column, which makes Cb(0, 0) 0x81.
    ASSERT_TRUE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, planes, lines, 8, 4, -2, 0, false));
    EXPECT_EQ(Y(0, 0), 2);
    EXPECT_EQ(Y(3, 3), 3 * 16 + 5);
    EXPECT_EQ(Cb(0, 0), 0x81);
    EXPECT_EQ(Cb(1, 1), 0x80 + 16 + 2);

    // With align a width of 7 copies 6 columns; here at x = 2, clipped to the two that fit.
    reset();
    // Frame pixel (2, 2) receives source pixel (0, 0), whose value is 0, so the placing shows in
    // Y(3, 3), which is source (1, 1) = 17. In chroma the offset is (1, 1), and Cb(0, 0) stays
    // untouched.
    ASSERT_TRUE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, planes, lines, 7, 4, 2, 2, true));
    EXPECT_EQ(Y(0, 0), 0);
    EXPECT_EQ(Y(1, 3), 0);
    EXPECT_EQ(Y(2, 2), 0);
    EXPECT_EQ(Y(3, 3), 16 + 1);
    EXPECT_EQ(Cb(1, 1), 0x80);
    EXPECT_EQ(Cb(0, 0), 0);

    // Entirely right of the frame: true, nothing written.
    reset();
    EXPECT_TRUE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, planes, lines, 8, 4, 4, 0, false));
    // The mirror case on the left: 8 columns from x = -8 end at column -1, just outside. Being
    // fully clipped counts as success, and so does a width of 0 below.
    EXPECT_TRUE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, planes, lines, 8, 4, -8, 0, false));
    EXPECT_EQ(VideoBufferBytes(*b), std::vector<uint8_t>(b->GetBufferSize(), 0));
    EXPECT_TRUE(b->PutVideoPixelsToBuffer(VideoCodecType::YUV420P, planes, lines, 0, 4, 0, 0, false));
}

TEST(VideoBuffer, MakeColorPerLayout) {
    auto fill = [](VideoCodecType type, ColorSpace cs, unsigned color) {
        // Starts without data, so MakeColor must size the buffer before it fills it.
        VideoBufferPtr b = VideoBuffer::Allocate(VideoBufferTestFormat(type, 4, 2, cs), VideoBuffer::RasterNoData);
        b->MakeColor(color);
        return VideoBufferBytes(*b);
    };
    EXPECT_EQ(fill(VideoCodecType::BGR24, ColorSpace::RGB, 0x00102030),
              (std::vector<uint8_t>{0x30, 0x20, 0x10, 0x30, 0x20, 0x10, 0x30, 0x20, 0x10, 0x30, 0x20, 0x10,
                                    0x30, 0x20, 0x10, 0x30, 0x20, 0x10, 0x30, 0x20, 0x10, 0x30, 0x20, 0x10}));
    EXPECT_EQ(fill(VideoCodecType::RGBA32, ColorSpace::RGB, 0x40102030)[3], 0x40);
    // The colour word is 0xAARRGGBB: 0x40 is alpha and 0x10 red. RGBA32 stores red first and alpha
    // last, while BGR24 above starts with blue, 0x30.
    EXPECT_EQ(fill(VideoCodecType::RGBA32, ColorSpace::RGB, 0x40102030)[0], 0x10);
    // YUYV422 in BT.601: every unit is the converter's word.
    auto yuyv = fill(VideoCodecType::YUYV422, ColorSpace::BT_601, 0);
    ASSERT_EQ(yuyv.size(), 16u);
    for (size_t i = 0; i < yuyv.size(); i += 4) {
        // Four bytes cover two pixels. Copying them with memcpy avoids reading a word at an
        // unaligned address. Read as a little-endian word, 0x80108010 is the bytes 10 80 10 80:
        // luma 16 and chroma 128, which is black.
        uint32_t unit;
        std::memcpy(&unit, &yuyv[i], 4);
        EXPECT_EQ(unit, 0x80108010u);
    }
    // A YUV frame without a YUV colour space fills as BT.601 rather than with 255.
    EXPECT_EQ(fill(VideoCodecType::YUV444P, ColorSpace::Undefined, 0xFFFFFF),
              fill(VideoCodecType::YUV444P, ColorSpace::BT_601, 0xFFFFFF));
    EXPECT_EQ(fill(VideoCodecType::YUV444P, ColorSpace::Undefined, 0xFFFFFF)[0], 235);
    // NV21 puts Cr first in each chroma pair.
    const unsigned red = 0xFF0000;
    // Red is used because its two chroma values differ; with a grey a swapped pair would go
    // unnoticed. The word holds luma in its lowest byte, Cb in the second and Cr in the highest.
    const unsigned word = media::BGR2YUYV(ColorSpace::BT_709, red, red);
    auto nv21 = fill(VideoCodecType::YUV420NV21, ColorSpace::BT_709, red);
    // 4 * 2 = 8 luma bytes and then two chroma pairs make 12, so the first pair sits at offsets 8
    // and 9.
    ASSERT_EQ(nv21.size(), 12u);
    EXPECT_EQ(nv21[0], word & 0xFF);
    EXPECT_EQ(nv21[8], word >> 24);
    EXPECT_EQ(nv21[9], (word >> 8) & 0xFF);

    // Non-raster buffers are left alone.
    VideoBufferPtr c = VideoBuffer::Allocate(VideoBufferTestFormat(VideoCodecType::H264AVC, 4, 2), uint64_t(3));
    c->MakeBlack();
    EXPECT_EQ(c->GetBufferSize(), 3u);
    EXPECT_EQ(media::swaby(0x11223344u), 0x44332211u);
}

// Black in every raster layout against what ffmpeg's own colour source gives for the same size
// and pixel format.
TEST(VideoBuffer, MakeBlackMatchesFfmpegForEveryLayout) {
    SKIP_WITHOUT_FFMPEG_TOOLS();
    struct Case {
        VideoCodecType type;
        ColorSpace cs;
        const char* pixFmt;
    };
    // 64x48 divides evenly by every subsampling in the list, up to 4x4 for YUV410P (16x12 chroma),
    // so no rounding of plane sizes can make the two sides differ. The JPEG rows cover full range,
    // where black has luma 0 and not 16.
    const Case cases[] = {
        {VideoCodecType::BGR24, ColorSpace::RGB, "bgr24"},         {VideoCodecType::RGB24, ColorSpace::RGB, "rgb24"},
        {VideoCodecType::BGRA32, ColorSpace::RGB, "bgra"},         {VideoCodecType::RGBA32, ColorSpace::RGB, "rgba"},
        {VideoCodecType::YUV444P, ColorSpace::BT_601, "yuv444p"},  {VideoCodecType::YUYV422, ColorSpace::BT_601, "yuyv422"},
        {VideoCodecType::YUV422P, ColorSpace::BT_601, "yuv422p"},  {VideoCodecType::YUV420P, ColorSpace::BT_601, "yuv420p"},
        {VideoCodecType::YUV411P, ColorSpace::BT_601, "yuv411p"},  {VideoCodecType::YUV410P, ColorSpace::BT_601, "yuv410p"},
        {VideoCodecType::YUV420NV12, ColorSpace::BT_601, "nv12"},  {VideoCodecType::YUV420NV21, ColorSpace::BT_601, "nv21"},
        {VideoCodecType::YUV420P, ColorSpace::JPEG, "yuvj420p"},   {VideoCodecType::YUV444P, ColorSpace::JPEG, "yuvj444p"},
        {VideoCodecType::YUV420P, ColorSpace::BT_709, "yuv420p"},
    };
    lavx_test::TempFolder dir;
    ASSERT_FALSE(dir.Path().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pixFmt);
        // Named after the pixel format, which occurs twice for yuv420p. The later run replaces the
        // earlier file, and -y keeps ffmpeg from asking about it.
        const auto out = dir.Path() / (std::string(c.pixFmt) + ".raw");
        ASSERT_TRUE(lavx_test::RunTool("ffmpeg -v error -y -f lavfi -i color=black:s=64x48:r=1 -frames:v 1 -pix_fmt " +
                                       std::string(c.pixFmt) + " -f rawvideo " + out.string()));
        VideoBufferPtr b = VideoBuffer::Allocate(VideoBufferTestFormat(c.type, 64, 48, c.cs), VideoBuffer::RasterNoData);
        ASSERT_TRUE(b);
        b->MakeBlack();
        // Raw video has no header or padding, so the whole file must equal the buffer; a wrong
        // size fails here as well as a wrong byte.
        EXPECT_EQ(VideoBufferBytes(*b), lavx_test::ReadFileBytes(out));
    }
}
