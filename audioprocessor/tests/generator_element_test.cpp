/*
 * Tests the test-signal generator: how an arranger inserts it and its meter into a processor read
 * from JSON, and how it steps through frequencies or levels while recording what the meter reads.
 * Insertion moves the elements fed by an input over to the generator. A pass begins when one of
 * two controls is set to Start, advances through processing cycles and ends with both controls at
 * Stop; a completed pass is then in GetLastPass, and its graph is drawn on another thread. The
 * fixture holds the processor, its buffers and the graph folder, and Build has to come before the
 * first Cycle.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/generator-element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "filter_test_tools.h"
#include "json/json_value.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// A float (or double) mono or stereo processor: in -> bq -> out.
std::wstring ChainStructure(int bitness, int numch) {
    const std::wstring b = std::to_wstring(bitness), n = std::to_wstring(numch);
    // The ids 0 to 2 fix the element indices, so the inserted generator and meter follow at 3 and
    // 4. Both bq and out name in as their input; the insertion test relies on out being fed
    // directly.
    return LR"({"in": {"element_type": "InputElement", "id": 0, "bitness": )" + b + LR"(, "numch": )" + n +
           LR"(}, "bq": {"element_type": "BiquadElement", "id": 1, "bitness": )" + b + LR"(, "numch": )" + n +
           LR"(, "input": "in"}, "out": {"element_type": "OutputElement", "id": 2, "bitness": )" + b +
           LR"(, "numch": )" + n + LR"(, "input": "in"}})";
}

JSON::Value Parsed(const std::wstring& text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v));
    return v;
}

TEST(GeneratorInsertion, InputConsumersMoveToTheGeneratorAndTheTesterMeasuresTheOutputsFeed) {
    TestArranger a("Karbis", 48000, 64);
    ASSERT_TRUE(a.CreateFromJson(Parsed(ChainStructure(32, 2)), true));
    ASSERT_EQ(a.GetNumberOfElements(), 5u);
    auto* generator = dynamic_cast<GeneratorElement<float>*>(a.GetElement(3));
    ASSERT_NE(generator, nullptr);
    EXPECT_EQ(generator->GetName(), "Generator32");
    EXPECT_EQ(generator->GetSourceNumChans(), 2u);
    auto* tester = dynamic_cast<TestUniMeterElement<float>*>(a.GetElement(4));
    ASSERT_NE(tester, nullptr);
    EXPECT_EQ(tester->GetName(), "Generator32.Meter");
    // Converted to the source interface first, because GetConnectedSource is compared as that type
    // and the address of a base part may differ from the element's own.
    IElementSource<float>* generatorOut = generator;
    EXPECT_EQ(static_cast<IElementDestination<float>*>(*a.GetElement(1))->GetConnectedSource(), generatorOut);
    EXPECT_EQ(static_cast<IElementDestination<float>*>(*a.GetElement(2))->GetConnectedSource(), generatorOut);
    // The output was fed by the input directly: the tester measures the generator itself.
    EXPECT_EQ(tester->GetConnectedSource(), generatorOut);
    EXPECT_TRUE(generator->HasTester());

    // The tester measures: a 0 dB sine reads about 0 dB after a few cycles.
    std::vector<float> in(64 * 2), out(64 * 2);
    // The input buffer holds zeros, so the level found in the output below can only come from the
    // generator.
    const void* inputs[] = {in.data()};
    void* outputs[] = {out.data()};
    for (int cycle = 0; cycle < 50; ++cycle) {
        a._StartCycle();
        a._SetCycleInputBuffers(inputs);
        a._SetCycleOutputBuffers(outputs);
        a._ProcessCycle();
    }
    EXPECT_NEAR(tester->GetMeterResult()->plainPeak[0], 0.0, 0.1);
    EXPECT_NEAR(*std::max_element(out.begin(), out.end()), 1.0f, 0.01f);
}

TEST(GeneratorInsertion, TakenNameLeavesInputsOpenAndMakesNoTester) {
    TestArranger a("Karbis", 48000, 64);
    a.Add<InputElement<float>>("in", 2u);
    a.Add<SimpleGainElement<float>>("Generator32", 2u);
    ASSERT_TRUE(a.ConnectFromJson(Parsed(LR"({"Generator32": {"input": "in"}})")));
    a.Add<OutputElement<float>>("out", 2u);
    ASSERT_TRUE(a.ConnectFromJson(Parsed(LR"({"out": {"input": "in"}})")));
    // With the name Generator32 taken by a gain, the call adds nothing, yet the connections from
    // the input are cut: both consumers end up with no source.
    a.InsertTestElements();
    EXPECT_EQ(a.GetNumberOfElements(), 3u);
    EXPECT_EQ(static_cast<IElementDestination<float>*>(*a.GetElement(1))->GetConnectedSource(), nullptr);
    EXPECT_EQ(static_cast<IElementDestination<float>*>(*a.GetElement(2))->GetConnectedSource(), nullptr);

    // An input that feeds only a multi-input element: nothing moves, no generator.
    TestArranger mixed("Karbis", 48000, 64);
    mixed.Add<InputElement<double>>("in", 1u);
    mixed.Add<SumElement<double>>("sum", 2u, 1u);
    ASSERT_TRUE(mixed.ConnectFromJson(Parsed(LR"({"sum": {"inputs": ["in", "in"]}})")));
    mixed.InsertTestElements();
    EXPECT_EQ(mixed.GetNumberOfElements(), 2u);
}

// A processor with an inserted generator at a rate and cycle length that make a step last a few
// cycles: 16 kHz, half-second cycles, so that one second is 3 cycles.
class GeneratorPasses : public ::testing::Test {
protected:
    static constexpr uint32_t kRate = 16000;
    static constexpr uint32_t kFrames = 8000;

    // An empty structure selects the float chain with numch channels. A structure passed in has to
    // lead to a float generator named Generator32, otherwise the checks below fail.
    void Build(int numch = 1, bool insert = true, const std::wstring& structure = L"") {
        flexy = std::make_unique<DorvFlexy>("Karbis", kRate, kFrames,
                                            Parsed(structure.empty() ? ChainStructure(32, numch) : structure),
                                            folder.File("work"), insert);
        ASSERT_TRUE(flexy->created);
        const uint32_t id = flexy->FindElementIndex("Generator32");
        ASSERT_NE(id, kUnregisteredElementId);
        generator = dynamic_cast<GeneratorElement<float>*>(flexy->GetElement(id));
        ASSERT_NE(generator, nullptr);
        // Interleaved, so one cycle needs kFrames samples for each channel: 8000 in mono and 16000
        // in stereo. The input stays silent.
        in.assign(size_t(kFrames) * numch, 0.0f);
        out.assign(size_t(kFrames) * numch, 0.0f);
    }

    void Cycle() {
        const void* inputs[] = {in.data()};
        void* outputs[] = {out.data()};
        flexy->_StartCycle();
        flexy->_SetCycleInputBuffers(inputs);
        flexy->_SetCycleOutputBuffers(outputs);
        flexy->_ProcessCycle();
    }

    // Cycles until the generator is back at Stop; false when the pass is not over in `limit`.
    bool RunPass(uint32_t limit = 5000) {
        // A cycle is run before the first look at the controls. Both are checked, so the same
        // helper serves the frequency and the level pass. The default limit leaves about 41 cycles
        // for each of the 121 steps of the longer pass.
        for (uint32_t k = 0; k < limit; ++k) {
            Cycle();
            if (generator->GetGeneratorControlFreq() == GeneratorControl::Stop &&
                generator->GetGeneratorControlAmp() == GeneratorControl::Stop)
                return true;
        }
        return false;
    }

    // Drawing happens on another thread, so this polls the counter and gives up after 120 seconds.
    // It returns at once if the count is reached already; the steady clock keeps changes of the
    // system time out of the limit.
    bool WaitForGraphs(uint32_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (generator->GetGraphsDrawn() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::vector<std::string> Graphs() const {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error_code, a folder that does not exist gives an empty list instead of an
        // exception.
        for (const auto& entry : std::filesystem::directory_iterator(folder.File("work"), ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Gives the processor-wide number of a generator parameter from its full name, for example
    // Karbis:Generator32:Mode. An unknown name is recorded as a failure.
    uint32_t Param(const char* name) const {
        uint32_t n = 0;
        EXPECT_TRUE(flexy->FindParameter(std::string("Karbis:Generator32:") + name, n)) << name;
        return n;
    }

    // Declared before flexy and therefore destroyed after it, so the folder object outlives the
    // processor that writes graphs there.
    filter_test_tools::TempFolder folder{"generator"};
    std::unique_ptr<DorvFlexy> flexy;
    GeneratorElement<float>* generator = nullptr;
    std::vector<float> in;
    std::vector<float> out;
};

// Walks the controls through one frequency test: request, start, refusals while it runs, cancel
// and hand-over to the level test. The order matters, since later checks depend on the state left
// by earlier ones.
TEST_F(GeneratorPasses, ControlTable) {
    Build();
    const uint32_t freqControl = Param("Control.Freq"), ampControl = Param("Control.Amp"), mode = Param("Mode"),
                   gain = Param("Gain"), freq = Param("Freq"), update = Param("UPDATE");
    EXPECT_EQ(flexy->EnumParameterToValue(mode, "sinewave"), 0);
    EXPECT_EQ(flexy->EnumParameterToValue(mode, "PinkNoise"), 2);
    EXPECT_EQ(flexy->EnumParameterToValue(freqControl, "Run"), 2);
    EXPECT_EQ(flexy->EnumParameterToString(freqControl, 1), "Start");
    EXPECT_EQ(flexy->EnumParameterToString(mode, 7), "");

    // Run is taken as a request: Start at once, Run after the next cycle.
    EXPECT_TRUE(flexy->SetParameterValue(freqControl, int32_t(2)));
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(freqControl), 1);
    EXPECT_EQ(flexy->EnumParameterToString(update, 0), "false");
    Cycle();
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(freqControl), 2);
    EXPECT_EQ(flexy->EnumParameterToString(update, 0), "true");
    EXPECT_EQ(flexy->EnumParameterToString(update, 0), "true");  // the text does not clear it
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(update), 1);      // a read does
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(update), 0);

    struct Refusal {
        const char* what;
        bool taken;
    };
    // The calls run here, in the order written, while the array is initialised; the loop below
    // only looks at the results. Even a Stop for the test that is not running is refused.
    const Refusal duringPass[] = {
        {"level test while the frequency test runs", flexy->SetParameterValue(ampControl, int32_t(1))},
        {"Stop of the other test", flexy->SetParameterValue(ampControl, int32_t(0))},
        {"Start again", flexy->SetParameterValue(freqControl, int32_t(1))},
        {"value 3", flexy->SetParameterValue(freqControl, int32_t(3))},
        {"Mode", flexy->SetParameterValue(mode, int32_t(2))},
        {"Gain", flexy->SetParameterValue(gain, -6.0f)},
        {"Freq", flexy->SetParameterValue(freq, 440.0f)},
    };
    for (const Refusal& r : duringPass)
        EXPECT_FALSE(r.taken) << r.what;
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(ampControl), 0);
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(freqControl), 2);
    EXPECT_EQ(flexy->GetParameterValue<float>(freq), 10.0f);  // the first step
    EXPECT_EQ(flexy->GetParameterValue<float>(gain), 0.0f);

    // Stop cancels without a graph; the controls are free again.
    EXPECT_TRUE(flexy->SetParameterValue(freqControl, int32_t(0)));
    Cycle();
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(freqControl), 0);
    EXPECT_TRUE(flexy->SetParameterValue(gain, -6.0f));
    // -100.5 dB and 22001 Hz lie just outside the ranges the passes cover, -100 to 20 dB and 10 to
    // 22000 Hz.
    EXPECT_FALSE(flexy->SetParameterValue(gain, -100.5f));
    EXPECT_FALSE(flexy->SetParameterValue(freq, 22001.0f));
    EXPECT_TRUE(flexy->SetParameterValue(freq, 440.0f));
    EXPECT_TRUE(flexy->SetParameterValue(mode, int32_t(1)));
    EXPECT_FALSE(flexy->SetParameterValue(mode, int32_t(3)));
    EXPECT_NEAR(flexy->GetParameterValue<float>(gain), -6.0f, 1e-4f);
    EXPECT_EQ(flexy->GetParameterValue<float>(freq), 440.0f);
    // The other test may take over now.
    EXPECT_TRUE(flexy->SetParameterValue(ampControl, int32_t(1)));
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(ampControl), 1);
    EXPECT_EQ(flexy->GetParameterValue<int32_t>(freqControl), 0);
    EXPECT_TRUE(flexy->SetParameterValue(ampControl, int32_t(0)));
    // Waiting first gives the zero below its meaning: a graph still being drawn would have been
    // counted by then.
    generator->WaitForGraphs();
    EXPECT_EQ(generator->GetGraphsDrawn(), 0u);
    EXPECT_TRUE(Graphs().empty());
}

TEST_F(GeneratorPasses, WithoutAValidTesterEveryControlIsRefused) {
    // An element with the tester's name that is no test meter of the generator's sample type.
    const std::wstring structures[] = {
        LR"({"gen": {"element_type": "GeneratorElement", "id": 0, "bitness": 32, "numch": 1},
            "out": {"element_type": "OutputElement", "id": 1, "bitness": 32, "numch": 1, "input": "gen"}})",
        LR"({"gen": {"element_type": "GeneratorElement", "id": 0, "bitness": 32, "numch": 1},
            "gen.Meter": {"element_type": "UniMeterElement", "id": 1, "bitness": 32, "input": "gen"},
            "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 1, "input": "gen"}})",
        LR"({"gen": {"element_type": "GeneratorElement", "id": 0, "bitness": 32, "numch": 1},
            "gen.Meter": {"element_type": "TestUniMeterElement", "id": 1, "bitness": 64, "input": "g64"},
            "g64": {"element_type": "GeneratorElement", "id": 2, "bitness": 64, "numch": 1},
            "out": {"element_type": "OutputElement", "id": 3, "bitness": 32, "numch": 1, "input": "gen"}})",
    };
    // The three structures have no meter, a plain meter named gen.Meter, and a test meter of 64
    // bits beside a 32-bit generator. The generator accepts none of them as its tester.
    for (const std::wstring& s : structures) {
        // Insertion is off, so the structure alone decides what stands beside gen. This local
        // flexy hides the fixture's, as Build is not used here.
        DorvFlexy flexy("Karbis", kRate, kFrames, Parsed(s), folder.File("work"), false);
        ASSERT_TRUE(flexy.created);
        auto* gen = dynamic_cast<GeneratorElement<float>*>(flexy.GetElement(0));
        ASSERT_NE(gen, nullptr);
        EXPECT_FALSE(gen->HasTester());
        EXPECT_FALSE(gen->SetGeneratorControlFreq(GeneratorControl::Start));
        EXPECT_FALSE(gen->SetGeneratorControlAmp(GeneratorControl::Run));
        EXPECT_EQ(gen->GetGeneratorControlFreq(), GeneratorControl::Stop);
        EXPECT_EQ(gen->GetGeneratorControlAmp(), GeneratorControl::Stop);
        // It still plays and takes its settings.
        EXPECT_TRUE(gen->SetGeneratorMode(GeneratorMode::PinkNoise));
        EXPECT_TRUE(gen->SetGainDB(-20.0f));
    }
}

TEST_F(GeneratorPasses, ChannelCountsOtherThanOneAndTwoFailSetUp) {
    for (int numch : {1, 2, 3}) {
        const std::wstring s = LR"({"gen": {"element_type": "GeneratorElement", "id": 0, "bitness": 64, "numch": )" +
                               std::to_wstring(numch) +
                               LR"(}, "out": {"element_type": "OutputElement", "id": 1, "bitness": 64, "numch": )" +
                               std::to_wstring(numch) + LR"(, "input": "gen"}})";
        DorvFlexy flexy("Karbis", kRate, kFrames, Parsed(s), folder.File("work"), false);
        EXPECT_EQ(flexy.created, numch != 3) << numch;
    }
}

TEST_F(GeneratorPasses, FrequencyAndLevelPassesRecordAndDrawOffTheCycleThread) {
    Build();
    ASSERT_TRUE(generator->SetGeneratorControlFreq(GeneratorControl::Start));
    ASSERT_TRUE(RunPass());
    const auto& freqPass = generator->GetLastPass();
    ASSERT_EQ(freqPass.x.size(), 96u);
    for (uint32_t k = 0; k < 96; ++k) {
        ASSERT_EQ(freqPass.x[k], GeneratorElement<float>::TestFrequency(k)) << k;
        // A flat path: a 0 dB sine reads 0 dB at every step.
        ASSERT_NEAR(freqPass.peak[k], 0.0, 0.2) << freqPass.x[k];
        // The RMS of a sine is 3.0103 dB below its peak; with the constant added, the expected
        // reading is about -0.11 dB.
        ASSERT_NEAR(freqPass.rms[k], -3.0103 + 2.9000000953674316, 0.3) << freqPass.x[k];
    }
    EXPECT_EQ(freqPass.x.front(), 10.0);
    EXPECT_EQ(freqPass.x.back(), 22000.0);
    // It goes on playing the last step.
    EXPECT_EQ(generator->GetFrequency(), 22000.0f);
    EXPECT_EQ(generator->GetGeneratorMode(), GeneratorMode::SineWave);

    // The level pass runs while the frequency graph may still be drawn.
    ASSERT_TRUE(generator->SetGainDB(-10.0f));
    // Gain and frequency can be set again now that the pass is over. The -10 dB does not last: the
    // level pass runs through its own levels and ends at 20 dB.
    ASSERT_TRUE(generator->SetFrequency(1000.0f));
    ASSERT_TRUE(generator->SetGeneratorControlAmp(GeneratorControl::Start));
    ASSERT_TRUE(RunPass());
    const auto& levelPass = generator->GetLastPass();
    ASSERT_EQ(levelPass.x.size(), 121u);
    // 121 steps of 1 dB, from -100 at k = 0 to 20 at k = 120. The measured peak has to follow the
    // level that was set.
    for (uint32_t k = 0; k < 121; ++k) {
        ASSERT_NEAR(levelPass.x[k], -100.0 + k, 1e-3) << k;
        ASSERT_NEAR(levelPass.peak[k], levelPass.x[k], 0.2) << k;
    }
    EXPECT_NEAR(generator->GetGainDB(), 20.0f, 1e-3f);

    // The wait with a time limit comes first, so a graph that is never drawn fails the test here.
    ASSERT_TRUE(WaitForGraphs(2));
    generator->WaitForGraphs();
    EXPECT_NE(generator->GetLastDrawThread(), std::this_thread::get_id());
    // A default id belongs to no thread. Without this check, an id that was never set would also
    // pass as different from the current thread.
    EXPECT_NE(generator->GetLastDrawThread(), std::thread::id());

    const std::vector<std::string> graphs = Graphs();
    ASSERT_EQ(graphs.size(), 2u);
    // Sorted: AFR_ before SCF_.
    EXPECT_TRUE(std::regex_match(graphs[0], std::regex(R"(AFR_\d{8}-\d{6}_1\.png)"))) << graphs[0];
    // regex_match covers the whole name: a prefix for the kind of pass, eight and six digits, and
    // a number that is 1 for the first graph and 2 for the second.
    EXPECT_TRUE(std::regex_match(graphs[1], std::regex(R"(SCF_\d{8}-\d{6}_2\.png)"))) << graphs[1];
    // The single quotes keep a path with spaces together as one argument. The script prints a line
    // of two numbers for each file, in the order given, so the frequency graph has to give 3840
    // and 1200 and the level graph 1920 twice.
    const auto sizes = filter_test_tools::RunTool(std::string("/usr/bin/python3 '") + KARBIS_SOURCE_DIR +
                                                  "/tools/png_size.py' '" + folder.File("work/" + graphs[0]) +
                                                  "' '" + folder.File("work/" + graphs[1]) + "'");
    EXPECT_EQ(sizes.status, 0);
    EXPECT_EQ(sizes.output, "3840 1200\n1920 1920\n");
}

}  // namespace
}  // namespace audioprocessor_test
