/*
 * Checks the calls that set samples to the zero level of their format, in interleaved and planar
 * layout. One family picks channels by a bit mask and returns whether the format is supported; the
 * WithOffset family clears all channels within a window of frames that ends at the capacity. The
 * tests fill a block with a non-zero value, make the call, and compare the untouched samples as
 * well as the cleared ones, so a write outside the selection fails too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "convert/zero_fill.h"

namespace dsp_test::zero_fill_test {
namespace {

// Both bytes are non-zero, so a sample cleared only by half differs from kFull and from 0.
constexpr short kFull = 0x3333;

struct MaskCase {
    bool planar;
    std::uint64_t frames;
    std::uint32_t channels;
    std::uint32_t mask;
    // States the expected result per channel independently of the mask, so the check does not
    // repeat the bit arithmetic it is testing.
    std::function<bool(std::uint32_t channel)> cleared;
};

TEST(ZeroFill, MaskedClearTouchesExactlyTheSelectedChannels) {
    const auto none = [](std::uint32_t) { return false; };
    const auto all = [](std::uint32_t) { return true; };
    // The 40-channel rows guard the bit test: shifting a 32-bit value by 32 or more is undefined
    // in C++, and a shift count that wrapped would clear channel 32 along with channel 0.
    const MaskCase cases[] = {
        {false, 3, 2, 3, all},
        {false, 3, 2, 7, all},  // bit 2 lies above the channel count
        {false, 3, 2, 5, [](std::uint32_t k) { return k == 0; }},
        {false, 2, 32, 1, [](std::uint32_t k) { return k == 0; }},
        {false, 2, 32, 0xFFFFFFFF, all},
        {false, 2, 40, 0xFFFFFFFF, [](std::uint32_t k) { return k < 32; }},  // no bits beyond 32
        {false, 3, 3, 0, none},
        {false, 0, 3, 7, none},
        {true, 4, 3, 5, [](std::uint32_t k) { return k != 1; }},
        {true, 4, 40, 0x80000001, [](std::uint32_t k) { return k == 0 || k == 31; }},
        {true, 4, 2, 3, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.planar ? "planar" : "interleaved") << " frames " << c.frames
                                        << " channels " << c.channels << " mask " << c.mask);
        // Four guard samples follow the block; with 0 frames they are all there is.
        std::vector<short> block(c.frames * c.channels + 4, kFull);
        const bool ok =
            c.planar ? dsp::ZeroPlanarSamples(block.data(), 16, false, c.frames, c.channels, c.mask)
                     : dsp::ZeroInterleavedSamples(block.data(), 16, false, c.frames, c.channels, c.mask);
        EXPECT_TRUE(ok);
        for (std::uint64_t f = 0; f < c.frames; ++f) {
            for (std::uint32_t k = 0; k < c.channels; ++k) {
                // Planar with 4 frames: channel 2, frame 1 is sample 2 * 4 + 1 = 9. Interleaved
                // with 2 channels: frame 2, channel 0 is sample 2 * 2 + 0 = 4.
                const std::uint64_t i = c.planar ? k * c.frames + f : f * c.channels + k;
                EXPECT_EQ(block[i], c.cleared(k) ? 0 : kFull) << "frame " << f << " channel " << k;
            }
        }
        for (std::size_t i = c.frames * c.channels; i < block.size(); ++i) {
            EXPECT_EQ(block[i], kFull) << "past the block";
        }
    }
}

TEST(ZeroFill, ClearedSamplesHoldTheZeroLevelOfTheirType) {
    // unsigned char silence is 128, not full-scale negative 0.
    std::vector<unsigned char> u8(6, 200);
    ASSERT_TRUE(dsp::ZeroInterleavedSamples(u8.data(), 8, false, 3, 2, 1));
    EXPECT_EQ(u8, (std::vector<unsigned char>{128, 200, 128, 200, 128, 200}));
    // Works on the result of the call above: frame 1 of two planes of capacity 3 is samples 1 and
    // 4. Sample 4 already holds 128, so only sample 1 changes.
    dsp::ZeroPlanarSamplesWithOffset(u8.data(), 8, false, 1, 1, 3, 2);
    EXPECT_EQ(u8, (std::vector<unsigned char>{128, 128, 128, 200, 128, 200}));

    std::vector<unsigned char> s24(9, 0xFF);
    // A 24-bit sample takes 3 bytes, so 3 frames of one channel cover all 9.
    ASSERT_TRUE(dsp::ZeroPlanarSamples(s24.data(), 24, false, 3, 1, 1));
    EXPECT_EQ(s24, std::vector<unsigned char>(9, 0));

    std::vector<float> f(4, -1.0f);
    dsp::ZeroInterleavedSamplesWithOffset(f.data(), 32, true, 0, 4, 4, 1);
    for (float x : f) {
        EXPECT_EQ(x, 0.0f);
        // -0.0f compares equal to 0.0f, so the sign needs its own check.
        EXPECT_FALSE(std::signbit(x));
    }
    std::vector<double> d(2, -1.0);
    ASSERT_TRUE(dsp::ZeroInterleavedSamples(d.data(), 64, true, 1, 2, 3));
    EXPECT_FALSE(std::signbit(d[0]) || std::signbit(d[1]));
    EXPECT_EQ(d[1], 0.0);
}

TEST(ZeroFill, WindowedClearEndsAtTheCapacity) {
    struct Case {
        bool planar;
        std::uint64_t offset, count, capacity;
        std::uint32_t channels;
        // Indices count samples, not frames: frames 6 and 7 of 2 interleaved channels are 12 to
        // 15, while frames 2 to 4 of planes of capacity 8 start at 2, 10 and 18.
        std::vector<int> cleared;  // sample indices
    };
    // An offset at the capacity clears nothing, and a count past it is cut: offset 6, count 10,
    // capacity 8 leaves 2 frames. In planar layout the cut applies to each plane.
    const Case cases[] = {
        {false, 8, 4, 8, 1, {}},
        {false, 6, 10, 8, 1, {6, 7}},
        {false, 3, 0, 8, 1, {}},
        {false, 6, 10, 8, 2, {12, 13, 14, 15}},
        {false, 0, 20, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
        {true, 2, 3, 8, 3, {2, 3, 4, 10, 11, 12, 18, 19, 20}},
        {true, 0, 8, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
        {true, 0, 5, 8, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.planar ? "planar" : "interleaved") << " offset " << c.offset
                                        << " count " << c.count << " capacity " << c.capacity);
        // Sized for 3 channels, the most a case uses, plus 2 guard samples; comparing the whole
        // block exposes an overrun.
        std::vector<short> block(c.capacity * 3 + 2, kFull);
        if (c.planar) {
            dsp::ZeroPlanarSamplesWithOffset(block.data(), 16, false, c.offset, c.count, c.capacity,
                                             c.channels);
        } else {
            dsp::ZeroInterleavedSamplesWithOffset(block.data(), 16, false, c.offset, c.count, c.capacity,
                                                  c.channels);
        }
        std::vector<short> want(block.size(), kFull);
        for (int i : c.cleared) {
            want[i] = 0;
        }
        EXPECT_EQ(block, want);
    }
}

TEST(ZeroFill, UnsupportedFormatsWriteNothing) {
    std::vector<short> block(8, kFull);
    EXPECT_FALSE(dsp::ZeroInterleavedSamples(block.data(), 12, false, 4, 2, 3));
    EXPECT_FALSE(dsp::ZeroPlanarSamples(block.data(), 24, true, 4, 2, 3));
    // The WithOffset calls are judged by the block alone, which must still be full after all four
    // rejected formats.
    dsp::ZeroInterleavedSamplesWithOffset(block.data(), 16, true, 0, 4, 4, 2);
    dsp::ZeroPlanarSamplesWithOffset(block.data(), 64, false, 0, 4, 4, 2);
    EXPECT_EQ(block, std::vector<short>(8, kFull));
    // Zero frames in a supported format count as success, unlike an unsupported format, though
    // both write nothing.
    EXPECT_TRUE(dsp::ZeroInterleavedSamples(block.data(), 16, false, 0, 2, 3));
    EXPECT_EQ(block, std::vector<short>(8, kFull));
}

}  // namespace
}  // namespace dsp_test::zero_fill_test
