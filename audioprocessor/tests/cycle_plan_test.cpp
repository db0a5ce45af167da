/*
 * Checks that a processing cycle follows the connections as they stand when it starts, and that an
 * element with several readers computes once per cycle. Each test builds a graph of inputs, gains
 * and outputs, calls _FinalSetup once, then runs cycles on short signals and compares each output
 * with its input times the product of the gains on the way. Connections are changed only between
 * cycles, never during one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

constexpr uint32_t kPlanFrames = 8;

// Ramps up with alternating sign, so 0.01 gives 0.01, -0.02, 0.03 and so on. No two samples are
// equal, which makes a shifted or swapped block visible.
std::vector<float> PlanSignal(float scale) {
    std::vector<float> v(kPlanFrames);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = scale * float(i + 1) * (i % 2 ? -1.0f : 1.0f);
    return v;
}

// The buffers are set after the cycle starts and before it is processed. Entries follow the order
// in which the input and output elements were added, and an input entry may be null.
void RunPlannedCycle(AArranger& a, std::vector<const void*> inputs, std::vector<void*> outputs) {
    a._StartCycle();
    a._SetCycleInputBuffers(inputs.data());
    a._SetCycleOutputBuffers(outputs.data());
    a._ProcessCycle();
}

// Compares within a few rounding steps, because the product of several gains may round differently
// from the single factor.
void ExpectScaled(const std::vector<float>& out, const std::vector<float>& in, float factor,
                  const char* step) {
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_FLOAT_EQ(out[i], in[i] * factor) << step << " sample " << i;
}

// The cycle follows the arrangement of the moment: every connection made between two cycles, by
// an element or by a monitor tap, holds from the next cycle on.
TEST(CyclePlan, ConnectionsChangedBetweenCyclesHoldFromTheNextCycle) {
    TestArranger a("Karbis", 48000, kPlanFrames);
    auto* inA = a.Add<InputElement<float>>("inA", 1u);
    auto* inB = a.Add<InputElement<float>>("inB", 1u);
    auto* g1 = a.Add<SimpleGainElement<float>>("g1", 1u);
    auto* g2 = a.Add<SimpleGainElement<float>>("g2", 1u);
    auto* dbl = a.Add<DoublerElement<float>>("dbl", 1u);
    auto* g3 = a.Add<SimpleGainElement<float>>("g3", 1u);
    auto* out0 = a.Add<OutputElement<float>>("out0", 1u);
    auto* out1 = a.Add<OutputElement<float>>("out1", 1u);
    g1->ConnectSource(inA);
    g2->ConnectSource(g1);
    dbl->ConnectSource(g1);
    g3->ConnectSource(dbl);
    out0->ConnectSource(g2);
    out1->ConnectSource(g3);
    // Output 0 gets 2 * 3 = 6 through g1 and g2; output 1 gets 2 * 2 * 5 = 20 through g1, the
    // doubler and g3.
    g1->SetGain(2.0f);
    g2->SetGain(3.0f);
    g3->SetGain(5.0f);
    ASSERT_TRUE(a._FinalSetup());

    const std::vector<float> sigA = PlanSignal(0.01f), sigB = PlanSignal(-0.03f);
    std::vector<float> o0(kPlanFrames), o1(kPlanFrames);
    struct Step {
        const char* what;
        std::function<void()> change;
        const std::vector<float>* source;
        float factor0;
        float factor1;
    };
    // The changes accumulate, so the order of the rows matters. Moving g2 behind the doubler gives
    // 2 * 2 * 3 = 12, and the last row keeps that 12 while the source returns to input A.
    const Step steps[] = {
        {"as built", [] {}, &sigA, 6.0f, 20.0f},
        {"g1 on input B", [&] { g1->ConnectSource(inB); }, &sigB, 6.0f, 20.0f},
        {"output 0 taps g3", [&] { ASSERT_TRUE(a.ConnectOutputToElement(0, g3->GetId(), 0)); }, &sigB, 20.0f,
         20.0f},
        {"tap undone", [&] { a.RestoreOutputConnections(); }, &sigB, 6.0f, 20.0f},
        {"g2 behind the doubler", [&] { g2->ConnectSource(dbl); }, &sigB, 12.0f, 20.0f},
        {"g1 back on input A", [&] { g1->ConnectSource(inA); }, &sigA, 12.0f, 20.0f},
    };
    int cycles = 0;
    for (const Step& step : steps) {
        step.change();
        RunPlannedCycle(a, {sigA.data(), sigB.data()}, {o0.data(), o1.data()});
        ++cycles;
        ExpectScaled(o0, *step.source, step.factor0, step.what);
        ExpectScaled(o1, *step.source, step.factor1, step.what);
        // While the tap is set, both outputs pull g3, and later g2 and g3 both pull the doubler,
        // yet the count must grow by one per cycle.
        EXPECT_EQ(dbl->provides, cycles) << step.what;  // once per cycle, however many pull it
    }
}

// Gains that no input feeds through gains alone are computed when pulled; a loop of gains that
// nothing pulls does not stop the cycle.
TEST(CyclePlan, GainsOutsideAnInputChain) {
    TestArranger a("Karbis", 48000, kPlanFrames);
    auto* in = a.Add<InputElement<float>>("in", 1u);
    auto* fan = a.Add<FanOutElement<float>>("fan", 2u, 1u);
    auto* g = a.Add<SimpleGainElement<float>>("g", 1u);
    auto* loop1 = a.Add<SimpleGainElement<float>>("loop1", 1u);
    auto* loop2 = a.Add<SimpleGainElement<float>>("loop2", 1u);
    auto* silent = a.Add<InputElement<float>>("silent", 1u);
    auto* gs = a.Add<SimpleGainElement<float>>("gs", 1u);
    auto* out = a.Add<OutputElement<float>>("out", 1u);
    auto* outS = a.Add<OutputElement<float>>("outS", 1u);
    fan->ConnectSource(in);
    g->ConnectSource(fan->GetSource(1));  // gain 2 on output 1
    // The two gains feed each other and lead to no output, so _FinalSetup and the cycles must
    // succeed without evaluating them.
    loop1->ConnectSource(loop2);
    loop2->ConnectSource(loop1);
    gs->ConnectSource(silent);
    out->ConnectSource(g);
    outS->ConnectSource(gs);
    g->SetGain(3.0f);
    gs->SetGain(4.0f);
    ASSERT_TRUE(a._FinalSetup());

    const std::vector<float> sig = PlanSignal(0.02f);
    // Filled with 9 so that the zeros expected later must have been written by the cycle. The
    // expected 6 on the other output is the fan-out's 2 times g's 3.
    std::vector<float> o(kPlanFrames), oS(kPlanFrames, 9.0f);
    // The second cycle shows that the fan-out is computed again, once, and does not reuse the
    // earlier block.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        RunPlannedCycle(a, {sig.data(), nullptr}, {o.data(), oS.data()});
        ExpectScaled(o, sig, 6.0f, "behind the fan-out");
        EXPECT_EQ(fan->provides, cycle);
        EXPECT_EQ(oS, std::vector<float>(kPlanFrames, 0.0f));  // an input without samples: silence
    }
}

}  // namespace
}  // namespace audioprocessor_test
