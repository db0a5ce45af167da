/*
 * Table tests for the channel mask helpers: bits at or above the channel count are ignored, and a
 * count of 0 or above 32 gives not full, or no channels at all.
 */
#include <gtest/gtest.h>

#include "masks/channel_mask.h"

namespace dsp_test::channel_mask_test {
namespace {

TEST(ChannelMask, FullMaskIgnoresBitsAboveTheChannelCount) {
    struct Case {
        unsigned channels, mask;
        bool full;
    };
    const Case cases[] = {
        {32, 0xFFFFFFFF, true}, {32, 0x7FFFFFFF, false}, {32, 0, false},         {3, 0x0F, true},
        {3, 0x05, false},       {1, 0x03, true},         {0, 0xFFFFFFFF, false}, {33, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dsp::isChannelMaskFull(c.channels, c.mask), c.full)
            << c.channels << " channels, mask " << c.mask;
    }
}

TEST(ChannelMask, CountsTheEffectiveMaskAndReportsItsHighestBit) {
    struct Case {
        unsigned channels, mask, count, highest;
    };
    const Case cases[] = {
        {4, 0x0B, 3, 8}, {32, 0x80000001, 2, 0x80000000}, {4, 0xF0, 0, 0}, {33, 1, 0, 0}, {0, 1, 0, 0},
        {3, 0xFF, 3, 4},
    };
    for (const auto& c : cases) {
        // Seeded with a value no row expects, so the rows with highest 0 prove that the call
        // writes 0 instead of leaving the output alone. For 4 channels, 0x0B has bits 0, 1 and 3
        // set: count 3, highest 8.
        unsigned highest = 12345;
        EXPECT_EQ(dsp::MaskToNumChannels(c.channels, c.mask, &highest), c.count)
            << c.channels << " " << c.mask;
        EXPECT_EQ(highest, c.highest) << c.channels << " " << c.mask;
    }
    EXPECT_EQ(dsp::MaskToNumChannels(4, 0x0B, nullptr), 3u);
}

}  // namespace
}  // namespace dsp_test::channel_mask_test
