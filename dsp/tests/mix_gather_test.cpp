// Gathering channel buffers into one interleaved or planar buffer: a differential test of the four
// families against a scalar reference over every type pair and every level (untyped entry,
// destination-typed, source-typed, typed worker), then worked examples index by index.
//
// Each channel buffer is its own heap block of exactly the samples the call may read, so an
// over-read trips the address sanitizer; the destination carries guard bytes on both sides and
// is compared whole, so a stray write shows up as a difference.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mix/gather.h"
#include "sample_reference.h"
#include "type_dispatch.h"

namespace dsp_test::mix_gather_test {
namespace {

// The enumerator order is relied on twice: Describe indexes kFamilyNames by the value, and the
// randomized test casts 0 to 3 to this type. A new family therefore needs its name at the same
// position and a larger loop bound.
enum class Family { Interleave, Planar, InterleaveIns, PlanarIns };
const char* const kFamilyNames[] = {"ConvertGatherChannelsToInterleave", "ConvertGatherChannelsToPlanar",
                                    "ConvertGatherChannelsToInterleaveIns",
                                    "ConvertGatherChannelsToPlanarIns"};
// Says which side of the call has its sample type fixed at compile time; the other side is passed
// as a bit count and a float flag. The randomized test casts 0 to 3 to this type, and Describe
// prints the plain number.
enum class Level { Untyped, DestinationTyped, SourceTyped, Worker };

// Guard size in bytes on each side of the destination. 16 is a multiple of the 8-byte double, so
// starting the samples behind the guard keeps the alignment that the allocation itself has.
constexpr std::size_t kGuard = 16;

bool IsIns(Family f) {
    return f == Family::InterleaveIns || f == Family::PlanarIns;
}
bool IsPlanar(Family f) {
    return f == Family::Planar || f == Family::PlanarIns;
}

// Returns the mask bits that select an existing channel. Bits at or above the channel count are
// cleared, so 2 channels with mask 0x06 leave 0x06 & 0x03 = 0x02. Zero channels or more than 32
// give 0, which means that an insertion selects nothing there.
std::uint32_t EffectiveMask(std::uint32_t channels, std::uint32_t mask) {
    if (channels == 0 || channels > 32)
        return 0;
    // Shifting a 32-bit value by 32 is undefined, so 32 channels take the mask as it is instead of
    // building a full one.
    return channels == 32 ? mask : mask & ((1u << channels) - 1);
}

// One call with all its parameters. The insertion families take no offsets, so both offsets have
// to stay 0 for them; RunCase adds srcOffset to the buffer length whatever the family is.
struct Case {
    Family family = Family::Interleave;
    Type dst = Type::F32, src = Type::F32;
    std::uint64_t dstOffset = 0, srcOffset = 0, frames = 0;
    std::uint32_t channels = 0, mask = 0;
    Level level = Level::Untyped;
    bool nullDst = false, nullArray = false;
    // Must be sized to Entries() after family, channels and mask are final, because RunCase reads
    // one flag for each buffer without checking the size.
    std::vector<bool> nullEntry;  // one per array entry

