// Weighted add, masked add and cross-fade into float and double destinations: a differential test
// against a scalar reference over every pair and level, the cross-fade's weight table, and the
// worked examples of the mixing arithmetic (two separately rounded products, one rounding at the
// store, a double source passing through float on its way into a float destination).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "mix/converting_add.h"
#include "mix/cross_fade.h"
#include "sample_reference.h"
#include "type_dispatch.h"

namespace dsp_test::mix_add_test {
namespace {

// The values index kFamilyNames and are cast from 0 to 2 in the main test, so the order of both
// lists must stay in step.
enum class Family { Add, AddByMask, XFade };
const char* const kFamilyNames[] = {"ConvertAddInterleavedChannels", "ConvertAddInterleavedChannelsByMask",
                                    "XFadeInterleavedChannels"};
// How much of the sample format is fixed at compile time: neither side, the destination, the
// source, or both. The main test casts 0 to 3 to this type, and CallLibrary picks the overload
// from it.
enum class Level { Untyped, DestinationTyped, SourceTyped, Worker };
constexpr Type kFloatTypes[] = {Type::F32, Type::F64};
// Bytes of random filler before and after the destination block; a write outside the block shows
// up as a changed guard byte.
constexpr std::size_t kGuard = 16;

// Every product rounded to double on its own, whatever the compiler would contract.
double Product(double a, double b) {
    // The volatile store forces the product into a double before the caller adds to it, so it
    // cannot be merged into a fused multiply-add that skips this rounding.
    volatile double r = a * b;
    return r;
}

double ReadFloating(Type t, const unsigned char* p) {
    return RefReadFloat(t, p);
}

// Treats every type except F64 as a 4-byte float. The cast to float is the one rounding at the
// store, and memcpy lets p have any alignment.
void WriteFloating(Type t, double x, unsigned char* p) {
    if (t == Type::F64) {
        std::memcpy(p, &x, 8);
    } else {
        const float f = static_cast<float>(x);
        std::memcpy(p, &f, 4);
    }
}

// The value a source sample stands for in the add and the fade.
double Value(Type d, Type s, const unsigned char* p) {
    // Integers are scaled by 2^-(bits - 1), so a 16-bit 16384 becomes 16384 / 32768 = 0.5.
    const TypeInfo si = Info(s);
    if (!si.isFloat)
        return static_cast<double>(RefReadInt(s, p)) * std::ldexp(1.0, -static_cast<int>(si.bits - 1));
    const double x = RefReadFloat(s, p);
    // A double headed for a float destination is narrowed before any weight is applied: 0.1 enters
    // the sum as 0.1f. Every other floating pair keeps its value as read.
    return d == Type::F32 && s == Type::F64 ? static_cast<double>(static_cast<float>(x)) : x;
}

// Mixes one sample in place: the old destination value is read before the write, both products are
// rounded separately, and their sum is a double until WriteFloating stores it.
void RefMix(Type d, unsigned char* dst, Type s, const unsigned char* src, double dstWeight,
            double srcWeight) {
    WriteFloating(d, Product(ReadFloating(d, dst), dstWeight) + Product(Value(d, s, src), srcWeight), dst);
}

// Cuts the mask to the channels that exist: 3 channels with 0xFF give 0xFF & 7 = 7. More than 32
// channels cannot be described by the mask and select nothing. Exactly 32 needs its own branch
// because shifting a 32-bit value by 32 is undefined.
std::uint32_t EffectiveMask(std::uint32_t channels, std::uint32_t mask) {
    if (channels == 0 || channels > 32)
        return 0;
    return channels == 32 ? mask : mask & ((1u << channels) - 1);
}

// One call of the library, complete enough for Reference and CallLibrary to carry it out on
// separate buffers and for Describe to print it.
struct Case {
    Family family = Family::Add;
    Type dst = Type::F32, src = Type::F32;
    std::uint64_t frames = 0;
    std::uint32_t channels = 0, mask = 0;
    double a = 1, b = 1;  // gains (add) or start weight and step (fade)
    Level level = Level::Untyped;

