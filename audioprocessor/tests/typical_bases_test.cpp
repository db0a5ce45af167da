/*
 * Checks what the element base classes promise to the arranger: when an element's set-up counts as
 * complete, which interfaces it offers, and how often it computes a block. Most tests add elements
 * to a TestArranger and connect them in code, so no JSON takes part. Set-up has to succeed before
 * a graph is processed, and each cycle is started before its buffers are set. The last test builds
 * a DorvFlexy from a value it can't use and looks at what remains.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audioprocessor/dorv-flexy.h"
#include "audioprocessor/input-output-elements.h"
#include "json/json_value.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

// A float element that asks for 32-bit work memory and drops what the arranger hands it.
class UnservedMemoryElement : public SingleDstSingleSrcBasicElement<float> {
public:
    using SingleDstSingleSrcBasicElement<float>::SingleDstSingleSrcBasicElement;
    ElementType GetElementType() const override { return ElementType::Biquad; }
    std::string GetDescription() const override { return "Unserved"; }
    ParameterRange GetParameterRange(uint32_t) const override { return ParameterRange(); }
    size_t GetRequiredBuffer32Size() const override { return 16; }
    using AElementBase::SetBufferMemory;
    // Ignoring the pointer leaves the element without the memory it asked for. Overriding this one
    // overload would hide any others in the base, which the using declaration keeps visible.
    void SetBufferMemory(float*) override {}
    void _ProvideOutputBlockForSource() override {}
};

// One row of the table. The graph is built by a function because elements need an arranger, and
// each row gets a fresh one.
struct SetupCase {
    const char* what;
    // Builds a graph in the arranger and returns the element whose check is asked.
    std::function<AElementBase*(TestArranger&)> build;
    // Expected both from the arranger's final set-up and from the element's own check.
    bool ok;
};

// Each refused row breaks one rule, so that a wrong result points to that rule. The rules differ
// by base class: elements with a single output compare their channel count with each source, while
// those with several outputs don't.
TEST(TypicalBases, CheckElementSetupTable) {
    const SetupCase cases[] = {
        {"single: connected, same channel count",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 2u);
             auto* e = a.Add<DoublerElement<float>>("e", 2u);
             e->ConnectSource(in);
             return e;
         },
         true},
        {"single: source of another channel count",
         [](TestArranger& a) {
             // A mono source on a two-channel element: the element would read 16 samples from a
             // block of 8.
             auto* in = a.Add<InputElement<float>>("in", 1u);
             auto* e = a.Add<DoublerElement<float>>("e", 2u);
             e->ConnectSource(in);
             return e;
         },
         false},
        {"single: no source",
         [](TestArranger& a) { return a.Add<DoublerElement<float>>("e", 2u); }, false},
        {"single: 0 channels",
         [](TestArranger& a) {
             // Both sides have 0 channels, so the counts agree and the refusal comes from the zero
             // itself.
             auto* in = a.Add<InputElement<float>>("in", 0u);
             auto* e = a.Add<DoublerElement<float>>("e", 0u);
             e->ConnectSource(in);
             return e;
         },
         false},
        {"single: 32-bit memory asked for and not handed over",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 2u);
             auto* e = a.Add<UnservedMemoryElement>("e", 2u);
             e->ConnectSource(in);
             return e;
         },
         false},
        {"multi-output: outputs of the element's count, input count not compared",
         [](TestArranger& a) {
             // One channel feeds an element of two and still passes, since only the outputs have
             // to match the element's count.
             auto* in = a.Add<InputElement<double>>("in", 1u);
             auto* e = a.Add<FanOutElement<double>>("e", 3u, 2u);
             e->ConnectSource(in);
             return e;
         },
         true},
        {"multi-output: no source",
         [](TestArranger& a) { return a.Add<FanOutElement<double>>("e", 3u, 2u); }, false},
        {"multi-output: no outputs",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<double>>("in", 2u);
             auto* e = a.Add<FanOutElement<double>>("e", 0u, 2u);
             e->ConnectSource(in);
             return e;
         },
         false},
        {"multi-input: every input connected",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 2u);
             auto* e = a.Add<SumElement<float>>("e", 2u, 2u);
             // One source may feed both inputs; each input just needs some source.
             e->ConnectSource(0, in);
             e->ConnectSource(1, in);
             return e;
         },
         true},
        {"multi-input: one input unconnected",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 2u);
             auto* e = a.Add<SumElement<float>>("e", 2u, 2u);
             // Input 1 stays open, and one open input is enough for a refusal.
             e->ConnectSource(0, in);
             return e;
         },
         false},
        {"multi-input: an input of another channel count",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 2u);
             // Input 0 matches and input 1 doesn't, so the check can't stop at the first input.
             auto* mono = a.Add<InputElement<float>>("mono", 1u);
             auto* e = a.Add<SumElement<float>>("e", 2u, 2u);
             e->ConnectSource(0, in);
             e->ConnectSource(1, mono);
             return e;
         },
         false},
        {"multi-input: 0 channels",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 0u);
             auto* e = a.Add<SumElement<float>>("e", 1u, 0u);
             e->ConnectSource(0, in);
             return e;
         },
         false},
        {"multi-input-multi-output: inputs of any count",
         [](TestArranger& a) {
             // Mono sources on a two-channel element pass, as in the multi-output row above.
             auto* in = a.Add<InputElement<float>>("in", 1u);
             auto* e = a.Add<MatrixElement<float>>("e", 2u, 2u, 2u);
             e->ConnectSource(0, in);
             e->ConnectSource(1, in);
             return e;
         },
         true},
        {"multi-input-multi-output: one input unconnected",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 2u);
             auto* e = a.Add<MatrixElement<float>>("e", 2u, 2u, 2u);
             // Here input 0 is the open one, the opposite of the multi-input row, so between them
             // the rows cover a gap at either end.
             e->ConnectSource(1, in);
             return e;
         },
         false},
        {"multi-input-multi-output: no outputs",
         [](TestArranger& a) {
             auto* in = a.Add<InputElement<float>>("in", 2u);
             // The one input is connected properly, which leaves the output count of 0 as the
             // reason.
             auto* e = a.Add<MatrixElement<float>>("e", 1u, 0u, 2u);
             e->ConnectSource(0, in);
             return e;
         },
         false},
        {"input element with 0 channels", [](TestArranger& a) { return a.Add<InputElement<float>>("in", 0u); },
         false},
        {"output element on a source of two channels made with one",
         [](TestArranger& a) {
             // The output element is held to the same channel rule as elements in the middle of a
             // graph.
             auto* in = a.Add<InputElement<float>>("in", 2u);
             auto* out = a.Add<OutputElement<float>>("out", 1u);
             out->ConnectSource(in);
             return out;
         },
         false},
    };
    for (const SetupCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestArranger a;
        AElementBase* e = c.build(a);
        ASSERT_NE(e, nullptr);
        // Final set-up runs before the element is asked, because the element's check also covers
        // work memory handed out by the arranger. Both results are needed: in the rows with 0
        // channels the input element is at fault as well, so the arranger's answer alone wouldn't
        // show that e refuses.
        EXPECT_EQ(a._FinalSetup(), c.ok);
        EXPECT_EQ(e->CheckElementSetup(), c.ok);
    }
}

// An element is asked for an interface by casting it to a pointer type, and nullptr means it
// doesn't offer that one. The arranger's users depend on this to keep float and double elements
// from being connected.
TEST(TypicalBases, CastsAnswerOnlyTheirOwnSampleType) {
    TestArranger a;
    auto* inF = a.Add<InputElement<float>>("inF", 2u);
    auto* inD = a.Add<InputElement<double>>("inD", 2u);
    auto* f = a.Add<DoublerElement<float>>("f", 2u);
    auto* d = a.Add<DoublerElement<double>>("d", 2u);
    auto* fanF = a.Add<FanOutElement<float>>("fanF", 2u, 2u);
    auto* sumD = a.Add<SumElement<double>>("sumD", 2u, 2u);
    auto* outF = a.Add<OutputElement<float>>("outF", 2u);
    auto* outD = a.Add<OutputElement<double>>("outD", 2u);
    // Going through the base reference makes each cast run the conversion operator. A cast from
    // the derived pointer could be settled by the compiler and wouldn't test it.
    AElementBase& ef = *f;
    AElementBase& ed = *d;
    EXPECT_NE(static_cast<IElementSource<float>*>(ef), nullptr);
    EXPECT_EQ(static_cast<IElementSource<double>*>(ef), nullptr);
    EXPECT_NE(static_cast<IElementDestination<float>*>(ef), nullptr);
    EXPECT_EQ(static_cast<IElementDestination<double>*>(ef), nullptr);
    EXPECT_NE(static_cast<IElementSource<double>*>(ed), nullptr);
    EXPECT_EQ(static_cast<IElementSource<float>*>(ed), nullptr);
    EXPECT_EQ(static_cast<AInputElement*>(ef), nullptr);
    EXPECT_EQ(static_cast<IElementSources<float>*>(ef), nullptr);
    // An interface pointer may have another address than the element it belongs to, so
    // GetSelfElement has to lead back to the same object.
    EXPECT_EQ(static_cast<IElementSource<float>*>(ef)->GetSelfElement(), &ef);

    AElementBase& efan = *fanF;
    EXPECT_NE(static_cast<IElementSources<float>*>(efan), nullptr);
    EXPECT_EQ(static_cast<IElementSources<double>*>(efan), nullptr);
    // One output and several outputs are separate interfaces: the fan-out doesn't answer as a
    // single source, not even for its own sample type.
    EXPECT_EQ(static_cast<IElementSource<float>*>(efan), nullptr);
    AElementBase& esum = *sumD;
    EXPECT_NE(static_cast<IElementDestinations<double>*>(esum), nullptr);
    EXPECT_EQ(static_cast<IElementDestinations<float>*>(esum), nullptr);
    // The sum mixes the two kinds, with several inputs but a single source.
    EXPECT_NE(static_cast<IElementSource<double>*>(esum), nullptr);
    EXPECT_EQ(sumD->GetNumberOfDestinations(), 2u);
    EXPECT_EQ(sumD->GetNumberOfSources(), 1u);

    AElementBase& einF = *inF;
    // The operator must give the same pointer as the compiler's own upcast, not just something
    // other than nullptr.
    EXPECT_EQ(static_cast<AInputElement*>(einF), static_cast<AInputElement*>(inF));
    EXPECT_EQ(static_cast<IElementSource<double>*>(einF), nullptr);
    EXPECT_EQ(static_cast<IElementDestination<float>*>(einF), nullptr);
    EXPECT_EQ(inF->GetNumberOfDestinations(), 0u);
    EXPECT_EQ(inF->_GetBitness(), 32u);
    EXPECT_EQ(inD->_GetBitness(), 64u);
    AElementBase& eoutF = *outF;
    EXPECT_EQ(static_cast<AOutputElement*>(eoutF), static_cast<AOutputElement*>(outF));
    EXPECT_EQ(static_cast<IElementDestination<double>*>(eoutF), nullptr);
    EXPECT_EQ(outF->_GetBitness(), 32u);
    EXPECT_EQ(outD->_GetBitness(), 64u);
    EXPECT_EQ(outF->GetNumberOfSources(), 0u);
}

// A block is computed once per cycle and then kept, however many consumers ask for it. Without
// this, an element that carries state from block to block would move on twice in one cycle.
TEST(TypicalBases, TwoConsumersOneProvideUntilTheNextCycle) {
    TestArranger a;
    auto* in = a.Add<InputElement<float>>("in", 1u);
    auto* e = a.Add<DoublerElement<float>>("e", 1u);
    auto* sum = a.Add<SumElement<float>>("sum", 2u, 1u);
    e->ConnectSource(in);
    // Both inputs of the sum take from e, so e is asked twice while the output is processed.
    sum->ConnectSource(0, e);
    sum->ConnectSource(1, e);
    auto* out = a.Add<OutputElement<float>>("out", 1u);
    out->ConnectSource(sum);
    ASSERT_TRUE(a._FinalSetup());
    // One channel of 8 frames, the arranger's default cycle, gives 8 samples in each buffer.
    std::vector<float> input(8, 0.25f), output(8);
    const void* ins[] = {input.data()};
    void* outs[] = {output.data()};
    a._StartCycle();
    a._SetCycleInputBuffers(ins);
    a._SetCycleOutputBuffers(outs);
    a._ProcessCycle();
    EXPECT_EQ(e->provides, 1);
    EXPECT_EQ(output, std::vector<float>(8, 1.0f));  // 0.25 doubled, taken twice
    // Asking again after processing returns the kept block in e's own memory, and the count on the
    // next line stays at 1.
    EXPECT_EQ(static_cast<IElementSource<float>*>(*e)->GetAudioData().data, e->Memory());
    EXPECT_EQ(e->provides, 1);
    // A new cycle drops the kept block. The input buffer is set again before e is asked, because e
    // pulls from it; no output buffer is needed, since nothing is processed here.
    a._StartCycle();
    a._SetCycleInputBuffers(ins);
    e->GetAudioData();
    EXPECT_EQ(e->provides, 2);
}

// A structure that isn't an object doesn't make the constructor throw. The caller gets a usable
// object with its name, rates, folder and flag in place, but without elements, and has to look at
// created to learn that the build failed.
TEST(TypicalBases, DorvFlexyFromANonObjectExistsUncreated) {
    JSON::Value array;
    array.SetTypeArray();
    DorvFlexy flexy("Karbis", 48000, 480, array, "/tmp/karbis-work", true);
    EXPECT_FALSE(flexy.created);
    EXPECT_TRUE(flexy.insertTestElements);
    EXPECT_EQ(flexy.GetName(), "Karbis");
    EXPECT_EQ(flexy.GetSampleRate(), 48000u);
    EXPECT_EQ(flexy.GetCycleFrames(), 480u);
    EXPECT_EQ(flexy.GetWorkFolder(), "/tmp/karbis-work");
    EXPECT_EQ(flexy.GetNumberOfElements(), 0u);
}

}  // namespace
}  // namespace audioprocessor_test
