// Scattering one interleaved or planar buffer into channel buffers: a differential test of the
// four families against a scalar reference over every type pair and every level (untyped entry,
// destination-typed, source-typed, typed worker), then worked examples index by index.
//
// The source is one heap block of exactly the samples the call may read, so an over-read trips
// the address sanitizer; every channel buffer carries guard bytes on both sides and is compared
// whole, so a stray write shows up as a difference.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mix/scatter.h"
#include "sample_reference.h"
#include "type_dispatch.h"

namespace dsp_test::mix_scatter_test {
namespace {

// The enumerator order is a contract: it indexes kFamilyNames, and the randomized test casts the
// integers 0 to 3 to it. A new family needs its name at the same position and its own branch in
// each switch of CallLibrary.
enum class Family { Interleaved, Planar, InterleavedSel, PlanarSel };
const char* const kFamilyNames[] = {"ConvertScatterInterleavedChannels", "ConvertScatterPlanarChannels",
                                    "ConvertScatterInterleavedChannelsSel",
                                    "ConvertScatterPlanarChannelsSel"};
// Cast from the integers 0 to 3 by the randomized test and printed as a bare number by Describe,
// so "level 2" in a failure trace means SourceTyped.
enum class Level { Untyped, DestinationTyped, SourceTyped, Worker };

// Counted in bytes, not samples, on each side of a channel buffer. As a multiple of 8 it leaves
// the first sample as well aligned as the start of the allocation, even for double.
constexpr std::size_t kGuard = 16;

bool IsSel(Family f) {
    return f == Family::InterleavedSel || f == Family::PlanarSel;
}
bool IsPlanar(Family f) {
    return f == Family::Planar || f == Family::PlanarSel;
}

// Drops mask bits at or above the channel count: 4 channels with mask 0xF0 give 0xF0 & 0x0F = 0,
// so nothing is selected. Zero channels, or more than 32, also select nothing, because a 32-bit
// mask cannot name the channels past 31.
std::uint32_t EffectiveMask(std::uint32_t channels, std::uint32_t mask) {
    if (channels == 0 || channels > 32)
        return 0;
    // Exactly 32 channels needs its own branch, since shifting a 32-bit value by 32 is undefined
    // in C++.
    return channels == 32 ? mask : mask & ((1u << channels) - 1);
}

// One complete call: shape, types, entry level and null arguments. Reference and CallLibrary both
// work from the same Case, so a field has to mean the same thing to both.
struct Case {
    Family family = Family::Interleaved;
    Type dst = Type::F32, src = Type::F32;
    // dstOffset counts samples within each channel buffer. srcOffset counts frames for the
    // interleaved family but single samples for the planar one. The Sel families take no offsets,
    // so both stay 0 there.
    std::uint64_t dstOffset = 0, srcOffset = 0, frames = 0;
    std::uint32_t channels = 0, mask = 0;
    Level level = Level::Untyped;
    bool nullSrc = false, nullArray = false;
    // Must have Entries() elements before RunCase, which indexes it for each buffer.
    std::vector<bool> nullEntry;  // one per array entry

