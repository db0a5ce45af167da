// Parameter writes from a control thread while the audio thread runs cycles: the hand-over of
// coefficients and targets must take no value half-written (ThreadSanitizer checks the rest),
// and no mix of old and new values may make a filter blow up.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "audioprocessor/biquad-element.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/gain-element.h"
#include "element_chain.h"
#include "element_fixtures.h"
#include "signal_levels.h"

namespace audioprocessor_test {
namespace {

template <class T, class E, class... A>
void RunCyclesUnderRandomWrites(uint32_t numch, A... args) {
    ElementChain<T, E> chain(48000, 64, numch, args...);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    const std::vector<T> in = SineSignal<T>(997, 48000, 64, numch);
    bool sound = true;
    // Any parameter, any value in its range, as fast as the control thread can.
    const uint64_t writes = CyclesUnderParameterWrites<T>(*chain.element, 10000, 1000, std::chrono::microseconds(0),
                                                          false, [&] {
                                                              const std::vector<T> out = chain.Process(in);
                                                              for (T v : out)
                                                                  sound = sound && std::isfinite(v) &&
                                                                          std::fabs(v) < T(1e30);
                                                              return sound;
                                                          });
    EXPECT_TRUE(sound);
    EXPECT_GE(writes, 1000u);
}

TEST(FilterElementThreads, RandomWritesDuringCycles) {
    RunCyclesUnderRandomWrites<float, GainElement<float>>(2, -40.0f, 20.0f, 1.5f);
    RunCyclesUnderRandomWrites<float, BiquadElement<float>>(2, 1.5f);
    RunCyclesUnderRandomWrites<double, BiquadElement<double>>(1, 1.5);
    RunCyclesUnderRandomWrites<float, BiquadPareqElement<float>>(2, 5u, 1.5f);
    RunCyclesUnderRandomWrites<double, BiquadPareqElement<double>>(1, 5u, 1.5);
}

}  // namespace
}  // namespace audioprocessor_test
