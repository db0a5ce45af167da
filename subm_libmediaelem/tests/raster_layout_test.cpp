/*
 * Pins the raster layout table, the names of its enum values and the plane geometry that
 * VideoFormat derives. The first two tests read the table and the name functions directly. The
 * other two set up formats and compare line, plane and buffer sizes, first with worked numbers and
 * then with FFmpeg's image functions. Sizes follow the rounded pixel size, not the requested one:
 * a frame is first widened to whole chroma units and then measured.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "create-lavx-video-format.h"
#include "raster-image-layout.h"
#include "video-format.h"

using media::ChromaSubsampling;
using media::PixelComponent;
using media::RasterLayout;
using media::VideoCodecType;

namespace {

// The ratio and colour space are fixed because the tests vary only type and size. A height of 0 is
// passed on as it is and gives a format without planes.
media::VideoFormat RasterTestFormat(VideoCodecType type, uint32_t w, uint32_t h) {
    media::VideoFormat format;
    format.Setup(type, {1, 25}, w, h, media::ColorSpace::BT_601);
    return format;
}

}  // namespace

TEST(RasterLayout, TableRowsOfTheUnusualTypes) {
    // Packed 4:2:2 is one plane whose unit is 4 bytes for 2 pixels, and the table counts that unit
    // as a single component instead of three.
    const auto& yuyv = media::GetRasterImageLayoutInfo(VideoCodecType::YUYV422);
    EXPECT_EQ(yuyv.chromaSubsampling, ChromaSubsampling::CS_422);
    EXPECT_EQ(yuyv.rasterLayout, RasterLayout::Single);
    ASSERT_EQ(yuyv.numPlanes, 1u);
    ASSERT_EQ(yuyv.numComponents, 1u);
    EXPECT_EQ(yuyv.planes[0].component, PixelComponent::YCbCrY);
    EXPECT_EQ(yuyv.planes[0].bytesPerUnit, 4u);
    EXPECT_EQ(yuyv.planes[0].unitWidth, 2u);
    EXPECT_EQ(yuyv.components[0].size, 4u);

    const auto& nv12 = media::GetRasterImageLayoutInfo(VideoCodecType::YUV420NV12);
    // Both types have one chroma plane of byte pairs and differ in the order within the pair: Cb
    // is at offset 0 in NV12 and at offset 1 in NV21. The component index stays the same, only the
    // offset moves.
    const auto& nv21 = media::GetRasterImageLayoutInfo(VideoCodecType::YUV420NV21);
    ASSERT_EQ(nv12.numPlanes, 2u);
    EXPECT_EQ(nv12.planes[1].component, PixelComponent::CbCr);
    EXPECT_EQ(nv12.planes[1].bytesPerUnit, 2u);
    EXPECT_EQ(nv12.components[1].component, PixelComponent::Cb);
    EXPECT_EQ(nv12.components[1].offset, 0u);
    EXPECT_EQ(nv21.components[1].offset, 1u);
    EXPECT_EQ(nv21.components[2].offset, 0u);

    const auto& bgra = media::GetRasterImageLayoutInfo(VideoCodecType::BGRA32);
    ASSERT_EQ(bgra.numComponents, 4u);
    EXPECT_EQ(bgra.components[0].component, PixelComponent::B);
    EXPECT_EQ(bgra.components[3].component, PixelComponent::A);
    EXPECT_EQ(bgra.components[3].offset, 3u);
    // Records beyond the counts stay zero.
    EXPECT_EQ(bgra.planes[1].bytesPerUnit, 0u);

    // Numbers that are no raster type give an empty record instead of an error, from the lookup as
    // well as from Set.
    for (uint32_t t : {0u, 13u, 17u, 99u}) {
        EXPECT_EQ(media::GetRasterImageLayoutInfo(static_cast<VideoCodecType>(t)).numPlanes, 0u) << t;
        media::RasterImageLayoutInfo info;
        info.Set(static_cast<VideoCodecType>(t));
        EXPECT_EQ(info.numComponents, 0u);
    }
    // An alignment of 1 means lines without padding, which the size sums in the tests below depend
    // on.
    for (uint32_t t = 1; t <= 12; ++t)
        for (uint32_t p = 0; p < media::GetRasterImageLayoutInfo(VideoCodecType(t)).numPlanes; ++p)
            EXPECT_EQ(media::GetRasterImageLayoutInfo(VideoCodecType(t)).planes[p].lineAlignment, 1u);
}

TEST(RasterLayout, Names) {
    EXPECT_EQ(media::StrToChromaSubsampling(L"4:2:0"), ChromaSubsampling::CS_420);
    EXPECT_EQ(media::ChromaSubsamplingToStr(ChromaSubsampling::CS_410), L"4:1:0");
    EXPECT_EQ(media::RasterLayoutToStr(RasterLayout::Planar), L"Planar");
    EXPECT_EQ(media::StrToRasterLayout(L"TwoLines"), RasterLayout::TwoLines);
    EXPECT_EQ(media::PixelComponentToStr(PixelComponent::YCbCrY), L"YCbCrY");
    // A value without a name gives an empty text, and a lower-case name is not matched but read as
    // Unused.
    EXPECT_EQ(media::PixelComponentToStr(static_cast<PixelComponent>(12)), L"");
    EXPECT_EQ(media::StrToPixelComponent(L"cbcr"), PixelComponent::Unused);
}

TEST(RasterLayout, WorkedPlaneSizes) {
    // Luma is 640 * 360 = 230400 bytes and each chroma plane 320 * 180 = 57600, so plane 2 starts
    // at 230400 + 57600 = 288000.
    auto f = RasterTestFormat(VideoCodecType::YUV420P, 640, 360);
    EXPECT_EQ(f.GetRequiredPlaneSize(0), 230400u);
    EXPECT_EQ(f.GetRequiredPlaneSize(1), 57600u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 345600u);
    EXPECT_EQ(f.GetPlaneOffset(2), 288000u);

    // Two pixels share a unit, so 641 is rounded up to 642: 321 units of 4 bytes make a line of
    // 1284, and 360 lines make 462240.
    f = RasterTestFormat(VideoCodecType::YUYV422, 641, 360);
    EXPECT_EQ(f.GetPixelWidth(), 642u);
    EXPECT_EQ(f.GetRequiredPlaneLineSize(0), 1284u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 462240u);

    // 4:2:0 pairs pixels in both directions, so both sides become even: 642 * 362 = 232404 for
    // luma and 321 * 181 = 58101 for a chroma plane.
    f = RasterTestFormat(VideoCodecType::YUV420P, 641, 361);
    EXPECT_EQ(f.GetPixelSize().width, 642u);
    EXPECT_EQ(f.GetPixelSize().height, 362u);
    EXPECT_EQ(f.GetRequiredPlaneSize(0), 232404u);
    EXPECT_EQ(f.GetRequiredPlaneSize(2), 58101u);

    // YUV410P chroma covers 4x4 pixels (FFmpeg's layout of the same name).
    f = RasterTestFormat(VideoCodecType::YUV410P, 10, 10);
    EXPECT_EQ(f.GetPixelWidth(), 12u);
    EXPECT_EQ(f.GetPixelHeight(), 12u);
    EXPECT_EQ(f.GetRequiredPlaneSize(0), 144u);
    EXPECT_EQ(f.GetRasterPlaneInfo(1).unitsPerLine, 3u);
    EXPECT_EQ(f.GetRasterPlaneInfo(1).lines, 3u);
    EXPECT_EQ(f.GetRequiredPlaneSize(2), 9u);

    // Interleaved chroma has 3 units of 2 bytes in a line, as long as the luma line of 6, but half
    // the lines.
    f = RasterTestFormat(VideoCodecType::YUV420NV21, 6, 4);
    EXPECT_EQ(f.GetRequiredPlaneLineSize(1), 6u);
    EXPECT_EQ(f.GetRasterPlaneInfo(1).lines, 2u);

    // Beyond the plane count: sizes 0, the plane record and the offset throw.
    EXPECT_EQ(f.GetRequiredPlaneSize(2), 0u);
    EXPECT_THROW(f.GetRasterPlaneInfo(2), std::exception);
    EXPECT_THROW(f.GetPlaneOffset(2), std::exception);

    // Without a height there is no geometry until one is set.
    f = RasterTestFormat(VideoCodecType::RGB24, 10, 0);
    EXPECT_EQ(f.GetNumberOfPlanes(), 0u);
    EXPECT_EQ(f.GetRequiredBufferSize(), 0u);
    // Setting the height completes the geometry without another Setup: 10 pixels * 3 bytes * 2
    // lines = 60.
    f.SetHeight(2);
    EXPECT_EQ(f.GetRequiredBufferSize(), 60u);
}

// FFmpeg's own image arithmetic as an independent oracle: for every raster type and a table of
// sizes, each plane's line and size equal what FFmpeg computes for the (rounded) frame size.
TEST(RasterLayout, PlaneSizesAgreeWithFfmpegImageArithmetic) {
    // Odd and tiny sizes are listed because rounding shows only there; sizes such as 64x48 must
    // pass unchanged.
    const uint32_t sizes[][2] = {{1, 1},     {2, 2},   {3, 5},    {7, 3},     {16, 16},
                                 {17, 9},    {64, 48}, {641, 361}, {720, 576}, {1920, 1080},
                                 {1366, 767}, {4, 1}};
    for (uint32_t t = 1; t <= 12; ++t) {
        const auto type = static_cast<VideoCodecType>(t);
        const AVPixelFormat pix = media::lavx::GetLavxVideoPixelType(type);
        ASSERT_NE(pix, AV_PIX_FMT_NONE) << t;
        for (const auto& s : sizes) {
            const auto f = RasterTestFormat(type, s[0], s[1]);
            SCOPED_TRACE(testing::Message() << "type " << t
                                            << " " << s[0] << "x" << s[1]);
            EXPECT_GE(f.GetPixelWidth(), s[0]);
            EXPECT_GE(f.GetPixelHeight(), s[1]);

            // FFmpeg is given the rounded size. For YUV420P at 641 pixels its luma line would
            // otherwise be 641 bytes, where the format has 642.
            int lines[4] = {};
            ASSERT_GE(av_image_fill_linesizes(lines, pix, int(f.GetPixelWidth())), 0);
            // The line sizes come out as int, but the plane size function takes ptrdiff_t, hence
            // the copy.
            const ptrdiff_t linesizes[4] = {lines[0], lines[1], lines[2], lines[3]};
            size_t planeSizes[4] = {};
            ASSERT_GE(av_image_fill_plane_sizes(planeSizes, pix, int(f.GetPixelHeight()), linesizes), 0);

            uint64_t total = 0;
            // Runs over all four slots, so planes beyond the count of the type must be 0 on both
            // sides.
            for (uint32_t p = 0; p < 4; ++p) {
                EXPECT_EQ(f.GetRequiredPlaneLineSize(p), uint64_t(lines[p])) << "plane " << p;
                EXPECT_EQ(f.GetRequiredPlaneSize(p), uint64_t(planeSizes[p])) << "plane " << p;
                total += planeSizes[p];
            }
            EXPECT_EQ(f.GetRequiredBufferSize(), total);
            EXPECT_EQ(f.GetRequiredBufferSize(),
                      uint64_t(av_image_get_buffer_size(pix, int(f.GetPixelWidth()), int(f.GetPixelHeight()), 1)));
        }
    }
}