    // Samples per source frame: the selected channels only for a partial mask.
    std::uint64_t SourceStride() const {
        if (family != Family::AddByMask)
            return channels;
        // The source of a masked add is packed: 4 channels with mask 0x0A have two bits set, so
        // each source frame is two samples long. A full mask gives the channel count again.
        const int n = std::popcount(EffectiveMask(channels, mask));
        return n == 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    std::string Describe() const {
        std::ostringstream os;
        // Seventeen significant digits identify a double exactly, so a failing case can be rebuilt
        // from its message.
        os.precision(17);
        os << kFamilyNames[static_cast<int>(family)] << " level " << static_cast<int>(level) << " "
           << Info(src).name << "->" << Info(dst).name << " channels " << channels << " frames " << frames
           << " mask 0x" << std::hex << mask << std::dec << " a " << a << " b " << b;
        return os.str();
    }
};

// Returns the fade's weight (the add families: 0).
double Reference(const Case& c, unsigned char* dst, const unsigned char* src) {
    const std::size_t db = Info(c.dst).bytes, sb = Info(c.src).bytes;
    if (c.family == Family::XFade) {
        // With nothing to fade the start weight comes back as it is, even if it is negative.
        if (c.frames == 0 || c.channels == 0)
            return c.a;
        double w = c.a;
        // The weight is fixed for a whole frame, so all channels of a frame are treated alike.
        for (std::uint64_t f = 0; f < c.frames; ++f) {
            for (std::uint32_t k = 0; k < c.channels; ++k) {
                const std::uint64_t i = f * c.channels + k;
                // A weight of zero or less means a plain conversion, not a mix at weight 0: a mix
                // would still multiply the old destination value, and an infinity there would turn
                // into NaN.
                if (w <= 0) {
                    RefConvert(c.dst, dst + i * db, c.src, src + i * sb);
                } else {
                    RefMix(c.dst, dst + i * db, c.src, src + i * sb, w, 1.0 - w);
                }
            }
            // Computed from the start weight each time instead of subtracting the step repeatedly,
            // so rounding errors don't add up. A copied frame sets the weight to 0, which keeps
            // the rest of the block copying. Start 0.5 and step 0.3 give 0.5, 0.2, then about
            // -0.1: if the block ends there, the negative value is returned; one more frame is
            // copied and the result is 0.
            w = w <= 0 ? 0.0 : c.a - Product(c.b, static_cast<double>(f + 1));
        }
        return w;
    }
    const std::uint32_t eff = c.family == Family::Add ? 0 : EffectiveMask(c.channels, c.mask);
    // A mask that selects no channel leaves the destination alone and still counts as success.
    if (c.family == Family::AddByMask && eff == 0)
        return 0;
    const std::uint64_t stride = c.SourceStride();
    for (std::uint64_t f = 0; f < c.frames; ++f) {
        // Restarts at the frame's first source sample and then advances once per mixed channel.
        // With mask 0x0A and 4 channels, frame 1 starts at sample 2: channel 1 reads sample 2 and
        // channel 3 reads sample 3.
        std::uint64_t next = f * stride;
        for (std::uint32_t k = 0; k < c.channels; ++k) {
            // The shift stays below 32: masked cases with more channels have returned above, and
            // for the plain add the first condition is false, so the shift is not evaluated.
            if (c.family == Family::AddByMask && !(eff & (1u << k)))
                continue;
            RefMix(c.dst, dst + (f * c.channels + k) * db, c.src, src + next++ * sb, c.a, c.b);
        }
    }
    return 0;
}

// Runs the same case through the overload set chosen by its level and brings the different return
// types to one double that can be compared with Reference.
double CallLibrary(const Case& c, void* dst, const void* src) {
    const TypeInfo d = Info(c.dst), s = Info(c.src);
    // Success maps to the 0 that Reference returns for the adds; a refusal maps to a value that
    // cannot match it, so an unexpected false fails the test.
    auto asWeight = [](bool ok) { return ok ? 0.0 : -12345.0; };
    switch (c.level) {
        // Both formats are passed at run time as a bit count and a float flag.
        case Level::Untyped:
            switch (c.family) {
                case Family::Add:
                    return asWeight(dsp::ConvertAddInterleavedChannels(
                        dst, d.bits, d.isFloat, src, s.bits, s.isFloat, c.frames, c.channels, c.a, c.b));
                case Family::AddByMask:
                    return asWeight(dsp::ConvertAddInterleavedChannelsByMask(dst, d.bits, d.isFloat, src,
                                                                             s.bits, s.isFloat, c.frames,
                                                                             c.channels, c.mask, c.a, c.b));
                case Family::XFade:
                    return dsp::XFadeInterleavedChannels(dst, d.bits, d.isFloat, src, s.bits, s.isFloat,
                                                         c.frames, c.channels, c.a, c.b);
            }
            return 0;
        case Level::DestinationTyped:
            // Turns the run-time type into a compile-time one: the lambda receives a tag whose
            // nested type is the C++ sample type, and the explicit template argument then selects
            // the destination-typed overload.
            return WithSampleType(c.dst, [&](auto dt) -> double {
                using D = typename decltype(dt)::type;
                // Keeps the library calls out of instantiations whose D is no floating sample
                // type; those would return 0. The cases built in this test have F32 and F64
                // destinations.
                if constexpr (dsp::FloatSample<D>) {
                    D* t = static_cast<D*>(dst);
                    switch (c.family) {
                        case Family::Add:
                            return asWeight(dsp::ConvertAddInterleavedChannels<D>(
                                t, src, s.bits, s.isFloat, c.frames, c.channels, c.a, c.b));
                        case Family::AddByMask:
                            return asWeight(dsp::ConvertAddInterleavedChannelsByMask<D>(
                                t, src, s.bits, s.isFloat, c.frames, c.channels, c.mask, c.a, c.b));
                        case Family::XFade:
                            return dsp::XFadeInterleavedChannels<D>(t, src, s.bits, s.isFloat, c.frames,
                                                                    c.channels, c.a, c.b);
                    }
                }
                return 0;
            });
        case Level::SourceTyped:
            // The mirror image of the level above: the source pointer is typed, while the
            // destination is still described by bits and flag. No filter is needed here, as
            // integer sources are allowed.
            return WithSampleType(c.src, [&](auto st) -> double {
                using S = typename decltype(st)::type;
                const S* t = static_cast<const S*>(src);
                switch (c.family) {
                    case Family::Add:
                        return asWeight(dsp::ConvertAddInterleavedChannels<S>(
                            dst, d.bits, d.isFloat, t, c.frames, c.channels, c.a, c.b));
                    case Family::AddByMask:
                        return asWeight(dsp::ConvertAddInterleavedChannelsByMask<S>(
                            dst, d.bits, d.isFloat, t, c.frames, c.channels, c.mask, c.a, c.b));
                    case Family::XFade:
                        return dsp::XFadeInterleavedChannels<S>(dst, d.bits, d.isFloat, t, c.frames,
                                                                c.channels, c.a, c.b);
                }
                return 0;
            });
        case Level::Worker:
            // Two nested dispatches supply both types, so the calls carry no format arguments at
            // all.
            return WithSampleType(c.dst, [&](auto dt) -> double {
                return WithSampleType(c.src, [&](auto st) -> double {
                    using D = typename decltype(dt)::type;
                    using S = typename decltype(st)::type;
                    if constexpr (dsp::FloatSample<D>) {
                        D* t = static_cast<D*>(dst);
                        const S* u = static_cast<const S*>(src);
                        switch (c.family) {
                            case Family::Add:
                                // The adds are called as plain statements at this level, without a
                                // status to translate; their check rests on the samples alone.
                                dsp::ConvertAddInterleavedChannels(t, u, c.frames, c.channels, c.a, c.b);
                                return 0;
                            case Family::AddByMask:
                                dsp::ConvertAddInterleavedChannelsByMask(t, u, c.frames, c.channels, c.mask,
                                                                         c.a, c.b);
                                return 0;
                            case Family::XFade:
                                return dsp::XFadeInterleavedChannels(t, u, c.frames, c.channels, c.a, c.b);
                        }
                    }
                    return 0;
                });
            });
    }
    return 0;
}

// Sample-wise equality of a floating destination (guards byte-wise): NaN equals NaN, since the
// payload of a NaN that an operation produces is no part of the contract.
void ExpectSameFloating(Type t, const std::vector<unsigned char>& got,
                        const std::vector<unsigned char>& want) {
    // Must come first, because the loops below index both buffers by the size of got.
    ASSERT_EQ(got.size(), want.size());
    const std::size_t b = Info(t).bytes;
    // Walks inwards from both ends, so one loop covers the guard in front and the guard behind.
    for (std::size_t i = 0; i < kGuard; ++i) {
        ASSERT_EQ(got[i], want[i]) << "guard before";
        ASSERT_EQ(got[got.size() - 1 - i], want[want.size() - 1 - i]) << "guard after";
    }
    // Stops where the rear guard begins. An empty block is just 32 guard bytes, and 16 + 16 < 32
    // is false, so no sample is read.
    for (std::size_t off = kGuard; off + kGuard < got.size(); off += b) {
        const double g = ReadFloating(t, got.data() + off), w = ReadFloating(t, want.data() + off);
        if (std::isnan(g) && std::isnan(w))
            continue;
        // Comparing bytes instead of values makes 0.0 and -0.0 differ.
        ASSERT_EQ(std::memcmp(got.data() + off, want.data() + off, b), 0)
            << "sample " << (off - kGuard) / b << ": got " << g << " want " << w;
    }
}

// Draws the test parameters from one generator, so a fixed seed repeats the whole run. Adding or
// removing a draw changes every case after it. The lists mix edge values with ordinary ones.
struct Random {
    std::mt19937_64 rng;
    // Zero is answered without a draw, since a remainder by zero is undefined.
    std::uint64_t Below(std::uint64_t n) { return n == 0 ? 0 : rng() % n; }
    bool Chance(int percent) { return static_cast<int>(rng() % 100) < percent; }
    double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