    // Length of the pointer array. Insertion arrays are packed: they hold one entry per selected
    // channel, not one per channel, so mask 0b1011 over 4 channels gives 3. With 33 or 40 channels
    // the effective mask is 0 and the array is empty.
    std::size_t Entries() const {
        return IsIns(family) ? std::popcount(EffectiveMask(channels, mask)) : channels;
    }
    // Samples up to the end of the last one the call may write, leading offset included. The
    // offset counts samples in a planar buffer but frames in an interleaved one: with offset 2, 3
    // channels and 4 frames, planar needs 2 + 12 = 14 and interleaved (2 + 4) * 3 = 18.
    std::uint64_t DstSamples() const {
        if (IsIns(family))
            return frames * channels;
        return IsPlanar(family) ? dstOffset + channels * frames : (dstOffset + frames) * channels;
    }
    // Position of frame f of channel k, counted in destination samples. With offset 2, 3 channels
    // and 4 frames, channel 1 at frame 3 lands on 2 + 4 + 3 = 9 in planar layout and on (2 + 3) *
    // 3 + 1 = 16 in interleaved layout. The result stays below DstSamples() as long as k and f are
    // in range.
    std::uint64_t DstIndex(std::uint32_t k, std::uint64_t f) const {
        if (IsIns(family))
            return IsPlanar(family) ? k * frames + f : f * channels + k;
        return IsPlanar(family) ? dstOffset + k * frames + f : (dstOffset + f) * channels + k;
    }
    std::string Describe() const {
        std::ostringstream os;
        // std::hex stays in force on the stream, so the mask comes after all the decimal numbers.
        os << kFamilyNames[static_cast<int>(family)] << " level " << static_cast<int>(level) << " "
           << Info(src).name << "->" << Info(dst).name << " channels " << channels << " frames " << frames
           << " dstOffset " << dstOffset << " srcOffset " << srcOffset << " mask 0x" << std::hex << mask
           << (nullDst ? " null dst" : "") << (nullArray ? " null array" : "");
        return os.str();
    }
};

// Writes what the family must write, straight from its rule.
void Reference(const Case& c, unsigned char* dst, const std::vector<const void*>& entries) {
    // These calls succeed but write nothing. The null flags must be tested here because RunCase
    // passes a real buffer and a filled entry list even when they are set; without the test the
    // reference would write samples that the library must not.
    if (c.nullDst || c.nullArray || c.frames == 0 || c.channels == 0)
        return;
    const std::size_t db = Info(c.dst).bytes, sb = Info(c.src).bytes;
    // Converts one channel sample by sample, reading from sample "from" of its buffer. A null
    // buffer leaves the channel's samples as they were, which here is the random fill.
    auto copyChannel = [&](std::uint32_t k, const void* buffer, std::uint64_t from) {
        if (buffer == nullptr)
            return;
        for (std::uint64_t f = 0; f < c.frames; ++f) {
            RefConvert(c.dst, dst + c.DstIndex(k, f) * db, c.src,
                       static_cast<const unsigned char*>(buffer) + (from + f) * sb);
        }
    };
    // Without a mask, entry k belongs to channel k, and the source offset applies to each buffer
    // alike.
    if (!IsIns(c.family)) {
        for (std::uint32_t k = 0; k < c.channels; ++k)
            copyChannel(k, entries[k], c.srcOffset);
        return;
    }
    const std::uint32_t eff = EffectiveMask(c.channels, c.mask);
    std::size_t j = 0;
    // j moves on for each selected channel, also when its entry is null, since the increment
    // happens before copyChannel looks at the pointer. Mask 0x80000001 over 32 channels sends
    // entry 0 to channel 0 and entry 1 to channel 31. The bound of 32 keeps the shift below the
    // width of the mask.
    for (std::uint32_t k = 0; k < c.channels && k < 32; ++k) {
        if (eff & (1u << k))
            copyChannel(k, entries[j++], 0);
    }
}

// Builds a new pointer array, because an array of const void* may not be read as an array of const
// S*. Null entries stay null. The result has to be held in a variable while the library uses its
// data().
template <class S>
std::vector<const S*> Typed(const std::vector<const void*>& entries) {
    std::vector<const S*> out;
    for (const void* p : entries)
        out.push_back(static_cast<const S*>(p));
    return out;
}

// Makes the call that the case describes, through the overload set of its level, and returns
// whether the library accepted the formats. WithSampleType turns a run-time Type into a tag whose
// nested type serves as template argument.
bool CallLibrary(const Case& c, void* dst, const std::vector<const void*>& entries) {
    const TypeInfo d = Info(c.dst), s = Info(c.src);
    // This replaces the whole array by null, which is a different case from an array that holds
    // null entries.
    const void* const* arr = c.nullArray ? nullptr : entries.data();
    switch (c.level) {
        case Level::Untyped:
            switch (c.family) {
                case Family::Interleave:
                    return dsp::ConvertGatherChannelsToInterleave(dst, d.bits, d.isFloat, c.dstOffset, arr,
                                                                  s.bits, s.isFloat, c.srcOffset, c.frames,
                                                                  c.channels);
                case Family::Planar:
                    return dsp::ConvertGatherChannelsToPlanar(dst, d.bits, d.isFloat, c.dstOffset, arr,
                                                              s.bits, s.isFloat, c.srcOffset, c.frames,
                                                              c.channels);
                case Family::InterleaveIns:
                    return dsp::ConvertGatherChannelsToInterleaveIns(dst, d.bits, d.isFloat, arr, s.bits,
                                                                     s.isFloat, c.frames, c.channels, c.mask);
                case Family::PlanarIns:
                    return dsp::ConvertGatherChannelsToPlanarIns(dst, d.bits, d.isFloat, arr, s.bits,
                                                                 s.isFloat, c.frames, c.channels, c.mask);
            }
            // Reached only by a value outside the enumeration; the false then fails the check in
            // RunCase.
            return false;
        // The explicit template argument is the destination type here and the source type at the
        // next level. The parameter lists tell the two apart: here the source is still an array of
        // const void* with its format passed at run time.
        case Level::DestinationTyped:
            return WithSampleType(c.dst, [&](auto dt) {
                using D = typename decltype(dt)::type;
                D* t = static_cast<D*>(dst);
                switch (c.family) {
                    case Family::Interleave:
                        return dsp::ConvertGatherChannelsToInterleave<D>(
                            t, c.dstOffset, arr, s.bits, s.isFloat, c.srcOffset, c.frames, c.channels);
                    case Family::Planar:
                        return dsp::ConvertGatherChannelsToPlanar<D>(t, c.dstOffset, arr, s.bits, s.isFloat,
                                                                     c.srcOffset, c.frames, c.channels);
                    // The insertion calls of this level take the counts before the source format,
                    // while the gather calls above take the format right after the array. Integers
                    // and flags convert into each other silently, so a mixed-up order is easy to
                    // miss.
                    case Family::InterleaveIns:
                        return dsp::ConvertGatherChannelsToInterleaveIns<D>(t, arr, c.frames, c.channels,
                                                                            s.bits, s.isFloat, c.mask);
                    case Family::PlanarIns:
                        return dsp::ConvertGatherChannelsToPlanarIns<D>(t, arr, c.frames, c.channels, s.bits,
                                                                        s.isFloat, c.mask);
                }
                return false;
            });
        case Level::SourceTyped:
            return WithSampleType(c.src, [&](auto st) {
                using S = typename decltype(st)::type;
                // Built inside the lambda because S is known only here; it lives until the call
                // below has returned.
                const auto typed = Typed<S>(entries);
                const S* const* tarr = c.nullArray ? nullptr : typed.data();
                switch (c.family) {
                    case Family::Interleave:
                        return dsp::ConvertGatherChannelsToInterleave<S>(
                            dst, d.bits, d.isFloat, c.dstOffset, tarr, c.srcOffset, c.frames, c.channels);
                    case Family::Planar:
                        return dsp::ConvertGatherChannelsToPlanar<S>(dst, d.bits, d.isFloat, c.dstOffset,
                                                                     tarr, c.srcOffset, c.frames, c.channels);
                    case Family::InterleaveIns:
                        return dsp::ConvertGatherChannelsToInterleaveIns<S>(dst, d.bits, d.isFloat, tarr,
                                                                            c.frames, c.channels, c.mask);
                    case Family::PlanarIns:
                        return dsp::ConvertGatherChannelsToPlanarIns<S>(dst, d.bits, d.isFloat, tarr,
                                                                        c.frames, c.channels, c.mask);
                }
                return false;
            });
        // Both types are deduced from the pointers, so no format is passed that could be refused.
        // The lambda reports success itself, and the buffer comparison in RunCase is the real
        // check of this level.
        case Level::Worker:
            return WithSampleType(c.dst, [&](auto dt) {
                return WithSampleType(c.src, [&](auto st) {
                    using D = typename decltype(dt)::type;
                    using S = typename decltype(st)::type;
                    D* t = static_cast<D*>(dst);
                    const auto typed = Typed<S>(entries);
                    const S* const* tarr = c.nullArray ? nullptr : typed.data();
                    switch (c.family) {
                        case Family::Interleave:
                            dsp::ConvertGatherChannelsToInterleave(t, c.dstOffset, tarr, c.srcOffset,
                                                                   c.frames, c.channels);
                            break;
                        case Family::Planar:
                            dsp::ConvertGatherChannelsToPlanar(t, c.dstOffset, tarr, c.srcOffset, c.frames,
                                                               c.channels);
                            break;
                        case Family::InterleaveIns:
                            dsp::ConvertGatherChannelsToInterleaveIns(t, tarr, c.frames, c.channels, c.mask);
                            break;
                        case Family::PlanarIns:
                            dsp::ConvertGatherChannelsToPlanarIns(t, tarr, c.frames, c.channels, c.mask);
                            break;
                    }
                    return true;
                });
            });
    }
    return false;
}

// Draws the parameters of the cases. The same generator also fills the source buffers and the
// destination, so one draw added or removed changes the cases that follow it.
struct Random {
    std::mt19937_64 rng;
    // Gives 0 to n - 1. For n = 0 it returns 0 without drawing, since the remainder by zero is
    // undefined.
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    bool Chance(int percent) { return static_cast<int>(rng() % 100) < percent; }

