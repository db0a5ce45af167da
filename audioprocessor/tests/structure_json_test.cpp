/*
 * Checks how an audio graph is built from a JSON structure, how it is written back, and which
 * structures are refused. Text goes through ParseStructure into a JSON::Value, from which a
 * TestArranger or a DorvFlexy makes its elements and then connects them. The tests look at the
 * returned flag, at the number of elements and, for graphs that were built, at connections, output
 * samples or saved text. Type names and the element factory come first, because the structures
 * rely on both. Element counts are checked after refused builds too, so they also fix the stage at
 * which a build stops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "audioprocessor/biquad-pareq-element.h"
#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/gain-element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/meter-elements.h"
#include "json/json_value.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// A failed parse is reported with EXPECT and not ASSERT, because ASSERT can't be used in a
// function that returns a value; the caller then goes on with whatever v holds. The message
// narrows each wide character to a char, which is enough for the ASCII texts used here.
JSON::Value ParseStructure(std::wstring_view text) {
    JSON::Value v;
    EXPECT_TRUE(JSON::Value::Parse(text, v)) << std::string(text.begin(), text.end());
    return v;
}

// Names must match in full, including case: the lower-case form, the form without "Element", the
// empty name and the one with a trailing space all map to Undefined. An unknown name is therefore
// an answer and not an error, and the caller has to look for Undefined.
TEST(ElementTypeNames, BothWays) {
    struct Case {
        const wchar_t* name;
        ElementType type;
    };
    const Case cases[] = {
        {L"Crossover4LRElement", ElementType::Xover4LR},  {L"SimpleGainElement", ElementType::SimpleGain},
        {L"GainElement", ElementType::Gain},              {L"GeneratorElement", ElementType::Generator},
        {L"TestUniMeterElement", ElementType::TestUniMeter}, {L"Undefined", ElementType::Undefined},
        {L"simplegainelement", ElementType::Undefined},   {L"SimpleGain", ElementType::Undefined},
        {L"", ElementType::Undefined},                    {L"SimpleGainElement ", ElementType::Undefined},
    };
    // The failure message gives the length of the name, since wide text can't be written to the
    // narrow stream.
    for (const Case& c : cases)
        EXPECT_EQ(ElementTypeNameToEnum(c.name), c.type) << std::wstring(c.name).size();
    EXPECT_EQ(ElementTypeEnumToName(ElementType::Xover4LR), L"Crossover4LRElement");
    EXPECT_EQ(ElementTypeEnumToName(ElementType::Limitter), L"LimitterElement");
    // A number without a name gives empty text and doesn't throw; the factory test below uses the
    // same 20 and does expect an exception there.
    EXPECT_EQ(ElementTypeEnumToName(static_cast<ElementType>(20)), L"");

    JSON::Value object = ParseStructure(LR"({"a":"BiquadElement","b":7,"c":"Nope"})");
    EXPECT_EQ(GetElementTypeFromJson(object, L"a"), ElementType::Biquad);
    // A member that is not text, one with an unknown name and one that doesn't exist all give the
    // same answer, so the caller can't tell them apart by the result.
    EXPECT_EQ(GetElementTypeFromJson(object, L"b"), ElementType::Undefined);
    EXPECT_EQ(GetElementTypeFromJson(object, L"c"), ElementType::Undefined);
    EXPECT_EQ(GetElementTypeFromJson(object, L"missing"), ElementType::Undefined);
    // Asking for the type of "missing" must not have added that member to the object.
    EXPECT_EQ(object.Find(L"missing"), nullptr);
    SetElementTypeToJson(ElementType::Xover6LR, object, L"d");
    EXPECT_EQ(static_cast<const std::wstring&>(object[L"d"]), L"Crossover6LRElement");
}

// The factory has two ways to refuse: a type it can't make throws, while a name it won't take
// returns nullptr. Callers have to deal with both.
TEST(ElementFactory, TypesOutsideTheTableAndRefusedNames) {
    TestArranger a;
    AArranger::ElementFactoryArgs args;
    args.name = "x";
    args.numch = 2;
    // 0 and 20 lie close to the numbers in use and 1000 far away. The name "x" must stay free
    // through all three throws, because the next step registers an element under it.
    for (uint32_t number : {0u, 20u, 1000u}) {
        args.type = static_cast<ElementType>(number);
        try {
            a.MakeByType<float>(args);
            ADD_FAILURE() << number;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "wrong element type");
        }
    }
    args.type = ElementType::SimpleGain;
    AElementBase* first = a.MakeByType<float>(args);
    ASSERT_NE(first, nullptr);
    // Names are shared by both sample types: "x" belongs to a float element, so a double element
    // can't have it either.
    EXPECT_EQ(a.MakeByType<double>(args), nullptr);  // the name is taken
    args.name.clear();
    EXPECT_EQ(a.MakeByType<double>(args), nullptr);
    // Neither refusal left an element behind or used up an id, which is why the gain made next
    // gets id 1.
    EXPECT_EQ(a.GetNumberOfElements(), 1u);
    EXPECT_EQ(a.GetElement(0), first);
    EXPECT_EQ(first->GetId(), 0u);

    // A gain built from the record's defaults: -40 to +20 dB.
    args.type = ElementType::Gain;
    args.name = "g";
    // The dynamic_cast checks class and sample type at once, since a GainElement<float> would give
    // nullptr here.
    auto* gain = dynamic_cast<GainElement<double>*>(a.MakeByType<double>(args));
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->GetGainMin(), -40.0);
    EXPECT_EQ(gain->GetGainMax(), 20.0);
    EXPECT_EQ(gain->GetId(), 1u);

    // An equaliser built from the defaults has five filters.
    args.type = ElementType::BiquadPareq;
    args.name = "eq";
    auto* eq = dynamic_cast<BiquadPareqElement<float>*>(a.MakeByType<float>(args));
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->GetNumFilters(), 5u);
}

// Every element type this build makes, in one float graph; the structure written back must be
// the one read, but for the smoothing time, which is always saved as 1.5.
constexpr std::wstring_view kEveryType = LR"J({
 "in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2, "pullmsecs": 1.5},
 "gain": {"element_type": "GainElement", "id": 1, "bitness": 32, "numch": 2, "pullmsecs": 5,
          "gainmin": -30.0, "gainmax": 10.0, "input": "in", "guigroup": "Levels", "guigindx": 1},
 "sg": {"element_type": "SimpleGainElement", "id": 2, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "gain"},
 "bq": {"element_type": "BiquadElement", "id": 3, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "sg"},
 "eq": {"element_type": "BiquadPareqElement", "id": 4, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
        "numfilters": 3, "input": "bq"},
 "drp": {"element_type": "DRProc1Element", "id": 5, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "eq"},
 "lr": {"element_type": "LinkwitzRileyElement", "id": 6, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
        "numoutputs": 2, "input": "drp"},
 "x4": {"element_type": "Crossover4LRElement", "id": 7, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
        "numoutputs": 4, "input": ["lr", 0]},
 "x6": {"element_type": "Crossover6LRElement", "id": 8, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
        "numoutputs": 6, "input": ["lr", 1]},
 "meter": {"element_type": "UniMeterElement", "id": 9, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
           "input": ["x4", 2], "guigroup": "Levels", "guigindx": 1},
 "null": {"element_type": "NullUniMeterElement", "id": 10, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
          "input": ["x6", 5]},
 "test": {"element_type": "TestUniMeterElement", "id": 11, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
          "input": ["x4", 3]},
 "out": {"element_type": "OutputElement", "id": 12, "bitness": 32, "numch": 2, "pullmsecs": 1.5,
         "input": ["x6", 0]},
 "in64": {"element_type": "InputElement", "id": 13, "bitness": 64, "numch": 1, "pullmsecs": 1.5},
 "bq64": {"element_type": "BiquadElement", "id": 14, "bitness": 64, "numch": 1, "pullmsecs": 1.5, "input": "in64"},
 "out64": {"element_type": "OutputElement", "id": 15, "bitness": 64, "numch": 1, "pullmsecs": 1.5, "input": "bq64"},
 "gen": {"element_type": "GeneratorElement", "id": 16, "bitness": 32, "numch": 2, "pullmsecs": 1.5},
 "out2": {"element_type": "OutputElement", "id": 17, "bitness": 32, "numch": 2, "pullmsecs": 1.5, "input": "gen"}
})J";

// Takes the structure the whole way: build, run with real buffers, save, compare, and build again
// from the saved form. Ids 0 to 12 form one stereo float graph, 13 to 15 a mono double chain, and
// 16 and 17 a generator with its own output. No connection crosses between the two sample types.
TEST(StructureJson, EveryTypeBuildsRunsAndSavesTheSameStructure) {
    const JSON::Value structure = ParseStructure(kEveryType);
    DorvFlexy flexy("Karbis", 48000, 64, structure, "/tmp/karbis-work", false);
    ASSERT_TRUE(flexy.created);
    ASSERT_EQ(flexy.GetNumberOfElements(), 18u);
    // The inputs are "in" and "in64", the outputs "out", "out64" and "out2", and the measures the
    // three meter types.
    EXPECT_EQ(flexy.GetNumberOfInputs(), 2u);
    EXPECT_EQ(flexy.GetNumberOfOutputs(), 3u);
    EXPECT_EQ(flexy.GetNumberOfMeasures(), 3u);
    EXPECT_EQ(flexy.GetElement(7)->GetName(), "x4");
    // "gain" and "meter" both name group 1 "Levels"; elements may share a group as long as they
    // agree on it.
    EXPECT_EQ(flexy.GetGuiGroupName(1), "Levels");

    std::vector<float> in(64 * 2);
    std::vector<double> in64(64);
    for (size_t f = 0; f < 64; ++f) {
        // Stereo samples are interleaved, so frame f sits at 2f and 2f + 1; the double input is
        // mono and holds one sample per frame.
        in[2 * f] = in[2 * f + 1] = static_cast<float>(0.5 * std::sin(0.2 * double(f)));
        in64[f] = 0.25 * std::sin(0.1 * double(f));
    }
    // 99 marks samples that were not written. It lies outside each range checked below, so an
    // output left alone fails its check.
    std::vector<float> out(64 * 2, 99.0f);
    std::vector<double> out64(64, 99.0);
    std::vector<float> out2(64 * 2, 99.0f);
    MeterResultData reading;
    reading.Clear();
    // The pointers are untyped, so their order has to follow the elements: "in" (float, stereo)
    // before "in64" (double, mono), and likewise "out", "out64", "out2". Swapping two of them
    // would compile and then read or write with the wrong sample size.
    const void* inputs[] = {in.data(), in64.data()};
    void* outputs[] = {out.data(), out64.data(), out2.data()};
    void* measures[] = {&reading};
    // Each cycle is started first, then given its buffers, then processed. The same buffers serve
    // all 20 cycles, so the checks below see the output of the last one.
    for (int cycle = 0; cycle < 20; ++cycle) {
        flexy._StartCycle();
        flexy._SetCycleInputBuffers(inputs);
        flexy._SetCycleOutputBuffers(outputs);
        flexy._SetCycleMeasureBuffers(measures);
        flexy._ProcessCycle();
    }
    for (float v : out)
        ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 2.0f) << v;
    EXPECT_NE(out64[10], 99.0);
    // At 48000 Hz a 1 kHz period is 48 frames, so a block of 64 frames holds a whole period and
    // its peak. Even if the peak fell midway between two samples, the larger would be cos(pi/48),
    // about 0.998, which is within the 0.01 allowed.
    EXPECT_NEAR(*std::max_element(out2.begin(), out2.end()), 1.0f, 0.01f);  // the 1 kHz sine at 0 dB

    JSON::Value saved;
    flexy.SaveElementsToJson(saved);
    JSON::Value expected = structure;
    // Only "gain" was read with another smoothing time (5), so it is the one member to adjust
    // before the two texts are compared.
    expected[L"gain"][L"pullmsecs"] = 1.5;
    EXPECT_EQ(saved.GetString(), expected.GetString());

    // The saved form builds the same graph again.
    DorvFlexy again("Karbis", 48000, 64, saved, "/tmp/karbis-work", false);
    EXPECT_TRUE(again.created);
    EXPECT_EQ(again.GetNumberOfElements(), 18u);
}

// Each structure is built in an arranger of its own, and both the result and the number of
// elements left in it are checked.
TEST(StructureJson, BuildTable) {
    // Two elements around a changing middle member "m" (id 1): in (0) -> m -> out (2).
    const std::wstring in = LR"("in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2})";
    struct Case {
        const char* what;
        std::wstring text;
        bool built;
        // Elements held after the attempt, also when it was refused: a failed build doesn't remove
        // what it had already made.
        uint32_t elements;
    };
    // The count tells how far a refused build came. An "id" that is absent, text, or equal to the
    // member count leaves 0, although "in" is sound: these are found before anything is made. A
    // repeated id, a bad bitness or 65 channels leaves the 1 element already made. A bad
    // connection or a failed set-up leaves 2, because elements are connected only after they have
    // been made. An unknown type by itself is no error and just lowers the count.
    const Case cases[] = {
        {"empty object", L"{}", true, 0},
        {"plain chain",
         L"{" + in + LR"(, "m": {"element_type": "BiquadElement", "id": 1, "bitness": 32, "numch": 2, "input": "in"},
            "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": "m"}})",
         true, 3},
        {"no id", L"{" + in + LR"(, "m": {"element_type": "OutputElement", "bitness": 32, "numch": 2, "input": "in"}})",
         false, 0},
        {"id equal to the count",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": "in"}})",
         false, 0},
        {"id as text",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": "1", "bitness": 32, "numch": 2, "input": "in"}})",
         false, 0},
        {"repeated id",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 0, "bitness": 32, "numch": 2, "input": "in"}})",
         false, 1},
        {"bitness 16",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 1, "bitness": 16, "numch": 2, "input": "in"}})",
         false, 1},
        {"bitness missing",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 1, "numch": 2, "input": "in"}})", false, 1},
        {"unknown type skipped",
         L"{" + in + LR"(, "m": {"element_type": "Bogus", "id": 1, "bitness": 32, "numch": 2, "input": "in"},
            "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": "in"}})",
         true, 2},
        {"connection to a skipped element",
         L"{" + in + LR"(, "m": {"element_type": "Bogus", "id": 1, "bitness": 32, "numch": 2, "input": "in"},
            "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": "m"}})",
         false, 2},
        // An entry the factory does not make (its name is empty) is missing: connecting it fails.
        {"entry not made",
         L"{" + in + LR"(, "": {"element_type": "BiquadElement", "id": 1, "bitness": 32, "numch": 2, "input": "in"},
            "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": ""}})",
         false, 2},
        {"several inputs",
         L"{" + in + LR"(, "m": {"element_type": "MixerNx1Element", "id": 1, "bitness": 32, "numch": 2,
            "numinputs": 2, "inputs": ["in", "in"]},
            "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": "m"}})",
         true, 3},
        {"connection of the other sample type",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 1, "bitness": 64, "numch": 2, "input": "in"}})",
         false, 2},
        {"inputs on a one-input element",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 1, "bitness": 32, "numch": 2, "inputs": ["in"]}})",
         false, 2},
        {"unconnected output fails its set-up",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 1, "bitness": 32, "numch": 2}})", false, 2},
        {"too many channels",
         L"{" + in + LR"(, "m": {"element_type": "BiquadElement", "id": 1, "bitness": 32, "numch": 65, "input": "in"}})",
         false, 1},
        {"group number beyond any layout is not taken",
         L"{" + in + LR"(, "m": {"element_type": "OutputElement", "id": 1, "bitness": 32, "numch": 2, "input": "in",
            "guigroup": "Far", "guigindx": 4000000000}})",
         true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestArranger a("Karbis", 48000, 16);
        EXPECT_EQ(a.CreateFromJson(ParseStructure(c.text)), c.built);
        EXPECT_EQ(a.GetNumberOfElements(), c.elements);
    }

    // The elements after a skipped one take ids one lower than their "id".
    TestArranger skipped("Karbis", 48000, 16);
    // Picks "unknown type skipped" by its position, counted from 0, so a case added or removed
    // above it means changing this index. In that case "out" has "id" 2 in the text but ends up as
    // element 1, since "m" was never made.
    ASSERT_TRUE(skipped.CreateFromJson(ParseStructure(cases[8].text)));
    EXPECT_EQ(skipped.GetElement(1)->GetName(), "out");
    EXPECT_EQ(skipped.FindElementIndex("out"), 1u);
}

// 1000 members are accepted and 1001 are not. The members are plain inputs that need no
// connection, so nothing but their number can make the build fail.
TEST(StructureJson, MoreThanAThousandMembersFail) {
    for (uint32_t count : {1000u, 1001u}) {
        std::wstring text = L"{";
        for (uint32_t i = 0; i < count; ++i) {
            if (i != 0)
                text += L",";
            // The ids run from 0 to count - 1 without gaps, which keeps them valid at both sizes.
            text += L"\"e" + std::to_wstring(i) + L"\": {\"element_type\": \"InputElement\", \"id\": " +
                    std::to_wstring(i) + L", \"bitness\": 32, \"numch\": 1}";
        }
        text += L"}";
        TestArranger a("Karbis", 48000, 4);
        EXPECT_EQ(a.CreateFromJson(ParseStructure(text)), count == 1000u) << count;
        // The refusal comes before the first element is made: 1001 members leave 0 elements and
        // not 1000.
        EXPECT_EQ(a.GetNumberOfElements(), count == 1000u ? 1000u : 0u);
    }
}

// An element with several outputs is connected by an array of its name and an output number,
// counted from 0.
TEST(StructureJson, CrossoverOutputsByNumber) {
    // The text stops right after "input": so that each case can supply the value; the "}}" added
    // in the loop closes "out" and the whole structure.
    const std::wstring head = LR"({"in": {"element_type": "InputElement", "id": 0, "bitness": 32, "numch": 2},
        "x4": {"element_type": "Crossover4LRElement", "id": 1, "bitness": 32, "numch": 2, "input": "in"},
        "out": {"element_type": "OutputElement", "id": 2, "bitness": 32, "numch": 2, "input": )";
    struct Case {
        const wchar_t* connection;
        bool built;
    };
    // The crossover has outputs 0 to 3, so 2 is taken while 4 and -1 are out of range. The bare
    // name is refused as well, since it doesn't say which output is meant, and so are a number
    // given as text, an unknown name and an array with a third entry.
    const Case cases[] = {
        {LR"(["x4", 2])", true}, {LR"(["x4", 4])", false}, {LR"(["x4", -1])", false}, {LR"("x4")", false},
        {LR"(["x4", "2"])", false}, {LR"(["nobody", 0])", false}, {LR"(["x4", 2, 0])", false},
    };
    for (const Case& c : cases) {
        // The two views are separate temporaries over the same characters, so begin of one and end
        // of the other form a valid range.
        SCOPED_TRACE(std::string(std::wstring_view(c.connection).begin(), std::wstring_view(c.connection).end()));
        TestArranger a("Karbis", 48000, 16);
        EXPECT_EQ(a.CreateFromJson(ParseStructure(head + c.connection + L"}}")), c.built);
        if (c.built) {
            // The cast is applied to the element and not to its pointer, so it runs the element's
            // conversion operator, which gives the interface for the sample type asked for.
            auto* out = static_cast<IElementDestination<float>*>(*a.GetElement(2));
            auto* x4 = static_cast<IElementSources<float>*>(*a.GetElement(1));
            EXPECT_EQ(out->GetConnectedSource(), x4->GetSource(2));
        }
    }
}

TEST(StructureJson, InputsOfAMultiInputElement) {
    // The multi-input side is a test element made in code; the document only connects it.
    struct Case {
        const wchar_t* inputs;
        bool connected;
    };
    // The array must have exactly as many entries as the element has inputs, here 3. Two or four
    // names are refused, as are a bare name and an unknown one, while the same source may appear
    // twice.
    const Case cases[] = {
        {LR"(["a", "b", "a"])", true},
        {LR"(["a", "b"])", false},
        {LR"(["a", "b", "a", "b"])", false},
        {LR"("a")", false},
        {LR"(["a", "b", "nobody"])", false},
    };
    for (const Case& c : cases) {
        TestArranger a("Karbis", 48000, 16);
        a.Add<InputElement<float>>("a", 2u);
        a.Add<InputElement<float>>("b", 2u);
        // The arguments after the name are 3 inputs and 2 channels; "a", "b" and "sum" get the ids
        // 0, 1 and 2.
        auto* sum = a.Add<SumElement<float>>("sum", 3u, 2u);
        // Only "sum" appears in the text: connecting looks up "a" and "b" among the elements
        // already in the arranger.
        const JSON::Value structure = ParseStructure(std::wstring(LR"({"sum": {"inputs": )") + c.inputs + L"}}");
        EXPECT_EQ(a.ConnectFromJson(structure), c.connected) << &c - cases;
        if (c.connected) {
            EXPECT_EQ(sum->GetConnectedSource(2), static_cast<IElementSource<float>*>(*a.GetElement(0)));
            JSON::Value saved;
            a.SaveElementsToJson(saved);
            EXPECT_EQ(saved[L"sum"][L"inputs"].GetString(), LR"(["a","b","a"])");
            // The input count is saved too, although the text that was read didn't give one.
            EXPECT_EQ(static_cast<unsigned int>(saved[L"sum"][L"numinputs"]), 3u);
        }
    }
    // An open input is written as null, which reads back as no connection.
    TestArranger open("Karbis", 48000, 16);
    open.Add<InputElement<float>>("a", 2u);
    open.Add<SumElement<float>>("sum", 2u, 2u);
    ASSERT_TRUE(open.ConnectFromJson(ParseStructure(LR"({"sum": {"inputs": ["a", "a"]}})")));
    // Connecting nullptr opens input 1 again. This is done in code, after a connection that
    // succeeded, so that the saved text has one named and one open input.
    static_cast<IElementDestinations<float>*>(*open.GetElement(1))->ConnectSource(1, nullptr);
    JSON::Value saved;
    open.SaveElementsToJson(saved);
    EXPECT_EQ(saved[L"sum"][L"inputs"].GetString(), LR"(["a",null])");
}

// A default JSON::Value, as used by the tests above, is accepted as target, but one already made
// an array is refused by both saving methods.
TEST(StructureJson, SavingRefusesOtherTargets) {
    TestArranger a;
    a.Add<InputElement<float>>("a", 2u);
    JSON::Value array;
    array.SetTypeArray();
    try {
        a.SaveElementsToJson(array);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        // Searches for the text instead of comparing the whole message, so the exception may carry
        // more around it. The method name is part of the search, which tells the two refusals
        // apart.
        EXPECT_NE(std::string(e.what()).find("audioprocessor::AArranger::SaveElementsToJson() : Exception : invalid "
                                             "JSON object"),
                  std::string::npos)
            << e.what();
    }
    try {
        a.ToJson(array);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("audioprocessor::AArranger::ToJson() : Exception : invalid JSON object"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace audioprocessor_test