    std::uint32_t Channels() {
        // Repeated entries are weights: 2 channels come up in 3 of 15 draws. 0 and 33 lie outside
        // what a mask can describe, while 31 and 32 sit on either side of the special case for a
        // full 32-bit mask.
        static const std::uint32_t kCounts[] = {0, 1, 1, 2, 2, 2, 3, 4, 6, 8, 8, 31, 32, 32, 33};
        return kCounts[Below(std::size(kCounts))];
    }
    std::uint64_t Frames() {
        // Some blocks are empty and a few have 200 to 499 frames; the usual length is 1 to 24,
        // short enough for many cases.
        if (Chance(6))
            return 0;
        if (Chance(6))
            return 200 + Below(300);
        return 1 + Below(24);
    }
    std::uint32_t Mask(std::uint32_t channels) {
        // The same shift limit as in EffectiveMask: from 32 channels on, the full mask is written
        // out.
        const std::uint32_t full = channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
        switch (Below(6)) {
            case 0:
                return 0;
            case 1:
                return full;
            case 2:
                // Sets bits above the channel count whenever there are fewer than 32 channels;
                // they have to be ignored.
                return 0xFFFFFFFFu;
            case 3:
                // Leaves out just channel 31, which makes it a partial mask for 32 channels and a
                // full one for fewer.
                return 0x7FFFFFFFu;
            case 4:
                // A random subset of the existing channels with one random bit forced off, so at
                // 32 channels it cannot be the full mask.
                return full & static_cast<std::uint32_t>(rng()) & ~(1u << Below(32));
            default:
                return static_cast<std::uint32_t>(rng());
        }
    }
    double Gain() {
        static const double kGains[] = {0.0, 1.0, -1.0, 0.5, 1e-3, 3.0};
        return Chance(50) ? kGains[Below(std::size(kGains))] : Uniform(-2, 2);
    }
    double Weight() {
        // Includes weights that copy from the first frame (0 and -0.25), one above 1, and one so
        // small that a usual step ends the fade after a single frame.
        static const double kWeights[] = {1.0, 0.5, 0.0, -0.25, 1.5, 1e-9};
        return Chance(50) ? kWeights[Below(std::size(kWeights))] : Uniform(0, 1);
    }
    double Step(std::uint64_t frames) {
        static const double kSteps[] = {0.25, 1.0 / 64, 0.0, -0.1, 0.3};
        if (Chance(50))
            return kSteps[Below(std::size(kSteps))];
        // Scales the step to the block: for 20 frames it is at most 0.1, which brings a start
        // weight of 1 to zero after 10 frames. Zero frames are handled apart to avoid the
        // division.
        return frames == 0 ? 0.1
                           : Uniform(0, 2.0 / static_cast<double>(frames));  // often ends inside the block
    }
};

// Runs 12 random cases for each combination of destination type, source type, family and level,
// which makes 288 per source type. Library and reference get identical input, and both the
// returned value and the full destination buffer must agree.
TEST(MixAdd, MatchesReferenceForEveryPairAndLevel) {
    Random r{std::mt19937_64{20240514}};
    for (Type dt : kFloatTypes) {
        for (Type st : kAllTypes) {
            for (int family = 0; family < 3; ++family) {
                for (int level = 0; level < 4; ++level) {
                    for (int rep = 0; rep < 12; ++rep) {
                        Case c;
                        c.family = static_cast<Family>(family);
                        c.dst = dt;
                        c.src = st;
                        c.level = static_cast<Level>(level);
                        c.channels = r.Channels();
                        c.frames = r.Frames();
                        c.mask = r.Mask(c.channels);
                        // The two numbers mean different things per family, so they are drawn from
                        // different distributions.
                        if (c.family == Family::XFade) {
                            c.a = r.Weight();
                            c.b = r.Step(c.frames);
                        } else {
                            c.a = r.Gain();
                            c.b = r.Gain();
                        }
                        SCOPED_TRACE(c.Describe());

                        // Sized to exactly what the case may read. A packed source has no spare
                        // samples, and 33 channels with a mask give stride 0 and an empty source.
                        const std::uint64_t srcSamples = c.frames * c.SourceStride();
                        std::vector<unsigned char> src(srcSamples * Info(st).bytes);
                        FillRandomSamples(st, src.data(), srcSamples, r.rng);

                        const std::uint64_t dstSamples = c.frames * c.channels;
                        std::vector<unsigned char> got(2 * kGuard + dstSamples * Info(dt).bytes);
                        // Random bytes go everywhere first, which fills the guards.
                        for (auto& b : got)
                            b = static_cast<unsigned char>(r.rng());
                        // The samples themselves are then overwritten with finite values, because
                        // random bytes could form NaNs, and NaNs compare equal in
                        // ExpectSameFloating and would hide differences.
                        for (std::uint64_t i = 0; i < dstSamples; ++i) {
                            WriteFloating(dt, r.Uniform(-1.5, 1.5), got.data() + kGuard + i * Info(dt).bytes);
                        }
                        // Copied before either call: both work in place and need the same old
                        // samples and the same guards.
                        std::vector<unsigned char> want = got;

                        const double wantResult = Reference(c, want.data() + kGuard, src.data());
                        const double result = CallLibrary(c, got.data() + kGuard, src.data());
                        // Compared as bits, so a weight of -0.0 in place of 0.0 is a failure too.
                        EXPECT_EQ(std::bit_cast<std::uint64_t>(result),
                                  std::bit_cast<std::uint64_t>(wantResult))
                            << result << " vs " << wantResult;
                        ExpectSameFloating(dt, got, want);
                        // An ASSERT inside the helper leaves just the helper. This check ends the
                        // test at the first bad buffer instead of reporting the cases after it as
                        // well.
                        if (HasFatalFailure())
                            return;
                    }
                }
            }
        }
    }
}

// ---- the cross-fade's weight ----------------------------------------------------------------------

// Fades a 2-channel block whose frames are (1, 0) into a source whose frames are (0, 1): a faded
// frame becomes (w, 1 - w), a copied frame (0, 1). Returns the weight each frame used (0: copied).
std::vector<double> FadeWeights(double weight, double step, std::uint64_t frames, double* result) {
    std::vector<double> dst(2 * frames), src(2 * frames);
    for (std::uint64_t f = 0; f < frames; ++f)
        dst[2 * f] = 1, src[2 * f + 1] = 1;
    *result =
        dsp::XFadeInterleavedChannels<double>(dst.data(), src.data(), 64, true, frames, 2, weight, step);
    // The first channel is enough: its source is 0 and its old value 1, so what remains there is
    // the weight itself.
    std::vector<double> w;
    for (std::uint64_t f = 0; f < frames; ++f)
        w.push_back(dst[2 * f]);
    return w;
}

TEST(MixXFade, WeightFallsPerFrameUntilTheCopyPhase) {
    struct Row {
        double weight, step;
        std::uint64_t frames;
        std::vector<double> weights;  // 0: the frame was copied
        double result;
    };
    // The expected values are written with the same operations the weight formula uses, such as
    // 0.5 - 2 * 0.3, because they are compared for exact equality and a decimal like -0.1 could
    // differ in the last bit.
    const Row rows[] = {
        {1.0, 0.25, 8, {1.0, 0.75, 0.5, 0.25, 0, 0, 0, 0}, 0.0},
        {0.5, 0.25, 4, {0.5, 0.25, 0, 0}, 0.0},
        {0.5, 0.3, 2, {0.5, 0.5 - 0.3}, 0.5 - 2 * 0.3},  // ends inside the fade: a negative weight
        {0.5, 0.3, 3, {0.5, 0.5 - 0.3, 0}, 0.0},
        {0.5, 0.375, 2, {0.5, 0.125}, -0.25},
        {-0.25, 0.375, 3, {0, 0, 0}, 0.0},  // the weight a fade ended with copies the next block
        {0.0, 0.25, 2, {0, 0}, 0.0},
        {1.5, 0.25, 2, {1.5, 1.25}, 1.0},         // not limited at 1
        {0.5, -0.25, 3, {0.5, 0.75, 1.0}, 1.25},  // a negative step makes the weight grow
        {0.7, 0.25, 0, {}, 0.7},                  // no frames: the start weight back
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("weight " + std::to_string(row.weight) + " step " + std::to_string(row.step) +
                     " frames " + std::to_string(row.frames));
        double result = 0;
        // This call also fills result, so it has to stand before the check of result.
        EXPECT_EQ(FadeWeights(row.weight, row.step, row.frames, &result), row.weights);
        EXPECT_EQ(result, row.result);
    }
    double d = 3;
    const double s = 4;
    // One frame of zero channels: the weight does not fall to 0.5, and d keeps its value.
    EXPECT_EQ(dsp::XFadeInterleavedChannels<double>(&d, &s, 64, true, 1, 0, 0.6, 0.1), 0.6);  // no channels
    EXPECT_EQ(d, 3.0);
}

TEST(MixXFade, ChainedCallsEqualOneCall) {
    // Dyadic weights and steps, so that the weight handed from call to call is exact.
    std::mt19937_64 rng(7);
    const std::uint64_t kFrames = 300;
    std::vector<float> dst(2 * kFrames);
    std::vector<short> src(2 * kFrames);
    for (auto& x : dst)
        x = std::uniform_real_distribution<float>(-1, 1)(rng);
    for (auto& x : src)
        x = static_cast<short>(rng());
    // Over 300 frames, 1/256 reaches zero at frame 256, 1/1024 is still at 724/1024 at the end,
    // and 1/64 is finished after 64 frames. The splits therefore fall inside the fade, one frame
    // before its end (255 with 1/256), and in the copy phase.
    for (const double step : {1.0 / 256, 1.0 / 1024, 1.0 / 64}) {
        for (const std::uint64_t split :
             {std::uint64_t{1}, std::uint64_t{100}, std::uint64_t{255}, kFrames - 1}) {
            SCOPED_TRACE("step " + std::to_string(step) + " split " + std::to_string(split));
            std::vector<float> once = dst, twice = dst;
            // The single call describes its source by bits and flag while the chained calls are
            // fully typed, so the two overloads are compared along the way.
            const double w1 = dsp::XFadeInterleavedChannels<float>(once.data(), src.data(), 16, false,
                                                                   kFrames, 2, 1.0, step);
            const double mid = dsp::XFadeInterleavedChannels(twice.data(), src.data(), split, 2, 1.0, step);
            // Pointers advance by samples, hence two per frame, and the weight returned by the
            // first part becomes the start weight of the second.
            const double w2 = dsp::XFadeInterleavedChannels(twice.data() + 2 * split, src.data() + 2 * split,
                                                            kFrames - split, 2, mid, step);
            EXPECT_EQ(w1, w2);
            EXPECT_EQ(once, twice);
        }
    }
}

TEST(MixXFade, CopyPhaseConvertsLikeTheFade) {
    const short src[] = {16384, 32767, 16384, 32767};
    float dst[] = {9, 9, 9, 9};
    // Start weight 0 copies both frames, so none of the 9s may survive. 32767 / 32768 gives the
    // 0.999969482421875 below.
    EXPECT_EQ(dsp::XFadeInterleavedChannels<float>(dst, src, 16, false, 2, 2, 0.0, 0.25), 0.0);
    EXPECT_EQ(dst[0], 0.5f);
    EXPECT_EQ(dst[1], 0.999969482421875f);

    // A double source goes into a float destination rounded to float, in both phases.
    const double tenth[] = {0.1, 0.1};
    float f[] = {0, 0};
    dsp::XFadeInterleavedChannels(f, tenth, 2, 1, 0.5, 0.5);  // frame 0 fades at 0.5, frame 1 copies
    // The old value is 0, so just the source product remains, formed from 0.1f and not from 0.1.
    EXPECT_EQ(f[0], static_cast<float>(0.5 * static_cast<double>(0.1f)));
    EXPECT_EQ(f[1], 0.1f);
}

// ---- worked examples of the adds ---------------------------------------------------------------

TEST(MixAdd, WeightedAddExamples) {
    double d = 0.25;
    const short s = 16384;
    // 0.25 * 1 + 16384 / 32768 * 1 = 0.75. The next call gives the source gain 0 and must leave
    // that sum as it is.
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannels<double>(&d, &s, 16, false, 1, 1, 1.0, 1.0));
    EXPECT_EQ(d, 0.75);
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannels<short>(&d, 64, true, &s, 1, 1, 1.0, 0.0));
    EXPECT_EQ(d, 0.75);