    std::uint32_t Channels() {
        // Repeated values are drawn more often: 2 channels come up in 3 of 16 draws. 31, 32 and 33
        // lie around the width of the mask, and from 33 on an insertion must write nothing.
        static const std::uint32_t kCounts[] = {0, 1, 1, 2, 2, 2, 3, 4, 5, 8, 8, 31, 32, 32, 33, 40};
        return kCounts[Below(std::size(kCounts))];
    }
    // Mostly short runs of 1 to 24 frames, with some empty calls. The long runs have 513 to 812
    // frames, since Below(300) gives 0 to 299.
    std::uint64_t Frames() {
        if (Chance(6))
            return 0;
        if (Chance(8))
            return 513 + Below(300);  // crosses the frame block of the strided loops
        return 1 + Below(24);
    }
    std::uint32_t Mask(std::uint32_t channels) {
        // The shift is defined only below 32, so larger counts get all bits directly. Zero
        // channels give (1 << 0) - 1 = 0.
        const std::uint32_t full = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
        switch (Below(7)) {
            case 0:
                return 0;
            case 1:
                return full;
            // Below 32 channels this also sets bits with no channel behind them, which the library
            // has to ignore.
            case 2:
                return 0xFFFFFFFFu;
            // The lowest and the highest bit. Only at 32 channels are both selected; with 1 to 31
            // channels just channel 0 remains.
            case 3:
                return 0x80000001u;
            // A single bit that may lie above the channel count, in which case nothing is selected
            // and the array is empty.
            case 4:
                return 1u << Below(32);
            case 5:
                return full & static_cast<std::uint32_t>(rng()) & ~(1u << Below(32));  // most likely partial
            default:
                return static_cast<std::uint32_t>(rng());
        }
    }
};

// Runs one case through the reference and the library on identical destinations and compares every
// byte. The null flags of the entries must already be sized, and the caller has to check for a
// fatal failure, because ASSERT_EQ only leaves this function.
void RunCase(const Case& c, Random& r) {
    SCOPED_TRACE(c.Describe());
    const std::size_t db = Info(c.dst).bytes, sb = Info(c.src).bytes;

    // Channel buffers, each exactly as long as the call may read.
    std::vector<std::vector<unsigned char>> buffers(c.Entries());
    std::vector<const void*> entries(c.Entries(), nullptr);
    // The buffer starts at sample 0 while the call starts at srcOffset, so the skipped samples
    // count too: offset 5 with 3 frames needs 8 samples, the last one read being number 7.
    const std::uint64_t readLength = c.srcOffset + c.frames;
    for (std::size_t j = 0; j < buffers.size(); ++j) {
        // No block is allocated for a null entry; its pointer keeps the null it was created with.
        if (c.nullEntry[j])
            continue;
        buffers[j].resize(readLength * sb);
        FillRandomSamples(c.src, buffers[j].data(), readLength, r.rng);
        entries[j] = buffers[j].data();
    }

    // Random bytes rather than zeros, so that a stray write of silence is also likely to differ
    // from what was there.
    std::vector<unsigned char> got(2 * kGuard + c.DstSamples() * db);
    for (auto& b : got)
        b = static_cast<unsigned char>(r.rng());
    // Copied after the fill and before either side writes. Bytes that neither side touches are
    // then equal, and a byte touched by one side alone shows up.
    std::vector<unsigned char> want = got;
    Reference(c, want.data() + kGuard, entries);

    // With a null destination the library never sees the buffer, and the reference returns early,
    // so both copies must still hold the fill.
    const bool ok = CallLibrary(c, c.nullDst ? nullptr : got.data() + kGuard, entries);
    // Null pointers, zero frames and zero channels count as success; only an unsupported format
    // may give false. A failure here is not fatal, so the buffers are compared as well.
    EXPECT_TRUE(ok);
    // This compares bytes, not numbers, so floating-point samples have to agree bit for bit.
    ASSERT_EQ(got, want);
}

// Each type pair gets 4 families x 4 levels x 5 repetitions = 80 random cases.
TEST(MixGather, MatchesReferenceForEveryPairAndLevel) {
    // The standard fixes the output of mt19937_64 for a given seed, so the number stream is the
    // same on each run and platform.
    Random r{std::mt19937_64{20240512}};
    for (Type dt : kAllTypes) {
        for (Type st : kAllTypes) {
            for (int family = 0; family < 4; ++family) {
                for (int level = 0; level < 4; ++level) {
                    for (int rep = 0; rep < 5; ++rep) {
                        Case c;
                        c.family = static_cast<Family>(family);
                        c.dst = dt;
                        c.src = st;
                        c.level = static_cast<Level>(level);
                        c.channels = r.Channels();
                        c.frames = r.Frames();
                        c.mask = r.Mask(c.channels);
                        // The insertion calls have no offset parameters, so their offsets keep the
                        // default 0. For the others 0 is favoured, and the rest are drawn from 0
                        // to 5.
                        if (!IsIns(c.family)) {
                            c.dstOffset = r.Chance(40) ? 0 : r.Below(6);
                            c.srcOffset = r.Chance(40) ? 0 : r.Below(6);
                        }
                        c.nullDst = r.Chance(3);
                        c.nullArray = r.Chance(3);
                        // Has to follow the draws of family, channels and mask, since Entries()
                        // depends on all three.
                        c.nullEntry.resize(c.Entries());
                        for (std::size_t j = 0; j < c.nullEntry.size(); ++j)
                            c.nullEntry[j] = r.Chance(12);
                        RunCase(c, r);
                        // A fatal failure in RunCase returns from RunCase only. Without this check
                        // the loops would go on and bury the first mismatch under later ones.
                        if (HasFatalFailure())
                            return;
                    }
                }
            }
        }
    }
}

TEST(MixGather, UnsupportedPairsReturnFalseAndWriteNothing) {
    struct Pair {
        std::uint32_t bits;
        bool isFloat;
    };
    // The width alone must not decide: 16 and 24 bits are accepted as integers and 64 bits as
    // floating point in other tests here, but not with the flag the other way round. 12 and 0 fit
    // no sample type.
    const Pair kBad[] = {{12, false}, {64, false}, {16, true}, {24, true}, {0, false}};
    float d[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    const short l[4] = {1, 2, 3, 4};
    const short r[4] = {5, 6, 7, 8};
    const void* planes[2] = {l, r};
    const short* typed[2] = {l, r};
    const float* keep = d;
    // Runs at the end of each pair, so a write is reported under the trace of the pair that caused
    // it.
    auto untouched = [&] {
        for (float x : d)
            EXPECT_EQ(x, 7.0f);
    };
    for (const Pair p : kBad) {
        SCOPED_TRACE(std::to_string(p.bits) + (p.isFloat ? " float" : " int"));
        // Unsupported destination pair, through the untyped and the source-typed levels.
        EXPECT_FALSE(
            dsp::ConvertGatherChannelsToInterleave(d, p.bits, p.isFloat, 0, planes, 16, false, 0, 4, 2));
        EXPECT_FALSE(dsp::ConvertGatherChannelsToPlanar(d, p.bits, p.isFloat, 0, planes, 16, false, 0, 4, 2));
        EXPECT_FALSE(
            dsp::ConvertGatherChannelsToInterleaveIns(d, p.bits, p.isFloat, planes, 16, false, 4, 2, 3));
        EXPECT_FALSE(dsp::ConvertGatherChannelsToPlanarIns(d, p.bits, p.isFloat, planes, 16, false, 4, 2, 3));
        EXPECT_FALSE(dsp::ConvertGatherChannelsToInterleave<short>(d, p.bits, p.isFloat, 0, typed, 0, 4, 2));
        EXPECT_FALSE(dsp::ConvertGatherChannelsToPlanar<short>(d, p.bits, p.isFloat, 0, typed, 0, 4, 2));
        EXPECT_FALSE(dsp::ConvertGatherChannelsToInterleaveIns<short>(d, p.bits, p.isFloat, typed, 4, 2, 3));
        EXPECT_FALSE(dsp::ConvertGatherChannelsToPlanarIns<short>(d, p.bits, p.isFloat, typed, 4, 2, 3));
        // Unsupported source pair, through the untyped and the destination-typed levels; also when
        // the counts would write nothing.
        for (std::uint64_t frames : {std::uint64_t{4}, std::uint64_t{0}}) {
            // The 32-bit float destination is supported, so a false can only stem from the source
            // pair. With 0 frames this also demands that the formats are checked before an empty
            // call is reported as done.
            EXPECT_FALSE(dsp::ConvertGatherChannelsToInterleave(d, 32, true, 0, planes, p.bits, p.isFloat, 0,
                                                                frames, 2));
            EXPECT_FALSE(
                dsp::ConvertGatherChannelsToPlanar(d, 32, true, 0, planes, p.bits, p.isFloat, 0, frames, 2));
            EXPECT_FALSE(dsp::ConvertGatherChannelsToInterleaveIns(d, 32, true, planes, p.bits, p.isFloat,
                                                                   frames, 2, 3));
            EXPECT_FALSE(
                dsp::ConvertGatherChannelsToPlanarIns(d, 32, true, planes, p.bits, p.isFloat, frames, 2, 3));
            EXPECT_FALSE(
                dsp::ConvertGatherChannelsToInterleave<float>(d, 0, planes, p.bits, p.isFloat, 0, frames, 2));
            EXPECT_FALSE(
                dsp::ConvertGatherChannelsToPlanar<float>(d, 0, planes, p.bits, p.isFloat, 0, frames, 2));
            EXPECT_FALSE(
                dsp::ConvertGatherChannelsToInterleaveIns<float>(d, planes, frames, 2, p.bits, p.isFloat, 3));
            EXPECT_FALSE(
                dsp::ConvertGatherChannelsToPlanarIns<float>(d, planes, frames, 2, p.bits, p.isFloat, 3));
        }
        untouched();
    }
    EXPECT_EQ(keep, d);
}

// ---- worked examples ---------------------------------------------------------------------------

constexpr short kKeep = -7;

TEST(MixGather, InterleavesWithBothOffsets) {
    // Buffer k holds 10k, 10k+1, ...; 3 frames from sample 4 go to frames 1 to 3.
    std::vector<short> a(8), b(8);
    for (int i = 0; i < 8; ++i)
        a[i] = static_cast<short>(i), b[i] = static_cast<short>(10 + i);
    const short* planes[] = {a.data(), b.data()};
    std::vector<short> dst(10, kKeep);
    // The destination offset counts frames, so writing starts at sample 1 * 2 = 2; the source
    // offset counts samples in each buffer. Frame 0 of the call puts a[4] = 4 and b[4] = 14 at
    // indexes 2 and 3. The first and last of the five destination frames keep their fill.
    ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleave<short>(dst.data(), 16, false, 1, planes, 4, 3, 2));
    EXPECT_EQ(dst, (std::vector<short>{kKeep, kKeep, 4, 14, 5, 15, 6, 16, kKeep, kKeep}));

    // One channel: a contiguous run, from the buffer's sample srcOffset on.
    std::vector<short> mono(4, kKeep);
    // The array still has two entries, but with one channel only the first may be used: a[2] to
    // a[4] go to indexes 1 to 3.
    ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleave<short>(mono.data(), 16, false, 1, planes, 2, 3, 1));
    EXPECT_EQ(mono, (std::vector<short>{kKeep, 2, 3, 4}));
}

TEST(MixGather, PlanarOffsetShiftsTheWholeBlockOfPlanes) {
    std::vector<short> a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12};
    const short* planes[] = {a.data(), b.data(), c.data()};
    std::vector<short> dst(24, kKeep);
    // The offset counts samples and is added once, not once per plane: the planes start at 10, 14
    // and 18. The last sample written is number 21, so 22 and 23 keep their fill along with 0 to
    // 9.
    ASSERT_TRUE(dsp::ConvertGatherChannelsToPlanar<short>(dst.data(), 16, false, 10, planes, 0, 4, 3));
    std::vector<short> want(24, kKeep);
    for (int i = 0; i < 12; ++i)
        want[10 + i] = static_cast<short>(i + 1);
    EXPECT_EQ(dst, want);
}

