// Differential test of every copy family against the scalar reference: random shapes, offsets,
// capacities and channel counts for all 36 type pairs, through the untyped entry and both typed
// dispatchers. Destination buffers carry guard bytes on both sides, so a write outside the window
// shows up as a difference.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "convert/copy_convert_audio.h"
#include "convert/copy_convert_samples.h"
#include "convert/interleaved_shape_copy.h"
#include "convert/layout_convert.h"
#include "convert/planar_shape_copy.h"
#include "convert/windowed_copy.h"
#include "sample_reference.h"
#include "type_dispatch.h"

namespace dsp_test::conversion_differential_test {
namespace {

using dsp::AudioChannelPlacement;

// The numeric order is part of the contract: the test loop casts 0 to kFamilyCount - 1 back to
// Family, and Describe uses the same number as an index into kFamilyNames. A new family therefore
// needs an enumerator, a name at the same position, a raised count, a case in each of the three
// switches of RunLibrary and one in MakeCase. RunReference needs a case only if the family returns
// bool instead of a frame count.
enum class Family {
    Samples,
    InterleavedToPlanar,
    PlanarToInterleaved,
    PlanarToInterleavedWithOffset,
    InterleavedToPlanarWithOffset,
    PlanarWithOffset,
    InterleavedAudio,
    PlanarToInterleavedAudio,
    InterleavedToPlanarAudio,
    PlanarAudio,
    Audio,
};
// This is kept by hand next to the enum. Too many names for the count fail to compile, but a
// missing name just leaves a null pointer at the end of the array, which Describe would then
// stream.
constexpr int kFamilyCount = 11;
const char* const kFamilyNames[kFamilyCount] = {"CopyConvertSamples",
                                                "CopyConvertInterleavedToPlanar",
                                                "CopyConvertPlanarToInterleaved",
                                                "CopyConvertPlanarToInterleavedWithOffset",
                                                "CopyConvertInterleavedToPlanarWithOffset",
                                                "CopyConvertPlanarWithOffset",
                                                "CopyConvertInterleavedAudio",
                                                "CopyConvertPlanarToInterleavedAudio",
                                                "CopyConvertInterleavedToPlanarAudio",
                                                "CopyConvertPlanarAudio",
                                                "CopyConvertAudio"};

// This selects which overload set RunLibrary calls. Untyped passes both PCM format pairs at run
// time, while the typed levels take one side's format from the pointer type and pass only the
// other side's pair. MakeCase draws the value as a number from 0 to 2, so the enumerators must
// stay contiguous from zero.
enum class Level { Untyped, DestinationTyped, SourceTyped };

// As a frames argument this means no limit beyond what the two sides hold. It must not end up as a
// capacity, because buffer sizes are computed from capacities; MakeCase replaces it where a
// capacity is drawn through Frames.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
// The guard size is in bytes and is a multiple of 8, so the destination that starts right after
// the front guard is still aligned for 8-byte samples when RunLibrary casts it to a typed pointer.
constexpr std::size_t kGuard = 24;

// One complete call, independent of the buffers. The two sides describe the real memory and drive
// buffer sizes, the random fill and the reference, while the format pairs are only what the
// library is told. Keeping them apart lets a case claim an unsupported format over buffers that
// are still correctly sized.
struct Case {
    Family family;
    Side dst;
    Side src;
    std::uint64_t frames;  // the frames argument where the family takes one
    // PCM format pairs actually passed; differ from the sides' types when testing rejection.
    std::uint32_t dstBits;
    bool dstFloat;
    std::uint32_t srcBits;
    bool srcFloat;
    Level level;
};

// The text has to hold every drawn value, since the cases come from one running generator and a
// single one cannot be reproduced without replaying those before it. The level is printed as its
// number, 0 for untyped, 1 for destination typed and 2 for source typed, and an unlimited frame
// count shows as 18446744073709551615.
std::string Describe(const Case& c) {
    std::ostringstream os;
    os << kFamilyNames[static_cast<int>(c.family)] << " level " << static_cast<int>(c.level) << " dst "
       << Info(c.dst.type).name << (c.dst.planar ? " planar" : " interleaved") << " off " << c.dst.offset
       << " cap " << c.dst.capacity << " ch " << c.dst.channels << " pair (" << c.dstBits << "," << c.dstFloat
       << ") src " << Info(c.src.type).name << (c.src.planar ? " planar" : " interleaved") << " off "
       << c.src.offset << " cap " << c.src.capacity << " ch " << c.src.channels << " pair (" << c.srcBits
       << "," << c.srcFloat << ") frames " << c.frames;
    return os.str();
}

// Runs the family under test; returns the frames copied (bool families: frames or 0).
std::uint64_t RunLibrary(const Case& c, void* dst, const void* src) {
    const Side& d = c.dst;
    const Side& s = c.src;
    const auto dPl = d.planar ? AudioChannelPlacement::Planar : AudioChannelPlacement::Interleaved;
    const auto sPl = s.planar ? AudioChannelPlacement::Planar : AudioChannelPlacement::Interleaved;
    // The bool families take one frame count for both sides, and MakeCase gives both sides the
    // same capacity, so the destination capacity stands for the whole block.
    const std::uint64_t boolFrames = d.capacity;  // what a successful bool family copied

    // Turns success or failure into a count, so that all families can be compared by one number. A
    // success with 10 frames and no channels still gives 10, which is why RunReference substitutes
    // the capacity when its own count is 0.
    auto asFrames = [&](bool ok) { return ok ? boolFrames : 0; };

    if (c.level == Level::Untyped) {
        switch (c.family) {
            case Family::Samples:
                return asFrames(dsp::CopyConvertSamples(dst, c.dstBits, c.dstFloat, src, c.srcBits,
                                                        c.srcFloat, d.capacity, d.channels));
            case Family::InterleavedToPlanar:
                return asFrames(dsp::CopyConvertInterleavedToPlanar(
                    dst, c.dstBits, c.dstFloat, src, d.capacity, d.channels, c.srcBits, c.srcFloat));
            case Family::PlanarToInterleaved:
                return asFrames(dsp::CopyConvertPlanarToInterleaved(
                    dst, c.dstBits, c.dstFloat, src, d.capacity, d.channels, c.srcBits, c.srcFloat));
            // The WithOffset families take a single channel count, passed here from the
            // destination, and no offset for an interleaved side. MakeCase must therefore keep the
            // channel counts equal and that offset at zero, or the reference would work on a
            // different shape from the one the library was given.
            case Family::PlanarToInterleavedWithOffset:
                return dsp::CopyConvertPlanarToInterleavedWithOffset(dst, c.dstBits, c.dstFloat, d.capacity,
                                                                     src, c.srcBits, c.srcFloat, s.offset,
                                                                     s.capacity, d.channels);
            case Family::InterleavedToPlanarWithOffset:
                return dsp::CopyConvertInterleavedToPlanarWithOffset(dst, c.dstBits, c.dstFloat, d.offset,
                                                                     d.capacity, src, c.srcBits, c.srcFloat,
                                                                     s.capacity, d.channels);
            case Family::PlanarWithOffset:
                return dsp::CopyConvertPlanarWithOffset(dst, c.dstBits, c.dstFloat, d.offset, d.capacity, src,
                                                        c.srcBits, c.srcFloat, s.offset, s.capacity,
                                                        d.channels, c.frames);
            case Family::InterleavedAudio:
                return dsp::CopyConvertInterleavedAudio(dst, c.dstBits, c.dstFloat, d.capacity, d.channels,
                                                        src, c.srcBits, c.srcFloat, s.capacity, s.channels);
            case Family::PlanarToInterleavedAudio:
                return dsp::CopyConvertPlanarToInterleavedAudio(dst, c.dstBits, c.dstFloat, d.capacity,
                                                                d.channels, src, c.srcBits, c.srcFloat,
                                                                s.offset, s.capacity, s.channels);
            case Family::InterleavedToPlanarAudio:
                return dsp::CopyConvertInterleavedToPlanarAudio(dst, c.dstBits, c.dstFloat, d.offset,
                                                                d.capacity, d.channels, src, c.srcBits,
                                                                c.srcFloat, s.capacity, s.channels);
            case Family::PlanarAudio:
                return dsp::CopyConvertPlanarAudio(dst, c.dstBits, c.dstFloat, d.offset, d.capacity,
                                                   d.channels, src, c.srcBits, c.srcFloat, s.offset,
                                                   s.capacity, s.channels, c.frames);
            case Family::Audio:
                return dsp::CopyConvertAudio(dst, c.dstBits, c.dstFloat, d.offset, d.capacity, d.channels,
                                             dPl, src, c.srcBits, c.srcFloat, s.offset, s.capacity,
                                             s.channels, sPl, c.frames);
        }
        return 0;
    }

    if (c.level == Level::DestinationTyped) {
        // The run-time type becomes a compile-time one through the tag's nested type. The explicit
        // return type is needed because the branches return a 64-bit count while the final return
        // is a plain int, which would make deduction fail. The destination pair in the case is not
        // passed at this level.
        return WithSampleType(d.type, [&](auto tag) -> std::uint64_t {
            using D = typename decltype(tag)::type;
            D* t = static_cast<D*>(dst);
            switch (c.family) {
                case Family::Samples:
                    return asFrames(
                        dsp::CopyConvertSamples<D>(t, src, d.capacity, d.channels, c.srcBits, c.srcFloat));
                case Family::InterleavedToPlanar:
                    return asFrames(dsp::CopyConvertInterleavedToPlanar<D>(t, src, d.capacity, d.channels,
                                                                           c.srcBits, c.srcFloat));
                case Family::PlanarToInterleaved:
                    return asFrames(dsp::CopyConvertPlanarToInterleaved<D>(t, src, d.capacity, d.channels,
                                                                           c.srcBits, c.srcFloat));
                case Family::PlanarToInterleavedWithOffset:
                    return dsp::CopyConvertPlanarToInterleavedWithOffset<D>(
                        t, d.capacity, src, c.srcBits, c.srcFloat, s.offset, s.capacity, d.channels);
                case Family::InterleavedToPlanarWithOffset:
                    return dsp::CopyConvertInterleavedToPlanarWithOffset<D>(
                        t, d.offset, d.capacity, src, c.srcBits, c.srcFloat, s.capacity, d.channels);
                case Family::PlanarWithOffset:
                    return dsp::CopyConvertPlanarWithOffset<D>(t, d.offset, d.capacity, src, c.srcBits,
                                                               c.srcFloat, s.offset, s.capacity, d.channels,
                                                               c.frames);
                case Family::InterleavedAudio:
                    return dsp::CopyConvertInterleavedAudio<D>(t, d.capacity, d.channels, src, c.srcBits,
                                                               c.srcFloat, s.capacity, s.channels);
                case Family::PlanarToInterleavedAudio:
                    return dsp::CopyConvertPlanarToInterleavedAudio<D>(t, d.capacity, d.channels, src,
                                                                       c.srcBits, c.srcFloat, s.offset,
                                                                       s.capacity, s.channels);
                case Family::InterleavedToPlanarAudio:
                    return dsp::CopyConvertInterleavedToPlanarAudio<D>(t, d.offset, d.capacity, d.channels,
                                                                       src, c.srcBits, c.srcFloat, s.capacity,
                                                                       s.channels);
                case Family::PlanarAudio:
                    return dsp::CopyConvertPlanarAudio<D>(t, d.offset, d.capacity, d.channels, src, c.srcBits,
                                                          c.srcFloat, s.offset, s.capacity, s.channels,
                                                          c.frames);
                case Family::Audio:
                    return dsp::CopyConvertAudio<D>(t, d.offset, d.capacity, d.channels, dPl, src, c.srcBits,
                                                    c.srcFloat, s.offset, s.capacity, s.channels, sPl,
                                                    c.frames);
            }
            return 0;
        });
    }

    // This mirrors the branch above with the source typed. The template names are the same, and
    // the overload is picked by which pointer is followed by a format pair, so the argument order
    // here matters and differs from the destination-typed calls.
    return WithSampleType(s.type, [&](auto tag) -> std::uint64_t {
        using S = typename decltype(tag)::type;
        const S* t = static_cast<const S*>(src);
        switch (c.family) {
            case Family::Samples:
                return asFrames(
                    dsp::CopyConvertSamples<S>(dst, c.dstBits, c.dstFloat, t, d.capacity, d.channels));
            case Family::InterleavedToPlanar:
                return asFrames(dsp::CopyConvertInterleavedToPlanar<S>(dst, c.dstBits, c.dstFloat, t,
                                                                       d.capacity, d.channels));
            case Family::PlanarToInterleaved:
                return asFrames(dsp::CopyConvertPlanarToInterleaved<S>(dst, c.dstBits, c.dstFloat, t,
                                                                       d.capacity, d.channels));
            case Family::PlanarToInterleavedWithOffset:
                return dsp::CopyConvertPlanarToInterleavedWithOffset<S>(
                    dst, c.dstBits, c.dstFloat, d.capacity, t, s.offset, s.capacity, d.channels);
            case Family::InterleavedToPlanarWithOffset:
                return dsp::CopyConvertInterleavedToPlanarWithOffset<S>(
                    dst, c.dstBits, c.dstFloat, d.offset, d.capacity, t, s.capacity, d.channels);
            case Family::PlanarWithOffset:
                return dsp::CopyConvertPlanarWithOffset<S>(dst, c.dstBits, c.dstFloat, d.offset, d.capacity,
                                                           t, s.offset, s.capacity, d.channels, c.frames);
            case Family::InterleavedAudio:
                return dsp::CopyConvertInterleavedAudio<S>(dst, c.dstBits, c.dstFloat, d.capacity, d.channels,
                                                           t, s.capacity, s.channels);
            case Family::PlanarToInterleavedAudio:
                return dsp::CopyConvertPlanarToInterleavedAudio<S>(
                    dst, c.dstBits, c.dstFloat, d.capacity, d.channels, t, s.offset, s.capacity, s.channels);
            case Family::InterleavedToPlanarAudio:
                return dsp::CopyConvertInterleavedToPlanarAudio<S>(
                    dst, c.dstBits, c.dstFloat, d.offset, d.capacity, d.channels, t, s.capacity, s.channels);
            case Family::PlanarAudio:
                return dsp::CopyConvertPlanarAudio<S>(dst, c.dstBits, c.dstFloat, d.offset, d.capacity,
                                                      d.channels, t, s.offset, s.capacity, s.channels,
                                                      c.frames);
            case Family::Audio:
                return dsp::CopyConvertAudio<S>(dst, c.dstBits, c.dstFloat, d.offset, d.capacity, d.channels,
                                                dPl, t, s.offset, s.capacity, s.channels, sPl, c.frames);
        }
        return 0;
    });
}

// What the family is expected to do, through the shape-copy reference.
std::uint64_t RunReference(const Case& c, unsigned char* dst, const unsigned char* src) {
    switch (c.family) {
        case Family::Samples:
        case Family::InterleavedToPlanar:
        case Family::PlanarToInterleaved: {
            // Whole blocks: the window is every frame of both sides.
            const std::uint64_t n = RefShapeCopy(c.dst, dst, c.src, src, kAll);
            // The reference reports 0 for a block without channels, yet the library call returns
            // true and RunLibrary turns that into the capacity. With capacity 10 and 0 channels
            // both sides must therefore say 10; with capacity 0 both say 0.
            return n == 0 ? c.dst.capacity : n;  // the bool families succeed also when empty
        }
        // Families without a frames argument also come through here. Their frames value is still
        // the unlimited one set at the start of MakeCase, so it does not shorten the copy expected
        // of them.
        default:
            return RefShapeCopy(c.dst, dst, c.src, src, c.frames);
    }
}

// Draws shapes from the caller's generator, held by reference, so each draw advances the sequence
// shared with the sample data and the fill bytes. Adding, removing or reordering a draw changes
// every later case of the run.
struct ShapeRandom {
    std::mt19937_64& rng;

