// The multiplex encoder's programme filters run both channels side by side in vector lanes with
// their coefficients held in registers; each channel must come out as the pre-emphasis section
// and the four cut-filter sections give it when run one channel and one section at a time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
    } cases[] = {{48000, 50e-6, true}, {44100, 75e-6, true}, {48000, 0.0, true}, {44100, 50e-6, false}};
    for (const auto& c : cases) {
        Compare<float>(c.rate, c.tau, c.cut);
        Compare<double>(c.rate, c.tau, c.cut);
    }
}

}  // namespace
}  // namespace programme_filter_test