TEST(MixGather, NullEntriesKeepTheirChannelAndTheirPlaceInTheOrder) {
    const short a[] = {1, 2}, b[] = {3, 4};
    const short* planes[] = {a, nullptr, b};
    std::vector<short> inter(6, kKeep), planar(6, kKeep);
    // Channel 1 has no buffer, so indexes 1 and 4 (frame * 3 + 1) keep their fill while channel 2
    // still takes the third entry.
    ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleave<short>(inter.data(), 16, false, 0, planes, 0, 2, 3));
    EXPECT_EQ(inter, (std::vector<short>{1, kKeep, 3, 2, kKeep, 4}));
    ASSERT_TRUE(dsp::ConvertGatherChannelsToPlanar<short>(planar.data(), 16, false, 0, planes, 0, 2, 3));
    EXPECT_EQ(planar, (std::vector<short>{1, 2, kKeep, kKeep, 3, 4}));

    // Insertion by mask 0b1011 over 4 channels: entry 0 -> channel 0, entry 1 (null) -> channel 1
    // stays, entry 2 -> channel 3; channel 2 is not selected.
    std::vector<short> ins(8, kKeep), insPlanar(8, kKeep);
    ASSERT_TRUE(
        dsp::ConvertGatherChannelsToInterleaveIns<short>(ins.data(), 16, false, planes, 2, 4, 0b1011));
    EXPECT_EQ(ins, (std::vector<short>{1, kKeep, kKeep, 3, 2, kKeep, kKeep, 4}));
    // With 2 frames per plane, channel 3 starts at 3 * 2 = 6, where the values of the third entry
    // arrive.
    ASSERT_TRUE(
        dsp::ConvertGatherChannelsToPlanarIns<short>(insPlanar.data(), 16, false, planes, 2, 4, 0b1011));
    EXPECT_EQ(insPlanar, (std::vector<short>{1, 2, kKeep, kKeep, kKeep, kKeep, 3, 4}));

    // A null array or destination writes nothing and is no failure.
    EXPECT_TRUE(
        dsp::ConvertGatherChannelsToInterleaveIns<short>(ins.data(), 16, false, nullptr, 2, 4, 0b1011));
    // This level takes the source format at run time, so the array has to hold const void*
    // pointers.
    const void* untyped[] = {a, nullptr, b};
    EXPECT_TRUE(dsp::ConvertGatherChannelsToPlanarIns(nullptr, 16, false, untyped, 16, false, 2, 4, 0b1011));
}

