/*
 * Checks how elements pull audio from each other within a cycle. An output asks its source for a
 * block, the request travels back to the input, and an element with several consumers computes
 * once per cycle. Blocks carry a data pointer and a gain, so plain gains are only multiplied
 * together and the samples are first touched where a consumer needs them scaled. The tests build
 * small graphs, call _FinalSetup(), run cycles through one helper, and then look at call counts,
 * pointers and samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "levels/level_helpers.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

constexpr uint32_t kFrames = 8;

// Gives 0.01, -0.02, 0.03 and so on. No two samples are equal, so a swapped channel or a shifted
// frame shows.
std::vector<float> Ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0.01f * float(i + 1) * (i % 2 ? -1.0f : 1.0f);
    return v;
}

// The three buffer calls have to come between the start and the processing of a cycle. The
// pointers are listed in the order the input and output elements were added. The vectors are
// parameters by value, so the arrays live until the cycle has ended.
void RunCycle(AArranger& a, std::vector<const void*> inputs, std::vector<void*> outputs) {
    a._StartCycle();
    a._SetCycleInputBuffers(inputs.data());
    a._SetCycleOutputBuffers(outputs.data());
    a._ProcessCycle();
}

// The doubler feeds three gain branches, and its counter tells whether it worked once or three
// times.
TEST(PullModel, ThreeConsumersShareOneComputation) {
    TestArranger a("Karbis", 48000, kFrames);
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* dbl = a.Add<DoublerElement<float>>("dbl", 2u);
    dbl->ConnectSource(in);
    std::vector<OutputElement<float>*> outs;
    const float gains[] = {1.0f, 0.5f, 0.25f};
    for (int k = 0; k < 3; ++k) {
        auto* g = a.Add<SimpleGainElement<float>>(std::string("g").append(std::to_string(k)), 2u);
        g->SetGain(gains[k]);
        g->ConnectSource(dbl);
        outs.push_back(a.Add<OutputElement<float>>("out" + std::to_string(k), 2u));
        outs.back()->ConnectSource(g);
    }
    ASSERT_TRUE(a._FinalSetup());

    const std::vector<float> input = Ramp(kFrames * 2);
    // Filled with 99, a value no branch can produce, so an output that was not written is noticed.
    std::vector<std::vector<float>> out(3, std::vector<float>(kFrames * 2, 99.0f));
    for (int cycle = 1; cycle <= 2; ++cycle) {
        RunCycle(a, {input.data()}, {out[0].data(), out[1].data(), out[2].data()});
        // The count rises by one per cycle, not by three. It reaches 2 in the second cycle, so the
        // shared result is not carried over from the first.
        EXPECT_EQ(dbl->provides, cycle);
    }
    // With the first sample 0.01 the outputs are 0.02, 0.01 and 0.005.
    for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < input.size(); ++i)
            EXPECT_FLOAT_EQ(out[k][i], input[i] * 2.0f * gains[k]) << k << " " << i;
}

TEST(PullModel, OneRequestProducesEveryOutput) {
    TestArranger a("Karbis", 48000, kFrames);
    auto* in = a.Add<InputElement<double>>("in", 1u);
    auto* fan = a.Add<FanOutElement<double>>("fan", 2u, 1u);
    fan->ConnectSource(in);
    auto* out1 = a.Add<OutputElement<double>>("out1", 1u);
    // Only output 1 has a consumer during the cycle, and it carries the doubled samples. Output 0
    // is left for the direct request further down.
    out1->ConnectSource(fan->GetSource(1));
    ASSERT_TRUE(a._FinalSetup());

    std::vector<double> input = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<double> out(kFrames);
    RunCycle(a, {input.data()}, {out.data()});
    EXPECT_EQ(fan->provides, 1);
    EXPECT_EQ(out, (std::vector<double>{2, 4, 6, 8, 10, 12, 14, 16}));
    // Output 0 was produced with output 1: asking for it does no work.
    const AudioBlock<double> block0 = fan->GetSource(0)->GetAudioData();
    EXPECT_EQ(fan->provides, 1);
    // Output 0 hands on the input's own pointer, so no copy was made for it.
    EXPECT_EQ(block0.data, input.data());
    EXPECT_EQ(block0.gain, 1.0);
    // Two outputs have indices 0 and 1; the first index past them gives null.
    EXPECT_EQ(fan->GetSource(2), nullptr);
    EXPECT_EQ(fan->GetSource(1)->GetSourceIndex(), 1u);
    EXPECT_EQ(fan->GetSource(1)->GetSelfElement(), static_cast<AElementBase*>(fan));
    EXPECT_EQ(fan->GetNumberOfSources(), 2u);
    EXPECT_EQ(fan->GetNumberOfDestinations(), 1u);
}

// MakeOutAudioBlock returns a block whose gain is 1: it hands back the source pointer if the gain
// already is 1, and otherwise writes scaled samples into the given buffer.
template <class T>
void CheckMakeOutAudioBlock() {
    std::vector<T> data = {T(0.5), T(-0.25), T(1), T(-1), T(0.125), T(3)};
    // 42 marks the buffer as untouched, and it must still be there after the unity case.
    std::vector<T> buffer(data.size(), T(42));
    const AudioBlock<T> unity{data.data(), T(1)};
    AudioBlock<T> made = AudioBlock<T>::MakeOutAudioBlock(unity, buffer.data(), 3, 2);
    EXPECT_EQ(made.data, data.data());
    EXPECT_EQ(made.gain, T(1));
    EXPECT_EQ(buffer, std::vector<T>(data.size(), T(42)));

    // The next value above 1 is the smallest gain that differs from it, so this shows that the
    // unity test is exact and has no tolerance.
    const T step = std::nextafter(T(1), T(2));
    made = AudioBlock<T>::MakeOutAudioBlock(AudioBlock<T>{data.data(), step}, buffer.data(), 3, 2);
    EXPECT_EQ(made.data, buffer.data());
    EXPECT_EQ(made.gain, T(1));
    // For float, the product of two values fits exactly in a double, so the cast back rounds once,
    // just as a direct float multiplication does.
    for (size_t i = 0; i < data.size(); ++i)
        EXPECT_EQ(buffer[i], T(double(data[i]) * double(step))) << i;
}

TEST(PullModel, MakeOutAudioBlockCopiesOnlyForAGain) {
    CheckMakeOutAudioBlock<float>();
    CheckMakeOutAudioBlock<double>();
    AudioBlock<float> b{nullptr, 0.5f};
    EXPECT_FALSE(b);
    float x = 1;
    b.data = &x;
    EXPECT_TRUE(b);
    // A block counts as empty by its pointer alone; Clear() drops the pointer and keeps the gain.
    b.Clear();
    EXPECT_FALSE(b);
    EXPECT_EQ(b.gain, 0.5f);
}

TEST(PullModel, GainsAccumulateAndAreAppliedOnceByTheOutput) {
    TestArranger a("Karbis", 48000, kFrames);
    auto* in = a.Add<InputElement<double>>("in", 2u);
    auto* g1 = a.Add<SimpleGainElement<double>>("g1", 2u);
    auto* g2 = a.Add<SimpleGainElement<double>>("g2", 2u);
    auto* out = a.Add<OutputElement<double>>("out", 2u);
    g1->ConnectSource(in);
    g2->ConnectSource(g1);
    out->ConnectSource(g2);
    ASSERT_TRUE(a._FinalSetup());
    g1->SetGainDb(3.0);
    g2->SetGainDb(3.0);

    std::vector<double> input(kFrames * 2);
    // Runs from -0.7 to 0.8, so both signs are covered.
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = 0.1 * double(i) - 0.7;
    std::vector<double> output(input.size());
    RunCycle(a, {input.data()}, {output.data()});
    const AudioBlock<double> block = g2->GetAudioData();
    EXPECT_EQ(block.data, input.data());  // no sample was touched on the way
    // 3 dB + 3 dB = 6 dB, and 10^(6/20) = 1.995262.
    EXPECT_NEAR(block.gain, 1.995262, 1e-6);
    // Exact equality holds because the output multiplies each sample once by the combined gain.
    // Applying the two gains in turn would round twice.
    for (size_t i = 0; i < input.size(); ++i)
        EXPECT_EQ(output[i], input[i] * block.gain) << i;

    // -6 dB on the first gain: 10^(-6/20) times the +3 dB of the second.
    ASSERT_TRUE(g1->SetParameterValue(0, -6.0));
    // The new gain counts in full from the next cycle: -6 dB + 3 dB = -3 dB, a factor of about
    // 0.708.
    RunCycle(a, {input.data()}, {output.data()});
    EXPECT_NEAR(g1->GetAudioData().gain, 0.501187, 1e-6);
    EXPECT_NEAR(g2->GetAudioData().gain, 0.501187 * 1.412538, 1e-6);
}

// A branch whose result nobody plays still has to be pulled, so that what it computes is up to
// date. The sink does this without taking a place among the output buffers.
TEST(PullModel, NullOutputRunsItsBranch) {
    TestArranger a("Karbis", 48000, kFrames);
    auto* in = a.Add<InputElement<float>>("in", 1u);
    auto* dbl = a.Add<DoublerElement<float>>("dbl", 1u);
    auto* sink = a.Add<NullOutputElement<float>>("sink", 1u);
    auto* out = a.Add<OutputElement<float>>("out", 1u);
    dbl->ConnectSource(in);
    sink->ConnectSource(dbl);
    out->ConnectSource(in);
    ASSERT_TRUE(a._FinalSetup());
    EXPECT_FALSE(sink->IsOutputBufferNeeded());
    EXPECT_EQ(sink->GetElementType(), ElementType::Output);
    EXPECT_EQ(sink->GetDescription(), "Processor Output Element");

    const std::vector<float> input = Ramp(kFrames);
    std::vector<float> output(kFrames);
    RunCycle(a, {input.data()}, {output.data()});  // one output buffer: the sink takes none
    EXPECT_EQ(dbl->provides, 1);
    EXPECT_EQ(output, input);  // straight from the input, unchanged
    // The doubler's own memory proves that the branch ran: input[3] is -0.04, so it holds -0.08.
    EXPECT_FLOAT_EQ(dbl->Memory()[3], input[3] * 2.0f);
}

TEST(PullModel, OutputWithoutInputSamplesPlaysSilence) {
    TestArranger a("Karbis", 48000, kFrames);
    auto* in = a.Add<InputElement<float>>("in", 1u);
    auto* out = a.Add<OutputElement<float>>("out", 1u);
    out->ConnectSource(in);
    ASSERT_TRUE(a._FinalSetup());
    // Starts at 7, so the zeros must have been written by the output and were not there before.
    std::vector<float> output(kFrames, 7.0f);
    // A null input pointer stands for an input without samples in this cycle.
    RunCycle(a, {nullptr}, {output.data()});
    EXPECT_EQ(output, std::vector<float>(kFrames, 0.0f));
}

}  // namespace
}  // namespace audioprocessor_test
