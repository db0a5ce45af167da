// Every channel selection and insertion family against the reference written from the index
// formulas: random masks, channel counts, frame counts, buffer offsets, every type pair and every
// entry level, with guard bytes around the destination.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mask_test_families.h"
#include "masks/channel_mask.h"

namespace dsp_test::mask_differential_test {
namespace {

using dsp_test::Info;
using dsp_test::Type;
using mask_test::Family;
using mask_test::kFamilies;
using mask_test::Tier;

constexpr std::size_t kGuardBytes = 64;
// A stray write goes unnoticed only where it happens to store this same value.
constexpr unsigned char kGuard = 0xA5;

// A block of samples somewhere inside an allocation that carries guard bytes on both sides. The
// allocation is 8-byte aligned and the block starts a whole number of samples into it.
struct GuardedBuffer {
    std::vector<std::uint64_t> storage;
    std::size_t begin = 0;  // byte position of sample 0

    // The offset shifts sample 0 away from the strongest alignment: three samples of a 4-byte type
    // put it at byte 64 + 12 = 76, which is not a multiple of 8.
    GuardedBuffer(Type t, std::uint64_t samples, std::uint32_t offsetSamples) {
        const std::size_t bytes = Info(t).bytes;
        begin = kGuardBytes + offsetSamples * bytes;
        const std::size_t total = begin + samples * bytes + kGuardBytes;
        // The size is rounded up to whole 8-byte words. total_ keeps the exact byte count, so the
        // padding behind the rear guard stays out of the snapshots.
        storage.assign((total + 7) / 8, 0);
        std::memset(Bytes(), kGuard, total);
        total_ = total;
    }
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(storage.data()); }
    unsigned char* Data() { return Bytes() + begin; }
    // The copy includes both guards, so comparing two snapshots also detects writes before and
    // behind the block.
    std::vector<unsigned char> Snapshot() { return {Bytes(), Bytes() + total_}; }

private:
    std::size_t total_ = 0;
};

std::uint32_t RandomMask(std::mt19937_64& rng, std::uint32_t channels) {
    // Shifting a 32-bit value by 32 is undefined, so 32 or more channels take the full mask
    // directly. Five channels give 0x1F.
    const std::uint32_t all = channels >= 32 ? ~0u : channels == 0 ? 0u : (1u << channels) - 1u;
    switch (rng() % 9) {
        case 0:
            return 0;
        case 1:
            return all;
        case 2:
            return ~0u;
        case 3:
            // The top bit lies above the channel count unless there are at least 32 channels; up
            // to two low bits join it.
            return 1u << 31 | static_cast<std::uint32_t>(rng() % 4);
        case 4: {  // sparse: one to three bits, some of them possibly above the channel count
            std::uint32_t m = 0;
            for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
                // The cap at 32 keeps the shift within 0 to 31. Draws may hit the same bit, so
                // three draws can leave fewer than three bits.
                m |= 1u << (rng() % std::max<std::uint32_t>(1, std::min<std::uint32_t>(channels + 2, 32)));
            }
            return m;
        }
        case 5:
            return 0x55555555u;
        case 6:
            // The cleared bit may lie above the channel count, in which case the mask still
            // selects all channels.
            return all & ~(1u << (rng() % 32));  // all but one
        case 7:
            return ~all;  // only bits above the channel count
        // With 32 or more channels no such bits exist and this is 0.
        default:
            return static_cast<std::uint32_t>(rng());
    }
}

// Half of the draws give 2 to 10 channels. The others favour the edges: none, one, and counts
// around and above the 32 bits of a mask.
std::uint32_t RandomChannels(std::mt19937_64& rng) {
    switch (rng() % 8) {
        case 0:
            return static_cast<std::uint32_t>(rng() % 41);  // 0 to 40
        case 1:
            return 1;
        case 2:
            return 32;
        case 3:
            return 31 + static_cast<std::uint32_t>(rng() % 3);
        default:
            return 2 + static_cast<std::uint32_t>(rng() % 9);
    }
}

// One draw in ten gives no frames, one gives 500 to 1099, and the rest stay at 1 to 40 to keep the
// many rounds short.
std::uint64_t RandomFrames(std::mt19937_64& rng) {
    switch (rng() % 10) {
        case 0:
            return 0;
        case 1:
            return 500 + rng() % 600;  // crosses the block size of the strided loops
        default:
            return 1 + rng() % 40;
    }
}

