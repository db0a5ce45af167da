/*
 * Checks how gain changes reach the samples and which parameters mono and stereo gain elements
 * show. A setter gives a new target; the following cycles move the gain to it along a ramp, with
 * LeftGain and RightGain holding the current value and the frames remaining. A constant input
 * makes the output show the gain of each frame, so single samples can be compared with a ramp
 * length. The parameter test runs no cycles.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "audioprocessor/gain-element.h"
#include "audioprocessor/simple-gain-element.h"
#include "element_chain.h"

namespace audioprocessor_test {
namespace {

template <class T>
using GainChain = ElementChain<T, GainElement<T>>;

// Frames until a -6 dB change lands: the output of a constant 1 is the gain itself.
template <class T>
void ExpectRampLength(uint32_t rate, size_t expected) {
    // One channel in cycles of 512 frames, a range of -40 to 20 dB and a time constant of 1.5. The
    // 4096 samples sent through below outlast the longest ramp tested, 2429 frames.
    GainChain<T> chain(rate, 512, 1, T(-40), T(20), T(1.5));
    ASSERT_TRUE(chain.Setup());
    chain.element->SetDefaultParameterValues();
    chain.element->SetGainDb(T(-6));
    const std::vector<T> out = chain.Process(std::vector<T>(4096, T(1)));
    const T target = dsp::DbToValue(T(-6));
    EXPECT_EQ(out[0], T(1));
    // The target is hit exactly at frame expected and not one earlier: for 982, out[981] still
    // differs and out[982] is equal. The exact comparison demands that the ramp ends on the target
    // value itself.
    EXPECT_NE(out[expected - 1], target) << rate;
    EXPECT_EQ(out[expected], target) << rate;
    EXPECT_LT(out[expected / 2], T(1));
    EXPECT_GT(out[expected / 2], target);
}

TEST(GainElement, RampLengthsFollowTheTimeConstantAndSampleType) {
    ExpectRampLength<float>(48000, 982);
    ExpectRampLength<double>(48000, 2429);
    ExpectRampLength<float>(44100, 902);
    ExpectRampLength<double>(44100, 2231);
}

TEST(GainElement, ZeroTimeConstantChangesAfterOneFrame) {
    GainChain<double> chain(48000, 8, 1, -40.0, 20.0, 0.0);
    ASSERT_TRUE(chain.Setup());
    chain.element->SetGainDb(-20.0);
    const std::vector<double> out = chain.Process(std::vector<double>(8, 1.0));
    EXPECT_EQ(out[0], 1.0);
    for (size_t i = 1; i < out.size(); ++i)
        EXPECT_DOUBLE_EQ(out[i], 0.1) << i;
}

TEST(GainElement, UnchangedTargetKeepsTheRampAndANewOneRestartsIt) {
    GainChain<double> chain(48000, 100, 1, -40.0, 20.0, 1.5);
    ASSERT_TRUE(chain.Setup());
    GainElement<double>& e = *chain.element;
    e.SetGainDb(0.0);
    chain.Process(std::vector<double>(100, 1.0));
    // A ramp begun by setting 0 dB would still have 2329 of its 2429 frames left, so 0 shows that
    // the gain stood there already.
    EXPECT_EQ(e.LeftGain().remaining, 0u);

    e.SetGainDb(-6.0);
    chain.Process(std::vector<double>(100, 1.0));
    EXPECT_EQ(e.LeftGain().remaining, 2429u - 100);
    e.SetGainDb(-6.0);  // the same value: the ramp runs on
    chain.Process(std::vector<double>(100, 1.0));
    EXPECT_EQ(e.LeftGain().remaining, 2429u - 200);
    const double reached = e.LeftGain().current;
    e.SetGainDb(-12.0);  // a new value: the count starts again from where the gain stands
    const std::vector<double> out = chain.Process(std::vector<double>(100, 1.0));
    // The input is 1.0, so the first output is the gain the last cycle ended with, which shows
    // that the new ramp starts without a jump.
    EXPECT_EQ(out[0], reached);
    EXPECT_EQ(e.LeftGain().remaining, 2429u - 100);
}

TEST(GainElement, BalanceLawMuteAndPendingGain) {
    TestArranger a("Karbis", 48000, 1024);
    auto* in = a.Add<InputElement<double>>("in", 2u);
    auto* pre = a.Add<SimpleGainElement<double>>("pre", 2u);
    auto* g = a.Add<GainElement<double>>("gain", 2u, -40.0, 20.0, 1.5);
    auto* out = a.Add<OutputElement<double>>("out", 2u);
    pre->ConnectSource(in);
    g->ConnectSource(pre);
    out->ConnectSource(g);
    ASSERT_TRUE(a._FinalSetup());
    // The simple gain only notes its factor in the audio data and g multiplies it in: 0.8 * 0.5 =
    // 0.4.
    pre->SetGain(0.5);

    // 1024 frames of two interleaved channels: even indices are left and odd ones right, so 2046
    // and 2047 are the last frame.
    const std::vector<double> input(2048, 0.8);
    std::vector<double> output(2048);
    auto run = [&](int cycles) {
        for (int k = 0; k < cycles; ++k) {
            a._StartCycle();
            const void* i = input.data();
            void* o = output.data();
            a._SetCycleInputBuffers(&i);
            a._SetCycleOutputBuffers(&o);
            a._ProcessCycle();
        }
    };
    run(1);
    EXPECT_EQ(output[0], 0.4);  // the input block's pending gain is applied here
    EXPECT_EQ(g->GetAudioData().gain, 1.0);

    g->SetBalance(1.0);
    // Three cycles are 3072 frames, enough for the 2429 of a ramp; two would give only 2048.
    run(3);
    EXPECT_EQ(g->LeftGain().current, 0.0);
    EXPECT_EQ(g->RightGain().current, 2.0);
    EXPECT_EQ(output[2046], 0.0);
    EXPECT_EQ(output[2047], 0.8);

    g->SetGainDb(-6.0);
    g->SetBalance(0.5);
    g->SetMute(true);
    run(3);
    EXPECT_EQ(output[2046], 0.0);
    EXPECT_EQ(output[2047], 0.0);
    double value = 0;
    ASSERT_TRUE(g->GetParameterValue(0, value));
    EXPECT_EQ(value, -6.0);  // muting keeps gain and balance

    ASSERT_TRUE(g->SetParameterValue(2, int32_t(0)));
    run(3);
    const double v = dsp::DbToValue(-6.0);
    // A balance of 0.5 scales the left side by 1 - 0.5 and the right by 1 + 0.5, just as 1.0 gave
    // 0 and 2 above.
    EXPECT_EQ(g->LeftGain().current, 0.5 * v);
    EXPECT_EQ(g->RightGain().current, 1.5 * v);
}

TEST(GainElement, ParameterTablesOfMonoAndStereo) {
    TestArranger a;
    auto* mono = a.Add<GainElement<float>>("mono", 1u, -40.0f, 20.0f, 1.5f);
    auto* stereo = a.Add<GainElement<float>>("stereo", 2u, -30.0f, 10.0f, 1.5f);

    EXPECT_EQ(mono->GetNumberOfParameters(), 2u);
    EXPECT_EQ(mono->GetParameterName(0), "Gain");
    EXPECT_EQ(mono->GetParameterName(1), "Mute");
    EXPECT_EQ(mono->GetParameterType(0), ParameterType::Float32);
    EXPECT_EQ(mono->GetParameterType(1), ParameterType::Enum32);
    EXPECT_EQ(mono->GetParameterRange(1).i32.max, 1);
    EXPECT_EQ(mono->GetParameterGuiWidthFactor(0), 9.0f);
    EXPECT_EQ(mono->GetParameterGuiWidthFactor(1), 1.0f);
    EXPECT_NO_THROW(mono->SetDefaultParameterValues());
    EXPECT_EQ(mono->GetEnumParameterNumValues(1), 2u);
    EXPECT_EQ(mono->EnumParameterToValue(1, "Muted"), 1);
    // Names are matched with case, and an unknown name gives 0 instead of an exception.
    EXPECT_EQ(mono->EnumParameterToValue(1, "muted"), 0);
    EXPECT_EQ(mono->EnumParameterToValue(1, "On"), 0);
    EXPECT_EQ(mono->EnumParameterToString(1, 1), "Muted");
    // 5 lies above the maximum of 1; the write succeeds and the value reads back as 1.
    ASSERT_TRUE(mono->SetParameterValue(1, int32_t(5)));
    int32_t muted = 0;
    ASSERT_TRUE(mono->GetParameterValue(1, muted));
    EXPECT_EQ(muted, 1);
    try {
        mono->SetBalance(0.5f);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("attempt to set non-existing parameter (Balance)"));
    }

    EXPECT_EQ(stereo->GetNumberOfParameters(), 3u);
    EXPECT_EQ(stereo->GetParameterName(1), "Balance");
    EXPECT_EQ(stereo->GetParameterName(2), "Mute");
    EXPECT_EQ(stereo->GetParameterType(1), ParameterType::Float32);
    EXPECT_EQ(stereo->GetParameterRange(0).f32.min, -30.0f);
    EXPECT_EQ(stereo->GetParameterRange(0).f32.max, 10.0f);
    EXPECT_EQ(stereo->GetParameterRange(1).f32.min, -1.0f);
    EXPECT_EQ(stereo->GetParameterGuiWidthFactor(0), 7.4f);
    EXPECT_EQ(stereo->GetParameterGuiWidthFactor(2), 1.3f);
    EXPECT_EQ(stereo->GetGainMin(), -30.0f);
    EXPECT_EQ(stereo->GetDescription(), "Gain Element");
    EXPECT_EQ(stereo->GetElementType(), ElementType::Gain);
    try {
        (void)stereo->GetParameterName(3);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("wrong parameter index"));
    }
}

}  // namespace
}  // namespace audioprocessor_test
