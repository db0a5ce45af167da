// Mono mix-downs into float and double: the average of an interleaved buffer's channels and the
// sum of channel buffers, against a scalar reference over every pair and level, and the worked
// examples whose exact results depend on the order and precision of the additions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mix/mono_mixdown.h"
#include "sample_reference.h"
#include "type_dispatch.h"

namespace dsp_test::mix_mono_test {
namespace {

// Average reads one interleaved buffer and Sum reads one buffer per channel. The randomized test
// casts 0 and 1 to this type, so the order and its loop bound belong together.
enum class Family { Average, Sum };
// Says which sample types are template arguments rather than run-time formats. The randomized test
// casts 0 to 3 to this type.
enum class Level { Untyped, DestinationTyped, SourceTyped, Worker };
// The mix-downs write floating point only. Integer destinations are refused, as the last test
// checks.
constexpr Type kFloatTypes[] = {Type::F32, Type::F64};
constexpr std::size_t kGuard = 16;

// The raw value of a sample in the destination type T: integers unscaled, floating converted.
template <class T>
T Raw(Type s, const unsigned char* p) {
    // The rounding to T happens here, before any addition: the 32-bit integer 2147483647 becomes
    // 2^31 in float but stays exact in double.
    if (!Info(s).isFloat)
        return static_cast<T>(RefReadInt(s, p));
    return static_cast<T>(RefReadFloat(s, p));
}

// The full-scale value of a sample as the conversion reference gives it, in contrast to Raw, which
// leaves integers unscaled. T must be float or double, since any type other than float is treated
// as F64.
template <class T>
T Converted(Type s, const unsigned char* p) {
    T out;
    RefConvert(std::is_same_v<T, float> ? Type::F32 : Type::F64, reinterpret_cast<unsigned char*>(&out), s,
               p);
    return out;
}

// Adds the raw samples of a frame in T and multiplies once at the end. Scaling each sample first,
// or dividing the sum, could round differently, and the results are compared bit for bit.
template <class T>
void ReferenceAverage(T* dst, Type s, const unsigned char* src, std::uint64_t frames,
                      std::uint32_t channels) {
    // Leaves dst untouched and keeps the division below away from zero.
    if (channels == 0)
        return;
    const std::size_t sb = Info(s).bytes;
    // One channel is by definition the plain conversion, so no factor enters.
    if (channels == 1) {
        for (std::uint64_t f = 0; f < frames; ++f)
            dst[f] = Converted<T>(s, src + f * sb);
        return;
    }
    // Brings integers to full scale: 2^-15 for 16 bits, 2^-31 for 32 bits. Floating-point samples
    // are at full scale already.
    const T scale =
        Info(s).isFloat ? T(1) : static_cast<T>(std::ldexp(1.0, -static_cast<int>(Info(s).bits - 1)));
    // Scale and channel count are joined into one factor that is rounded once in T. With three
    // double channels 1, 2, 2 the sum 5 times the rounded 1/3 gives 1.6666666666666665, whereas 5
    // / 3 would give 1.6666666666666667.
    const T factor = scale / static_cast<T>(channels);
    for (std::uint64_t f = 0; f < frames; ++f) {
        // Channels are added in ascending order. Starting from channel 0 instead of from zero also
        // keeps the sign when all samples are negative zero.
        T sum = Raw<T>(s, src + f * channels * sb);
        for (std::uint32_t c = 1; c < channels; ++c)
            sum = sum + Raw<T>(s, src + (f * channels + c) * sb);
        dst[f] = sum * factor;
    }
}

// Converts each sample to T first and then adds, without averaging or clamping. The order is
// channel 0, then the last channel down to channel 1, so three channels give (p0 + p2) + p1.
template <class T>
void ReferenceSum(T* dst, Type s, const std::vector<const void*>& planes, std::uint64_t frames,
                  std::uint32_t channels) {
    // With no channels there is no planes[0] to read, and channels - 1 below would wrap around to
    // 4294967295.
    if (channels == 0 || frames == 0)
        return;
    const std::size_t sb = Info(s).bytes;
    auto at = [&](std::uint32_t c, std::uint64_t i) {
        return static_cast<const unsigned char*>(planes[c]) + i * sb;
    };
    for (std::uint64_t i = 0; i < frames; ++i)
        dst[i] = Converted<T>(s, at(0, i));
    // The unsigned counter stops at 0 and never goes below it. With one channel it starts at 0,
    // the body is skipped and the plain conversion remains.
    for (std::uint32_t c = channels - 1; c >= 1; --c) {
        for (std::uint64_t i = 0; i < frames; ++i)
            dst[i] = dst[i] + Converted<T>(s, at(c, i));
    }
}

// Copies the pointers into an array of the real sample type, since an array of const void* may not
// be read as one of const S*. The caller keeps the vector alive during the call.
template <class S>
std::vector<const S*> Typed(const std::vector<const void*>& planes) {
    std::vector<const S*> out;
    for (const void* p : planes)
        out.push_back(static_cast<const S*>(p));
    return out;
}

// Makes one call through the overload set of the given level. Average uses src and ignores planes,
// Sum does the opposite, and so the caller can pass both each time.
bool CallLibrary(Family family, Level level, Type dt, Type st, void* dst, const void* src,
                 const std::vector<const void*>& planes, std::uint64_t frames, std::uint32_t channels) {
    const TypeInfo d = Info(dt), s = Info(st);
    switch (level) {
        case Level::Untyped:
            return family == Family::Average
                       ? dsp::MixConvertSamples(dst, d.bits, d.isFloat, src, s.bits, s.isFloat, frames,
                                                channels)
                       : dsp::ConvertMixScatteredChannels(dst, d.bits, d.isFloat, planes.data(), s.bits,
                                                          s.isFloat, frames, channels);
        case Level::DestinationTyped:
            return WithSampleType(dt, [&](auto tag) {
                using D = typename decltype(tag)::type;
                // The generic lambda is compiled for the integer sample types as well. The
                // compile-time test keeps the library call out of those, and they return false;
                // the test passes only float and double destinations.
                if constexpr (dsp::FloatSample<D>) {
                    D* t = static_cast<D*>(dst);
                    return family == Family::Average
                               ? dsp::MixConvertSamples<D>(t, src, frames, channels, s.bits, s.isFloat)
                               : dsp::ConvertMixScatteredChannels<D>(t, planes.data(), frames, channels,
                                                                     s.bits, s.isFloat);
                }
                return false;
            });
        // Any sample type may be a source, so no compile-time test is needed; the destination
        // format goes in at run time.
        case Level::SourceTyped:
            return WithSampleType(st, [&](auto tag) {
                using S = typename decltype(tag)::type;
                const auto typed = Typed<S>(planes);
                return family == Family::Average
                           ? dsp::MixConvertSamples<S>(dst, d.bits, d.isFloat, static_cast<const S*>(src),
                                                       frames, channels)
                           : dsp::ConvertMixScatteredChannels<S>(dst, d.bits, d.isFloat, typed.data(), frames,
                                                                 channels);
            });
        // With both types deduced no format can be refused, so the lambda returns true itself and
        // the comparison of the buffers judges this level.
        case Level::Worker:
            return WithSampleType(dt, [&](auto dtag) {
                return WithSampleType(st, [&](auto stag) {
                    using D = typename decltype(dtag)::type;
                    using S = typename decltype(stag)::type;
                    if constexpr (dsp::FloatSample<D>) {
                        if (family == Family::Average) {
                            dsp::MixConvertSamples(static_cast<D*>(dst), static_cast<const S*>(src), frames,
                                                   channels);
                        } else {
                            const auto typed = Typed<S>(planes);
                            dsp::ConvertMixScatteredChannels(static_cast<D*>(dst), typed.data(), frames,
                                                             channels);
                        }
                    }
                    return true;
                });
            });
    }
    return false;
}

// Each type pair gets 2 families x 4 levels x 8 repetitions = 64 random cases. The fixed seed
// makes the number stream repeat.
TEST(MixMono, MatchesReferenceForEveryPairAndLevel) {
    std::mt19937_64 rng(20240515);
    const std::uint32_t kChannels[] = {0, 1, 2, 2, 3, 5, 8, 32, 33};
    for (Type dt : kFloatTypes) {
        for (Type st : kAllTypes) {
            for (int family = 0; family < 2; ++family) {
                for (int level = 0; level < 4; ++level) {
                    for (int rep = 0; rep < 8; ++rep) {
                        const std::uint32_t channels = kChannels[rng() % std::size(kChannels)];
                        // About one call in ten has no frames; the others have 1 to 40.
                        const std::uint64_t frames = rng() % 10 == 0 ? 0 : 1 + rng() % 40;
                        const auto fam = static_cast<Family>(family);
                        std::ostringstream what;
                        what << (fam == Family::Average ? "MixConvertSamples" : "ConvertMixScatteredChannels")
                             << " level " << level << " " << Info(st).name << "->" << Info(dt).name
                             << " channels " << channels << " frames " << frames;
                        SCOPED_TRACE(what.str());

                        const std::size_t sb = Info(st).bytes, db = Info(dt).bytes;
                        // Interleaved source, or one exactly-sized block per channel.
                        std::vector<unsigned char> inter(frames * channels * sb);
                        // Both kinds of source are filled whichever family runs, so the choice of
                        // family does not by itself shift the random stream.
                        FillRandomSamples(st, inter.data(), frames * channels, rng);
                        std::vector<std::vector<unsigned char>> blocks(channels);
                        std::vector<const void*> planes;
                        for (auto& b : blocks) {
                            // Sized before the pointer is taken, because resizing may move the
                            // storage. Each block ends right after the last sample the call may
                            // read.
                            b.resize(frames * sb);
                            FillRandomSamples(st, b.data(), frames, rng);
                            planes.push_back(b.data());
                        }

                        std::vector<unsigned char> got(2 * kGuard + frames * db);
                        for (auto& b : got)
                            b = static_cast<unsigned char>(rng());
                        // Copied before either side writes, so that guards and untouched samples
                        // compare equal.
                        std::vector<unsigned char> want = got;
                        if (frames == 0) {
                            // nothing to compute: the guards alone are compared
                        } else if (dt == Type::F32) {
                            // The references write through a T pointer, so they work on a real
                            // float array and the bytes are copied in and out. Copying in first
                            // matters when there are no channels: the reference then writes
                            // nothing, and the random fill has to come back unchanged.
                            std::vector<float> tmp(frames);
                            std::memcpy(tmp.data(), want.data() + kGuard, frames * db);
                            fam == Family::Average
                                ? ReferenceAverage(tmp.data(), st, inter.data(), frames, channels)
                                : ReferenceSum(tmp.data(), st, planes, frames, channels);
                            std::memcpy(want.data() + kGuard, tmp.data(), frames * db);
                        } else {
                            std::vector<double> tmp(frames);
                            std::memcpy(tmp.data(), want.data() + kGuard, frames * db);
                            fam == Family::Average
                                ? ReferenceAverage(tmp.data(), st, inter.data(), frames, channels)
                                : ReferenceSum(tmp.data(), st, planes, frames, channels);
                            std::memcpy(want.data() + kGuard, tmp.data(), frames * db);
                        }

                        // Zero frames and zero channels still count as success, since all format
                        // pairs here are supported.
                        EXPECT_TRUE(CallLibrary(fam, static_cast<Level>(level), dt, st, got.data() + kGuard,
                                                inter.data(), planes, frames, channels));
                        // Byte-wise, NaN aside: a NaN source sample gives a NaN whose payload the
                        // contract does not fix.
                        for (std::uint64_t i = 0; i < got.size();) {
                            // Guard bytes are checked one at a time and samples as a whole. The
                            // step is 1 up to kGuard, so the walk meets the first sample exactly
                            // at its start.
                            const bool inSamples = i >= kGuard && i < kGuard + frames * db;
                            const std::size_t n = inSamples ? db : 1;
                            // Both sides must be NaN to be skipped. A NaN on one side only falls
                            // through to the byte comparison and fails there.
                            if (inSamples && std::isnan(RefReadFloat(dt, got.data() + i)) &&
                                std::isnan(RefReadFloat(dt, want.data() + i))) {
                                i += n;
                                continue;
                            }
                            // The reported index counts from the start of the buffer, so the
                            // leading 16 guard bytes have to be subtracted to find the sample.
                            ASSERT_EQ(std::memcmp(got.data() + i, want.data() + i, n), 0) << "byte " << i;
                            i += n;
                        }
                    }
                }
            }
        }
    }
}

TEST(MixMono, AverageRoundsAsItsFactorAndOrderSay) {
    // Float results are widened to double, which is exact, so one table can compare both
    // precisions for equality.
    struct Row {
        const char* what;
        double got, want;
    };
    // Averages a single frame, so src must hold exactly ch samples. The float version below does
    // the same in single precision.
    auto avgD = [](std::vector<double> src, std::uint32_t ch) {
        double d = 0;
        EXPECT_TRUE(dsp::MixConvertSamples<double>(&d, src.data(), 1, ch, 64, true));
        return d;
    };
    auto avgF = [](std::vector<float> src, std::uint32_t ch) {
        float f = 0;
        EXPECT_TRUE(dsp::MixConvertSamples<float>(&f, src.data(), 1, ch, 32, true));
        return static_cast<double>(f);
    };
    auto avgShort = [](std::vector<short> src, bool toFloat) {
        if (toFloat) {
            float f = 0;
            EXPECT_TRUE(dsp::MixConvertSamples<short>(&f, 32, true, src.data(), 1, 2));
            return static_cast<double>(f);
        }
        double d = 0;
        EXPECT_TRUE(dsp::MixConvertSamples<short>(&d, 64, true, src.data(), 1, 2));
        return d;
    };
    // Passes typed pointers on both sides. In float each value rounds to 2^31, and 2^32 * 2^-32 =
    // 1. In double the sum 4294967294 is exact and gives 1 - 2^-31.
    auto avgInt = [](bool toFloat) {
        const int top[] = {2147483647, 2147483647};
        if (toFloat) {
            float f = 0;
            dsp::MixConvertSamples(&f, top, 1, 2);
            return static_cast<double>(f);
        }
        double d = 0;
        dsp::MixConvertSamples(&d, top, 1, 2);
        return d;
    };
    const unsigned char mid[] = {128, 128, 128};
    double midAvg = 5;
    EXPECT_TRUE(dsp::MixConvertSamples(&midAvg, 64, true, mid, 8, false, 1, 3));

    // The factor for two shorts is 2^-15 / 2 = 2^-16, so 16384 + 16384 = 32768 becomes 0.5. The
    // initializers make the calls, so all results are ready before the first comparison.
    const Row rows[] = {
        {"short 16384 + 16384 into double", avgShort({16384, 16384}, false), 0.5},
        {"short 16384 - 16384 into double", avgShort({16384, -16384}, false), 0.0},
        {"short 32767 twice into float (65534 x 2^-16)", avgShort({32767, 32767}, true), 0.999969482421875},
        {"double 1, 2, 2: 5 x (1/3)", avgD({1.0, 2.0, 2.0}, 3), 1.6666666666666665},
        {"float 1, 2, 2: 5 x (1/3 in float)", avgF({1.0f, 2.0f, 2.0f}, 3), 1.6666667461395264},
        {"float 0.1 three times, summed in float", avgF({0.1f, 0.1f, 0.1f}, 3), 0.10000000894069672},
        {"double 0.1 three times", avgD({0.1, 0.1, 0.1}, 3), 0.1},
        {"int max twice into float (raw values rounded to float)", avgInt(true), 1.0},
        {"int max twice into double", avgInt(false), 0.9999999995343387},
        {"unsigned char 128 three times", midAvg, 0.0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.what;

    // One channel is the plain conversion; float into float an exact copy.
    const float odd[] = {0.1f, -3e38f, 1e-45f};
    float copy[3] = {};
    // The last value is the smallest positive float, a subnormal, so flushing such values to zero
    // would show. The comparison by bytes asks for identical bits, not just equal numbers.
    EXPECT_TRUE(dsp::MixConvertSamples(copy, 32, true, odd, 32, true, 3, 1));
    EXPECT_EQ(std::memcmp(copy, odd, sizeof odd), 0);
    const unsigned char minus[] = {0x00, 0x00, 0x80};
    double conv = 0;
    EXPECT_TRUE(dsp::MixConvertSamples(&conv, 64, true, minus, 24, false, 1, 1));
    EXPECT_EQ(conv, -1.0);
}

TEST(MixMono, SumAddsChannelZeroThenTheRestFromTheLast) {
    const short half[] = {16384};
    const short* twoHalves[] = {half, half};
    float f = 0;
    // Each half is 16384 / 32768 = 0.5. The sum is 1.0, where an average would give 0.5.
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels<short>(&f, 32, true, twoHalves, 1, 2));
    EXPECT_EQ(f, 1.0f);  // no averaging

    const float a[] = {0.75f}, b[] = {0.5f};
    const void* ab[] = {a, b};
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels<float>(&f, ab, 1, 2, 32, true));
    EXPECT_EQ(f, 1.25f);  // no clamping

    // 2^-53 + 2^-53 first, then 1: 1 + 2^-52. Ascending order would give 1.0.
    const double tiny[] = {std::ldexp(1.0, -53)}, one[] = {1.0};
    // In ascending order 2^-53 + 1 lies halfway between two doubles and rounds to the even one,
    // 1.0, and the second tiny value is lost the same way. Adding the two tiny values first gives
    // 2^-52 exactly, which 1 can still absorb.
    const double* order[] = {tiny, one, tiny};
    double d = 0;
    dsp::ConvertMixScatteredChannels(&d, order, 1, 3);
    EXPECT_EQ(d, 1.0 + std::ldexp(1.0, -52));

    // In float: 1 + (-1) first, then 2^-24. Ascending order would give 0.
    const float p0[] = {1.0f}, p1[] = {std::ldexp(1.0f, -24)}, p2[] = {-1.0f};
    // Ascending, 1 + 2^-24 is a tie that rounds back to 1.0, and adding -1 leaves 0. Cancelling 1
    // and -1 first lets the small value survive.
    const void* forder[] = {p0, p1, p2};
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels(&f, 32, true, forder, 32, true, 1, 3));
    EXPECT_EQ(f, std::ldexp(1.0f, -24));