    // Unsigned 8-bit samples are centred on 128: 128 is silence, 0 is -1, and 255 is 127 / 128 =
    // 0.9921875.
    const unsigned char u[] = {128, 0, 255};
    double du[] = {0.5, 0.5, 0.5};
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannels(du, 64, true, u, 8, false, 3, 1, 1.0, 2.0));
    EXPECT_EQ(du[0], 0.5);
    EXPECT_EQ(du[1], 0.5 - 2.0);
    EXPECT_EQ(du[2], 0.5 + 0.9921875 * 2.0);

    float f = 0;
    const double tenth = 0.1;
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannels<float>(&f, &tenth, 64, true, 1, 1, 0.0, 1.0));
    EXPECT_EQ(f, 0.1f);

    // Rounded once: the exact 2147483647 * 2^-31 goes to float as 1.0.
    const int top = 2147483647;
    // Destination gain 0 removes what the previous call left in f, so the variable can be reused.
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannels<int>(&f, 32, true, &top, 1, 1, 0.0, 1.0));
    EXPECT_EQ(f, 1.0f);

    // The double source into a float destination is rounded to float before the gain:
    // x = 1 + 2^-24 + 2^-40 enters as 1 + 2^-23, so gain 3 stores 3 + 2^-21 (3.0000004768...),
    // where 3 * x rounded once would store 3 + 2^-22.
    const double x = 1 + std::ldexp(1.0, -24) + std::ldexp(1.0, -40);
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannels<float>(&f, &x, 64, true, 1, 1, 0.0, 3.0));
    EXPECT_EQ(f, 3.0f + std::ldexp(1.0f, -21));
}

