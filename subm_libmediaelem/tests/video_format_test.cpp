/*
 * Pins down how video formats classify their codec types, compare, make codec records, pass
 * through JSON and describe themselves. A format takes its type, frame period, size and colour
 * space from Setup, and may also carry a shared codec record whose class follows the type. The
 * JSON tests read several documents into one object in turn, so values left over from an earlier
 * read would show up as failures. ASSERT guards the pointers and parsed documents that later lines
 * depend on, and EXPECT lets the remaining checks run.
 */
#include <gtest/gtest.h>

#include "audio-format-lavx.h"
#include "json/json_value.h"
#include "video-format-lavx.h"
#include "video-format.h"

using media::ColorSpace;
using media::VideoCodecType;
using media::VideoFormat;

TEST(VideoCodecType, NamesAndKinds) {
    // Indexed by the numeric value of the enum, so the order here must match it: 8 is YUV420P, 15
    // is H264AVC.
    const wchar_t* names[] = {L"Undefined", L"BGR24",   L"RGB24",      L"BGRA32",     L"RGBA32",
                              L"YUV444P",   L"YUYV422", L"YUV422P",    L"YUV420P",    L"YUV411P",
                              L"YUV410P",   L"YUV420NV12", L"YUV420NV21", L"MPEG2",   L"MPEG4P2",
                              L"H264AVC",   L"H265HEVC", L"VC_OTHER"};
    for (uint32_t v = 0; v <= 17; ++v) {
        const auto t = static_cast<VideoCodecType>(v);
        EXPECT_EQ(media::VideoCodecTypeToName(t), names[v]);
        EXPECT_EQ(media::VideoCodecNameToType(names[v]), t);
        EXPECT_EQ(media::IsValidVideoType(t), v >= 1) << v;
        // The ranges split without gaps: raster 1 to 12 is RGB 1 to 4 plus YUV 5 to 12, and
        // compressed starts at 13. VC_OTHER, 17, therefore counts as valid and compressed.
        EXPECT_EQ(media::IsRasterVideoType(t), v >= 1 && v <= 12) << v;
        EXPECT_EQ(media::IsRgbPixelVideoType(t), v >= 1 && v <= 4) << v;
        EXPECT_EQ(media::IsYuvPixelVideoType(t), v >= 5 && v <= 12) << v;
        EXPECT_EQ(media::IsCompressedVideoType(t), v >= 13) << v;
    }
    // 18 is one past the last type: it gets an empty name, not "Undefined", and is not valid.
    EXPECT_EQ(media::VideoCodecTypeToName(static_cast<VideoCodecType>(18)), L"");
    EXPECT_FALSE(media::IsValidVideoType(static_cast<VideoCodecType>(18)));
    // Name lookup is case-sensitive, and an unknown name gives Undefined.
    EXPECT_EQ(media::VideoCodecNameToType(L"h264avc"), VideoCodecType::Undefined);
}