    // The Sel families take a packed pointer array with one entry per selected channel, so mask
    // 0b1101 over 4 channels gives 3 entries. The other families take one entry per channel.
    std::size_t Entries() const {
        return IsSel(family) ? std::popcount(EffectiveMask(channels, mask)) : channels;
    }
    // This sizes the source block exactly, so it has to agree with the highest SrcIndex plus one.
    // Interleaved with srcOffset 2, 4 frames and 3 channels gives (2 + 4) * 3 = 18, while planar
    // with offset 10 gives 10 + 3 * 4 = 22.
    std::uint64_t SrcSamples() const {
        // A selection still spans the whole block, whichever channels the mask picks.
        if (IsSel(family))
            return frames * channels;
        return IsPlanar(family) ? srcOffset + channels * frames : (srcOffset + frames) * channels;
    }
    // Position in the source, in samples, of frame f of channel k, where k is the channel number
    // and not the array entry. With 4 frames and 3 channels, frame 1 of channel 2 is sample 1 * 3
    // + 2 = 5 interleaved and 2 * 4 + 1 = 9 planar, before any offset.
    std::uint64_t SrcIndex(std::uint32_t k, std::uint64_t f) const {
        if (IsSel(family))
            return IsPlanar(family) ? k * frames + f : f * channels + k;
        return IsPlanar(family) ? srcOffset + k * frames + f : (srcOffset + f) * channels + k;
    }
    std::string Describe() const {
        std::ostringstream os;
        os << kFamilyNames[static_cast<int>(family)] << " level " << static_cast<int>(level) << " "
           << Info(src).name << "->" << Info(dst).name << " channels " << channels << " frames " << frames
           << " dstOffset " << dstOffset << " srcOffset " << srcOffset << " mask 0x" << std::hex << mask
           << (nullSrc ? " null src" : "") << (nullArray ? " null array" : "");
        return os.str();
    }
};

// Writes what the family must write into the channel buffers (each starting kGuard bytes in).
void Reference(const Case& c, std::vector<std::vector<unsigned char>>& buffers, const unsigned char* src) {
    // These cases expect success with no write at all. Leaving early also keeps the loops below
    // from reading a source that the library call itself receives as null.
    if (c.nullSrc || c.nullArray || c.frames == 0 || c.channels == 0)
        return;
    const std::size_t db = Info(c.dst).bytes, sb = Info(c.src).bytes;
    // Copies source channel k to array entry j, starting at sample `to`. k and j are separate
    // because a selection packs its entries.
    auto scatterChannel = [&](std::uint32_t k, std::size_t j, std::uint64_t to) {
        // A null entry means its channel is dropped. Its buffer still exists and must come out
        // unchanged.
        if (c.nullEntry[j])
            return;
        for (std::uint64_t f = 0; f < c.frames; ++f) {
            // Offsets are worked out in bytes so that one loop serves all sample sizes: with
            // 2-byte samples, to = 1 and f = 2, the write lands at byte 16 + 3 * 2 = 22.
            RefConvert(c.dst, buffers[j].data() + kGuard + (to + f) * db, c.src, src + c.SrcIndex(k, f) * sb);
        }
    };
    // Without a selection the entry number equals the channel number, and the destination offset
    // applies.
    if (!IsSel(c.family)) {
        for (std::uint32_t k = 0; k < c.channels; ++k)
            scatterChannel(k, k, c.dstOffset);
        return;
    }
    const std::uint32_t eff = EffectiveMask(c.channels, c.mask);
    std::size_t j = 0;
    // The k < 32 bound keeps the shift below defined when the channel count is larger than the
    // mask width.
    for (std::uint32_t k = 0; k < c.channels && k < 32; ++k) {
        // j advances for each selected channel, null entry or not, so a skipped entry still uses
        // up its place. Mask 0b1101 maps channels 0, 2 and 3 to entries 0, 1 and 2.
        if (eff & (1u << k))
            scatterChannel(k, j++, 0);
    }
}

// Builds a real array of D*, because an array of void* may not be read through a D* const*
// pointer. Null entries stay null.
template <class D>
std::vector<D*> Typed(const std::vector<void*>& entries) {
    std::vector<D*> out;
    for (void* p : entries)
        out.push_back(static_cast<D*>(p));
    return out;
}

// Makes the one call the case describes and returns its result. A switch that matches no
// enumerator falls through to false, which RunCase reports as a failure.
bool CallLibrary(const Case& c, const std::vector<void*>& entries, const void* src) {
    const TypeInfo d = Info(c.dst), s = Info(c.src);
    // A null array is passed as a null pointer in place of the vector's data; the entries
    // themselves are left as they are.
    void* const* arr = c.nullArray ? nullptr : entries.data();
    switch (c.level) {
        case Level::Untyped:
            switch (c.family) {
                case Family::Interleaved:
                    return dsp::ConvertScatterInterleavedChannels(arr, d.bits, d.isFloat, c.dstOffset, src,
                                                                  s.bits, s.isFloat, c.srcOffset, c.frames,
                                                                  c.channels);
                case Family::Planar:
                    return dsp::ConvertScatterPlanarChannels(arr, d.bits, d.isFloat, c.dstOffset, src, s.bits,
                                                             s.isFloat, c.srcOffset, c.frames, c.channels);
                case Family::InterleavedSel:
                    return dsp::ConvertScatterInterleavedChannelsSel(arr, d.bits, d.isFloat, src, s.bits,
                                                                     s.isFloat, c.frames, c.channels, c.mask);
                case Family::PlanarSel:
                    return dsp::ConvertScatterPlanarChannelsSel(arr, d.bits, d.isFloat, src, s.bits,
                                                                s.isFloat, c.frames, c.channels, c.mask);
            }
            return false;
        case Level::DestinationTyped:
            // WithSampleType turns the run-time type into a compile-time one: the lambda receives
            // a tag whose nested `type` is the sample type to instantiate with.
            return WithSampleType(c.dst, [&](auto dt) {
                using D = typename decltype(dt)::type;
                // Has to outlive the call below, since tarr points into it.
                const auto typed = Typed<D>(entries);
                D* const* tarr = c.nullArray ? nullptr : typed.data();
                switch (c.family) {
                    case Family::Interleaved:
                        return dsp::ConvertScatterInterleavedChannels<D>(
                            tarr, c.dstOffset, src, s.bits, s.isFloat, c.srcOffset, c.frames, c.channels);
                    case Family::Planar:
                        return dsp::ConvertScatterPlanarChannels<D>(tarr, c.dstOffset, src, s.bits, s.isFloat,
                                                                    c.srcOffset, c.frames, c.channels);
                    case Family::InterleavedSel:
                        // At this level the frame and channel counts come before the source
                        // format, unlike in the untyped call. Bits, frames and channels are all
                        // integers, so swapped arguments would still compile.
                        return dsp::ConvertScatterInterleavedChannelsSel<D>(tarr, src, c.frames, c.channels,
                                                                            s.bits, s.isFloat, c.mask);
                    case Family::PlanarSel:
                        return dsp::ConvertScatterPlanarChannelsSel<D>(tarr, src, c.frames, c.channels,
                                                                       s.bits, s.isFloat, c.mask);
                }
                return false;
            });
        case Level::SourceTyped:
            return WithSampleType(c.src, [&](auto st) {
                using S = typename decltype(st)::type;
                const S* t = static_cast<const S*>(src);
                switch (c.family) {
                    case Family::Interleaved:
                        // The destination-typed overload has the same name and also takes one
                        // explicit template argument. The void* array, followed by a destination
                        // format, is what picks the source-typed one here.
                        return dsp::ConvertScatterInterleavedChannels<S>(
                            arr, d.bits, d.isFloat, c.dstOffset, t, c.srcOffset, c.frames, c.channels);
                    case Family::Planar:
                        return dsp::ConvertScatterPlanarChannels<S>(arr, d.bits, d.isFloat, c.dstOffset, t,
                                                                    c.srcOffset, c.frames, c.channels);
                    case Family::InterleavedSel:
                        return dsp::ConvertScatterInterleavedChannelsSel<S>(arr, d.bits, d.isFloat, t,
                                                                            c.frames, c.channels, c.mask);
                    case Family::PlanarSel:
                        return dsp::ConvertScatterPlanarChannelsSel<S>(arr, d.bits, d.isFloat, t, c.frames,
                                                                       c.channels, c.mask);
                }
                return false;
            });
        case Level::Worker:
            return WithSampleType(c.dst, [&](auto dt) {
                return WithSampleType(c.src, [&](auto st) {
                    using D = typename decltype(dt)::type;
                    using S = typename decltype(st)::type;
                    const auto typed = Typed<D>(entries);
                    D* const* tarr = c.nullArray ? nullptr : typed.data();
                    const S* t = static_cast<const S*>(src);
                    switch (c.family) {
                        case Family::Interleaved:
                            // No explicit template arguments: both sample types are deduced from
                            // tarr and t.
                            dsp::ConvertScatterInterleavedChannels(tarr, c.dstOffset, t, c.srcOffset,
                                                                   c.frames, c.channels);
                            break;
                        case Family::Planar:
                            dsp::ConvertScatterPlanarChannels(tarr, c.dstOffset, t, c.srcOffset, c.frames,
                                                              c.channels);
                            break;
                        case Family::InterleavedSel:
                            dsp::ConvertScatterInterleavedChannelsSel(tarr, t, c.frames, c.channels, c.mask);
                            break;
                        case Family::PlanarSel:
                            dsp::ConvertScatterPlanarChannelsSel(tarr, t, c.frames, c.channels, c.mask);
                            break;
                    }
                    // The worker calls' results are not used, as both types are already fixed and
                    // no format can be rejected. Returning true lets RunCase treat all levels
                    // alike; the buffer comparison does the checking.
                    return true;
                });
            });
    }
    return false;
}

// All random choices and sample bytes draw from this one generator, so a run repeats exactly from
// its seed. Adding, removing or reordering a draw changes all the cases after it.
struct Random {
    std::mt19937_64 rng;
    // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    bool Chance(int percent) { return static_cast<int>(rng() % 100) < percent; }

