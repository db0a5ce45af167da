// Parameter writes from a control thread while the audio thread runs cycles: the hand-over of
// coefficients and targets must take no value half-written (ThreadSanitizer checks the rest),
// and no mix of old and new values may make a filter blow up.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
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

namespace filter_elements_thread_test {

// Waits until `count` has reached `least`. A short spin keeps the threads' starts close together
// where cores are free; then the waiter sleeps on the value, so that on a machine with fewer free
// cores than threads it does not take the core the thread it waits for needs.
void AwaitAtLeast(const std::atomic<int>& count, int least) {
    for (int spins = 0; spins < 64; ++spins) {
        if (count.load(std::memory_order_acquire) >= least)
            return;
        std::this_thread::yield();
    }
    for (int seen = count.load(std::memory_order_acquire); seen < least; seen = count.load(std::memory_order_acquire))
        count.wait(seen, std::memory_order_acquire);
}

}  // namespace filter_elements_thread_test

// Two control threads change one filter stage at once, one its frequency and the other its Q,
// round after round from a common start: every change is kept (each setter reads the stage's
// settings, changes one field and stores them all, so unserialised writers lose each other's
// field), and the settings read back are those of the coefficients last requested.
template <class T, class E, class... A>
void TwoWritersKeepBothChanges(uint32_t freqIndex, uint32_t qualIndex, A... args) {
    ElementChain<T, E> chain(48000, 64, 2, args...);
    ASSERT_TRUE(chain.Setup());
    E& e = *chain.element;
    e.SetDefaultParameterValues();
    constexpr int kRounds = 3000;
    std::atomic<int> ready{0};
    std::atomic<int> round{-1};
    auto writer = [&](uint32_t index, int id) {
        for (int r = 0; r < kRounds; ++r) {
            filter_elements_thread_test::AwaitAtLeast(round, r);
            const T value = index == freqIndex ? T(200 + (r % 500) * 7) : T(0.5 + (r % 40) * 0.05);
            EXPECT_TRUE(e.SetParameterValue(index, value)) << id;
            ready.fetch_add(1, std::memory_order_acq_rel);
            ready.notify_one();
        }
    };
    std::thread a(writer, freqIndex, 0);
    std::thread b(writer, qualIndex, 1);
    int lost = 0;
    for (int r = 0; r < kRounds; ++r) {
        round.store(r, std::memory_order_release);
        round.notify_all();
        filter_elements_thread_test::AwaitAtLeast(ready, 2 * (r + 1));
        T freq = 0, qual = 0;
        ASSERT_TRUE(e.GetParameterValue(freqIndex, freq));
        ASSERT_TRUE(e.GetParameterValue(qualIndex, qual));
        lost += freq != T(200 + (r % 500) * 7) || qual != T(0.5 + (r % 40) * 0.05);
    }
    a.join();
    b.join();
    EXPECT_EQ(lost, 0) << "changes lost of " << kRounds << " rounds";
}

TEST(FilterElementThreads, TwoControlThreadsLoseNoChange) {
    // Biquad: 1 frequency, 3 Q. Equaliser: stage 0 from index 3, its frequency at 4, its Q at 6.
    TwoWritersKeepBothChanges<float, BiquadElement<float>>(1, 3, 1.5f);
    TwoWritersKeepBothChanges<double, BiquadPareqElement<double>>(4, 6, 3u, 1.5);
}

}  // namespace
}  // namespace audioprocessor_test
