/*
 * Checks how the arranger registers elements, divides work memory, passes input and output
 * buffers, numbers control-panel groups, redirects an output to another element and reports setup
 * failures. Each test adds elements to its own TestArranger and connects their sources; most then
 * run _FinalSetup() before looking at the results. Registration order is the common thread: it
 * determines element ids, input and output numbers, and the position of each memory slice,
 * independent of how the elements are connected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "all_types_element.h"
#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// An element that asks for its control-panel group while it is being built, before it has an id.
class SelfGroupingElement : public BareElement {
public:
    SelfGroupingElement(AArranger& arranger, std::string_view const& name, uint32_t numch)
        : BareElement(arranger, name, numch) {
        // The base constructor has finished here, but Add() has not yet returned, so the request
        // comes from inside the element's own creation.
        AssignToGuiGroup("Dynamics");
    }
};

TEST(Arranger, WorkMemoryIsSlicedInElementOrder) {
    // The block length is 8, so a doubler needs 8 values per channel, taken from the memory of its
    // own sample type.
    TestArranger a("Karbis", 48000, 8);
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* f2 = a.Add<DoublerElement<float>>("f2", 2u);    // 16 floats
    auto* d1 = a.Add<DoublerElement<double>>("d1", 1u);   // 8 doubles
    auto* f1 = a.Add<DoublerElement<float>>("f1", 1u);    // 8 floats
    auto* d2 = a.Add<DoublerElement<double>>("d2", 2u);   // 16 doubles
    auto* inD = a.Add<InputElement<double>>("inD", 2u);
    f2->ConnectSource(in);
    // This source is registered after its consumer; the slices follow registration, so the
    // connection does not shift them.
    d1->ConnectSource(a.Add<InputElement<double>>("inD1", 1u));
    f1->ConnectSource(a.Add<InputElement<float>>("inF1", 1u));
    d2->ConnectSource(inD);
    ASSERT_TRUE(a._FinalSetup());

    // The floats add up to 16 + 8 and the doubles to 8 + 16. Both totals are 24, but the two
    // memories are sliced separately.
    ASSERT_EQ(a.GetMemory32Size(), 24u);
    ASSERT_EQ(a.GetMemory64Size(), 24u);
    const float* m32 = a.GetMemory32();
    const double* m64 = a.GetMemory64();
    EXPECT_EQ(f2->Buf32(), m32);
    EXPECT_EQ(d1->Buf32(), m32 + 16);  // asks for nothing: the position where it stands
    EXPECT_EQ(f1->Buf32(), m32 + 16);
    // This is one past the end of the 24 floats. It is a valid position but must not be read, and
    // d2 asked for no floats.
    EXPECT_EQ(d2->Buf32(), m32 + 24);
    EXPECT_EQ(f2->Buf64(), m64);
    EXPECT_EQ(d1->Buf64(), m64);
    EXPECT_EQ(f1->Buf64(), m64 + 8);
    EXPECT_EQ(d2->Buf64(), m64 + 8);
    for (size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(m32[i], 0.0f);
        EXPECT_EQ(m64[i], 0.0);
    }
}

TEST(Arranger, NoWorkMemoryAtAllStillSetsUp) {
    TestArranger a;
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* g = a.Add<SimpleGainElement<float>>("g", 2u);
    auto* out = a.Add<OutputElement<float>>("out", 2u);
    g->ConnectSource(in);
    out->ConnectSource(g);
    EXPECT_TRUE(a._FinalSetup());
    EXPECT_EQ(a.GetMemory32Size(), 0u);
    EXPECT_EQ(a.GetMemory64Size(), 0u);

    // An arranger without elements also passes the setup.
    TestArranger empty;
    EXPECT_TRUE(empty._FinalSetup());
    EXPECT_EQ(empty.GetNumberOfParameters(), 0u);
}

TEST(Arranger, RolesAndBuffersFollowRegistrationOrder) {
    TestArranger a("Karbis", 48000, 4);
    auto* inA = a.Add<InputElement<float>>("inA", 1u);
    auto* inB = a.Add<InputElement<double>>("inB", 2u);
    auto* o1 = a.Add<OutputElement<float>>("o1", 1u);
    auto* sink = a.Add<NullOutputElement<float>>("sink", 1u);
    auto* o2 = a.Add<OutputElement<double>>("o2", 2u);
    o1->ConnectSource(inA);
    sink->ConnectSource(inA);
    o2->ConnectSource(inB);
    ASSERT_TRUE(a._FinalSetup());

    // Inputs and outputs are numbered separately from the elements: o2 is element 4 but output 2,
    // and the null output counts as output 1.
    EXPECT_EQ(a.GetNumberOfInputs(), 2u);
    EXPECT_EQ(a.GetInputName(0), "inA");
    EXPECT_EQ(a.GetInputBitness(0), 32u);
    EXPECT_EQ(a.GetInputName(1), "inB");
    EXPECT_EQ(a.GetInputNumChans(1), 2u);
    EXPECT_EQ(a.GetInputBitness(1), 64u);
    EXPECT_EQ(a.GetNumberOfOutputs(), 3u);
    EXPECT_EQ(a.GetOutputName(1), "sink");
    EXPECT_EQ(a.GetOutputBitness(2), 64u);
    EXPECT_EQ(a.GetOutputNumChans(2), 2u);
    EXPECT_EQ(a.GetNumberOfMeasures(), 0u);
    EXPECT_EQ(a.FindElementIndex("o2"), 4u);
    EXPECT_EQ(a.FindElementIndex("nope"), kUnregisteredElementId);
    EXPECT_EQ(a.GetElement(4), static_cast<AElementBase*>(o2));
    // Index 5 is one past the last element and gives a null pointer.
    EXPECT_EQ(a.GetElement(5), nullptr);
    EXPECT_EQ(o2->GetId(), 4u);

    // The factory's refusal of a second element of one name leaves the first in place.
    EXPECT_EQ(a.Add<InputElement<float>>("inA", 1u), nullptr);
    EXPECT_EQ(a.Add<InputElement<float>>("", 1u), nullptr);
    EXPECT_EQ(a.FindElementIndex("inA"), 0u);
    EXPECT_EQ(a.GetNumberOfElements(), 5u);

    // The null output between two needy ones takes no buffer: o2 gets buffers[1].
    const std::vector<float> a1 = {1, 2, 3, 4};
    const std::vector<double> b2 = {1, -1, 2, -2, 3, -3, 4, -4};
    std::vector<float> out1(4);
    std::vector<double> out2(8);
    // The pointers are untyped because the streams differ in sample type: inA reads 4 floats, inB
    // 2 × 4 doubles. Their order is that of the inputs.
    const void* ins[] = {a1.data(), b2.data()};
    void* outs[] = {out1.data(), out2.data()};
    // The buffers are set after the cycle starts and before it is processed, since processing
    // reads and fills them.
    a._StartCycle();
    a._SetCycleInputBuffers(ins);
    a._SetCycleOutputBuffers(outs);
    a._ProcessCycle();
    EXPECT_EQ(out1, a1);
    EXPECT_EQ(out2, b2);
}

TEST(Arranger, GuiGroupTable) {
    TestArranger a;
    EXPECT_EQ(a.GetNumberOfGuiGroups(), 1u);
    EXPECT_EQ(a.GetGuiGroupName(0), "Other");
    // Adding at index 3 grows the table from 1 to 4 entries and leaves 1 and 2 as placeholders,
    // which later additions without an index fill first.
    EXPECT_TRUE(a._AddGuiGroupWithIndex("A", 3));
    ASSERT_EQ(a.GetNumberOfGuiGroups(), 4u);
    EXPECT_EQ(a.GetGuiGroupName(1), "");
    EXPECT_EQ(a.GetGuiGroupName(2), "");
    EXPECT_EQ(a.GetGuiGroupName(3), "A");
    EXPECT_EQ(a._AddGuiGroupGetIndex("B"), 1u);
    // A known name returns its existing index and adds nothing.
    EXPECT_EQ(a._AddGuiGroupGetIndex("B"), 1u);
    EXPECT_EQ(a._AddGuiGroupGetIndex(""), 0u);
    // Repeating the same name and index succeeds, while the same name at another index is refused.
    EXPECT_TRUE(a._AddGuiGroupWithIndex("A", 3));
    EXPECT_FALSE(a._AddGuiGroupWithIndex("A", 4));
    EXPECT_FALSE(a._AddGuiGroupWithIndex("C", 2));  // below the count, even on a placeholder
    EXPECT_FALSE(a._AddGuiGroupWithIndex("", 9));
    EXPECT_EQ(a._AddGuiGroupGetIndex("C"), 2u);     // the first placeholder left
    // No placeholder is left, so the group is appended after index 3.
    EXPECT_EQ(a._AddGuiGroupGetIndex("D"), 4u);
    EXPECT_EQ(a.GetGuiGroupIndex("A"), 3u);
    EXPECT_EQ(a.GetGuiGroupIndex("Z"), 0xFFFFFFFFu);
    EXPECT_EQ(a.GetGuiGroupName(99), "");

    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* g = a.Add<SimpleGainElement<float>>("g", 2u);
    auto* self = a.Add<SelfGroupingElement>("self", 2u);
    g->ConnectSource(in);
    self->ConnectSource(in);
    g->AssignToGuiGroup("B");
    in->AssignToGuiGroup("");
    ASSERT_TRUE(a._FinalSetup());
    EXPECT_EQ(a.GetElementInfo(0).guiGroup, 0u);
    EXPECT_EQ(a.GetElementInfo(1).guiGroup, 1u);
    EXPECT_EQ(a.GetElementInfo(2).guiGroup, a.GetGuiGroupIndex("Dynamics"));
    // D took index 4, so the group requested in the constructor becomes the next one, 5.
    EXPECT_EQ(a.GetGuiGroupIndex("Dynamics"), 5u);
}

TEST(Arranger, MonitorTapRules) {
    TestArranger a;
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* g1 = a.Add<SimpleGainElement<float>>("g1", 2u);
    auto* g2 = a.Add<SimpleGainElement<float>>("g2", 2u);
    auto* fan = a.Add<FanOutElement<float>>("fan", 2u, 2u);
    auto* d = a.Add<DoublerElement<double>>("d", 2u);
    auto* out = a.Add<OutputElement<float>>("out", 2u);
    d->ConnectSource(a.Add<InputElement<double>>("inD", 2u));
    g1->ConnectSource(in);
    g2->ConnectSource(g1);
    fan->ConnectSource(g2);
    out->ConnectSource(g2);
    ASSERT_TRUE(a._FinalSetup());
    // Out's own source is g2. It is remembered to check that each refused or restored tap leads
    // back to it.
    IElementSource<float>* original = out->GetConnectedSource();

    // The arguments are the output number, the element id and the output of that element. With no
    // tap in place, a refused call leaves the connection as it was.
    EXPECT_FALSE(a.ConnectOutputToElement(1, 0, 0));   // no such output
    EXPECT_FALSE(a.ConnectOutputToElement(0, 99, 0));  // no such element
    EXPECT_EQ(out->GetConnectedSource(), original);

    ASSERT_TRUE(a.ConnectOutputToElement(0, g1->GetId(), 0));
    EXPECT_EQ(out->GetConnectedSource(), static_cast<IElementSource<float>*>(g1));
    // A second tap first undoes the first, then fails: the output is back on its own source.
    EXPECT_FALSE(a.ConnectOutputToElement(0, g1->GetId(), 1));
    EXPECT_EQ(out->GetConnectedSource(), original);
    // Restoring when no tap is active changes nothing.
    a.RestoreOutputConnections();
    EXPECT_EQ(out->GetConnectedSource(), original);

    ASSERT_TRUE(a.ConnectOutputToElement(0, fan->GetId(), 1));
    EXPECT_EQ(out->GetConnectedSource(), fan->GetSource(1));
    // The fan has two outputs, 0 and 1. This refusal has also undone the tap on output 1.
    EXPECT_FALSE(a.ConnectOutputToElement(0, fan->GetId(), 2));
    EXPECT_EQ(out->GetConnectedSource(), original);
    EXPECT_FALSE(a.ConnectOutputToElement(0, d->GetId(), 0));  // another sample type
    EXPECT_FALSE(a.ConnectOutputToElement(0, out->GetId(), 0));  // an element without outputs
    ASSERT_TRUE(a.ConnectOutputToElement(0, in->GetId(), 0));
    a.RestoreOutputConnections();
    EXPECT_EQ(out->GetConnectedSource(), original);
}

TEST(Arranger, SetupFailuresAndFactoryValues) {
    TestArranger a;
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* g = a.Add<SimpleGainElement<float>>("g", 2u);
    auto* bare = a.Add<BareElement>("bare", 2u);
    // One channel on a source with two is the mismatch that makes the setup fail.
    auto* out = a.Add<OutputElement<float>>("out", 1u);  // on a two-channel source
    g->ConnectSource(in);
    bare->ConnectSource(in);
    out->ConnectSource(g);
    EXPECT_FALSE(a._FinalSetup());
    // Running the two steps separately shows where the failure arises: completing the elements
    // works, and the check afterwards finds the mismatch.
    EXPECT_TRUE(a._CompleteElementsSetup());
    EXPECT_FALSE(a._CheckElementsSetup());

    EXPECT_FALSE(a.SetFactoryValues(99));
    // The exception does not reach the caller; it comes back as false.
    EXPECT_FALSE(a.SetFactoryValues(bare->GetId()));  // throws inside: must be overridden
    g->SetGainDb(10.0f);
    EXPECT_TRUE(a.SetFactoryValues(g->GetId()));
    float db = 0;
    ASSERT_TRUE(g->GetParameterValue(0, db));
    // The factory values of the simple gain leave its gain alone, so the 10 dB set above are still
    // there.
    EXPECT_NEAR(db, 10.0f, 1e-5f);
}

}  // namespace
}  // namespace audioprocessor_test
