// Parameter writes from a control thread while the audio thread runs cycles: the hand-over of
// coefficients and targets must take no value half-written (ThreadSanitizer checks the rest),
// and no mix of old and new values may make a filter blow up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "audioprocessor/biquad-element.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/gain-element.h"
#include "element_chain.h"
#include "signal_levels.h"

namespace audioprocessor_test {
namespace {

// Any parameter, any value in its range, as fast as the thread can.
template <class T>
void WriteRandomParameters(AElementBase& e, std::atomic<bool>& done, std::atomic<uint64_t>& writes) {
    std::mt19937 random(75);
    while (!done.load()) {
        const uint32_t index = random() % e.GetNumberOfParameters();
        const ParameterRange range = e.GetParameterRange(index);
        if (e.GetParameterType(index) == ParameterType::Enum32) {
            std::uniform_int_distribution<int32_t> pick(range.i32.min, range.i32.max);
            e.SetParameterValue(index, pick(random));
        } else {
            T min, max;
            if constexpr (sizeof(T) == 4) {
                min = range.f32.min;
                max = range.f32.max;
            } else {
                min = range.f64.min;
                max = range.f64.max;
            }
            std::uniform_real_distribution<T> pick(min, max);
            e.SetParameterValue(index, pick(random));
        }
        writes.fetch_add(1);
        std::this_thread::yield();
    }
}

template <class T, class E, class... A>
void RunCyclesUnderRandomWrites(uint32_t numch, A... args) {
    ElementChain<T, E> chain(48000, 64, numch, args...);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    const std::vector<T> in = SineSignal<T>(997, 48000, 64, numch);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> writes{0};
    std::thread control([&] { WriteRandomParameters<T>(*chain.element, done, writes); });
    bool sound = true;
    // At least 10,000 cycles, and on until the control thread has written a good number of times
    // during them: an optimised build can finish 10,000 short cycles before that thread first runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int cycle = 0; (cycle < 10000 || writes.load() < 1000) && sound; ++cycle) {
        if (cycle % 1024 == 0 && std::chrono::steady_clock::now() > deadline)
            break;
        const std::vector<T> out = chain.Process(in);
        for (T v : out)
            sound = sound && std::isfinite(v) && std::fabs(v) < T(1e30);
    }
    done.store(true);
    control.join();
    EXPECT_TRUE(sound);
    EXPECT_GE(writes.load(), 1000u);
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