TEST(MixGather, InsertionTakesTheMaskCutToTheChannelCount) {
    const short a[] = {1, 2}, b[] = {3, 4};
    const short* planes[] = {a, b};
    // The size of want sets the size of the destination, so it must be 2 frames times the channel
    // count. There are two source entries, so a row may select at most two channels.
    struct Row {
        std::uint32_t channels, mask;
        std::vector<short> want;  // interleaved
    };
    // In the first row 0x0A selects channels 1 and 3: entry 0 goes to channel 1 and entry 1 to
    // channel 3. Frame 1 starts at index 4, so its samples 2 and 4 land on 5 and 7.
    const Row rows[] = {
        {4, 0x0A, {kKeep, 1, kKeep, 3, kKeep, 2, kKeep, 4}},
        {4, 0x05, {1, kKeep, 3, kKeep, 2, kKeep, 4, kKeep}},
        {2, 0x06, {kKeep, 1, kKeep, 2}},          // bit 2 lies beyond 2 channels
        {1, 0x03, {1, 2}},                        // one channel: bit 0 only
        {1, 0x02, {kKeep, kKeep}},                // bit 0 clear: nothing
        {4, 0xF0, std::vector<short>(8, kKeep)},  // no bit below the channel count
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("channels " + std::to_string(row.channels) + " mask " + std::to_string(row.mask));
        std::vector<short> dst(row.want.size(), kKeep);
        ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleaveIns<short>(dst.data(), 16, false, planes, 2,
                                                                     row.channels, row.mask));
        EXPECT_EQ(dst, row.want);
    }
}