TEST(MixAdd, ProductsAreRoundedSeparately) {
    // d * g = 1 + 2^-29 + 2^-60 rounds to 1 + 2^-29, which the source cancels exactly; a fused
    // multiply-add would keep the 2^-60.
    const double e = std::ldexp(1.0, -30);
    double d = 1 + e;
    const double s = -(1 + 2 * e);
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannels<double>(&d, &s, 64, true, 1, 1, 1 + e, 1.0));
    EXPECT_EQ(d, 0.0);

    // Mask 1 selects the first of two channels. The 7 must stay exactly 7: an unselected channel
    // is skipped altogether, not multiplied by the destination gain 1 + e.
    double m[] = {1 + e, 7};
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannelsByMask<double>(m, &s, 64, true, 1, 2, 1, 1 + e, 1.0));
    EXPECT_EQ(m[0], 0.0);
    EXPECT_EQ(m[1], 7.0);
}

TEST(MixAdd, MaskedAddReadsOnlyTheSelectedChannels) {
    // 4 channels, mask 0x0A: channels 1 and 3 take the two packed samples of each frame.
    double dst[] = {1, 1, 1, 1, 2, 2, 2, 2};
    const double packed[] = {0.5, 0.25, -0.5, -0.25};
    ASSERT_TRUE(
        dsp::ConvertAddInterleavedChannelsByMask<double>(dst, packed, 64, true, 2, 4, 0x0A, 1.0, 1.0));
    // Frame 0 adds 0.5 and 0.25 to its ones; frame 1 adds -0.5 and -0.25 to its twos.
    EXPECT_EQ(std::vector<double>(dst, dst + 8), (std::vector<double>{1, 1.5, 1, 1.25, 2, 1.5, 2, 1.75}));

    // 3 channels, mask 0xFF: cut to 7, a full mask, so the source holds full frames.
    double full[] = {0, 0, 0};
    const double three[] = {0.25, 0.5, 0.75};
    ASSERT_TRUE(
        dsp::ConvertAddInterleavedChannelsByMask(full, 64, true, three, 64, true, 1, 3, 0xFF, 1.0, 1.0));
    EXPECT_EQ(std::vector<double>(full, full + 3), (std::vector<double>{0.25, 0.5, 0.75}));

    // 32 channels: all bits is the plain add; bits 0 to 30 read 31 samples a frame and leave
    // channel 31 alone.
    std::vector<double> wide(64, 1), plain(64, 1), src(64);
    // Each source sample equals its own index, so a result shows directly which sample was read.
    for (int i = 0; i < 64; ++i)
        src[i] = i;
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannelsByMask<double>(wide.data(), src.data(), 64, true, 2, 32,
                                                                 0xFFFFFFFFu, 1.0, 1.0));
    ASSERT_TRUE(
        dsp::ConvertAddInterleavedChannels<double>(plain.data(), src.data(), 64, true, 2, 32, 1.0, 1.0));
    EXPECT_EQ(wide, plain);
    std::vector<double> partial(64, 1);
    ASSERT_TRUE(dsp::ConvertAddInterleavedChannelsByMask<double>(partial.data(), src.data(), 64, true, 2, 32,
                                                                 0x7FFFFFFFu, 1.0, 1.0));
    for (int k = 0; k < 31; ++k) {
        EXPECT_EQ(partial[k], 1.0 + k);
        // The second packed frame starts at source sample 31, not 32, so channel k of that frame
        // receives 31 + k.
        EXPECT_EQ(partial[32 + k], 1.0 + 31 + k);
    }
    EXPECT_EQ(partial[31], 1.0);
    EXPECT_EQ(partial[63], 1.0);

    // Nothing selected: true, nothing written.
    double keep[] = {3, 3, 3, 3, 3, 3, 3, 3};
    EXPECT_TRUE(dsp::ConvertAddInterleavedChannelsByMask<double>(keep, src.data(), 64, true, 1, 8,
                                                                 0xFFFFFF00u, 1.0, 1.0));
    // The array holds 8 samples and a frame here has 33, so the call must stop before touching any
    // channel.
    EXPECT_TRUE(dsp::ConvertAddInterleavedChannelsByMask<double>(keep, src.data(), 64, true, 1, 33,
                                                                 0xFFFFFFFFu, 1.0, 1.0));
    EXPECT_TRUE(
        dsp::ConvertAddInterleavedChannelsByMask<double>(keep, src.data(), 64, true, 1, 1, 0x2, 1.0, 1.0));
    for (double x : keep)
        EXPECT_EQ(x, 3.0);
}

