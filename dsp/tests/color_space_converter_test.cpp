/*
 * Checks the conversion between RGB and Y'CbCr, and between two Y'CbCr spaces, in three ways:
 * against a floating-point reference, against literal coefficients and pixel bytes, and by
 * comparing one form of the converter with another. A pair form converts two pixels held in words
 * or in six packed bytes; a buffer form walks memory and returns whether it accepted its
 * arguments. The vector-width test takes the pair forms as its expected output, so it leans on the
 * tests that hold those to literal values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "convert/simd_convert_x86.h"
#include "image/color_space_converter.h"

namespace {

// kr and kb are the luma weights of red and blue; green takes what is left of 1. With full set,
// luma and chroma use 0 to 255; otherwise luma runs from 16 to 235 and chroma from 16 to 240.
struct CscTestSpace {
    const char* name;
    double kr, kb;
    bool full;
};

// BT.601 and JPEG share their weights and differ only in range, so an error in range scaling shows
// up apart from one in the matrix. The vector-width test picks these two by index, 0 and 3, so
// keep the order.
constexpr CscTestSpace kCscTestSpaces[] = {
    {"BT.601", 0.299, 0.114, false},
    {"BT.709", 0.2126, 0.0722, false},
    {"BT.2020", 0.2627, 0.0593, false},
    {"JPEG", 0.299, 0.114, true},
};

// Straight from the definition, in floating point: the fixed-point result may differ by one
// step at most.
struct CscReferenceYuv {
    double y, u, v;
};

// Pure red in limited BT.601: y = 0.299 * 255 = 76.245, so luma is 16 + 76.245 * 219/255 = 81.5;
// cr = 178.755 / 1.402 = 127.5, which 224/255 scales to 112, giving 240. The divisors keep cb and
// cr within half the input range on either side of zero.
CscReferenceYuv CscReference(const CscTestSpace& s, double r, double g, double b) {
    const double kg = 1.0 - s.kr - s.kb;
    const double y = s.kr * r + kg * g + s.kb * b;
    const double cb = (b - y) / (2.0 * (1.0 - s.kb));
    const double cr = (r - y) / (2.0 * (1.0 - s.kr));
    const double ys = s.full ? 1.0 : 219.0 / 255.0;
    const double cs = s.full ? 1.0 : 224.0 / 255.0;
    auto clamp = [](double x) { return std::fmin(255.0, std::fmax(0.0, x)); };
    return {clamp((s.full ? 0.0 : 16.0) + y * ys), clamp(128.0 + cb * cs), clamp(128.0 + cr * cs)};
}

// Index 0 is the lowest byte. In a YUYV word 0 and 2 are the two lumas, 1 is U and 3 is V.
unsigned CscByte(unsigned word, int index) {
    return (word >> (8 * index)) & 0xFF;
}

}  // namespace

TEST(ColorSpaceConverter, WhiteAndBlackInEachSpace) {
    for (const auto& s : kCscTestSpaces) {
        SCOPED_TRACE(s.name);
        const image::ColorSpaceConverter csc(s.kr, s.kb, s.full);
        // From the high byte down the word reads V, Y1, U, Y0: limited white is luma 0xEB (235)
        // with both chromas at the neutral 0x80.
        EXPECT_EQ(csc.BGR2YUYV(0x00FFFFFF, 0x00FFFFFF), s.full ? 0x80FF80FFu : 0x80EB80EBu);
        EXPECT_EQ(csc.BGR2YUYV(0, 0), s.full ? 0x80008000u : 0x80108010u);
        // The top byte of a pixel word is not a colour component.
        EXPECT_EQ(csc.BGR2YUYV(0xFF000000, 0xFF000000), csc.BGR2YUYV(0, 0));
        // Every grey has neutral chroma.
        for (unsigned v = 0; v < 256; ++v) {
            // The multiplication copies v into all three colour bytes, 0x12 becoming 0x121212; v
            // stays below 256, so nothing carries from one to the next.
            const unsigned grey = v * 0x010101u;
            const unsigned w = csc.BGR2YUYV(grey, grey);
            // Exact, with no tolerance. The U row of the limited BT.601 table sums to -9713 -
            // 19070 + 28784 = 1, a leftover of truncation worth under 0.004 of a step at v = 255,
            // so it must not move the result off 128.
            ASSERT_EQ(CscByte(w, 1), 128u) << v;
            ASSERT_EQ(CscByte(w, 3), 128u) << v;
            ASSERT_EQ(CscByte(w, 0), CscByte(w, 2));
        }
    }
}

TEST(ColorSpaceConverter, ColoursAgreeWithTheFloatingDefinition) {
    const unsigned colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF,
                                0xFF00FF, 0x808080, 0x123456, 0xC0A030, 0x010203};
    for (const auto& s : kCscTestSpaces) {
        SCOPED_TRACE(s.name);
        const image::ColorSpaceConverter csc(s.kr, s.kb, s.full);
        for (unsigned c : colours) {
            const double r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
            const auto ref = CscReference(s, r, g, b);
            // The same colour twice makes the pair average equal to that colour, so the chroma can
            // be held against the single-pixel reference.
            const unsigned w = csc.BGR2YUYV(c, c);
            EXPECT_NEAR(CscByte(w, 0), ref.y, 1.0) << std::hex << c;
            EXPECT_NEAR(CscByte(w, 1), ref.u, 1.0) << std::hex << c;
            EXPECT_NEAR(CscByte(w, 3), ref.v, 1.0) << std::hex << c;
        }
    }
}

TEST(ColorSpaceConverter, ChromaComesFromThePairAverageAndLumaFromEachPixel) {
    const image::ColorSpaceConverter csc(0.299, 0.114, false);
    // Red then blue: each luma is its own pixel's, the chroma that of the rounded-up average
    // (0x80, 0x00, 0x80).
    const unsigned w = csc.BGR2YUYV(0xFF0000, 0x0000FF);
    // Each luma is compared with the same byte of a word made from two equal pixels, so lumas that
    // were swapped or averaged would differ.
    EXPECT_EQ(CscByte(w, 0), CscByte(csc.BGR2YUYV(0xFF0000, 0xFF0000), 0));
    EXPECT_EQ(CscByte(w, 2), CscByte(csc.BGR2YUYV(0x0000FF, 0x0000FF), 2));
    // (255 + 0 + 1) / 2 = 128 for red and for blue; rounding down would give 0x7F.
    const unsigned avg = csc.BGR2YUYV(0x800080, 0x800080);
    EXPECT_EQ(CscByte(w, 1), CscByte(avg, 1));
    EXPECT_EQ(CscByte(w, 3), CscByte(avg, 3));
}

TEST(ColorSpaceConverter, FullRangeSaturatedChromaStaysInByteRange) {
    // Pure blue and pure red reach +0.5 chroma, which is 255.5 in full range: it must clip,
    // not wrap to 0.
    const image::ColorSpaceConverter csc(0.299, 0.114, true);
    EXPECT_EQ(CscByte(csc.BGR2YUYV(0x0000FF, 0x0000FF), 1), 255u);
    EXPECT_EQ(CscByte(csc.BGR2YUYV(0xFF0000, 0xFF0000), 3), 255u);
}

TEST(ColorSpaceConverter, InverseMatrixUndoesTheForwardMatrix) {
    for (const auto& s : kCscTestSpaces) {
        const image::ColorSpaceConverter csc(s.kr, s.kb, s.full);
        // These matrices carry no range scaling: the same 2(1 - Kr) is expected below for limited
        // and full spaces, and the 219/255 and 224/255 factors show only in the fixed-point
        // tables.
        const math::Matrix3x3& m = csc.MatrixDir();
        const math::Matrix3x3& inv = csc.MatrixInv();
        for (unsigned r = 0; r < 3; ++r) {
            for (unsigned c = 0; c < 3; ++c) {
                double sum = 0;
                for (unsigned k = 0; k < 3; ++k)
                    sum += inv(r, k) * m(k, c);
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << s.name << " " << r << c;
            }
        }
        // R = Y + 2(1 - Kr) Cr, B = Y + 2(1 - Kb) Cb.
        EXPECT_NEAR(inv(0, 2), 2.0 * (1.0 - s.kr), 1e-12);
        EXPECT_NEAR(inv(2, 1), 2.0 * (1.0 - s.kb), 1e-12);
    }
    // Weights with a singular matrix leave the inverse table zero.
    const image::ColorSpaceConverter singular(0.5, 0.5, false);
    // Kr = Kb = 0.5 leaves green a weight of 0; then cb = 0.5b - 0.5r and cr is its exact
    // negative, so two rows depend on each other and no inverse exists.
    for (int32_t d : singular.CoefInv())
        EXPECT_EQ(d, 0);
}

TEST(ColorSpaceConverter, FixedPointTables) {
    using Table = image::ColorSpaceConverter::Coefficients;
    const image::ColorSpaceConverter limited(0.299, 0.114, false);
    const image::ColorSpaceConverter full(0.299, 0.114, true);
    const image::ColorSpaceConverter bt709(0.2126, 0.0722, false);
    const image::BiColorSpaceConverter same(limited, limited);
    // The first argument is the space converted to, the second the space converted from: BT.709
    // in, BT.601 out.
    const image::BiColorSpaceConverter dual(limited, bt709);
    // Coefficients are scaled by 65536 and cut toward zero: 0.299 * 219/255 * 65536 = 16828.9 is
    // expected as 16828, and red's weight in U, -9713.9, as -9713. Forward tables have rows Y, U,
    // V over columns R, G, B; inverse tables have rows R, G, B over columns Y, U, V.
    struct Case {
        const char* name;
        Table got, expected;
    } const cases[] = {
        {"601 limited dir", limited.CoefDir(), {16828, 33038, 6416, -9713, -19070, 28784, 28784, -24103, -4681}},
        {"601 limited inv", limited.CoefInv(), {76309, 0, 104597, 76309, -25674, -53278, 76309, 132201, 0}},
        {"601 full dir", full.CoefDir(), {19595, 38469, 7471, -11058, -21709, 32768, 32768, -27439, -5328}},
        // The first element of the inverse is just below 1.0, so 65535 there and 65536 below.
        {"601 full inv", full.CoefInv(), {65535, 0, 91881, 65536, -22553, -46801, 65536, 116129, 0}},
        {"same space", same.CoefBi(), {65536, 0, 0, 0, 65536, 0, 0, 0, 65536}},
        {"709 to 601", dual.CoefBi(), {65536, 6657, 12850, 0, 64871, -7251, 0, -4748, 64447}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
}

namespace {

// The first value goes into the lowest byte, so {81, 90, 81, 240} gives 0xF0515A51. Values are not
// masked and must fit a byte, and there may be at most eight, since a ninth would shift by 64.
uint64_t CscBytes(std::initializer_list<unsigned> bytes) {
    uint64_t word = 0;
    int shift = 0;
    for (unsigned b : bytes) {
        word |= uint64_t(b) << shift;
        shift += 8;
    }
    return word;
}

}  // namespace

TEST(ColorSpaceConverter, PixelTable) {
    const image::ColorSpaceConverter limited(0.299, 0.114, false);
    const image::ColorSpaceConverter full(0.299, 0.114, true);
    const image::ColorSpaceConverter bt709(0.2126, 0.0722, false);
    const image::BiColorSpaceConverter same(limited, limited);
    // BT.709 red (63, 102, 240) has offsets 47, -26 and 112 from black and neutral. Luma becomes
    // 16 + 47 + (6657 * -26 + 12850 * 112) / 65536 = 82.3, and U becomes 128 + (64871 * -26 - 7251
    // * 112) / 65536 = 89.9, which the table below expects as 89.
    const image::BiColorSpaceConverter dual(limited, bt709);
    // Source and destination are the same four bytes, so the converter must read a pair before
    // writing it. EXPECT is used because a gtest ASSERT cannot return from a lambda that yields a
    // value.
    auto dualWord = [](const image::BiColorSpaceConverter& bi, uint64_t yuyv) {
        uint8_t bytes[4];
        for (int i = 0; i < 4; ++i)
            bytes[i] = uint8_t(yuyv >> (8 * i));
        EXPECT_TRUE(bi.YUYV2YUYV(bytes, bytes, 2));  // in place
        return CscBytes({bytes[0], bytes[1], bytes[2], bytes[3]});
    };
    const unsigned red = 0xFF0000, blue = 0x0000FF, white = 0xFFFFFF;
    // Grey 128 becomes 16 + 128 * 219/255 = 125.9, so 126; back, (126 - 16) * 76309 / 65536 =
    // 128.08 is taken up to 129. Luma 5 lies below 16 and clamps to 0. Full-range red beside black
    // averages to (128, 0, 0), hence V = 128 + 64 = 192. Converting a space to itself still limits
    // the bytes: 5 rises to 16 and 250 drops to 240.
    struct Case {
        const char* name;
        uint64_t got, expected;
    } const cases[] = {
        {"white", limited.BGR2YUYV(white, white), CscBytes({235, 128, 235, 128})},
        {"black", limited.BGR2YUYV(0, 0), CscBytes({16, 128, 16, 128})},
        {"red", limited.BGR2YUYV(red, red), CscBytes({81, 90, 81, 240})},
        {"red as RGB", limited.RGB2YUYV(0xFF, 0xFF), CscBytes({81, 90, 81, 240})},
        {"red as UYVY", limited.BGR2UYVY(red, red), CscBytes({90, 81, 240, 81})},
        {"red back", limited.YUYV2RGB(unsigned(CscBytes({81, 90, 81, 240}))),
         CscBytes({255, 0, 0, 255, 255, 0, 0, 255})},
        {"red back as BGR", limited.YUYV2BGR(unsigned(CscBytes({81, 90, 81, 240}))),
         CscBytes({0, 0, 255, 255, 0, 0, 255, 255})},
        {"red back from UYVY", limited.UYVY2RGB(unsigned(CscBytes({90, 81, 240, 81}))),
         CscBytes({255, 0, 0, 255, 255, 0, 0, 255})},
        {"grey", limited.BGR2YUYV(0x808080, 0x808080), CscBytes({126, 128, 126, 128})},
        {"grey back rounds up", limited.YUYV2RGB(unsigned(CscBytes({126, 128, 126, 128}))),
         CscBytes({129, 129, 129, 255, 129, 129, 129, 255})},
        {"below black", limited.YUYV2RGB(unsigned(CscBytes({5, 128, 5, 128}))), CscBytes({0, 0, 0, 255, 0, 0, 0, 255})},
        {"full white", full.BGR2YUYV(white, white), CscBytes({255, 128, 255, 128})},
        {"full blue", full.BGR2YUYV(blue, blue), CscBytes({29, 255, 29, 107})},
        {"full red", full.BGR2YUYV(red, red), CscBytes({76, 85, 76, 255})},
        {"full red beside black", full.BGR2YUYV(red, 0), CscBytes({76, 106, 0, 192})},
        {"same space limits", dualWord(same, CscBytes({5, 250, 100, 128})), CscBytes({16, 240, 100, 128})},
        {"709 white to 601", dualWord(dual, CscBytes({235, 128, 235, 128})), CscBytes({235, 128, 235, 128})},
        {"709 red to 601", dualWord(dual, CscBytes({63, 102, 63, 240})), CscBytes({82, 89, 82, 240})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name << std::hex << " got 0x" << c.got << " expected 0x" << c.expected;
}

TEST(ColorSpaceConverter, AlphaBytes) {
    const image::ColorSpaceConverter csc(0.299, 0.114, false);
    // Red then black, each with its own alpha.
    const uint8_t rgba[8] = {255, 0, 0, 7, 0, 0, 0, 9};
    const uint8_t rgb[6] = {255, 0, 0, 0, 0, 0};
    // The layout is Y0 U A0 Y1 V A1, so the alphas sit at 2 and 5 and the lumas at 0 and 3.
    uint8_t packed[6] = {};
    ASSERT_TRUE(csc.RGB2YUAYVA(packed, rgba, 2, 4));
    EXPECT_EQ(packed[2], 7);
    EXPECT_EQ(packed[5], 9);
    EXPECT_EQ(packed[0], 81);
    EXPECT_EQ(packed[3], 16);
    // Three-byte pixels carry no alpha, so both must become 255, replacing the 7 and 9 left by the
    // call before.
    ASSERT_TRUE(csc.RGB2YUAYVA(packed, rgb, 2, 3));
    EXPECT_EQ(packed[2], 255);
    EXPECT_EQ(packed[5], 255);
    uint8_t pair[6];
    // In the word form alpha is the top byte: 0x07FF0000 is red with alpha 7. The buffer call is
    // repeated after it because packed now holds the alphas of the three-byte input.
    csc.BGR2YUAYVA(0x07FF0000u, 0x09000000u, pair);
    ASSERT_TRUE(csc.RGB2YUAYVA(packed, rgba, 2, 4));
    EXPECT_EQ(std::vector<uint8_t>(pair, pair + 6), std::vector<uint8_t>(packed, packed + 6));
    // Back: alpha from the packed bytes, or 255 from YUYV.
    EXPECT_EQ(csc.YUAYVA2RGB(packed) >> 24 & 0xFF, 7u);
    // The 64-bit result holds two four-byte pixels, the first one lowest, so the second alpha is
    // the top byte.
    EXPECT_EQ(csc.YUAYVA2BGR(packed) >> 56, 9u);
    uint8_t out[8] = {};
    ASSERT_TRUE(csc.YUAYVA2BGR(out, packed, 2, 4));
    EXPECT_EQ(out[3], 7);
    EXPECT_EQ(out[7], 9);
    const uint8_t yuyv[4] = {81, 90, 81, 240};
    // out still holds alphas 7 and 9 from the call above, so the 255s expected next must really be
    // written.
    ASSERT_TRUE(csc.YUYV2RGB(out, yuyv, 2, 4));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
}

TEST(ColorSpaceConverter, BufferArgumentsRefusedWithDestinationUntouched) {
    const image::ColorSpaceConverter csc(0.299, 0.114, false);
    const image::BiColorSpaceConverter bi(csc, csc);
    const std::vector<uint8_t> src(64, 200);
    // The count is in pixels, and two of them share one chroma pair, so 3 is refused; a pixel must
    // take 3 or 4 bytes. A count of 0 succeeds and writes nothing, which is why the accepted rows
    // expect an unchanged destination too.
    struct Case {
        unsigned count;
        int pixelSize;
        bool ok;
    } const cases[] = {{3, 4, false}, {2, 2, false}, {2, 5, false}, {0, 4, true}, {0, 3, true}};
    using Op = bool (image::ColorSpaceConverter::*)(void*, const void*, unsigned, int) const;
    // The member-pointer type picks the buffer overload, as these names also have pair forms.
    const Op ops[] = {&image::ColorSpaceConverter::RGB2YUYV,   &image::ColorSpaceConverter::BGR2YUYV,
                      &image::ColorSpaceConverter::RGB2UYVY,   &image::ColorSpaceConverter::BGR2UYVY,
                      &image::ColorSpaceConverter::RGB2YUAYVA, &image::ColorSpaceConverter::BGR2YUAYVA,
                      &image::ColorSpaceConverter::YUYV2RGB,   &image::ColorSpaceConverter::UYVY2RGB,
                      &image::ColorSpaceConverter::YUAYVA2RGB, &image::ColorSpaceConverter::YUAYVA2BGR};
    for (const Case& c : cases) {
        for (size_t i = 0; i < std::size(ops); ++i) {
            std::vector<uint8_t> dst(64, 0xA5);
            EXPECT_EQ((csc.*ops[i])(dst.data(), src.data(), c.count, c.pixelSize), c.ok) << i << " " << c.count;
            EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xA5)) << i << " " << c.count << " " << c.pixelSize;
        }
    }
    std::vector<uint8_t> dst(64, 0xA5);
    EXPECT_FALSE(bi.YUYV2YUYV(dst.data(), src.data(), 3));
    EXPECT_FALSE(bi.UYVY2UYVY(dst.data(), src.data(), 1));
    EXPECT_TRUE(bi.YUYV2YUYV(dst.data(), src.data(), 0));
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xA5));
}

namespace {

// Holds the converter's vector forms to a level for one scope.
class CscSimdCap {
public:
    explicit CscSimdCap(dsp::kernels::simd::SimdLevel level) { dsp::kernels::simd::SetSimdLevelCap(level); }
    // Sets the cap to Avx512 whatever it was before, so a guard inside another guard's scope would
    // lift the outer cap early.
    ~CscSimdCap() { dsp::kernels::simd::SetSimdLevelCap(dsp::kernels::simd::SimdLevel::Avx512); }
    // A copy's destructor would lift the cap while the original still needs it.
    CscSimdCap(const CscSimdCap&) = delete;
    CscSimdCap& operator=(const CscSimdCap&) = delete;
};

}  // namespace

TEST(ColorSpaceConverter, BufferFormsGiveThePairFormsBytesAtEveryVectorWidth) {
    // Every luma against a grid of chroma pairs, both chroma edges included; an odd number of
    // pairs, read from and written to unaligned addresses.
    std::vector<uint8_t> yuv;  // Y0 U Y1 V
    // U takes 52 values, 0 to 255 by 5. V takes 38: steps of 7 reach 252, then 255 is added by
    // hand. That makes 256 * 52 * 38 = 505856 pairs, an even number, so the extra pair below is
    // appended.
    for (unsigned y = 0; y < 256; ++y) {
        for (unsigned u = 0; u < 256; u += 5) {
            for (unsigned v = 0; v < 256; v = v == 252 ? 255 : v + 7) {
                // The second luma is derived from y and u so that it mostly differs from the
                // first; equal lumas would hide a swap of the two pixels.
                yuv.insert(yuv.end(), {uint8_t(y), uint8_t(u), uint8_t((y * 7 + u) & 255), uint8_t(v)});
            }
        }
    }
    if (yuv.size() / 4 % 2 == 0)
        yuv.insert(yuv.end(), {1, 2, 3, 4});
    const unsigned pairs = unsigned(yuv.size() / 4);
    // Ties a buffer form to the pair form that must agree with it. For the four-byte layouts the
    // lambda builds the word with p[0] lowest, matching the order in memory; the six-byte forms
    // read the bytes themselves.
    struct Form {
        const char* name;
        int bytes;  // a packed pair
        bool (image::ColorSpaceConverter::*buffer)(void*, const void*, unsigned, int) const;
        uint64_t (*pair)(const image::ColorSpaceConverter&, const uint8_t*);
    } const forms[] = {
        {"YUYV2RGB", 4, &image::ColorSpaceConverter::YUYV2RGB,
         [](const image::ColorSpaceConverter& c, const uint8_t* p) {
             return c.YUYV2RGB(unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24);
         }},
        {"UYVY2RGB", 4, &image::ColorSpaceConverter::UYVY2RGB,
         [](const image::ColorSpaceConverter& c, const uint8_t* p) {
             return c.UYVY2RGB(unsigned(p[0]) | unsigned(p[1]) << 8 | unsigned(p[2]) << 16 | unsigned(p[3]) << 24);
         }},
        {"YUAYVA2RGB", 6, &image::ColorSpaceConverter::YUAYVA2RGB,
         [](const image::ColorSpaceConverter& c, const uint8_t* p) { return c.YUAYVA2RGB(p); }},
        {"YUAYVA2BGR", 6, &image::ColorSpaceConverter::YUAYVA2BGR,
         [](const image::ColorSpaceConverter& c, const uint8_t* p) { return c.YUAYVA2BGR(p); }},
    };
    using dsp::kernels::simd::SimdLevel;
    for (const CscTestSpace& space : {kCscTestSpaces[0], kCscTestSpaces[3]}) {
        const image::ColorSpaceConverter csc(space.kr, space.kb, space.full);
        for (const Form& form : forms) {
            // The packed input in the form's layout (YUAYVA: the alphas are the chroma bytes).
            std::vector<uint8_t> in(1 + size_t(pairs) * form.bytes);
            for (size_t i = 0; i < pairs; ++i) {
                const uint8_t* q = &yuv[4 * i];
                uint8_t* p = &in[1 + i * form.bytes];
                if (form.bytes == 6) {
                    // q is Y0 U Y1 V, so this is Y0 U A0 Y1 V A1 with V as the first alpha and U
                    // as the second. The alphas thus vary from pair to pair, and one taken from
                    // the wrong pixel shows up.
                    const uint8_t bytes[6] = {q[0], q[1], q[3], q[2], q[3], q[1]};
                    std::copy(bytes, bytes + 6, p);
                } else {
                    std::copy(q, q + 4, p);
                }
            }
            // Worked out once per form, before any cap is set, then compared with each level and
            // pixel size.
            std::vector<uint64_t> expected(pairs);
            for (size_t i = 0; i < pairs; ++i)
                expected[i] = form.pair(csc, &in[1 + i * form.bytes]);
            for (SimdLevel level : {SimdLevel::Sse2, SimdLevel::Avx2}) {
                const CscSimdCap cap(level);
                for (int size : {3, 4}) {
                    // Sized to the exact end of the output: with three-byte pixels there is no
                    // spare byte after the last one for a wider store to spill into.
                    std::vector<uint8_t> out(1 + size_t(pairs) * 2 * size);
                    ASSERT_TRUE((csc.*form.buffer)(out.data() + 1, in.data() + 1, 2 * pairs, size));
                    for (size_t i = 0; i < pairs; ++i) {
                        for (int b = 0; b < 2 * size; ++b) {
                            const int pixel = b / size, byte = b % size;
                            // The pair form's pixels are four bytes apart even when the buffer's
                            // are three. With size 3, b = 4 is pixel 1, byte 1, so it is read at
                            // bit 32 + 8 = 40.
                            ASSERT_EQ(out[1 + i * 2 * size + b], uint8_t(expected[i] >> (32 * pixel + 8 * byte)))
                                << space.name << " " << form.name << " level " << int(level) << " size " << size
                                << " pair " << i;
                        }
                    }
                }
            }
        }
    }
}