TEST(MixGather, InsertionAt32ChannelsUsesEveryMaskBit) {
    std::vector<std::vector<int>> buffers(32);
    std::vector<const int*> planes;
    for (int k = 0; k < 32; ++k) {
        // The magnitude names the entry and the sign names the frame. The pointer is taken only
        // after this assignment, since assigning may move the storage of the vector.
        buffers[k] = {k + 1, -(k + 1)};
        planes.push_back(buffers[k].data());
    }
    std::vector<int> viaIns(64, kKeep), viaGather(64, kKeep);
    // With all 32 bits set, entry k meets channel k, so the insertion must give the same result as
    // a plain gather without offsets.
    ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleaveIns<int>(viaIns.data(), 32, false, planes.data(), 2, 32,
                                                               0xFFFFFFFFu));
    ASSERT_TRUE(
        dsp::ConvertGatherChannelsToInterleave<int>(viaGather.data(), 32, false, 0, planes.data(), 0, 2, 32));
    EXPECT_EQ(viaIns, viaGather);

    // Bits 0 to 30: 31 entries fill channels 0 to 30, channel 31 keeps its samples.
    std::vector<int> partial(64, kKeep);
    ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleaveIns<int>(partial.data(), 32, false, planes.data(), 2,
                                                               32, 0x7FFFFFFFu));
    // Frame 0 fills indexes 0 to 31 and frame 1 fills 32 to 63, so the channel 31 left out here
    // sits at 31 and 63.
    for (int k = 0; k < 31; ++k) {
        EXPECT_EQ(partial[k], k + 1);
        EXPECT_EQ(partial[32 + k], -(k + 1));
    }
    EXPECT_EQ(partial[31], kKeep);
    EXPECT_EQ(partial[63], kKeep);

    // Planar, mask 0x80000001: entry 0 -> plane 0, entry 1 -> plane 31.
    std::vector<int> planar(64, kKeep);
    ASSERT_TRUE(dsp::ConvertGatherChannelsToPlanarIns<int>(planar.data(), 32, false, planes.data(), 2, 32,
                                                           0x80000001u));
    std::vector<int> want(64, kKeep);
    // Plane 31 starts at 31 * 2 = 62. It takes the second entry with 2 and -2, not the entry
    // numbered 31, because the array is read in packed order.
    want[0] = 1, want[1] = -1, want[62] = 2, want[63] = -2;
    EXPECT_EQ(planar, want);
}