// ---- unsupported pairs ------------------------------------------------------------------------

template <class F>
void ExpectPlainStdException(F&& f) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        // Compares the dynamic type, so a derived class such as std::runtime_error fails the check
        // although the handler catches it.
        EXPECT_TRUE(typeid(e) == typeid(std::exception)) << typeid(e).name();
    }
}

// Pairs an unsupported format on one side with a supported one on the other, so the refusal has a
// single cause. The adds report it by returning false; the fades return a weight and have no
// status, so they throw.
TEST(MixAdd, UnsupportedPairsFailBeforeWriting) {
    struct Pair {
        std::uint32_t bits;
        bool isFloat;
    };
    // Integer destinations are refused too: these families accumulate in floating point.
    const Pair kBadDestination[] = {{8, false},  {16, false}, {24, false},
                                    {32, false}, {16, true},  {0, false}};
    const Pair kBadSource[] = {{12, false}, {64, false}, {16, true}, {0, true}};
    // Two frames of two channels, shared by all calls below and checked once at the end.
    double d[4] = {5, 5, 5, 5};
    const short s[4] = {1, 2, 3, 4};
    // The untyped pointer goes with a run-time format, while s keeps its type for the overloads
    // templated on short.
    const void* src = s;
    for (const Pair p : kBadDestination) {
        SCOPED_TRACE("destination " + std::to_string(p.bits) + (p.isFloat ? " float" : " int"));
        EXPECT_FALSE(dsp::ConvertAddInterleavedChannels(d, p.bits, p.isFloat, src, 16, false, 2, 2, 1, 1));
        EXPECT_FALSE(dsp::ConvertAddInterleavedChannels<short>(d, p.bits, p.isFloat, s, 2, 2, 1, 1));
        EXPECT_FALSE(
            dsp::ConvertAddInterleavedChannelsByMask(d, p.bits, p.isFloat, src, 16, false, 2, 2, 1, 1, 1));
        EXPECT_FALSE(dsp::ConvertAddInterleavedChannelsByMask<short>(d, p.bits, p.isFloat, s, 2, 2, 1, 1, 1));
        ExpectPlainStdException(
            [&] { dsp::XFadeInterleavedChannels(d, p.bits, p.isFloat, src, 16, false, 2, 2, 1, 0.1); });
        ExpectPlainStdException(
            [&] { dsp::XFadeInterleavedChannels<short>(d, p.bits, p.isFloat, s, 2, 2, 1, 0.1); });
    }
    for (const Pair p : kBadSource) {
        SCOPED_TRACE("source " + std::to_string(p.bits) + (p.isFloat ? " float" : " int"));
        // With zero frames there is nothing to convert, yet the format must still be refused.
        for (std::uint64_t frames : {std::uint64_t{2}, std::uint64_t{0}}) {
            EXPECT_FALSE(
                dsp::ConvertAddInterleavedChannels(d, 64, true, src, p.bits, p.isFloat, frames, 2, 1, 1));
            EXPECT_FALSE(
                dsp::ConvertAddInterleavedChannels<double>(d, src, p.bits, p.isFloat, frames, 2, 1, 1));
            EXPECT_FALSE(dsp::ConvertAddInterleavedChannelsByMask(d, 64, true, src, p.bits, p.isFloat, frames,
                                                                  2, 1, 1, 1));
            EXPECT_FALSE(dsp::ConvertAddInterleavedChannelsByMask<double>(d, src, p.bits, p.isFloat, frames,
                                                                          2, 1, 1, 1));
            ExpectPlainStdException([&] {
                dsp::XFadeInterleavedChannels(d, 64, true, src, p.bits, p.isFloat, frames, 2, 1, 0.1);
            });
            ExpectPlainStdException(
                [&] { dsp::XFadeInterleavedChannels<double>(d, src, p.bits, p.isFloat, frames, 2, 1, 0.1); });
        }
    }
    for (double x : d)
        EXPECT_EQ(x, 5.0);
}

}  // namespace
}  // namespace dsp_test::mix_add_test
