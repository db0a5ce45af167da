// A control thread drives the generator's passes through the processor-wide parameters while
// another thread runs the cycles: the hand-overs are lock-free on the audio side, and the graph
// of a finished pass is drawn by neither of the two (ThreadSanitizer checks the rest).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/generator-element.h"
#include "filter_test_tools.h"
#include "json/json_value.h"

namespace audioprocessor_test {
namespace {

using namespace audioprocessor;

constexpr std::wstring_view kMonoChain = LR"J({
 "in": {"element_type": "InputElement", "id": 0, "bitness": 64, "numch": 1},
 "gain": {"element_type": "GainElement", "id": 1, "bitness": 64, "numch": 1, "input": "in"},
 "out": {"element_type": "OutputElement", "id": 2, "bitness": 64, "numch": 1, "input": "gain"}
})J";

// Polls `done` (an observed event) until it holds; false after the deadline.
template <class F>
bool WaitUntil(F done, int seconds = 120) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(GeneratorThreads, ControlThreadDrivesPassesWhileCyclesRun) {
    filter_test_tools::TempFolder folder("generator-threads");
    JSON::Value structure;
    ASSERT_TRUE(JSON::Value::Parse(kMonoChain, structure));
    // One second is three cycles: a level pass takes some 850 cycles.
    DorvFlexy flexy("Karbis", 16000, 8000, structure, folder.File("work"), true);
    ASSERT_TRUE(flexy.created);
    auto* generator = dynamic_cast<GeneratorElement<double>*>(flexy.GetElement(flexy.FindElementIndex("Generator64")));
    ASSERT_NE(generator, nullptr);
    auto param = [&](const char* name) {
        uint32_t n = 0;
        EXPECT_TRUE(flexy.FindParameter(std::string("Karbis:Generator64:") + name, n)) << name;
        return n;
    };
    const uint32_t freqControl = param("Control.Freq"), ampControl = param("Control.Amp"), mode = param("Mode"),
                   gain = param("Gain"), update = param("UPDATE"), peak = param("LeftPeak");

    std::atomic<bool> done{false};
    std::atomic<uint64_t> cycles{0};
    std::atomic<std::thread::id> cycleThread{};
    std::thread audio([&] {
        cycleThread.store(std::this_thread::get_id());
        std::vector<double> in(8000), out(8000);
        const void* inputs[] = {in.data()};
        void* outputs[] = {out.data()};
        while (!done.load()) {
            flexy._StartCycle();
            flexy._SetCycleInputBuffers(inputs);
            flexy._SetCycleOutputBuffers(outputs);
            flexy._ProcessCycle();
            cycles.fetch_add(1);
        }
    });
    struct Joiner {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joiner() {
            done.store(true);
            thread.join();
        }
    } joiner{done, audio};

    // A frequency pass until three points are in, reading the tester's results meanwhile.
    ASSERT_TRUE(flexy.SetParameterValue(freqControl, int32_t(1)));
    int points = 0;
    double loudest = -1000;
    ASSERT_TRUE(WaitUntil([&] {
        points += flexy.GetParameterValue<int32_t>(update);
        loudest = std::max(loudest, flexy.GetParameterValue<double>(peak));
        return points >= 3;
    }));
    EXPECT_EQ(flexy.GetParameterValue<int32_t>(freqControl), 2);
    EXPECT_FALSE(flexy.SetParameterValue(gain, -3.0));
    EXPECT_NEAR(loudest, 0.0, 0.2);

    // Cancelled: no graph, and the settings are free again once the cycle has seen it.
    ASSERT_TRUE(flexy.SetParameterValue(freqControl, int32_t(0)));
    const uint64_t seen = cycles.load();
    ASSERT_TRUE(WaitUntil([&] { return cycles.load() > seen + 1; }));
    EXPECT_TRUE(flexy.SetParameterValue(gain, -3.0));
    EXPECT_TRUE(flexy.SetParameterValue(mode, int32_t(2)));

    // A whole level pass; its graph is drawn on the worker.
    ASSERT_TRUE(flexy.SetParameterValue(ampControl, int32_t(1)));
    ASSERT_TRUE(WaitUntil([&] { return flexy.GetParameterValue<int32_t>(ampControl) == 0; }, 600));
    EXPECT_EQ(generator->GetLastPass().x.size(), 121u);
    ASSERT_TRUE(WaitUntil([&] { return generator->GetGraphsDrawn() == 1; }));
    EXPECT_NE(generator->GetLastDrawThread(), cycleThread.load());
    EXPECT_NE(generator->GetLastDrawThread(), std::this_thread::get_id());
    EXPECT_EQ(flexy.GetParameterValue<int32_t>(mode), 0);  // a pass plays sines
}

}  // namespace
}  // namespace audioprocessor_test