    // One buffer is its conversion; no frames or no channels write nothing.
    const unsigned char u[] = {0, 128, 255};
    const unsigned char* pu[] = {u};
    double conv[3] = {};
    // Unsigned samples are centred on 128 and divided by 128: 0 gives -1, 128 gives 0 and 255
    // gives 127 / 128 = 0.9921875.
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels<unsigned char>(conv, 64, true, pu, 3, 1));
    EXPECT_EQ(conv[0], -1.0);
    EXPECT_EQ(conv[1], 0.0);
    EXPECT_EQ(conv[2], 0.9921875);
    // Shared by the three empty calls below: each has to report success and leave the 9 in place.
    double keep = 9;
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels<unsigned char>(&keep, 64, true, pu, 0, 1));
    EXPECT_TRUE(dsp::ConvertMixScatteredChannels<unsigned char>(&keep, 64, true, pu, 1, 0));
    EXPECT_TRUE(dsp::MixConvertSamples<unsigned char>(&keep, 64, true, u, 1, 0));
    EXPECT_EQ(keep, 9.0);
}

TEST(MixMono, UnsupportedPairsReturnFalseAndWriteNothing) {
    double d[2] = {9, 9};
    const short s[4] = {1, 2, 3, 4};
    const short* planes[] = {s, s + 2};
    const void* untyped[] = {s, s + 2};
    struct Pair {
        std::uint32_t bits;
        bool isFloat;
    };
    // The integer widths listed are valid source formats but not valid mix destinations. 32 bits
    // without the float flag shows that the width alone is not enough.
    for (const Pair p : {Pair{24, false}, Pair{16, false}, Pair{8, false}, Pair{32, false}, Pair{16, true}}) {
        EXPECT_FALSE(dsp::MixConvertSamples(d, p.bits, p.isFloat, s, 16, false, 2, 2));
        EXPECT_FALSE(dsp::MixConvertSamples<short>(d, p.bits, p.isFloat, s, 2, 2));
        EXPECT_FALSE(dsp::ConvertMixScatteredChannels(d, p.bits, p.isFloat, untyped, 16, false, 2, 2));
        EXPECT_FALSE(dsp::ConvertMixScatteredChannels<short>(d, p.bits, p.isFloat, planes, 2, 2));
    }
    for (const Pair p : {Pair{64, false}, Pair{12, false}, Pair{24, true}}) {
        // An unsupported source has to be refused even with 0 channels, so the format check must
        // come before the early return for empty calls. With a supported format the same empty
        // call returns true.
        for (std::uint32_t channels : {2u, 0u}) {
            EXPECT_FALSE(dsp::MixConvertSamples(d, 64, true, s, p.bits, p.isFloat, 2, channels));
            EXPECT_FALSE(dsp::MixConvertSamples<double>(d, s, 2, channels, p.bits, p.isFloat));
            EXPECT_FALSE(
                dsp::ConvertMixScatteredChannels(d, 64, true, untyped, p.bits, p.isFloat, 2, channels));
            EXPECT_FALSE(
                dsp::ConvertMixScatteredChannels<double>(d, untyped, 2, channels, p.bits, p.isFloat));
        }
    }
    // Checked once after all pairs, so a failure here does not tell which call wrote.
    EXPECT_EQ(d[0], 9.0);
    EXPECT_EQ(d[1], 9.0);
}

}  // namespace
}  // namespace dsp_test::mix_mono_test