    // Gives 0 to n - 1. Zero is handled apart because the remainder by zero is undefined, and in
    // that case no number is drawn.
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    bool Chance(int percent) { return static_cast<int>(rng() % 100) < percent; }

    // The chances are tested one after another, so each later percentage applies only to what the
    // earlier ones left over. About 4% of cases have no channels, about 4% have 33 or 40, somewhat
    // over a quarter are stereo, and the rest spread evenly over 1 to 9.
    std::uint32_t Channels() {
        if (Chance(4))
            return 0;
        if (Chance(4))
            return Chance(50) ? 33 : 40;
        if (Chance(30))
            return 2;
        return static_cast<std::uint32_t>(1 + Below(9));
    }
    // Most capacities stay within 1 to 40 frames, which keeps the many cases quick and hits short
    // runs and odd remainders often. The rare long ones range from 500 to 1399.
    std::uint64_t Capacity() {
        if (Chance(4))
            return 0;
        if (Chance(6))
            return 500 + Below(900);  // crosses the layout block size
        return 1 + Below(40);
    }
    // The result never exceeds the capacity, but it may equal it, also through the last line: a
    // capacity of 10 gives offsets 0 to 10.
    std::uint64_t Offset(std::uint64_t capacity) {
        if (Chance(5))
            return capacity;  // no room: nothing to copy
        if (Chance(40))
            return 0;
        return Below(capacity + 1);
    }
    // The range reaches up to 5 past the given count, so requests larger than the side are covered
    // too: around 10 gives 0 to 15, besides the unlimited value and the explicit zero.
    std::uint64_t Frames(std::uint64_t around) {
        if (Chance(15))
            return kAll;
        if (Chance(4))
            return 0;
        return Below(around + 6);
    }
};

// Builds a valid case for the family. Any field that the family's function has no parameter for
// must keep its neutral value, meaning offset 0, equal channel counts or unlimited frames, because
// the reference reads these fields while the library never sees them.
Case MakeCase(Family family, Type dt, Type st, std::mt19937_64& rng) {
    ShapeRandom r{rng};
    Case c{};
    c.family = family;
    c.level = static_cast<Level>(rng() % 3);
    c.dst = Side{dt, false, 0, 0, 0};
    c.src = Side{st, false, 0, 0, 0};
    // This default stands for the families that take no frames argument; only the planar offset
    // family, the planar audio family and the general audio family overwrite it below.
    c.frames = kAll;
    auto& d = c.dst;
    auto& s = c.src;
    switch (family) {
        case Family::Samples:
        case Family::InterleavedToPlanar:
        case Family::PlanarToInterleaved: {
            // Capacity can itself return 0, so this extra chance raises the share of empty blocks
            // to nearly 9%. Both sides then receive the same frames and channels, as these
            // functions take each of them once.
            const std::uint64_t f = r.Chance(5) ? 0 : r.Capacity();
            const std::uint32_t ch = r.Channels();
            d = Side{dt, family == Family::InterleavedToPlanar, 0, f, ch};
            s = Side{st, family == Family::PlanarToInterleaved, 0, f, ch};
            break;
        }
        case Family::PlanarToInterleavedWithOffset: {
            const std::uint32_t ch = r.Channels();
            s = Side{st, true, 0, r.Capacity(), ch};
            s.offset = r.Offset(s.capacity);
            // Drawing the destination capacity around the source capacity makes either side the
            // limiting one: for a source of 10 frames it lies between 0 and 15.
            d = Side{dt, false, 0, r.Frames(s.capacity), ch};
            // An unlimited capacity cannot be allocated, so it becomes a destination slightly
            // larger than the source, for example 13 frames for a source of 10.
            if (d.capacity == kAll)
                d.capacity = s.capacity + 3;
            break;
        }
        case Family::InterleavedToPlanarWithOffset: {
            const std::uint32_t ch = r.Channels();
            d = Side{dt, true, 0, r.Capacity(), ch};
            d.offset = r.Offset(d.capacity);
            s = Side{st, false, 0, r.Frames(d.capacity), ch};
            // The same replacement on the source side, since the source buffer is allocated from
            // this capacity as well.
            if (s.capacity == kAll)
                s.capacity = d.capacity + 3;
            break;
        }
        case Family::PlanarWithOffset: {
            const std::uint32_t ch = r.Channels();
            d = Side{dt, true, 0, r.Capacity(), ch};
            d.offset = r.Offset(d.capacity);
            // Independent draws would seldom agree, so equal capacities, and in the next statement
            // equal offsets, are given a fixed share of the cases.
            s = Side{st, true, 0, r.Chance(30) ? d.capacity : r.Capacity(), ch};
            // A shared offset is bounded by the destination's capacity, not the source's. With a
            // destination of 40 frames at offset 30 and a source of 10, the source offset lies
            // past its end, which Offset alone would never produce.
            s.offset = r.Chance(30) ? d.offset : r.Offset(s.capacity);
            c.frames = r.Frames(d.capacity);
            break;
        }
        case Family::InterleavedAudio:
        case Family::PlanarToInterleavedAudio:
        case Family::InterleavedToPlanarAudio:
        case Family::PlanarAudio:
        case Family::Audio: {
            // The layout follows from the family except for the general one, which draws each side
            // on its own and so covers all four combinations. The short-circuit means that only
            // that family spends a random number here.
            d.planar = family == Family::InterleavedToPlanarAudio || family == Family::PlanarAudio ||
                       (family == Family::Audio && r.Chance(50));
            s.planar = family == Family::PlanarToInterleavedAudio || family == Family::PlanarAudio ||
                       (family == Family::Audio && r.Chance(50));
            d.channels = r.Channels();
            // Unlike the families above, these take a channel count for each side, so the counts
            // may differ. Equal counts are forced in 30% of the cases to keep that path well
            // covered.
            s.channels = r.Chance(30) ? d.channels : r.Channels();
            d.capacity = r.Capacity();
            s.capacity = r.Capacity();
            // Families without an offset on a side read or write that side from its first frame.
            const bool dstOffset = d.planar || family == Family::Audio;
            const bool srcOffset = s.planar || family == Family::Audio;
            d.offset = dstOffset ? r.Offset(d.capacity) : 0;
            s.offset = srcOffset ? r.Offset(s.capacity) : 0;
            // The other three audio families have no such argument and must keep the unlimited
            // default.
            if (family == Family::PlanarAudio || family == Family::Audio) {
                c.frames = r.Frames(d.capacity);
            }
            break;
        }
    }
    // The pairs start out true to the sides' types; only MakeUnsupported makes them disagree.
    c.dstBits = Info(dt).bits;
    c.dstFloat = Info(dt).isFloat;
    c.srcBits = Info(st).bits;
    c.srcFloat = Info(st).isFloat;
    return c;
}

// Replaces one PCM format pair with an unsupported one; the call must then write nothing.
void MakeUnsupported(Case& c, std::mt19937_64& rng) {
    // Both members matter: 24 and 16 bits are valid as integers but not as floating types, and 64
    // bits is valid as floating but not as an integer. The remaining entries have a width that
    // does not fit either way.
    static const std::pair<std::uint32_t, bool> kBad[] = {{24, true}, {64, false}, {12, false},
                                                          {16, true}, {0, false},  {8, true}};
    const auto bad = kBad[rng() % std::size(kBad)];
    // A typed dispatcher decodes only the other side's pair.
    const bool onDst = c.level == Level::SourceTyped || (c.level == Level::Untyped && rng() % 2 == 0);
    // Only the pair changes, not the side's type, so buffer sizes and the random fill remain
    // valid. At a typed level the bad pair must land on the untyped side, otherwise it would not
    // be passed at all and the call would succeed.
    if (onDst) {
        c.dstBits = bad.first;
        c.dstFloat = bad.second;
    } else {
        c.srcBits = bad.first;
        c.srcFloat = bad.second;
    }
}

// Each round draws a case, runs the library and the reference on two copies of the same random
// destination, and then compares the counts and every byte. The assertions are fatal, so the first
// mismatch ends the whole test with that case's description.
TEST(ConversionDifferential, EveryFamilyAndTypePairMatchesScalarReference) {
    // The fixed seed makes each run produce the same sequence of cases.
    std::mt19937_64 rng(20240611);
    constexpr int kRoundsPerPair = 14;
    int cases = 0;
    for (int family = 0; family < kFamilyCount; ++family) {
        for (Type dt : kAllTypes) {
            for (Type st : kAllTypes) {
                for (int round = 0; round < kRoundsPerPair; ++round) {
                    Case c = MakeCase(static_cast<Family>(family), dt, st, rng);
                    // Rounds 6 and 13 of the 14 are rejection cases, which makes 2 for each family
                    // and type pair, or 792 in all.
                    const bool unsupported = round % 7 == 6;
                    if (unsupported) {
                        MakeUnsupported(c, rng);
                    }

                    // The 8 extra bytes keep the vector from being empty when the side has no
                    // frames or channels, so the library still gets a pointer to real storage.
                    // They are not filled with samples and stay zero.
                    std::vector<unsigned char> src(c.src.Bytes() + 8);
                    FillRandomSamples(st, src.data(), c.src.Bytes() / Info(st).bytes, rng);

                    // Random contents instead of a constant make it unlikely that a stray write
                    // happens to store the value already there. Both copies start from this one,
                    // so frames inside the buffer but outside the copied window must also keep
                    // their old bytes.
                    std::vector<unsigned char> initial(c.dst.Bytes() + 2 * kGuard);
                    for (auto& b : initial)
                        b = static_cast<unsigned char>(rng());
                    std::vector<unsigned char> got = initial;
                    std::vector<unsigned char> want = initial;

                    const std::uint64_t gotFrames = RunLibrary(c, got.data() + kGuard, src.data());
                    // The reference goes by the sides' types, which are still valid in a rejection
                    // case, so it would convert as usual. It is skipped instead, which leaves the
                    // expected bytes as they were at the start and so demands that the library
                    // wrote nothing.
                    const std::uint64_t wantFrames =
                        unsupported ? 0 : RunReference(c, want.data() + kGuard, src.data());

                    SCOPED_TRACE(Describe(c));

                    ASSERT_EQ(gotFrames, wantFrames);
                    // The full comparison below covers the guards too, but checking them first
                    // names the kind of error instead of a bare byte position.
                    ASSERT_TRUE(std::equal(got.begin(), got.begin() + kGuard, initial.begin()))
                        << "write before the destination";
                    ASSERT_TRUE(std::equal(got.end() - kGuard, got.end(), initial.end() - kGuard))
                        << "write after the destination";
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        // The position is counted from the start of the destination, not of the
                        // buffer: index 30 is reported as byte 6.
                        ASSERT_EQ(got[i], want[i]) << "byte " << i - kGuard << " of the destination";
                    }
                    ++cases;
                }
            }
        }
    }
    // Guards against loops that silently run less than intended, for instance if a type dropped
    // out of kAllTypes. The 36 is six types squared, which gives 11 * 36 * 14 = 5544 cases.
    EXPECT_EQ(cases, kFamilyCount * 36 * kRoundsPerPair);
}

}  // namespace
}  // namespace dsp_test::conversion_differential_test