TEST(VideoFormat, ValidityAndEquality) {
    VideoFormat a;
    EXPECT_EQ(a.GetMediaType(), media::MediaType::Video);
    EXPECT_FALSE(a.IsValidVideoFormat());
    // The rate is given as a period in seconds, numerator over denominator: {1, 25} is 1/25 s, or
    // 25 Hz.
    a.Setup(VideoCodecType::YUV420P, {1, 25}, 640, 360, ColorSpace::BT_601);
    EXPECT_TRUE(a.IsValidVideoFormat());
    EXPECT_TRUE(a.IsRasterVideoFormat());
    EXPECT_FALSE(a.IsCompressedVideoFormat());
    // The conversion gives the object itself for its own media kind and null for another, so
    // callers can use it as a type test.
    EXPECT_EQ(static_cast<VideoFormat*>(a), &a);
    EXPECT_EQ(static_cast<media::AudioFormat*>(a), nullptr);

    VideoFormat b = a;
    b.SetColorSpace(ColorSpace::JPEG);
    EXPECT_TRUE(a == b);  // the colour space does not count
    b.SetFrameRate({2, 50});
    EXPECT_TRUE(a == b);  // periods compare by value
    // A period with a zero numerator makes the whole format invalid, even with a good type and
    // size.
    b.SetFrameRate({0, 25});
    EXPECT_FALSE(b.IsValidVideoFormat());
    EXPECT_FALSE(a == b);

    VideoFormat h264, h265;
    h264.Setup(VideoCodecType::H264AVC, {1, 25}, 640, 360, ColorSpace::BT_709);
    // Copied before the record is attached, so h265 has none yet. It also keeps the type H264AVC,
    // which leaves the record as the only difference in the comparisons below.
    h265 = h264;
    h264.SetCodecSpecificPars(VideoFormat::CreateCodecParameters(VideoCodecType::H264AVC));
    EXPECT_FALSE(h264 == h265);  // a record against none
    h265.SetCodecSpecificPars(VideoFormat::CreateCodecParameters(VideoCodecType::H265HEVC));
    EXPECT_FALSE(h264 == h265);  // records of different classes
    VideoFormat other264 = h264;
    // A separately built record replaces the shared one, so equality here must look at the
    // records' class and contents and not at their addresses.
    other264.SetCodecSpecificPars(std::make_shared<media::H264VideoCodecParameters>());
    EXPECT_TRUE(h264 == other264);

    // Clone shares the record.
    EXPECT_EQ(h264.Clone()->GetCodecSpecificParameters(), h264.GetCodecSpecificParameters());
}

TEST(VideoFormat, CreateCodecParametersByType) {
    auto pars = VideoFormat::CreateCodecParameters(VideoCodecType::H264AVC);
    ASSERT_TRUE(pars);
    EXPECT_NE(static_cast<media::H264VideoCodecParameters*>(*pars), nullptr);
    // A record converts to null for a class it does not have, which is how these checks tell the
    // classes apart.
    EXPECT_EQ(static_cast<media::H265VideoCodecParameters*>(*pars), nullptr);
    EXPECT_NE(static_cast<media::Mpeg2VideoCodecParameters*>(*VideoFormat::CreateCodecParameters(VideoCodecType::MPEG2)), nullptr);
    EXPECT_NE(static_cast<media::Mpeg4VideoCodecParameters*>(*VideoFormat::CreateCodecParameters(VideoCodecType::MPEG4P2)), nullptr);
    EXPECT_NE(static_cast<media::H265VideoCodecParameters*>(*VideoFormat::CreateCodecParameters(VideoCodecType::H265HEVC)), nullptr);
    // VC_OTHER is a compressed type but has no record class, so callers must expect null for it as
    // well as for raster types.
    EXPECT_EQ(VideoFormat::CreateCodecParameters(VideoCodecType::VC_OTHER), nullptr);
    EXPECT_EQ(VideoFormat::CreateCodecParameters(VideoCodecType::YUV420P), nullptr);
}