std::string Describe(const Family& family, Tier tier, Type dt, Type st, std::uint64_t frames,
                     std::uint32_t channels, std::uint32_t mask) {
    return std::string(family.name) + " " + mask_test::TierName(tier) + " " + Info(st).name + "->" +
           Info(dt).name + " frames " + std::to_string(frames) + " channels " + std::to_string(channels) +
           " mask 0x" + [](std::uint32_t m) {
               // Eight hex digits and the terminating zero fit well within the 16 bytes.
               char s[16];
               std::snprintf(s, sizeof s, "%08X", m);
               return std::string(s);
           }(mask);
}

// The samples of each side: the wide side holds channels channels, the packed side popcount of the
// effective mask.
struct Sizes {
    std::uint64_t dst, src;
};
// With two channels left in the effective mask, 10 frames of 4 channels are 40 wide samples and 20
// packed ones. Selecting reads the wide side, inserting writes it.
Sizes SampleCounts(const Family& family, std::uint64_t frames, std::uint32_t channels, std::uint32_t mask) {
    const std::uint64_t wide = frames * channels;
    const std::uint64_t packed = frames * std::popcount(mask_test::RefEffectiveMask(channels, mask));
    return family.select ? Sizes{packed, wide} : Sizes{wide, packed};
}

TEST(ChannelMaskDifferential, EveryFamilyMatchesTheIndexFormulas) {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing
    // round comes back on the next run. An extra draw anywhere changes all rounds after it.
    std::mt19937_64 rng(0x6d61736b);
    int checked = 0;
    for (const Family& family : kFamilies) {
        for (Type dt : dsp_test::kAllTypes) {
            for (Type st : dsp_test::kAllTypes) {
                for (int round = 0; round < 12; ++round) {
                    const std::uint32_t channels = RandomChannels(rng);
                    const std::uint32_t mask = RandomMask(rng, channels);
                    const std::uint64_t frames = RandomFrames(rng);
                    // Twelve rounds over four tiers give each tier three rounds for every family
                    // and type pair.
                    const Tier tier = mask_test::kAllTiers[round % 4];
                    const Sizes n = SampleCounts(family, frames, channels, mask);

                    GuardedBuffer src(st, n.src, static_cast<std::uint32_t>(rng() % 4));
                    dsp_test::FillRandomSamples(st, src.Data(), n.src, rng);
                    GuardedBuffer dst(dt, n.dst, static_cast<std::uint32_t>(rng() % 4));
                    dsp_test::FillRandomSamples(dt, dst.Data(), n.dst, rng);  // kept where nothing is written

                    // The expectation starts as a copy of the destination, guards included, and
                    // the reference writes its samples into it. It has to be taken before the call
                    // under test; every byte the reference leaves alone must then be unchanged.
                    std::vector<unsigned char> expected = dst.Snapshot();
                    mask_test::RefByMask(family, dt, expected.data() + dst.begin, st, src.Data(), frames,
                                         channels, mask);
                    const std::vector<unsigned char> srcBefore = src.Snapshot();

                    const bool ok = family.call(
                        mask_test::MakeCall(tier, dt, dst.Data(), st, src.Data(), frames, channels, mask));

                    const std::string what = Describe(family, tier, dt, st, frames, channels, mask);
                    // Success is also required for no frames, no channels and an empty mask, since
                    // the random draws include them.
                    ASSERT_TRUE(ok) << what;
                    const std::vector<unsigned char> got = dst.Snapshot();
                    if (got != expected) {
                        const auto diff = std::mismatch(got.begin(), got.end(), expected.begin());
                        // The position counts from sample 0, so a negative one lies before the
                        // block, in the front guard or the offset space, and is reported as sample
                        // -1.
                        const auto at = static_cast<std::ptrdiff_t>(diff.first - got.begin()) -
                                        static_cast<std::ptrdiff_t>(dst.begin);
                        FAIL() << what << ": first wrong byte at " << at << " (sample "
                               << (at >= 0 ? at / static_cast<std::ptrdiff_t>(Info(dt).bytes) : -1) << ")";
                    }
                    ASSERT_EQ(src.Snapshot(), srcBefore) << what << ": the source was written";
                    ++checked;
                }
            }
        }
    }
    // Eight families, 36 type pairs and 12 rounds; the count fails if a loop is cut short, and has
    // to change when a family or type is added.
    EXPECT_EQ(checked, 8 * 36 * 12);
}

