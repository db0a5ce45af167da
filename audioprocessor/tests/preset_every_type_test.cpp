/*
 * Builds one preset that holds every element type the factory makes, runs it and saves it again. A
 * single table drives everything: the JSON text is generated from it, the factory is probed
 * against it, and the buffers for the run are laid out in its order. Element ids are table
 * positions, so the order of the rows fixes the ids, the wiring and the order of the input, output
 * and meter buffers. The run checks that samples stay finite and bounded, and the saved JSON must
 * equal the one loaded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/meter-elements.h"
#include "json/json_value.h"
#include "test_elements.h"
#include "text/text_conv.h"

namespace preset_every_type_test {
namespace {

using namespace audioprocessor_test;

// How a member connects: a source starts a chain; a processing element takes the chain's end
// and becomes it (a splitter by its output 0); a sink takes the chain's end; a gatherer takes
// it on both of its two inputs and becomes it.
enum class Wiring { Source, Chain, Splits, Sink, Gathers };

// One row of the table. The name is the element's key in the JSON and also what later rows refer
// to as their input, so it has to be unique.
struct Member {
    ElementType type;
    const char* name;
    const char* fields;  // besides "element_type", "id" and the input
    Wiring wiring;
};

// A preset with every element type the factory makes, of both sample types, in the order of
// the structure (ids follow it). A type gets in by one line here.
const Member kMembers[] = {
    {ElementType::Input, "in", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Source},
    {ElementType::Gain, "gain", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5, "gainmin": -30.0, "gainmax": 10.0)",
     Wiring::Chain},
    {ElementType::SimpleGain, "sg", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::Biquad, "bq", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::BiquadPareq, "eq", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5, "numfilters": 3)", Wiring::Chain},
    {ElementType::DRProc1, "drp", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::Limitter, "lim", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::StereoBase, "sb", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::NoiseGate, "ng", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::Leveller, "lev", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::MixerNx1, "mix", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5, "numinputs": 2)", Wiring::Gathers},
    // The leveller and the noise gate as Chain members, the mixer ("numinputs": 2) as Gathers.
    {ElementType::LinkwitzRiley, "lr", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5, "numoutputs": 2)",
     Wiring::Splits},
    {ElementType::Xover4LR, "x4", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5, "numoutputs": 4)", Wiring::Splits},
    {ElementType::Xover6LR, "x6", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5, "numoutputs": 6)", Wiring::Splits},
    {ElementType::UniMeter, "meter", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Sink},
    {ElementType::NullUniMeter, "null", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Sink},
    {ElementType::TestUniMeter, "test", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Sink},
    {ElementType::Output, "out", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Sink},
    {ElementType::Generator, "gen", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Source},
    {ElementType::Output, "out2", R"("bitness": 32, "numch": 2, "pullmsecs": 1.5)", Wiring::Sink},
    {ElementType::Input, "in64", R"("bitness": 64, "numch": 2, "pullmsecs": 1.5)", Wiring::Source},
    {ElementType::Limitter, "lim64", R"("bitness": 64, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::StereoBase, "sb64", R"("bitness": 64, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::NoiseGate, "ng64", R"("bitness": 64, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::Leveller, "lev64", R"("bitness": 64, "numch": 2, "pullmsecs": 1.5)", Wiring::Chain},
    {ElementType::MixerNx1, "mix64", R"("bitness": 64, "numch": 2, "pullmsecs": 1.5, "numinputs": 2)", Wiring::Gathers},
    {ElementType::Output, "out64", R"("bitness": 64, "numch": 2, "pullmsecs": 1.5)", Wiring::Sink},
};

// These types take a MeterResultData in the cycle's measure buffers, where inputs and outputs take
// samples.
bool IsMeasure(ElementType t) {
    return t == ElementType::UniMeter || t == ElementType::NullUniMeter || t == ElementType::TestUniMeter;
}

// Walks the table once and carries in `chain` the JSON reference to the current end of the chain.
// After "gain" it is "gain" in quotes, so the next row gets "input": "gain". After the splitter
// "x4" it is ["x4", 0], which becomes the input of "x6".
std::wstring StructureText() {
    std::string text = "{";
    std::string chain;
    for (size_t id = 0; id < std::size(kMembers); ++id) {
        const Member& m = kMembers[id];
        // The separator goes before each row except the first, so no comma is left before the
        // closing brace.
        text += id == 0 ? "\n" : ",\n";
        text += std::string("\"") + m.name + "\": {\"element_type\": \"" +
                text::UTF16_UTF8(ElementTypeEnumToName(m.type)) + "\", \"id\": " + std::to_string(id) + ", " + m.fields;
        // The gatherer gets the same source twice: "mix" follows "lev", so its inputs are ["lev",
        // "lev"]. That fits the "numinputs": 2 in its fields.
        if (m.wiring == Wiring::Gathers)
            text += ", \"inputs\": [" + chain + ", " + chain + "]";
        else if (m.wiring != Wiring::Source)
            text += ", \"input\": " + chain;
        text += "}";
        // A sink leaves `chain` alone, so "meter", "null", "test" and "out" all hang on output 0
        // of "x6". A source takes no input but replaces `chain`, which is how "gen" and "in64"
        // start chains of their own and 32-bit and 64-bit elements stay apart.
        if (m.wiring == Wiring::Splits)
            chain = std::string("[\"") + m.name + "\", 0]";
        else if (m.wiring != Wiring::Sink)
            chain = std::string("\"") + m.name + "\"";
    }
    text += "\n}";
    return text::UTF8_UTF16(text);
}

// Every type with a factory row is in the preset: a new element type fails here until its
// line is added.
TEST(PresetEveryType, TheMembersCoverEveryTypeTheFactoryMakes) {
    // The bound relies on TestUniMeter having the highest number in the enum: a type numbered
    // above it would not be probed.
    for (uint32_t number = 1; number <= uint32_t(ElementType::TestUniMeter); ++number) {
        // A new arranger per type lets the name "probe" be used again each time.
        TestArranger a("Karbis", 48000, 64);
        AArranger::ElementFactoryArgs args;
        args.type = ElementType(number);
        args.name = "probe";
        // The counts are filled in for all types alike, so that mixers and splitters have inputs
        // and outputs to be built with.
        args.numch = 2;
        args.numinputs = 2;
        args.numoutputs = 2;
        // A null result means the factory has no row for this number. Only the float variant is
        // probed.
        const bool made = a.MakeByType<float>(args) != nullptr;
        bool listed = false;
        for (const Member& m : kMembers)
            listed = listed || m.type == args.type;
        // The comparison works both ways: a type that is made but not listed fails, and so does
        // one that is listed but not made.
        EXPECT_EQ(listed, made) << text::UTF16_UTF8(ElementTypeEnumToName(args.type));
    }
}

// Goes the whole way round: text to JSON, JSON to elements, 40 cycles of audio, elements back to
// JSON, and that JSON to a second set of elements.
TEST(PresetEveryType, BuildsFromStructureJsonRunsAndSavesTheSameJson) {
    JSON::Value structure;
    ASSERT_TRUE(JSON::Value::Parse(StructureText(), structure));
    DorvFlexy flexy("Karbis", 48000, 64, structure, "/tmp/karbis-work", false);
    ASSERT_TRUE(flexy.created);
    // The ids equal the table positions, so from here on element i can be checked against row i.
    ASSERT_EQ(flexy.GetNumberOfElements(), std::size(kMembers));
    for (uint32_t i = 0; i < flexy.GetNumberOfElements(); ++i) {
        EXPECT_EQ(flexy.GetElement(i)->GetElementType(), kMembers[i].type) << i;
        ASSERT_TRUE(flexy.SetFactoryValues(i)) << i;
    }

    // Buffers by kind in structure order, two channels of 64 frames each.
    std::vector<std::vector<float>> f32;
    std::vector<std::vector<double>> f64;
    // These hold raw pointers into f32 and f64. When the outer vectors grow they move the inner
    // ones, which keep their heap memory, so pointers taken earlier stay valid.
    std::vector<const void*> inputs;
    std::vector<void*> outputs, measures;
    // Sized once in advance, because the addresses of its entries are handed out and must not
    // move.
    std::vector<MeterResultData> readings(std::size(kMembers));
    for (size_t i = 0; i < std::size(kMembers); ++i) {
        const Member& m = kMembers[i];
        // The sample type is read from the row's JSON text, so the spelling "bitness": 64, with
        // its one space, matters.
        const bool is64 = std::string(m.fields).find("\"bitness\": 64") != std::string::npos;
        if (m.type == ElementType::Input || m.type == ElementType::Output) {
            void* buffer;
            if (is64) {
                f64.emplace_back(128, 99.0);
                buffer = f64.back().data();
            } else {
                f32.emplace_back(128, 99.0f);
                buffer = f32.back().data();
            }
            (m.type == ElementType::Input ? inputs.push_back(buffer) : outputs.push_back(buffer));
        } else if (IsMeasure(m.type)) {
            readings[i].Clear();
            measures.push_back(&readings[i]);
        }
    }
    // The cycle calls below receive bare pointer arrays without a length. If these counts
    // differed, the element code could read past the end, so the test stops here.
    ASSERT_EQ(flexy.GetNumberOfInputs(), inputs.size());
    ASSERT_EQ(flexy.GetNumberOfOutputs(), outputs.size());
    ASSERT_EQ(flexy.GetNumberOfMeasures(), measures.size());
    // Gathered in one flag, so a bad sample gives one failure and not thousands.
    bool bounded = true;
    // 40 cycles of 64 frames are 2560 frames, about 53 ms. The sine argument uses the running
    // frame number cycle * 64 + k / 2, so the tone continues across cycles without a jump and both
    // channels of a frame share it: cycle 1, k = 3 is frame 65.
    for (int cycle = 0; cycle < 40; ++cycle) {
        // A tone on every input.
        for (auto& b : f32)
            for (size_t k = 0; k < b.size(); ++k)
                b[k] = float(0.5 * std::sin(0.05 * double(cycle * 64 + k / 2)));
        // The sign alternates with the channel, so the 64-bit chain gets two channels in opposite
        // phase, while the 32-bit one gets two equal channels.
        for (auto& b : f64)
            for (size_t k = 0; k < b.size(); ++k)
                b[k] = 0.25 * std::sin(0.02 * double(cycle * 64 + k / 2)) * (k % 2 ? 1.0 : -1.0);
        flexy._StartCycle();
        flexy._SetCycleInputBuffers(inputs.data());
        flexy._SetCycleOutputBuffers(outputs.data());
        flexy._SetCycleMeasureBuffers(measures.data());
        flexy._ProcessCycle();
        // The limit of 4 is eight times the 0.5 peak of the tone. Infinities and NaN are caught by
        // isfinite.
        for (auto& b : f32)
            for (float v : b)
                bounded = bounded && std::isfinite(v) && std::fabs(v) < 4.0f;
        for (auto& b : f64)
            for (double v : b)
                bounded = bounded && std::isfinite(v) && std::fabs(v) < 4.0;
    }
    EXPECT_TRUE(bounded);

    JSON::Value saved;
    flexy.SaveElementsToJson(saved);
    // Factory values and 40 cycles lie between loading and saving, so neither may leave a trace in
    // the saved structure.
    EXPECT_EQ(saved.GetString(), structure.GetString());
    // Building again from the saved value shows that it is complete enough to load, not merely
    // equal.
    DorvFlexy again("Karbis", 48000, 64, saved, "/tmp/karbis-work", false);
    EXPECT_TRUE(again.created);
    EXPECT_EQ(again.GetNumberOfElements(), std::size(kMembers));
}

}  // namespace
}  // namespace preset_every_type_test
