// The multiplex encoder's programme filters run both channels side by side in vector lanes with
// their coefficients held in registers; each channel must come out as the pre-emphasis section
// and the four cut-filter sections give it when run one channel and one section at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "filter_test_tools.h"
#include "mpx/programme_filter.h"

namespace programme_filter_test {
namespace {


// One channel through the sections in the order the encoder uses, in T.
template <class T>
std::vector<T> Plain(std::vector<T> x, double rate, double tau, bool cut) {
    if (tau > 0.0) {
        const auto c = mpx::PreEmphasisSection(tau, rate);
        const T b0 = T(c.b0), b1 = T(c.b1), a1 = T(c.a1);
        T xp = 0, yp = 0;
        for (T& v : x) {
            const T y = b0 * v + b1 * xp - a1 * yp;
            xp = v;
            yp = y;
            v = y;
        }
    }
    if (cut) {
        for (const auto& d : mpx::CutFilterSections(rate)) {
            const T a1 = T(d.a1), a2 = T(d.a2), b0 = T(d.b0), b1 = T(d.b1), b2 = T(d.b2);
            T w1 = 0, w2 = 0;
            for (T& v : x) {
                const T w = v - a1 * w1 - a2 * w2;
                v = b0 * w + b1 * w1 + b2 * w2;
                w2 = w1;
                w1 = w;
            }
        }
    }
    return x;
}

template <class T>
void Compare(double rate, double tau, bool cut) {
    SCOPED_TRACE(::testing::Message() << "rate " << rate << " tau " << tau << " cut " << cut);
    const size_t n = 3000;
    std::vector<T> first = filter_test_tools::HalfScaleNoise<T>(n, 1);
    std::vector<T> second = filter_test_tools::HalfScaleNoise<T>(n, 2);
    const std::vector<T> expectFirst = Plain(first, rate, tau, cut), expectSecond = Plain(second, rate, tau, cut);
    mpx::ProgrammeFilter<T> filter(rate, tau, cut);
    // In uneven blocks, as the encoder's chunks come: the state carries over.
    for (size_t pos = 0; pos < n;) {
        const size_t len = std::min<size_t>(n - pos, 1 + pos % 700);
        filter.Process(first.data() + pos, second.data() + pos, len);
        pos += len;
    }
    const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NEAR(double(first[i]), double(expectFirst[i]), tolerance * (1 + std::fabs(double(expectFirst[i])))) << i;
        ASSERT_NEAR(double(second[i]), double(expectSecond[i]), tolerance * (1 + std::fabs(double(expectSecond[i]))))
            << i;
    }
}

TEST(ProgrammeFilter, BothLanesMatchTheSectionsRunOneChannelAtATime) {
    const struct {
        double rate, tau;
        bool cut;
    } cases[] = {{48000, 50e-6, true}, {44100, 75e-6, true}, {48000, 0.0, true}, {44100, 50e-6, false}, {48000, 75e-6, false}};
    for (const auto& c : cases) {
        Compare<float>(c.rate, c.tau, c.cut);
        Compare<double>(c.rate, c.tau, c.cut);
    }
}

// Both entries of the filter in uneven blocks at one vector level: the two channels in place,
// and the sum and difference of interleaved stereo (with the count of non-finite samples).
template <class T>
struct ProgrammeRun {
    std::vector<T> first, second, sum, difference;
    size_t nonFinite = 0;
};

template <class T>
ProgrammeRun<T> RunAtLevel(dsp::kernels::simd::SimdLevel level, const std::vector<T>& a, const std::vector<T>& b,
                           const std::vector<T>& stereo, double rate, double tau, bool cut) {
    filter_test_tools::SimdCap cap(level);
    ProgrammeRun<T> run{a, b, std::vector<T>(a.size()), std::vector<T>(a.size())};
    mpx::ProgrammeFilter<T> inPlace(rate, tau, cut), fromStereo(rate, tau, cut);
    const size_t n = a.size();
    for (size_t pos = 0; pos < n;) {
        // Blocks of 1 to 8 frames first, shorter than the lanes' pipeline, then longer ones.
        const size_t len = std::min<size_t>(n - pos, pos < 64 ? 1 + pos % 8 : 1 + pos % 700);
        inPlace.Process(run.first.data() + pos, run.second.data() + pos, len);
        run.nonFinite += fromStereo.ProcessStereo(stereo.data() + 2 * pos, run.sum.data() + pos,
                                                  run.difference.data() + pos, len);
        pos += len;
    }
    return run;
}

template <class T>
void CompareLevels(double rate, double tau, bool cut) {
    SCOPED_TRACE(::testing::Message() << "rate " << rate << " tau " << tau << " cut " << cut << " bytes " << sizeof(T));
    const size_t n = 3000;
    const std::vector<T> left = filter_test_tools::HalfScaleNoise<T>(n, 3);
    const std::vector<T> right = filter_test_tools::HalfScaleNoise<T>(n, 4);
    std::vector<T> stereo(2 * n), sum(n), difference(n);
    const size_t bad[] = {5, 6, 1001, 2999 * 2 + 1};
    for (size_t i = 0; i < n; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    stereo[bad[0]] = std::numeric_limits<T>::quiet_NaN();
    stereo[bad[1]] = std::numeric_limits<T>::infinity();
    stereo[bad[2]] = -std::numeric_limits<T>::infinity();
    stereo[bad[3]] = std::numeric_limits<T>::quiet_NaN();
    for (size_t i = 0; i < n; ++i) {
        const T l = std::isfinite(stereo[2 * i]) ? stereo[2 * i] : T(0);
        const T r = std::isfinite(stereo[2 * i + 1]) ? stereo[2 * i + 1] : T(0);
        sum[i] = (l + r) * T(0.5);
        difference[i] = (l - r) * T(0.5);
    }
    using dsp::kernels::simd::SimdLevel;
    const auto wide = RunAtLevel<T>(SimdLevel::Avx2, sum, difference, stereo, rate, tau, cut);
    const auto narrow = RunAtLevel<T>(SimdLevel::Sse2, sum, difference, stereo, rate, tau, cut);
    auto same = [](const std::vector<T>& x, const std::vector<T>& y) {
        return std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
    };
    EXPECT_TRUE(same(wide.first, narrow.first));
    EXPECT_TRUE(same(wide.second, narrow.second));
    EXPECT_TRUE(same(wide.sum, narrow.sum));
    EXPECT_TRUE(same(wide.difference, narrow.difference));
    EXPECT_EQ(wide.nonFinite, std::size(bad));
    EXPECT_EQ(narrow.nonFinite, std::size(bad));
    // From stereo, the sum and difference as the channels in place give them (the halving may
    // round apart).
    const double tolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NEAR(double(wide.sum[i]), double(wide.first[i]), tolerance * (1 + std::fabs(double(wide.first[i])))) << i;
        ASSERT_NEAR(double(wide.difference[i]), double(wide.second[i]), tolerance * (1 + std::fabs(double(wide.second[i]))))
            << i;
    }
}

// The loops are built for the widest vectors and for the narrowest: the same bits either way,
// from either entry, in blocks shorter and longer than the sections' pipeline (six frames);
// non-finite input counted and taken as 0.
TEST(ProgrammeFilter, EveryVectorWidthGivesTheSameBits) {
    const struct {
        double rate, tau;
        bool cut;
    } cases[] = {{48000, 50e-6, true}, {44100, 75e-6, true}, {48000, 0.0, true}, {44100, 50e-6, false}, {48000, 0.0, false}};
    for (const auto& c : cases) {
        CompareLevels<float>(c.rate, c.tau, c.cut);
        CompareLevels<double>(c.rate, c.tau, c.cut);
    }
}

// The calls a programme comes in change no output bit: whole in one call against uneven calls
// (shorter than a block, not a whole number of blocks, longer than the lanes' pipeline), from
// either entry, at either vector width; one non-finite sample sends a call to the checked pass.
template <class T>
void CompareSplits(dsp::kernels::simd::SimdLevel level, double tau, bool cut) {
    SCOPED_TRACE(::testing::Message() << "level " << int(level) << " tau " << tau << " cut " << cut << " bytes "
                                      << sizeof(T));
    filter_test_tools::SimdCap cap(level);
    const size_t n = 2400;
    const std::vector<T> left = filter_test_tools::HalfScaleNoise<T>(n, 5);
    const std::vector<T> right = filter_test_tools::HalfScaleNoise<T>(n, 6);
    std::vector<T> stereo(2 * n);
    for (size_t i = 0; i < n; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    stereo[2 * 1500 + 1] = std::numeric_limits<T>::quiet_NaN();
    struct Out {
        std::vector<T> sum, difference, first, second;
        size_t nonFinite = 0;
    };
    auto run = [&](const std::vector<size_t>& lengths) {
        Out o{std::vector<T>(n), std::vector<T>(n), left, right};
        mpx::ProgrammeFilter<T> fromStereo(48000, tau, cut), inPlace(48000, tau, cut);
        for (size_t pos = 0, k = 0; pos < n; ++k) {
            const size_t len = std::min(n - pos, lengths[k % lengths.size()]);
            o.nonFinite += fromStereo.ProcessStereo(stereo.data() + 2 * pos, o.sum.data() + pos, o.difference.data() + pos, len);
            inPlace.Process(o.first.data() + pos, o.second.data() + pos, len);
            pos += len;
        }
        return o;
    };
    auto same = [](const std::vector<T>& x, const std::vector<T>& y) {
        return std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0;
    };
    const Out whole = run({n});
    EXPECT_EQ(whole.nonFinite, 1u);
    const std::vector<size_t> splits[] = {{1}, {3}, {1, 3, 4, 5, 7, 64, 333}, {2, 6, 9, 130}, {5, 1000}};
    for (const auto& lengths : splits) {
        SCOPED_TRACE(::testing::Message() << "first call " << lengths[0] << " of " << lengths.size());
        const Out split = run(lengths);
        EXPECT_TRUE(same(split.sum, whole.sum));
        EXPECT_TRUE(same(split.difference, whole.difference));
        EXPECT_TRUE(same(split.first, whole.first));
        EXPECT_TRUE(same(split.second, whole.second));
        EXPECT_EQ(split.nonFinite, 1u);
    }
}

TEST(ProgrammeFilter, HowTheProgrammeIsSplitIntoCallsChangesNoBit) {
    using dsp::kernels::simd::SimdLevel;
    for (const SimdLevel level : {SimdLevel::Avx2, SimdLevel::Sse2})
        for (const double tau : {50e-6, 75e-6})
            for (const bool cut : {false, true}) {
                CompareSplits<float>(level, tau, cut);
                CompareSplits<double>(level, tau, cut);
            }
}

}  // namespace
}  // namespace programme_filter_test