    std::uint32_t Channels() {
        // Repeated values act as weights: 2 comes up 3 times in 16. The list straddles the mask
        // width, with 31, 32, 33 and 40, and includes 0 for the empty call.
        static const std::uint32_t kCounts[] = {0, 1, 1, 2, 2, 2, 3, 4, 5, 8, 8, 31, 32, 32, 33, 40};
        return kCounts[Below(std::size(kCounts))];
    }
    std::uint64_t Frames() {
        if (Chance(6))
            return 0;
        // Drawn only when the first chance failed, so long runs of 513 to 812 frames make up about
        // 7.5 percent of cases. The rest have 1 to 24 frames.
        if (Chance(8))
            return 513 + Below(300);  // crosses the frame block of the strided loops
        return 1 + Below(24);
    }
    std::uint32_t Mask(std::uint32_t channels) {
        // From 32 channels up the shift would be undefined, so all bits are set directly. For 0
        // channels this gives 0.
        const std::uint32_t full = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
        switch (Below(7)) {
            case 0:
                return 0;
            case 1:
                return full;
            // Sets bits above the channel count too, which must be ignored.
            case 2:
                return 0xFFFFFFFFu;
            case 3:
                return 0x80000001u;
            case 4:
                // A single bit that may lie above the channel count, in which case nothing is
                // selected.
                return 1u << Below(32);
            case 5:
                // A random subset of the valid channels with one bit position forced clear, so it
                // is not the full mask whenever that position is below the channel count.
                return full & static_cast<std::uint32_t>(rng()) & ~(1u << Below(32));
            default:
                return static_cast<std::uint32_t>(rng());
        }
    }
};

// Runs the reference and the library from identical starting buffers, then compares them whole.
// The case must be complete, including nullEntry.
void RunCase(const Case& c, Random& r) {
    SCOPED_TRACE(c.Describe());
    const std::size_t db = Info(c.dst).bytes;

    // Sized to the exact sample count with no slack; rounding it up would hide an over-read.
    std::vector<unsigned char> src(c.SrcSamples() * Info(c.src).bytes);
    FillRandomSamples(c.src, src.data(), c.SrcSamples(), r.rng);

    // Channel buffers with guards; every one has room for dstOffset + frames samples.
    const std::uint64_t room = c.dstOffset + c.frames;
    std::vector<std::vector<unsigned char>> got(c.Entries());
    std::vector<void*> entries(c.Entries(), nullptr);
    for (std::size_t j = 0; j < got.size(); ++j) {
        // The buffer must reach its final size before its address goes into entries, because a
        // later resize could move it.
        got[j].resize(2 * kGuard + room * db);
        // A random background, rather than a constant one, makes it unlikely that a stray write
        // happens to match what was already there.
        for (auto& b : got[j])
            b = static_cast<unsigned char>(r.rng());
        if (!c.nullEntry[j])
            entries[j] = got[j].data() + kGuard;
    }
    // Copied after the fill, so both sides start equal. The copy has its own storage while entries
    // still points into got, so the reference cannot touch the library's output.
    auto want = got;
    Reference(c, want, src.data());

    const bool ok = CallLibrary(c, entries, c.nullSrc ? nullptr : src.data());
    // Null arguments and zero counts are expected to succeed as well; false is reserved for
    // unsupported formats.
    EXPECT_TRUE(ok);
    for (std::size_t j = 0; j < got.size(); ++j) {
        // The comparison covers the guards, the samples before dstOffset and the buffers behind
        // null entries, not just the written range.
        ASSERT_EQ(got[j], want[j]) << "channel buffer " << j;
    }
}

TEST(MixScatter, MatchesReferenceForEveryPairAndLevel) {
    // The fixed seed makes a failing case come back on each run.
    Random r{std::mt19937_64{20240513}};
    for (Type dt : kAllTypes) {
        for (Type st : kAllTypes) {
            for (int family = 0; family < 4; ++family) {
                for (int level = 0; level < 4; ++level) {
                    // Five repetitions over 4 families and 4 levels make 80 random cases for each
                    // type pair.
                    for (int rep = 0; rep < 5; ++rep) {
                        Case c;
                        c.family = static_cast<Family>(family);
                        c.dst = dt;
                        c.src = st;
                        c.level = static_cast<Level>(level);
                        c.channels = r.Channels();
                        c.frames = r.Frames();
                        c.mask = r.Mask(c.channels);
                        // The Sel calls have no offset parameters, so their offsets keep the
                        // default 0.
                        if (!IsSel(c.family)) {
                            c.dstOffset = r.Chance(40) ? 0 : r.Below(6);
                            c.srcOffset = r.Chance(40) ? 0 : r.Below(6);
                        }
                        c.nullSrc = r.Chance(3);
                        c.nullArray = r.Chance(3);
                        // Entries() depends on family, channels and mask, so those must be set
                        // before this line.
                        c.nullEntry.resize(c.Entries());
                        for (std::size_t j = 0; j < c.nullEntry.size(); ++j)
                            c.nullEntry[j] = r.Chance(12);
                        RunCase(c, r);
                        // A failed ASSERT leaves RunCase but not this test, so the loop has to
                        // stop itself after the first mismatch.
                        if (HasFatalFailure())
                            return;
                    }
                }
            }
        }
    }
}

TEST(MixScatter, UnsupportedPairsReturnFalseAndWriteNothing) {
    struct Pair {
        std::uint32_t bits;
        bool isFloat;
    };
    // Width and kind are judged together: 16 bits is accepted as an integer but not as float, and
    // 64 bits as float but not as an integer.
    const Pair kBad[] = {{12, false}, {64, false}, {16, true}, {24, true}, {0, false}};
    // Non-zero fill values, so that clearing the output on failure would be noticed too.
    float a[4] = {7, 7, 7, 7}, b[4] = {7, 7, 7, 7};
    float* typed[] = {a, b};
    void* planes[] = {a, b};
    const short src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Pair p : kBad) {
        SCOPED_TRACE(std::to_string(p.bits) + (p.isFloat ? " float" : " int"));
        // Unsupported destination pair, through the untyped and the source-typed levels.
        EXPECT_FALSE(
            dsp::ConvertScatterInterleavedChannels(planes, p.bits, p.isFloat, 0, src, 16, false, 0, 4, 2));
        EXPECT_FALSE(
            dsp::ConvertScatterPlanarChannels(planes, p.bits, p.isFloat, 0, src, 16, false, 0, 4, 2));
        EXPECT_FALSE(
            dsp::ConvertScatterInterleavedChannelsSel(planes, p.bits, p.isFloat, src, 16, false, 4, 2, 3));
        EXPECT_FALSE(
            dsp::ConvertScatterPlanarChannelsSel(planes, p.bits, p.isFloat, src, 16, false, 4, 2, 3));
        // The explicit argument is the source type here, so the destination pair is the one format
        // left to reject at run time.
        EXPECT_FALSE(
            dsp::ConvertScatterInterleavedChannels<short>(planes, p.bits, p.isFloat, 0, src, 0, 4, 2));
        EXPECT_FALSE(dsp::ConvertScatterPlanarChannels<short>(planes, p.bits, p.isFloat, 0, src, 0, 4, 2));
        EXPECT_FALSE(
            dsp::ConvertScatterInterleavedChannelsSel<short>(planes, p.bits, p.isFloat, src, 4, 2, 3));
        EXPECT_FALSE(dsp::ConvertScatterPlanarChannelsSel<short>(planes, p.bits, p.isFloat, src, 4, 2, 3));
        // Unsupported source pair, through the untyped and the destination-typed levels; also when
        // the counts would write nothing.
        for (std::uint64_t frames : {std::uint64_t{4}, std::uint64_t{0}}) {
            // With 0 frames the result must still be false: the format check may not be skipped by
            // an early return for empty work.
            EXPECT_FALSE(dsp::ConvertScatterInterleavedChannels(planes, 32, true, 0, src, p.bits, p.isFloat,
                                                                0, frames, 2));
            EXPECT_FALSE(
                dsp::ConvertScatterPlanarChannels(planes, 32, true, 0, src, p.bits, p.isFloat, 0, frames, 2));
            EXPECT_FALSE(dsp::ConvertScatterInterleavedChannelsSel(planes, 32, true, src, p.bits, p.isFloat,
                                                                   frames, 2, 3));
            EXPECT_FALSE(
                dsp::ConvertScatterPlanarChannelsSel(planes, 32, true, src, p.bits, p.isFloat, frames, 2, 3));
            EXPECT_FALSE(dsp::ConvertScatterInterleavedChannels<float>(typed, 0, src, p.bits, p.isFloat, 0,
                                                                       frames, 2));
            EXPECT_FALSE(
                dsp::ConvertScatterPlanarChannels<float>(typed, 0, src, p.bits, p.isFloat, 0, frames, 2));
            EXPECT_FALSE(dsp::ConvertScatterInterleavedChannelsSel<float>(typed, src, frames, 2, p.bits,
                                                                          p.isFloat, 3));
            EXPECT_FALSE(
                dsp::ConvertScatterPlanarChannelsSel<float>(typed, src, frames, 2, p.bits, p.isFloat, 3));
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(a[i], 7.0f);
            EXPECT_EQ(b[i], 7.0f);
        }
    }
}

// ---- worked examples ---------------------------------------------------------------------------

constexpr short kKeep = -7;

TEST(MixScatter, DeinterleavesWithBothOffsets) {
    // 3 channels; frames 2 to 5 (source samples 6 + c, 9 + c, 12 + c, 15 + c) go to samples 1 to 4.
    std::vector<short> src(18);
    for (int i = 0; i < 18; ++i)
        src[i] = static_cast<short>(i);
    // Six samples per channel leave one spare on each side of the four written, so a wrong offset
    // or length shows.
    std::vector<std::vector<short>> out(3, std::vector<short>(6, kKeep));
    short* planes[] = {out[0].data(), out[1].data(), out[2].data()};
    ASSERT_TRUE(dsp::ConvertScatterInterleavedChannels<short>(planes, 1, src.data(), 16, false, 2, 4, 3));
    // Channel c receives source samples (2 + f) * 3 + c for f from 0 to 3; for c = 1 that is 7,
    // 10, 13 and 16.
    for (short c = 0; c < 3; ++c) {
        EXPECT_EQ(out[c], (std::vector<short>{kKeep, short(6 + c), short(9 + c), short(12 + c), short(15 + c),
                                              kKeep}));
    }
}

// The planar offset is added once, in samples, before the first plane. Plane k then starts at 10 +
// k * 4, as the planes are packed by the frame count of the call.
TEST(MixScatter, PlanarOffsetShiftsTheWholeBlockOfPlanes) {
    std::vector<short> src(24);
    for (int i = 0; i < 24; ++i)
        src[i] = static_cast<short>(i);
    std::vector<std::vector<short>> out(3, std::vector<short>(4, kKeep));
    short* planes[] = {out[0].data(), out[1].data(), out[2].data()};
    // Planes begin at source samples 10, 14 and 18; everything else is not read.
    ASSERT_TRUE(dsp::ConvertScatterPlanarChannels<short>(planes, 0, src.data(), 16, false, 10, 4, 3));
    EXPECT_EQ(out[0], (std::vector<short>{10, 11, 12, 13}));
    EXPECT_EQ(out[1], (std::vector<short>{14, 15, 16, 17}));
    EXPECT_EQ(out[2], (std::vector<short>{18, 19, 20, 21}));
}

TEST(MixScatter, NullEntriesAreSkippedAndKeepTheirPlaceInTheOrder) {
    const short inter[] = {1, 2, 3, 4, 5, 6, 7, 8};  // 2 frames of 4 channels
    std::vector<short> a(2, kKeep), b(2, kKeep);
    short* planes[] = {a.data(), nullptr, b.data()};
    // Selection 0b1101: channel 0 -> a, channel 2 -> the null entry (skipped), channel 3 -> b.
    ASSERT_TRUE(dsp::ConvertScatterInterleavedChannelsSel<short>(planes, inter, 2, 4, 16, false, 0b1101));
    // Channel 0 is samples 0 and 4 of the block, and channel 3 is samples 3 and 7. Had the null
    // entry not used up its place, b would hold channel 2, which is 3 and 7.
    EXPECT_EQ(a, (std::vector<short>{1, 5}));
    EXPECT_EQ(b, (std::vector<short>{4, 8}));

    const short planar[] = {1, 2, 3, 4, 5, 6, 7, 8};  // 4 planes of 2 frames
    // The same mask over planes: plane k starts at sample k * 2, so plane 3 begins at index 6 and
    // b receives 7 and 8.
    ASSERT_TRUE(dsp::ConvertScatterPlanarChannelsSel<short>(planes, planar, 2, 4, 16, false, 0b1101));
    EXPECT_EQ(a, (std::vector<short>{1, 2}));
    EXPECT_EQ(b, (std::vector<short>{7, 8}));

    // A null array or source writes nothing and is no failure.
    EXPECT_TRUE(dsp::ConvertScatterInterleavedChannelsSel<short>(nullptr, inter, 2, 4, 16, false, 0b1101));
    EXPECT_TRUE(dsp::ConvertScatterPlanarChannels<short>(planes, 0, nullptr, 16, false, 0, 2, 3));
    // Still the values of the planar call above, which shows that neither null call wrote to a.
    EXPECT_EQ(a, (std::vector<short>{1, 2}));
}

TEST(MixScatter, SelectionTakesTheMaskCutToTheChannelCount) {
    const short inter[] = {10, 11, 12, 13, 20, 21, 22, 23};  // 2 frames of 4 channels
    struct Row {
        std::uint32_t channels, mask;
        std::vector<short> a, b;  // what entries 0 and 1 receive
    };
    // Mask 0x0A has bits 1 and 3, so entry 0 gets channel 1 and entry 1 gets channel 3. With one
    // channel, mask 0x03 is cut to 1 and entry 1 stays untouched, while 0x02 is cut to 0. With 33
    // channels nothing is selected, even with all bits set.
    const Row rows[] = {
        {4, 0x0A, {11, 21}, {13, 23}},
        {4, 0x06, {11, 21}, {12, 22}},
        {4, 0x0C, {12, 22}, {13, 23}},
        {4, 0x05, {10, 20}, {12, 22}},
        {4, 0xF0, {kKeep, kKeep}, {kKeep, kKeep}},
        {1, 0x03, {10, 11}, {kKeep, kKeep}},  // one channel: the source is a plain run
        {1, 0x02, {kKeep, kKeep}, {kKeep, kKeep}},
        {33, 0xFFFFFFFF, {kKeep, kKeep}, {kKeep, kKeep}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("channels " + std::to_string(row.channels) + " mask " + std::to_string(row.mask));
        std::vector<short> a(2, kKeep), b(2, kKeep);
        short* planes[] = {a.data(), b.data()};
        std::vector<short> src(inter, inter + 8);
        // Gives exactly two frames of the row's width: 2 samples for one channel, and 66 for 33
        // channels, where the added ones are zero.
        src.resize(2 * row.channels);  // room for the largest shape in the table
        ASSERT_TRUE(dsp::ConvertScatterInterleavedChannelsSel<short>(planes, src.data(), 2, row.channels, 16,
                                                                     false, row.mask));
        EXPECT_EQ(a, row.a);
        EXPECT_EQ(b, row.b);
    }
}

TEST(MixScatter, SelectionAt32ChannelsUsesEveryMaskBit) {
    std::vector<int> src(64);
    for (int i = 0; i < 64; ++i)
        src[i] = i;
    std::vector<int> a(2, kKeep), b(2, kKeep);
    int* planes[] = {a.data(), b.data()};
    ASSERT_TRUE(
        dsp::ConvertScatterInterleavedChannelsSel<int>(planes, src.data(), 2, 32, 32, false, 0x80000001u));
    // Bits 0 and 31 pick the first and last channel. Frame 1 starts at sample 32, so b receives 31
    // and 32 + 31 = 63.
    EXPECT_EQ(a, (std::vector<int>{0, 32}));
    EXPECT_EQ(b, (std::vector<int>{31, 63}));

    std::vector<std::vector<int>> viaSel(32, std::vector<int>(2)), viaScatter(32, std::vector<int>(2));
    std::vector<int*> pSel, pScatter;
    for (int k = 0; k < 32; ++k)
        pSel.push_back(viaSel[k].data()), pScatter.push_back(viaScatter[k].data());
    // With all 32 bits set, a selection must equal the plain scatter with zero offsets: plane k
    // receives 2k and 2k + 1 both ways.
    ASSERT_TRUE(
        dsp::ConvertScatterPlanarChannelsSel<int>(pSel.data(), src.data(), 2, 32, 32, false, 0xFFFFFFFFu));
    ASSERT_TRUE(dsp::ConvertScatterPlanarChannels<int>(pScatter.data(), 0, src.data(), 32, false, 0, 2, 32));
    EXPECT_EQ(viaSel, viaScatter);
}

TEST(MixScatter, ConvertsEverySampleByTheConversionRule) {
    const double d[] = {1.0, -1.0, 70000.0, 1000.0};
    std::vector<short> s(4);
    std::vector<unsigned char> u(4);
    void* ps[] = {s.data()};
    unsigned char* pu[] = {u.data()};
    ASSERT_TRUE(dsp::ConvertScatterInterleavedChannels<double>(ps, 16, false, 0, d, 0, 4, 1));
    // Floating full scale is 1.0, which lies one step beyond the largest short and is clamped to
    // 32767, while -1.0 maps exactly to -32768. Larger inputs clamp instead of wrapping.
    EXPECT_EQ(s, (std::vector<short>{32767, -32768, 32767, 32767}));
    ASSERT_TRUE(dsp::ConvertScatterInterleavedChannelsSel<unsigned char>(pu, d, 4, 1, 64, true, 1));
    // Unsigned 8-bit output clamps at both ends: 1000.0 gives 255 and -1.0 gives 0.
    EXPECT_EQ(u[3], 255);
    EXPECT_EQ(u[1], 0);

    unsigned char s24[3] = {};
    void* p24[] = {s24};
    const double minusOne = -1.0;
    ASSERT_TRUE(dsp::ConvertScatterPlanarChannels(p24, 24, false, 0, &minusOne, 64, true, 0, 1, 1));
    // A 24-bit sample is three packed bytes, lowest first, so -1.0 becomes 0x800000 and is stored
    // as 00 00 80.
    EXPECT_EQ(s24[0], 0x00);
    EXPECT_EQ(s24[1], 0x00);
    EXPECT_EQ(s24[2], 0x80);

    const short h = 0x1234;
    ASSERT_TRUE(dsp::ConvertScatterPlanarChannelsSel(p24, 24, false, &h, 16, false, 1, 1, 1));
    // Widening moves the value to the top bits and fills the low byte with zero: 0x1234 becomes
    // 0x123400, stored as 00 34 12.
    EXPECT_EQ(s24[0], 0x00);
    EXPECT_EQ(s24[1], 0x34);
    EXPECT_EQ(s24[2], 0x12);

    const int i = 0x12345678;
    short narrowed = 0;
    short* pn[] = {&narrowed};
    dsp::ConvertScatterInterleavedChannels(pn, 0, &i, 0, 1, 1);
    // Narrowing keeps the high 16 bits of the 32-bit sample, which preserves the level.
    EXPECT_EQ(narrowed, 0x1234);

    const unsigned char bytes[] = {0, 128};
    float f[2] = {5, 5};
    float* pf[] = {f};
    ASSERT_TRUE(dsp::ConvertScatterPlanarChannels<float>(pf, 0, bytes, 8, false, 0, 2, 1));
    // Unsigned 8-bit silence is 128, so 128 becomes 0.0 and 0 becomes -1.0. The initial 5s make a
    // missing write visible.
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[1], 0.0f);
}

}  // namespace
}  // namespace dsp_test::mix_scatter_test