// A conversion from the wide type to the packed type that the way back undoes exactly.
bool RoundTripIsExact(Type wide, Type packed) {
    const auto w = Info(wide), p = Info(packed);
    // A double has 53 significant bits and so holds each 32-bit integer and each float exactly.
    if (wide == packed || packed == Type::F64) {
        return true;
    }
    if (!w.isFloat && !p.isFloat) {
        return p.bits >= w.bits;
    }
    // A float has 24 significant bits, enough for integers up to that width but not for 32-bit
    // ones. A float source never survives an integer packed type, nor a double a float one.
    return !w.isFloat && packed == Type::F32 && w.bits <= 24;
}

// Selecting channels into a packed buffer and inserting that buffer into another wide buffer gives
// that buffer the picked channels of the first and leaves its other channels alone. Each select
// family meets the insert family with the same two layouts.
TEST(ChannelMaskDifferential, SelectThenInsertRestoresThePickedChannels) {
    std::mt19937_64 rng(0x726f756e64);
    int checked = 0;
    for (const Family& select : kFamilies) {
        if (!select.select) {
            continue;
        }
        for (const Family& insert : kFamilies) {
            // Only families that agree on both layouts can be chained, because the packed buffer
            // is handed over exactly as the select call wrote it.
            if (insert.select || insert.wide != select.wide || insert.packed != select.packed) {
                continue;
            }
            for (Type wideType : dsp_test::kAllTypes) {
                for (Type packedType : dsp_test::kAllTypes) {
                    if (!RoundTripIsExact(wideType, packedType)) {
                        continue;
                    }
                    for (int round = 0; round < 4; ++round) {
                        const std::uint32_t channels = 1 + static_cast<std::uint32_t>(rng() % 32);
                        const std::uint32_t mask = RandomMask(rng, channels);
                        const std::uint64_t frames = 1 + rng() % 50;
                        const std::uint32_t n = static_cast<std::uint32_t>(
                            std::popcount(mask_test::RefEffectiveMask(channels, mask)));
                        const std::size_t wb = Info(wideType).bytes;

                        std::vector<unsigned char> original(frames * channels * wb), target(original.size());
                        // An empty mask needs no packed samples; the minimum of one byte keeps
                        // data() a usable pointer even then.
                        std::vector<unsigned char> packed(
                            std::max<std::size_t>(1, frames * n * Info(packedType).bytes));
                        dsp_test::FillRandomSamples(wideType, original.data(), frames * channels, rng);
                        dsp_test::FillRandomSamples(wideType, target.data(), frames * channels, rng);
                        // Taken before the insert, because the channels that are not picked must
                        // keep these random contents.
                        const std::vector<unsigned char> targetBefore = target;

                        // Both directions use the same tier, drawn at random for each round.
                        const auto tier = mask_test::kAllTiers[rng() % 4];
                        ASSERT_TRUE(
                            select.call(mask_test::MakeCall(tier, packedType, packed.data(), wideType,
                                                            original.data(), frames, channels, mask)));
                        ASSERT_TRUE(insert.call(mask_test::MakeCall(tier, wideType, target.data(), packedType,
                                                                    packed.data(), frames, channels, mask)));

                        const std::string what = std::string(select.name) + "/" + insert.name + " " +
                                                 Info(wideType).name + "<->" + Info(packedType).name +
                                                 " channels " + std::to_string(channels) + " mask " +
                                                 std::to_string(mask);
                        const std::uint32_t effective = mask_test::RefEffectiveMask(channels, mask);
                        for (std::uint32_t c = 0; c < channels; ++c) {
                            const bool picked = (effective >> c & 1u) != 0;
                            for (std::uint64_t f = 0; f < frames; ++f) {
                                // RefIndex counts in samples of the wide layout, hence the factor
                                // of the sample size.
                                const std::uint64_t at =
                                    mask_test::RefIndex(select.wide, c, f, frames, channels) * wb;
                                const auto& want = picked ? original : targetBefore;
                                // Comparing bytes and not values also tells -0.0 from 0.0 and lets
                                // equal NaN patterns match.
                                ASSERT_EQ(0, std::memcmp(target.data() + at, want.data() + at, wb))
                                    << what << ": channel " << c << " frame " << f;
                            }
                        }
                        ++checked;
                    }
                }
            }
        }
    }
    // Four layout pairs with four rounds each for 20 type pairs: 6 equal types, 5 others into F64,
    // 6 widening integer pairs and 3 integers into F32.
    EXPECT_EQ(checked, 4 * 20 * 4);
}

}  // namespace
}  // namespace dsp_test::mask_differential_test
