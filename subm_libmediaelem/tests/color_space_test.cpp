/*
 * Checks the color space names, the split into RGB and YUV kinds, and the packing of two RGB
 * pixels into one YUYV word. The numeric enum values index the expected names, so their order is
 * part of what is tested.
 */
#include <gtest/gtest.h>

#include "color-space.h"

using media::ColorSpace;

TEST(ColorSpace, NamesAndKinds) {
    const wchar_t* names[] = {L"Undefined", L"RGB",      L"BT_601", L"BT_709",
                              L"BT_2020",   L"FCC",      L"SMPTE240", L"JPEG"};
    for (uint32_t v = 0; v < 8; ++v) {
        const auto cs = static_cast<ColorSpace>(v);
        EXPECT_EQ(media::ColorSpaceToStr(cs), names[v]);
        EXPECT_EQ(media::StrToColorSpace(names[v]), cs);
        EXPECT_TRUE(media::IsValidColorSpace(cs));
        // Undefined (0) counts as an RGB space, and a value past the end belongs to neither kind.
        EXPECT_EQ(media::IsRgbColorSpace(cs), v <= 1) << v;
        EXPECT_EQ(media::IsYuvColorSpace(cs), v >= 2) << v;
    }
    EXPECT_EQ(media::ColorSpaceToStr(static_cast<ColorSpace>(8)), L"");
    EXPECT_FALSE(media::IsValidColorSpace(static_cast<ColorSpace>(8)));
    EXPECT_FALSE(media::IsYuvColorSpace(static_cast<ColorSpace>(8)));
    EXPECT_EQ(media::StrToColorSpace(L"jpeg"), ColorSpace::Undefined);
    EXPECT_EQ(media::StrToColorSpace(L"JPEG "), ColorSpace::Undefined);
}

TEST(ColorSpace, WhiteAndBlackPairsPerSpace) {
    struct Case {
        ColorSpace cs;
        // Each word holds two luma bytes with neutral chroma, 0x80, between them. Limited range
        // puts white at 0xEB (235) and black at 0x10 (16); full range uses 0xFF and 0x00.
        unsigned white, black;
    };
    // FCC converts as BT.601 and SMPTE240 as BT.709; only JPEG is full range.
    const Case cases[] = {
        {ColorSpace::BT_601, 0x80EB80EB, 0x80108010},  {ColorSpace::BT_709, 0x80EB80EB, 0x80108010},
        {ColorSpace::BT_2020, 0x80EB80EB, 0x80108010}, {ColorSpace::FCC, 0x80EB80EB, 0x80108010},
        {ColorSpace::SMPTE240, 0x80EB80EB, 0x80108010}, {ColorSpace::JPEG, 0x80FF80FF, 0x80008000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media::BGR2YUYV(c.cs, 0x00FFFFFF, 0x00FFFFFF), c.white) << media::ColorSpaceToStr(c.cs);
        EXPECT_EQ(media::BGR2YUYV(c.cs, 0, 0), c.black) << media::ColorSpaceToStr(c.cs);
    }
    // The matrix differs between the spaces: pure red is not the same pair everywhere.
    EXPECT_NE(media::BGR2YUYV(ColorSpace::BT_601, 0xFF0000, 0xFF0000),
              media::BGR2YUYV(ColorSpace::BT_709, 0xFF0000, 0xFF0000));
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::SMPTE240, 0xFF0000, 0xFF0000),
              media::BGR2YUYV(ColorSpace::BT_709, 0xFF0000, 0xFF0000));
    EXPECT_EQ(media::BGR2YUYV(ColorSpace::FCC, 0x123456, 0x654321),
              media::BGR2YUYV(ColorSpace::BT_601, 0x123456, 0x654321));

    // Spaces that are not YUV, including values outside the enum, give all ones for white, which
    // no YUV row above does.
    for (uint32_t v : {0u, 1u, 8u, 1000u})
        EXPECT_EQ(media::BGR2YUYV(static_cast<ColorSpace>(v), 0xFFFFFF, 0xFFFFFF), 0xFFFFFFFFu) << v;
}
