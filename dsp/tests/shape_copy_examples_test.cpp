// Worked examples of the windowed and shape-changing copies, index by index. They pin down the
// window and channel-map rules that the differential test's reference also follows.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "convert/copy_convert_audio.h"
#include "convert/interleaved_shape_copy.h"
#include "convert/layout_convert.h"
#include "convert/planar_shape_copy.h"
#include "convert/windowed_copy.h"

namespace dsp_test::shape_copy_examples_test {
namespace {

using dsp::AudioChannelPlacement;

constexpr short kKeep = -7;

std::vector<short> Numbered(std::size_t n, short first = 100) {
    std::vector<short> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Every destination sample: listed indices hold the listed values, all others kept kKeep.
void ExpectOnly(const std::vector<short>& dst, const std::vector<std::pair<std::size_t, short>>& written) {
    std::vector<short> want(dst.size(), kKeep);
    for (const auto& [i, v] : written) {
        want[i] = v;
    }
    EXPECT_EQ(dst, want);
}

TEST(ShapeCopyExamples, WholeBlockLayoutConversionRoundTrips) {
    const std::vector<short> interleaved = {10, 20, 11, 21, 12, 22};  // L0 R0 L1 R1 L2 R2
    std::vector<short> planar(6), back(6);
    ASSERT_TRUE(
        dsp::CopyConvertInterleavedToPlanar(planar.data(), 16, false, interleaved.data(), 3, 2, 16, false));
    EXPECT_EQ(planar, (std::vector<short>{10, 11, 12, 20, 21, 22}));
    ASSERT_TRUE(dsp::CopyConvertPlanarToInterleaved(back.data(), 16, false, planar.data(), 3, 2, 16, false));
    EXPECT_EQ(back, interleaved);
}

TEST(ShapeCopyExamples, WindowedCopiesStayInsideTheirWindow) {
    const auto planar = Numbered(16);  // 2 planes of capacity 8

    std::vector<short> inter(20, kKeep);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedWithOffset(inter.data(), 16, false, 10, planar.data(), 16,
                                                            false, 6, 8, 2),
              2u);
    ExpectOnly(inter, {{0, 106}, {1, 114}, {2, 107}, {3, 115}});

    const auto source = Numbered(10);  // 5 interleaved frames of 2 channels
    std::vector<short> plan(16, kKeep);
    EXPECT_EQ(dsp::CopyConvertInterleavedToPlanarWithOffset(plan.data(), 16, false, 6, 8, source.data(), 16,
                                                            false, 5, 2),
              2u);
    ExpectOnly(plan, {{6, 100}, {7, 102}, {14, 101}, {15, 103}});

    std::vector<short> dst(20, kKeep);  // 2 planes of capacity 10
    EXPECT_EQ(
        dsp::CopyConvertPlanarWithOffset(dst.data(), 16, false, 2, 10, planar.data(), 16, false, 5, 8, 2, 4),
        3u);
    ExpectOnly(dst, {{2, 105}, {3, 106}, {4, 107}, {12, 113}, {13, 114}, {14, 115}});
}

TEST(ShapeCopyExamples, SurplusDestinationChannelsGetTheZeroLevel) {
    // 2 interleaved channels, 3 frames, into 4 planes of capacity 8 at offset 6.
    const std::vector<unsigned char> src = {1, 2, 3, 4, 5, 6};
    std::vector<unsigned char> dst(32, 0x55);
    EXPECT_EQ(
        dsp::CopyConvertInterleavedToPlanarAudio(dst.data(), 8, false, 6, 8, 4, src.data(), 8, false, 3, 2),
        2u);
    std::vector<unsigned char> want(32, 0x55);
    want[6] = 1, want[7] = 3, want[14] = 2, want[15] = 4;
    want[22] = want[23] = want[30] = want[31] = 128;  // silence of unsigned char
    EXPECT_EQ(dst, want);

    // 1 planar channel (capacity 8, offset 6) into 2 interleaved channels.
    std::vector<unsigned char> plane(8);
    std::iota(plane.begin(), plane.end(), 10);
    std::vector<unsigned char> inter(20, 0x55);
    EXPECT_EQ(dsp::CopyConvertPlanarToInterleavedAudio(inter.data(), 8, false, 10, 2, plane.data(), 8, false,
                                                       6, 8, 1),
              2u);
    std::vector<unsigned char> wantInter(20, 0x55);
    wantInter[0] = 16, wantInter[1] = 128, wantInter[2] = 17, wantInter[3] = 128;
    EXPECT_EQ(inter, wantInter);

    // Interleaved 2 channels into 4; the padding of a short destination is 0.
    const std::vector<short> two = {1, 2, 3, 4, 5, 6};
    std::vector<short> four(12, kKeep);
    EXPECT_EQ(dsp::CopyConvertInterleavedAudio(four.data(), 16, false, 3, 4, two.data(), 16, false, 3, 2),
              3u);
    EXPECT_EQ(four, (std::vector<short>{1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0}));
}

TEST(ShapeCopyExamples, CopyByPlacementAdvancesEachWindow) {
    // Interleaved source of capacity 10 at offset 3 into a planar destination of capacity 4.
    const auto src = Numbered(20);
    std::vector<short> planar(8, kKeep);
    EXPECT_EQ(dsp::CopyConvertAudio(planar.data(), 16, false, 0, 4, 2, AudioChannelPlacement::Planar,
                                    src.data(), 16, false, 3, 10, 2, AudioChannelPlacement::Interleaved, 100),
              4u);
    EXPECT_EQ(planar, (std::vector<short>{106, 108, 110, 112, 107, 109, 111, 113}));

    // Planar source of capacity 8 into an interleaved destination of capacity 5 at offset 2.
    const auto planes = Numbered(16);
    std::vector<short> inter(10, kKeep);
    EXPECT_EQ(dsp::CopyConvertAudio(inter.data(), 16, false, 2, 5, 2, AudioChannelPlacement::Interleaved,
                                    planes.data(), 16, false, 0, 8, 2, AudioChannelPlacement::Planar, 10),
              3u);
    ExpectOnly(inter, {{4, 100}, {5, 108}, {6, 101}, {7, 109}, {8, 102}, {9, 110}});

    // The largest frame count copies the room of the windows, with no wrap-around.
    std::vector<short> all(16, kKeep);
    EXPECT_EQ(dsp::CopyConvertAudio(all.data(), 16, false, 5, 8, 2, AudioChannelPlacement::Planar,
                                    planes.data(), 16, false, 2, 8, 2, AudioChannelPlacement::Planar,
                                    std::numeric_limits<std::uint64_t>::max()),
              3u);

    // A placement other than planar or interleaved, or no room, copies nothing.
    std::vector<short> none(16, kKeep);
    EXPECT_EQ(dsp::CopyConvertAudio(none.data(), 16, false, 0, 8, 2, static_cast<AudioChannelPlacement>(2),
                                    planes.data(), 16, false, 0, 8, 2, AudioChannelPlacement::Planar, 8),
              0u);
    EXPECT_EQ(dsp::CopyConvertAudio(none.data(), 16, false, 0, 8, 2, AudioChannelPlacement::Planar,
                                    planes.data(), 16, false, 8, 8, 2, AudioChannelPlacement::Planar, 8),
              0u);
    EXPECT_EQ(dsp::CopyConvertAudio(none.data(), 16, false, 0, 8, 2, AudioChannelPlacement::Planar,
                                    planes.data(), 24, true, 0, 8, 2, AudioChannelPlacement::Planar, 8),
              0u);
    EXPECT_EQ(none, std::vector<short>(16, kKeep));
}

}  // namespace
}  // namespace dsp_test::shape_copy_examples_test
