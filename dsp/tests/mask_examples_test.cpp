// Worked cases of the channel selection and insertion families: where the picked channels land in
// each layout pair, the calls that move nothing, the results for unsupported format pairs, null
// buffers, and the conversion of single samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "mask_test_families.h"

namespace dsp_test::mask_examples_test {
namespace {

using dsp_test::Info;
using dsp_test::Type;
using mask_test::Call;
using mask_test::Family;
using mask_test::kAllTiers;
using mask_test::kFamilies;
using mask_test::Layout;
using mask_test::MakeCall;
using mask_test::Pair;
using mask_test::Tier;

std::string What(const Family& family, Tier tier) {
    return std::string(family.name) + " " + mask_test::TierName(tier);
}

// ---- where the channels go ----------------------------------------------------------------------

// 4 channels, mask 0b1010, 2 frames. Wide sample (channel c, frame f) is 10 * (f + 1) + c; the
// packed source of an insert holds 1 to 4 in memory order, over a destination of -1.
TEST(ChannelMaskSelection, PicksChannelsInAscendingOrderForEveryLayoutPair) {
    const std::vector<short> wideInterleaved{10, 11, 12, 13, 20, 21, 22, 23};
    const std::vector<short> widePlanar{10, 20, 11, 21, 12, 22, 13, 23};
    const std::vector<short> packedSource{1, 2, 3, 4};
    struct Case {
        const char* family;
        std::vector<short> expected;
    };
    const Case cases[] = {
        {"InterleavedSel", {11, 13, 21, 23}},
        {"PlanarSel", {11, 21, 13, 23}},
        {"InterleavedToPlanarSel", {11, 21, 13, 23}},
        {"PlanarToInterleavedSel", {11, 13, 21, 23}},
        {"InterleavedIns", {-1, 1, -1, 2, -1, 3, -1, 4}},
        {"PlanarIns", {-1, -1, 1, 2, -1, -1, 3, 4}},
        {"InterleavedToPlanarIns", {-1, -1, 1, 3, -1, -1, 2, 4}},
        {"PlanarToInterleavedIns", {-1, 1, -1, 3, -1, 2, -1, 4}},
    };
    for (const Case& c : cases) {
        const Family* family = nullptr;
        for (const Family& f : kFamilies) {
            if (std::string(f.name) == c.family)
                family = &f;
        }
        ASSERT_NE(family, nullptr) << c.family;
        for (Tier tier : kAllTiers) {
            const std::vector<short>& src =
                family->select ? (family->wide == Layout::Planar ? widePlanar : wideInterleaved)
                               : packedSource;
            std::vector<short> dst(c.expected.size() + 2, -1);  // two samples past the end stay -1
            ASSERT_TRUE(
                family->call(MakeCall(tier, Type::S16, dst.data(), Type::S16, src.data(), 2, 4, 0b1010)));
            std::vector<short> expected = c.expected;
            expected.resize(dst.size(), -1);
            EXPECT_EQ(dst, expected) << What(*family, tier);
        }
    }
}

// Bits at and above the channel count are ignored below 32 channels; at 32 channels bit 31 picks
// channel 31; a planar mask of 16 bits at 32 channels writes 16 planes, all 32 bits the whole block.
TEST(ChannelMaskSelection, ChannelCountsUpToThirtyTwoCutTheMask) {
    struct Case {
        std::uint32_t channels, mask;
        std::vector<std::uint32_t> picked;
    };
    std::vector<std::uint32_t> all32(32), low16(16), low31(31);
    for (std::uint32_t c = 0; c < 32; ++c) {
        all32[c] = c;
        if (c < 16)
            low16[c] = c;
        if (c < 31)
            low31[c] = c;
    }
    const Case cases[] = {
        {32, 0x80000001u, {0, 31}}, {32, 0x80000000u, {31}},  {32, 0xFFFFFFFFu, all32},
        {32, 0x0000FFFFu, low16},   {32, 0x7FFFFFFFu, low31}, {3, 0xFFu, {0, 1, 2}},
        {4, 0x1Au, {1, 3}},         {1, 0x3u, {0}},
    };
    const std::uint64_t frames = 3;
    for (const Case& c : cases) {
        const auto n = static_cast<std::uint32_t>(c.picked.size());
        for (const Family& family : kFamilies) {
            for (Tier tier : kAllTiers) {
                // Wide sample (channel k, frame f) holds 1000 + 10 * k + f; the packed side
                // k * 100 + f for packed channel k.
                std::vector<int> wide(frames * c.channels), packed(frames * n);
                for (std::uint32_t k = 0; k < c.channels; ++k) {
                    for (std::uint64_t f = 0; f < frames; ++f) {
                        wide[mask_test::RefIndex(family.wide, k, f, frames, c.channels)] =
                            1000 + 10 * static_cast<int>(k) + static_cast<int>(f);
                    }
                }
                for (std::uint32_t k = 0; k < n; ++k) {
                    for (std::uint64_t f = 0; f < frames; ++f) {
                        packed[mask_test::RefIndex(family.packed, k, f, frames, n)] =
                            100 * static_cast<int>(k) + static_cast<int>(f);
                    }
                }
                std::vector<int> dst(family.select ? frames * c.channels : wide.size(), -7);  // room for all
                const std::vector<int> wideBefore = wide;
                if (!family.select) {
                    dst = wide;
                }
                const int* src = family.select ? wide.data() : packed.data();
                ASSERT_TRUE(family.call(
                    MakeCall(tier, Type::S32, dst.data(), Type::S32, src, frames, c.channels, c.mask)));
                const std::string what = What(family, tier) + " channels " + std::to_string(c.channels) +
                                         " mask " + std::to_string(c.mask);
                if (family.select) {
                    for (std::uint32_t j = 0; j < n; ++j) {
                        for (std::uint64_t f = 0; f < frames; ++f) {
                            EXPECT_EQ(dst[mask_test::RefIndex(family.packed, j, f, frames, n)],
                                      1000 + 10 * static_cast<int>(c.picked[j]) + static_cast<int>(f))
                                << what << " packed channel " << j;
                        }
                    }
                    for (std::size_t i = frames * n; i < dst.size(); ++i) {
                        EXPECT_EQ(dst[i], -7) << what << ": written past the packed side at " << i;
                    }
                } else {
                    std::vector<int> expected = wideBefore;
                    for (std::uint32_t j = 0; j < n; ++j) {
                        for (std::uint64_t f = 0; f < frames; ++f) {
                            expected[mask_test::RefIndex(family.wide, c.picked[j], f, frames, c.channels)] =
                                100 * static_cast<int>(j) + static_cast<int>(f);
                        }
                    }
                    EXPECT_EQ(dst, expected) << what;
                }
            }
        }
    }
}

TEST(ChannelMaskSelection, NothingMovesWithoutFramesChannelsOrMaskBits) {
    struct Case {
        std::uint64_t frames;
        std::uint32_t channels, mask;
    };
    const Case cases[] = {
        {0, 4, 0xF}, {3, 0, 1},    {3, 33, 0xFFFFFFFF}, {3, 40, 1},
        {3, 4, 0},   {3, 4, 0x30}, {3, 1, 2},           {3, 1, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        for (const Family& family : kFamilies) {
            for (Tier tier : kAllTiers) {
                std::vector<float> src(3 * 40, 0.25f);
                std::vector<short> dst(3 * 40, 1234);
                const bool ok = family.call(MakeCall(tier, Type::S16, dst.data(), Type::F32, src.data(),
                                                     c.frames, c.channels, c.mask));
                const std::string what = What(family, tier) + " frames " + std::to_string(c.frames) +
                                         " channels " + std::to_string(c.channels) + " mask " +
                                         std::to_string(c.mask);
                EXPECT_TRUE(ok) << what;
                EXPECT_EQ(dst, std::vector<short>(3 * 40, 1234)) << what;
            }
        }
    }
}

TEST(ChannelMaskSelection, NullBuffersMoveNothing) {
    for (const Family& family : kFamilies) {
        for (Tier tier : kAllTiers) {
            std::vector<int> buffer(4 * 8, 77);
            EXPECT_TRUE(family.call(MakeCall(tier, Type::S32, nullptr, Type::S32, buffer.data(), 4, 8, 0x55)))
                << What(family, tier) << " null destination";
            EXPECT_TRUE(family.call(MakeCall(tier, Type::S32, buffer.data(), Type::S32, nullptr, 4, 8, 0x55)))
                << What(family, tier) << " null source";
            EXPECT_EQ(buffer, std::vector<int>(4 * 8, 77)) << What(family, tier);
        }
    }
}

// An unsupported pair on either side makes an untyped entry return false, whatever the sizes. A
// typed entry tests the other side's pair first, except in the planar-to-planar families, which
// first end calls that move nothing (true) and send a full mask to the whole-block conversion.
TEST(ChannelMaskSelection, UnsupportedFormatPairsWriteNothing) {
    const Pair kUnsupported[] = {{12, false}, {16, true}, {24, true}, {64, false}, {0, false}};
    struct Case {
        Tier tier;
        bool dstUnsupported;  // else the source pair is the unsupported one
        std::uint64_t frames;
        std::uint32_t mask;  // at 4 channels
        bool planarResult;   // result of the planar-to-planar families; the others return false
    };
    const Case cases[] = {
        {Tier::Untyped, true, 3, 0b0101, false},           {Tier::Untyped, false, 3, 0b0101, false},
        {Tier::Untyped, false, 0, 0b0101, false},          {Tier::Untyped, false, 3, 0b1111, false},
        {Tier::DestinationTyped, false, 3, 0b0101, false}, {Tier::DestinationTyped, false, 3, 0b1111, false},
        {Tier::DestinationTyped, false, 0, 0b0101, true},  {Tier::DestinationTyped, false, 3, 0, true},
        {Tier::SourceTyped, true, 3, 0b0101, false},       {Tier::SourceTyped, true, 3, 0b1111, false},
        {Tier::SourceTyped, true, 0, 0b0101, true},        {Tier::SourceTyped, true, 3, 0x30, true},
    };
    for (const Pair bad : kUnsupported) {
        for (const Case& c : cases) {
            for (const Family& family : kFamilies) {
                std::vector<double> src(3 * 4, 0.5);
                std::vector<double> dst(3 * 4, -3.0);
                Call call =
                    MakeCall(c.tier, Type::F64, dst.data(), Type::F64, src.data(), c.frames, 4, c.mask);
                (c.dstUnsupported ? call.dstPair : call.srcPair) = bad;
                const bool expected = family.planarToPlanar && c.planarResult;
                const std::string what = What(family, c.tier) + " pair (" + std::to_string(bad.bits) + ", " +
                                         (bad.isFloat ? "float" : "int") + ") frames " +
                                         std::to_string(c.frames) + " mask " + std::to_string(c.mask);
                EXPECT_EQ(family.call(call), expected) << what;
                EXPECT_EQ(dst, std::vector<double>(3 * 4, -3.0)) << what;
            }
        }
    }
}

// ---- conversion of single samples ---------------------------------------------------------------

// Sample bytes of a value: floating types take it as a value, integer types as their stored code
// (the byte itself for unsigned char).
std::vector<unsigned char> Encode(Type t, double value) {
    std::vector<unsigned char> bytes(Info(t).bytes);
    if (t == Type::F32) {
        const float f = static_cast<float>(value);
        std::memcpy(bytes.data(), &f, 4);
    } else if (t == Type::F64) {
        std::memcpy(bytes.data(), &value, 8);
    } else if (t == Type::U8) {
        bytes[0] = static_cast<unsigned char>(value);
    } else {
        dsp_test::RefWriteInt(t, static_cast<std::int64_t>(value), bytes.data());
    }
    return bytes;
}

// Every family, with one channel picked of two and with the single channel of one, converts as the
// sample conversion rule; a NaN bound for an integer type gives its zero level.
TEST(ChannelMaskSelection, ConvertsEachSampleByTheConversionRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Type from;
        double in;
        Type to;
        double out;
    };
    const Case cases[] = {
        {Type::F32, 1.0, Type::U8, 255},        {Type::F32, -1.0, Type::U8, 0},
        {Type::F32, 0.5, Type::U8, 192},        {Type::F32, nan, Type::U8, 128},
        {Type::F32, 1.0e9, Type::U8, 255},      {Type::F32, -1.0e9, Type::U8, 0},
        {Type::F32, 0.0, Type::U8, 128},        {Type::F64, 0.5, Type::U8, 192},
        {Type::F64, -0.5, Type::U8, 64},        {Type::F64, 1.0, Type::S24, 8388607},
        {Type::F64, -1.0, Type::S24, -8388608}, {Type::F64, nan, Type::S32, 0},
        {Type::U8, 0, Type::S16, -32768},       {Type::U8, 128, Type::S16, 0},
        {Type::U8, 255, Type::S16, 32512},      {Type::S16, 0, Type::U8, 128},
        {Type::S16, -32768, Type::U8, 0},       {Type::S16, 32767, Type::U8, 255},
        {Type::F64, 1.0, Type::S16, 32767},     {Type::F64, -1.0, Type::S16, -32768},
        {Type::F64, 0.5, Type::S16, 16384},     {Type::S24, 1, Type::S32, 256},
        {Type::S24, -1, Type::S32, -256},       {Type::S32, -1, Type::S16, -1},
        {Type::S16, -16384, Type::F32, -0.5},
    };
    // {channels, mask}: the picked channel is the last one.
    const std::pair<std::uint32_t, std::uint32_t> shapes[] = {{2, 0b10}, {1, 0b1}};
    for (const Case& c : cases) {
        const std::vector<unsigned char> in = Encode(c.from, c.in), out = Encode(c.to, c.out);
        const std::size_t inBytes = in.size(), outBytes = out.size();
        for (const auto& [channels, mask] : shapes) {
            for (const Family& family : kFamilies) {
                for (Tier tier : kAllTiers) {
                    // One frame: layouts coincide, the wide side holds the value in its last channel.
                    const std::size_t srcCount = family.select ? channels : 1;
                    const std::size_t dstCount = family.select ? 1 : channels;
                    alignas(8) unsigned char src[16] = {}, dst[16];
                    std::memcpy(src + (srcCount - 1) * inBytes, in.data(), inBytes);
                    std::memset(dst, 0x5A, sizeof dst);
                    ASSERT_TRUE(family.call(MakeCall(tier, c.to, dst, c.from, src, 1, channels, mask)));
                    const std::string what = What(family, tier) + " " + Info(c.from).name + " " +
                                             std::to_string(c.in) + " -> " + Info(c.to).name + " channels " +
                                             std::to_string(channels);
                    EXPECT_EQ(0, std::memcmp(dst + (dstCount - 1) * outBytes, out.data(), outBytes)) << what;
                    for (std::size_t i = 0; i < sizeof dst; ++i) {
                        if (i < (dstCount - 1) * outBytes || i >= dstCount * outBytes) {
                            ASSERT_EQ(dst[i], 0x5A) << what << ": byte " << i << " written";
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace dsp_test::mask_examples_test
