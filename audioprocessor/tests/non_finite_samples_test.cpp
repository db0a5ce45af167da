// One sample that is not a number, and one infinite sample, at the input of a filtering or
// dynamics element: no state of the element keeps it, so its output is finite again from the
// next cycle on and, once the element's own times have passed, the undisturbed output itself.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "audioprocessor/biquad-element.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/drproc1-element.h"
#include "audioprocessor/limitter-element.h"
#include "audioprocessor/noise-gate-element.h"
#include "audioprocessor/stereo-base-element.h"
#include "element_chain.h"

namespace non_finite_samples_test {
namespace {

using namespace audioprocessor;
using audioprocessor_test::ElementChain;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kCycle = 480;
constexpr size_t kFrames = 3 * kRate;
constexpr size_t kNanAt = kRate;              // frame of the NaN, left channel
constexpr size_t kInfinityAt = kRate + 7000;  // frame of the +infinity, right channel
constexpr size_t kSettledAt = kInfinityAt + kRate;

template <class T>
std::vector<T> Programme() {
    std::vector<T> v(kFrames * 2);
    for (size_t i = 0; i < kFrames; ++i) {
        const double t = double(i) / kRate;
        v[2 * i] = T(0.5 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 3100 * t));
        v[2 * i + 1] = T(0.4 * std::sin(2 * M_PI * 220 * t + 1.0));
    }
    return v;
}

template <class T, class E, class... A>
void ExpectBadSamplesForgotten(const char* what, A... args) {
    SCOPED_TRACE(what);
    ElementChain<T, E> plain(kRate, kCycle, 2, args...);
    ElementChain<T, E> hit(kRate, kCycle, 2, args...);
    ASSERT_TRUE(plain.Setup());
    ASSERT_TRUE(hit.Setup());
    plain.element->SetDefaultParameterValues();
    hit.element->SetDefaultParameterValues();
    const std::vector<T> x = Programme<T>();
    std::vector<T> bad = x;
    bad[2 * kNanAt] = std::numeric_limits<T>::quiet_NaN();
    bad[2 * kInfinityAt + 1] = std::numeric_limits<T>::infinity();
    const std::vector<T> want = plain.Process(x);
    const std::vector<T> got = hit.Process(bad);
    double peak = 0;
    for (T v : want)
        peak = std::max(peak, double(std::fabs(v)));
    ASSERT_GT(peak, 0.05);
    size_t notFinite = 0, astray = 0;
    for (size_t i = 0; i < kFrames; ++i) {
        // Only the cycles that hold a bad sample may carry it on.
        const size_t cycle = i / kCycle;
        const bool badCycle = cycle == kNanAt / kCycle || cycle == kInfinityAt / kCycle;
        for (int c = 0; c < 2; ++c) {
            const double v = double(got[2 * i + c]);
            if (!std::isfinite(v)) {
                notFinite += badCycle ? 0 : 1;
            } else if (i >= kSettledAt && std::fabs(v - double(want[2 * i + c])) > 1e-3 * peak) {
                ++astray;
            }
        }
    }
    EXPECT_EQ(notFinite, 0u) << "samples not finite outside the cycles of the bad ones";
    EXPECT_EQ(astray, 0u) << "samples away from the undisturbed output one second on";
}

TEST(NonFiniteSamples, LeaveNoElementsStateNotANumber) {
    ExpectBadSamplesForgotten<float, BiquadElement<float>>("biquad", 1.5f);
    ExpectBadSamplesForgotten<double, BiquadPareqElement<double>>("equaliser", 3u, 1.5);
    ExpectBadSamplesForgotten<float, DRProc1Element<float>>("DRProc1", 1.5f);
    ExpectBadSamplesForgotten<double, LimitterElement<double>>("limiter", 1.5);
    ExpectBadSamplesForgotten<float, StereoBaseElement<float>>("stereo base", 1.5f);
    ExpectBadSamplesForgotten<float, NoiseGateElement<float>>("noise gate", 1.5f);
}

}  // namespace
}  // namespace non_finite_samples_test
