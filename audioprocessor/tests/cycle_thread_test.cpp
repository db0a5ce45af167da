/*
 * Runs a float chain of three gains and a double chain of one gain on the main thread while a
 * second thread keeps rewriting all four gains through the arranger's parameters. The graph is
 * built and set up before the thread starts and stays fixed, so only gain values are shared. Each
 * output sample is checked for being finite and within the largest possible gain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// The control thread writes gains through the processor-wide parameters while the audio thread
// runs cycles: the writes are the elements' atomics, the tables are only read.
TEST(CycleThreads, ControlThreadChangesGainsDuringCycles) {
    constexpr uint32_t kFrames = 64;
    constexpr int kCycles = 100000;
    TestArranger a("Karbis", 48000, kFrames);
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* g1 = a.Add<SimpleGainElement<float>>("g1", 2u);
    auto* g2 = a.Add<SimpleGainElement<float>>("g2", 2u);
    auto* g3 = a.Add<SimpleGainElement<float>>("g3", 2u);
    auto* out = a.Add<OutputElement<float>>("out", 2u);
    auto* inD = a.Add<InputElement<double>>("inD", 2u);
    auto* gD = a.Add<SimpleGainElement<double>>("gD", 2u);
    auto* outD = a.Add<OutputElement<double>>("outD", 2u);
    g1->ConnectSource(in);
    g2->ConnectSource(g1);
    g3->ConnectSource(g2);
    out->ConnectSource(g3);
    gD->ConnectSource(inD);
    outD->ConnectSource(gD);
    ASSERT_TRUE(a._FinalSetup());

    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::thread control([&] {
        // The arranger numbers the parameters across its elements in the order they were added;
        // the inputs and outputs take no numbers here.
        const uint32_t n1 = 0, n2 = 1, n3 = 2, nD = 3;
        float db = -40.0f;
        // Relaxed order is enough, since the flag and the counter hand no other data between the
        // threads.
        while (!stop.load(std::memory_order_relaxed)) {
            db = db >= 40.0f ? -40.0f : db + 0.75f;
            a.SetParameterValue(n1, db);
            a.SetParameterValue(n2, -db);
            a.SetParameterValue(n3, db * 0.5f);
            // The cast selects the double form of the setter, matching the sample type of this
            // chain.
            a.SetParameterValue(nD, static_cast<double>(db));
            writes.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Cycles start once the control thread is writing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps a control thread that never gets going from hanging the test.
    while (writes.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    std::vector<float> input(kFrames * 2);
    std::vector<double> inputD(kFrames * 2);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = std::sin(0.1f * float(i));
        inputD[i] = std::cos(0.1 * double(i));
    }
    std::vector<float> output(input.size());
    std::vector<double> outputD(input.size());
    // One untyped pointer per input in the order added, so the float buffer must come first and
    // the double one second.
    const void* ins[] = {input.data(), inputD.data()};
    void* outs[] = {output.data(), outputD.data()};
    // Failures are counted, not asserted, because an early return would destroy the running thread
    // object and end the program. The limits are 120 dB, a factor of 1e6, for three gains and 40
    // dB, a factor of 100, for one.
    long bad = 0;
    for (int c = 0; c < kCycles; ++c) {
        a._StartCycle();
        a._SetCycleInputBuffers(ins);
        a._SetCycleOutputBuffers(outs);
        a._ProcessCycle();
        // Three gains of at most +40 dB each on a full-scale sine; one on the double chain.
        for (size_t i = 0; i < output.size(); ++i)
            if (!std::isfinite(output[i]) || std::fabs(output[i]) > 1.0e6f || !std::isfinite(outputD[i]) ||
                std::fabs(outputD[i]) > 100.0)
                ++bad;
    }
    stop.store(true);
    control.join();
    EXPECT_GT(writes.load(), 0);
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace audioprocessor_test