TEST(VideoFormat, JsonRoundTripAndDefaults) {
    VideoFormat f;
    f.Setup(VideoCodecType::YUYV422, {1001, 30000}, 640, 360, ColorSpace::BT_709);
    JSON::Value json;
    f.GetToJson(json);
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"CodecType"]), L"YUYV422");
    EXPECT_EQ(static_cast<unsigned>(json[L"FrameRate"][0]), 1001u);
    EXPECT_EQ(static_cast<unsigned>(json[L"FrameRate"][1]), 30000u);
    EXPECT_EQ(static_cast<const std::wstring&>(json[L"ColorsSp"]), L"BT_709");
    // Without a codec record the member is left out altogether, not written as null.
    EXPECT_EQ(json.Find(L"CodecPars"), nullptr);

    VideoFormat back;
    EXPECT_TRUE(back.SetFromJson(json));
    EXPECT_TRUE(back == f);
    // Checked separately because equality ignores the colour space.
    EXPECT_EQ(back.GetColorSpace(), ColorSpace::BT_709);
    EXPECT_EQ(back.GetRequiredBufferSize(), f.GetRequiredBufferSize());

    JSON::Value partial;
    ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(LR"({"CodecType":"YUV420P","Width":640,"Height":360})"), partial));
    // back still holds the previous format, so members absent from the document must be reset: the
    // period goes from 1001/30000 to 0/0 and the colour space from BT_709 to Undefined.
    EXPECT_TRUE(back.SetFromJson(partial));
    EXPECT_EQ(back.GetFrameRate().numerator, 0u);
    EXPECT_EQ(back.GetFrameRate().denominator, 0u);
    EXPECT_EQ(back.GetColorSpace(), ColorSpace::Undefined);
    EXPECT_EQ(back.GetNumberOfPlanes(), 3u);
    // A successful read does not mean a usable format: with no frame period it is still invalid.
    EXPECT_FALSE(back.IsValidVideoFormat());

    // Members of the wrong type read as their defaults.
    JSON::Value wrong;
    ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(LR"({"CodecType":5,"Width":-3,"Height":"x","ColorsSp":7,"FrameRate":[1]})"), wrong));
    EXPECT_TRUE(back.SetFromJson(wrong));
    EXPECT_EQ(back.GetCodecType(), VideoCodecType::Undefined);
    // The width of 640 from the last read must not survive, and -3 must become 0, not wrap round
    // to a huge unsigned number.
    EXPECT_EQ(back.GetPixelWidth(), 0u);
    EXPECT_EQ(back.GetPixelHeight(), 0u);
    EXPECT_EQ(back.GetFrameRate().denominator, 0u);
}

// The codec record travels under the member the writer uses, and the older "_CodecPars" still
// reads.
TEST(VideoFormat, CodecRecordSurvivesTheJsonRoundTrip) {
    VideoFormat f;
    f.Setup(VideoCodecType::H264AVC, {1, 25}, 1280, 720, ColorSpace::BT_709);
    f.SetCodecSpecificPars(VideoFormat::CreateCodecParameters(VideoCodecType::H264AVC));
    JSON::Value json;
    f.GetToJson(json);
    ASSERT_NE(json.Find(L"CodecPars"), nullptr);

    VideoFormat back;
    EXPECT_TRUE(back.SetFromJson(json));
    ASSERT_TRUE(back.GetCodecSpecificParameters());
    // This covers the record too, since a format with a record never equals one without.
    EXPECT_TRUE(back == f);

    JSON::Value old;
    ASSERT_TRUE(JSON::Value::Parse(std::wstring_view(LR"({"CodecType":"MPEG2","Width":720,"Height":576,"FrameRate":[1,25],"_CodecPars":{}})"), old));
    EXPECT_TRUE(back.SetFromJson(old));
    ASSERT_TRUE(back.GetCodecSpecificParameters());
    // back held an H.264 record until now. The class comes from CodecType, and an empty object is
    // enough to create the record.
    EXPECT_NE(static_cast<media::Mpeg2VideoCodecParameters*>(*back.GetCodecSpecificParameters()), nullptr);
}

TEST(VideoFormat, DescriptionTexts) {
    VideoFormat f;
    f.Setup(VideoCodecType::YUYV422, {1, 25}, 640, 360, ColorSpace::BT_601);
    EXPECT_EQ(f.GetCodecDecriptionString(), L"YUYV422 640x360 25Hz YUV raster 4:2:2 BT_601 Single 1planes 1components ");
    f.Setup(VideoCodecType::BGRA32, {1001, 30000}, 4, 2, ColorSpace::RGB);
    // 30000/1001 is about 29.97, which prints as "30." with its point, while an exact 25 prints
    // bare. RGB formats show neither subsampling nor a matrix name.
    EXPECT_EQ(f.GetCodecDecriptionString(), L"BGRA32 4x2 30.Hz RGB raster 1planes 4components ");
    f.Setup(VideoCodecType::H264AVC, {0, 25}, 4, 2, ColorSpace::RGB);
    // Compressed formats leave out the raster and plane parts, and a zero period prints as invalid
    // instead of being divided by.
    EXPECT_EQ(f.GetCodecDecriptionString(), L"H264AVC 4x2 *invalid* FPS ");
    f.SetCodecType(static_cast<VideoCodecType>(18));
    EXPECT_EQ(f.GetCodecDecriptionString(), L"");
}
