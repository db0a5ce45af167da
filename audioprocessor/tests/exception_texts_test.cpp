/*
 * Checks the class and the full text of the exceptions that wrong calls on an arranger and its
 * elements raise. A table pairs a call with the expected kind and message; the test builds a new
 * MisuseGraph for each row, runs the call on it and compares what it caught. The graph fixes the
 * numbers in the messages: its ten parameters, eight elements and two-input sum decide which index
 * is the first one out of range. A message ends in the name of the object that refused, the
 * arranger Karbis or an element such as Karbis:bare.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "all_types_element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// in0, in1 → el (all types, parameters 0..8) → g (simple gain, parameter 9) → out; bare, sum
// beside it for the base operations and the multi-input index errors.
struct MisuseGraph {
    // The arranger has to be the first member: members are initialised in the order of their
    // declaration, and the initialisers below call a.Add.
    TestArranger a;
    InputElement<float>* in0 = a.Add<InputElement<float>>("in0", 2u);
    InputElement<float>* in1 = a.Add<InputElement<float>>("in1", 2u);
    // The table passes AllTypesElement constants to the arranger as processor-wide numbers. This
    // works because the parameters of el start at 0; kLevel, for example, shows up as 4 in the
    // arranger's message.
    AllTypesElement* el = a.Add<AllTypesElement>("el", 2u);
    // The only parameter of g is number 0 in the element and 9 in the processor, so 1 is the first
    // wrong index for the element and 10 for the arranger.
    SimpleGainElement<float>* g = a.Add<SimpleGainElement<float>>("g", 2u);
    OutputElement<float>* out = a.Add<OutputElement<float>>("out", 2u);
    BareElement* bare = a.Add<BareElement>("bare", 2u);
    SumElement<float>* sum = a.Add<SumElement<float>>("sum", 2u, 2u);
    NullOutputElement<float>* sink = a.Add<NullOutputElement<float>>("sink", 2u);

    MisuseGraph() {
        el->ConnectSource(in0);
        g->ConnectSource(el);
        out->ConnectSource(g);
        bare->ConnectSource(in1);
        sum->ConnectSource(0, in0);
        sum->ConnectSource(1, bare);
        sink->ConnectSource(sum);
        // An ASSERT macro cannot be used in a constructor because it returns from the function, so
        // a failed setup is recorded here and the case still runs on the graph.
        EXPECT_TRUE(a._FinalSetup());
    }
};

// Tells the two exception classes apart: Invalid stands for std::invalid_argument, Logic for a
// std::logic_error that is not an invalid_argument.
enum class Kind { Logic, Invalid };

struct MisuseCase {
    std::function<void(MisuseGraph&)> call;
    Kind kind;
    // The whole message, compared character by character, so spaces count: the text has
    // GetParameterValue() for a number out of range but GetParameterValue( ) when a name is
    // unknown or the element refuses the read.
    std::string text;
};

// Puts the method between a fixed prefix and a fixed ending. Undefined("SetParameterValue(float)")
// gives audioprocessor::AElementBase::SetParameterValue(float) : Exception : undefined virtue
// (must be overridden) : Karbis:bare. As the ending names bare, the row for g spells out its text
// in full.
std::string Undefined(const std::string& method) {
    return "audioprocessor::AElementBase::" + method + " : Exception : undefined virtue (must be overridden) : Karbis:bare";
}

TEST(ExceptionTexts, MisuseTable) {
    // The static types of these variables choose the overload under test, which is why the
    // Undefined texts name int32_t, int64_t, float or double. The lambdas capture them by
    // reference, so they have to live as long as the table.
    int32_t i32 = 0;
    int64_t i64 = 0;
    float f = 0;
    double d = 0;
    // Null is enough here, since the group rows expect an exception about a missing override, a
    // group number or a group name rather than any values.
    const float* fp = nullptr;
    const double* dp = nullptr;
    // Shared middle of the parameter range messages: between
    // "audioprocessor::AArranger::SetParameterValue()" and "6 : Karbis" it gives the text for a
    // write to kMeter. The same text is expected for a number that exists but does not suit the
    // call, such as kCount, number 2, read as int64_t.
    const std::string paramRange = " : Exception : processor parameter index out of range : ";
    const MisuseCase cases[] = {
        {[](MisuseGraph& m) { m.bare->GetParameterName(0); }, Kind::Logic, Undefined("GetParameterName()")},
        {[](MisuseGraph& m) { m.bare->SetDefaultParameterValues(); }, Kind::Logic,
         Undefined("SetDefaultParameterValues()")},
        {[&](MisuseGraph& m) { m.bare->GetParameterValue(0, i32); }, Kind::Logic,
         Undefined("GetParameterValue(int32_t)")},
        {[&](MisuseGraph& m) { m.bare->GetParameterValue(0, i64); }, Kind::Logic,
         Undefined("GetParameterValue(int64_t)")},
        {[&](MisuseGraph& m) { m.bare->GetParameterValue(0, f); }, Kind::Logic, Undefined("GetParameterValue(float)")},
        {[&](MisuseGraph& m) { m.bare->GetParameterValue(0, d); }, Kind::Logic, Undefined("GetParameterValue(double)")},
        {[&](MisuseGraph& m) { m.bare->SetParameterValue(0, i32); }, Kind::Logic,
         Undefined("SetParameterValue(int32_t)")},
        {[&](MisuseGraph& m) { m.bare->SetParameterValue(0, i64); }, Kind::Logic,
         Undefined("SetParameterValue(int64_t)")},
        {[&](MisuseGraph& m) { m.bare->SetParameterValue(0, f); }, Kind::Logic, Undefined("SetParameterValue(float)")},
        {[&](MisuseGraph& m) { m.bare->SetParameterValue(0, d); }, Kind::Logic, Undefined("SetParameterValue(double)")},
        {[](MisuseGraph& m) { m.bare->EnumParameterToString(0, 1); }, Kind::Logic,
         Undefined("EnumParameterToString()")},
        {[](MisuseGraph& m) { m.bare->GetEnumParameterNumValues(0); }, Kind::Logic,
         Undefined("GetEnumParameterNumValues()")},
        {[](MisuseGraph& m) { m.bare->EnumParameterToValue(0, "On"); }, Kind::Logic,
         Undefined("EnumParameterToValue()")},
        {[&](MisuseGraph& m) { m.bare->GetParamGroupValues(0, fp); }, Kind::Logic,
         Undefined("GetFloat32ParamGroupValues()")},
        {[&](MisuseGraph& m) { m.bare->GetParamGroupValues(0, dp); }, Kind::Logic,
         Undefined("GetFloat64ParamGroupValues()")},
        {[&](MisuseGraph& m) { m.bare->SetParamGroupValues(0, fp); }, Kind::Logic,
         Undefined("SetParamGroupValues(float)")},
        {[&](MisuseGraph& m) { m.bare->SetParamGroupValues(0, dp); }, Kind::Logic,
         Undefined("SetParamGroupValues(double)")},
        // A simple gain implements only its own floating type.
        {[&](MisuseGraph& m) { m.g->GetParameterValue(0, d); }, Kind::Logic,
         "audioprocessor::AElementBase::GetParameterValue(double) : Exception : undefined virtue (must be "
         "overridden) : Karbis:g"},
        {[](MisuseGraph& m) { m.g->GetParameterName(1); }, Kind::Invalid,
         "audioprocessor::SimpleGainElement::GetParameterName() : Exception : wrong parameter index : 1 : Karbis:g"},
        {[](MisuseGraph& m) { m.sum->ConnectSource(2, m.in0); }, Kind::Invalid,
         "audioprocessor::AElementWithDestinations::ConnectSource() : Exception : input index out of range : 2 : "
         "Karbis:sum"},
        {[](MisuseGraph& m) { m.sum->GetConnectedSource(5); }, Kind::Invalid,
         "audioprocessor::AElementWithDestinations::GetSource() : Exception : input index out of range : 5 : "
         "Karbis:sum"},
        // Role lists.
        {[](MisuseGraph& m) { m.a.GetInputName(2); }, Kind::Invalid,
         "audioprocessor::AArranger::GetInputName() : Exception : processor input index out of range : 2 : Karbis"},
        {[](MisuseGraph& m) { m.a.GetInputNumChans(2); }, Kind::Invalid,
         "audioprocessor::AArranger::GetInputNumChans() : Exception : processor input index out of range : 2 : "
         "Karbis"},
        {[](MisuseGraph& m) { m.a.GetInputBitness(2); }, Kind::Invalid,
         "audioprocessor::AArranger::GetInputBitness() : Exception : processor input index out of range : 2 : "
         "Karbis"},
        {[](MisuseGraph& m) { m.a.GetOutputName(2); }, Kind::Invalid,
         "audioprocessor::AArranger::GetOutputName() : Exception : processor output index out of range : 2 : "
         "Karbis"},
        {[](MisuseGraph& m) { m.a.GetOutputNumChans(2); }, Kind::Invalid,
         "audioprocessor::AArranger::GetOutputNumChans() : Exception : processor output index out of range : 2 : "
         "Karbis"},
        {[](MisuseGraph& m) { m.a.GetOutputBitness(7); }, Kind::Invalid,
         "audioprocessor::AArranger::GetOutputBitness() : Exception : processor output index out of range : 7 : "
         "Karbis"},
        {[](MisuseGraph& m) { m.a.GetMeasureName(0); }, Kind::Invalid,
         "audioprocessor::AArranger::GetMeasureName() : Exception : processor measure index out of range : 0 : "
         "Karbis"},
        // Processor-wide parameters by number.
        {[](MisuseGraph& m) { m.a.GetElementIndexByParameterIndex(10); }, Kind::Invalid,
         "audioprocessor::AArranger::GetElementIndexByParameterIndex()" + paramRange + "10 : Karbis"},
        {[&](MisuseGraph& m) { m.a.GetParameterValue(10, f); }, Kind::Invalid,
         "audioprocessor::AArranger::GetParameterValue()" + paramRange + "10 : Karbis"},
        {[](MisuseGraph& m) { m.a.GetParameterValue<int64_t>(AllTypesElement::kCount); }, Kind::Invalid,
         "audioprocessor::AArranger::GetParameterValue()" + paramRange + "2 : Karbis"},
        {[](MisuseGraph& m) { m.a.EnumParameterToString(AllTypesElement::kLevel, 0); }, Kind::Invalid,
         "audioprocessor::AArranger::GetParameterValue()" + paramRange + "4 : Karbis"},
        {[](MisuseGraph& m) { m.a.SetParameterValue(AllTypesElement::kMeter, 1.0f); }, Kind::Invalid,
         "audioprocessor::AArranger::SetParameterValue()" + paramRange + "6 : Karbis"},
        {[](MisuseGraph& m) { m.a.SetParameterValue(AllTypesElement::kMeterD, int32_t(1)); }, Kind::Invalid,
         "audioprocessor::AArranger::SetParameterValue()" + paramRange + "7 : Karbis"},
        {[](MisuseGraph& m) { m.a.SetParameterValue(AllTypesElement::kCount, 1.0); }, Kind::Invalid,
         "audioprocessor::AArranger::SetParameterValue()" + paramRange + "2 : Karbis"},
        {[](MisuseGraph& m) { m.a.SetParameterValue(AllTypesElement::kNothing, int64_t(1)); }, Kind::Invalid,
         "audioprocessor::AArranger::SetParameterValue()" + paramRange + "8 : Karbis"},
        {[](MisuseGraph& m) {
             // The number and the type are right in this row, so the refusal has to come from the
             // element itself, and the arranger reports a problem with parameter 4 instead of a
             // range error.
             m.el->refuseReads = true;
             m.a.GetParameterValue<float>(AllTypesElement::kLevel);
         },
         Kind::Invalid,
         "audioprocessor::AArranger::GetParameterValue( ) : Exception : problem getting element parameter : 4 : "
         "Karbis"},
        // By name: the arranger's name is part of every qualified name.
        {[](MisuseGraph& m) { m.a.GetParameterValue<float>("el:Level"); }, Kind::Invalid,
         "audioprocessor::AArranger::GetParameterValue( ) : Exception : parameter name invalid : el:Level : Karbis"},
        {[](MisuseGraph& m) { m.a.SetParameterValue("g:Gain", 1.0f); }, Kind::Invalid,
         "audioprocessor::AArranger::SetParameterValue( ) : Exception : parameter name invalid : g:Gain : Karbis"},
        // Groups.
        {[&](MisuseGraph& m) { m.a.SetParamGroupValues(0, dp); }, Kind::Invalid,
         "audioprocessor::AArranger::_AccessParamGroup() : Exception : processor parameter group index out of range "
         ": 0 : Karbis"},
        {[&](MisuseGraph& m) { m.a.GetParamGroupValues(2, fp); }, Kind::Invalid,
         "audioprocessor::AArranger::_AccessParamGroup() : Exception : processor parameter group index out of range "
         ": 2 : Karbis"},
        {[](MisuseGraph& m) { m.a.GetParamGroupValues<float>("Karbis:el:Curv"); }, Kind::Invalid,
         "audioprocessor::AArranger::GetParamGroupValues( ) : Exception : parameter group name invalid : "
         "Karbis:el:Curv : Karbis"},
        {[&](MisuseGraph& m) { m.a.SetParamGroupValues<double>("el:Shape", dp); }, Kind::Invalid,
         "audioprocessor::AArranger::SetParamGroupValues( ) : Exception : parameter group name invalid : el:Shape : "
         "Karbis"},
        // Information lists.
        {[](MisuseGraph& m) { m.a.GetParameterInfoList(8); }, Kind::Invalid,
         "audioprocessor::AArranger::GetParameterInfoList( ) : Exception : element index out of range : Karbis"},
        {[](MisuseGraph& m) { m.a.GetElementInfo(8); }, Kind::Invalid,
         "audioprocessor::AArranger::GetElementInfo( ) : Exception : element index out of range : Karbis"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const MisuseCase& c = cases[i];
        SCOPED_TRACE(c.text);
        // A new graph for each row keeps changes such as refuseReads from reaching the next one.
        MisuseGraph m;
        try {
            c.call(m);
            // Reached only when the call returned normally. It records the failure without leaving
            // the loop.
            ADD_FAILURE() << "case " << i << " did not throw";
        } catch (const std::invalid_argument& e) {
            // std::invalid_argument derives from std::logic_error, so its handler has to stand
            // first; in the other order the general handler would take both kinds and the Invalid
            // rows would fail on their kind.
            EXPECT_EQ(c.kind, Kind::Invalid);
            EXPECT_EQ(e.what(), c.text);
        } catch (const std::logic_error& e) {
            // Any other class derived from std::logic_error also ends up here. An exception
            // outside that family is not caught and ends the test before the remaining rows.
            EXPECT_EQ(c.kind, Kind::Logic);
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

}  // namespace
}  // namespace audioprocessor_test