TEST(MixGather, ConvertsEverySampleByTheConversionRule) {
    const unsigned char s24[] = {0x00, 0x00, 0x80};  // -2^23
    const void* p24[] = {s24};
    double d = 0;
    // The bytes are little-endian, so they form 0x800000, the lowest 24-bit value. Divided by 2^23
    // it gives exactly -1.
    ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleave(&d, 64, true, 0, p24, 24, false, 0, 1, 1));
    EXPECT_EQ(d, -1.0);

    const int big[] = {0x12345678};
    const int* pBig[] = {big};
    unsigned char u = 0;
    ASSERT_TRUE(dsp::ConvertGatherChannelsToPlanar<int>(&u, 8, false, 0, pBig, 0, 1, 1));
    // The top byte 0x12 moves up by the unsigned midpoint 0x80 to 0x92. The dropped part 0x345678
    // is less than half a step, so truncating and rounding to nearest agree here.
    EXPECT_EQ(u, 0x92);

    const float f[] = {0.5f, 1.0f, 100000.0f};
    const float* pf[] = {f};
    short s[3] = {};
    ASSERT_TRUE(dsp::ConvertGatherChannelsToInterleave<float>(s, 16, false, 0, pf, 0, 3, 1));
    // 0.5 * 32768 = 16384 fits. 1.0 would give 32768, one above the largest short, so it is
    // clamped to 32767, as is the far larger 100000.
    EXPECT_EQ(s[0], 16384);
    EXPECT_EQ(s[1], 32767);
    EXPECT_EQ(s[2], 32767);

    const unsigned char mid[] = {128};
    const unsigned char* pm[] = {mid};
    float z = 5;
    // Unsigned 8-bit samples have their zero at 128, so (128 - 128) / 128 = 0. The variable starts
    // at 5 to make the write visible.
    ASSERT_TRUE(dsp::ConvertGatherChannelsToPlanarIns<unsigned char>(&z, 32, true, pm, 1, 1, 1));
    EXPECT_EQ(z, 0.0f);
}

}  // namespace
}  // namespace dsp_test::mix_gather_test
