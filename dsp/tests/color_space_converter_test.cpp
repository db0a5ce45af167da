#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "image/color_space_converter.h"

namespace {

struct CscTestSpace {
    const char* name;
    double kr, kb;
    bool full;
};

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

unsigned CscByte(unsigned word, int index) {
    return (word >> (8 * index)) & 0xFF;
}

}  // namespace

TEST(ColorSpaceConverter, WhiteAndBlackInEachSpace) {
    for (const auto& s : kCscTestSpaces) {
        SCOPED_TRACE(s.name);
        const image::ColorSpaceConverter csc(s.kr, s.kb, s.full);
        EXPECT_EQ(csc.BGR2YUYV(0x00FFFFFF, 0x00FFFFFF), s.full ? 0x80FF80FFu : 0x80EB80EBu);
        EXPECT_EQ(csc.BGR2YUYV(0, 0), s.full ? 0x80008000u : 0x80108010u);
        // The top byte of a pixel word is not a colour component.
        EXPECT_EQ(csc.BGR2YUYV(0xFF000000, 0xFF000000), csc.BGR2YUYV(0, 0));
        // Every grey has neutral chroma.
        for (unsigned v = 0; v < 256; ++v) {
            const unsigned grey = v * 0x010101u;
            const unsigned w = csc.BGR2YUYV(grey, grey);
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
    EXPECT_EQ(CscByte(w, 0), CscByte(csc.BGR2YUYV(0xFF0000, 0xFF0000), 0));
    EXPECT_EQ(CscByte(w, 2), CscByte(csc.BGR2YUYV(0x0000FF, 0x0000FF), 2));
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
        const auto& m = csc.RgbToYuvMatrix();
        const auto& inv = csc.YuvToRgbMatrix();
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int k = 0; k < 3; ++k)
                    sum += inv[r][k] * m[k][c];
                EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-12) << s.name << " " << r << c;
            }
        }
        // R = Y + 2(1 - Kr) Cr, B = Y + 2(1 - Kb) Cb.
        EXPECT_NEAR(inv[0][2], 2.0 * (1.0 - s.kr), 1e-12);
        EXPECT_NEAR(inv[2][1], 2.0 * (1.0 - s.kb), 1e-12);
    }
}
