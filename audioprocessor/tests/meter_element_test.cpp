/*
 * Feeds sine blocks through small element graphs and checks what the metering elements write into
 * result records. Each test connects its elements, calls _FinalSetup() and then runs cycles
 * through RunMeterCycle, which hands over one input block and the records to fill. Records are
 * prefilled with recognisable values, so a field that a meter skips can be told from one it sets
 * to its floor. The last test changes the configuration from a second thread while the cycles go
 * on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "audioprocessor/input-output-elements.h"
#include "audioprocessor/meter-elements.h"
#include "audioprocessor/simple-gain-element.h"
#include "signal_levels.h"
#include "test_elements.h"

namespace audioprocessor_test {
namespace {

constexpr uint32_t kMeterRate = 48000;
// 10 ms at 48 kHz. A 1000 Hz tone fits exactly ten times, so feeding the same block again
// continues it without a step.
constexpr uint32_t kMeterCycle = 480;

// With this configuration a meter writes floor values instead of measurements.
dsp::AudioUniMeterConfig ClearedConfig() {
    dsp::AudioUniMeterConfig c{};
    return c.Clear();
}
// The configuration the tests use when peaks, RMS and correlation are to be measured.
dsp::AudioUniMeterConfig FullConfig() {
    dsp::AudioUniMeterConfig c{};
    return c.Init();
}

// A record whose fields no measurement writes: what a meter leaves alone stays visible.
MeterResultData Untouched() {
    MeterResultData r;
    // 1.0 and 7 differ from the floor of -6140 and from the flags 0 and 1 that the tests look for.
    r.loudness = {1.0, 1.0, 7};
    for (int c = 0; c < 2; ++c)
        r.plainPeak[c] = r.truePeak[c] = r.rms[c] = 1.0;
    r.correlation = 0.5;
    return r;
}

// Runs one cycle. Buffers are set between _StartCycle() and _ProcessCycle(), and `records` needs
// one entry for each meter that takes a record, in the order the meters were added.
void RunMeterCycle(AArranger& a, const void* input, std::vector<MeterResultData*> records) {
    a._StartCycle();
    // The graphs here have a single input, so the address of the one pointer serves as the array
    // of inputs.
    a._SetCycleInputBuffers(&input);
    a._SetCycleOutputBuffers(nullptr);
    // The arranger takes an array of void*, and a MeterResultData** does not convert to void**,
    // hence the copy. It has to live until the cycle has been processed.
    std::vector<void*> buffers(records.begin(), records.end());
    a._SetCycleMeasureBuffers(buffers.data());
    a._ProcessCycle();
}

TEST(UniMeterElement, ClearedConfigurationWritesFloorsUntilConfigured) {
    TestArranger a("Karbis", kMeterRate, kMeterCycle);
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* m = a.Add<UniMeterElement<float>>("meter", ClearedConfig());
    m->ConnectSource(in);
    ASSERT_TRUE(a._FinalSetup());
    EXPECT_EQ(m->GetElementType(), ElementType::UniMeter);
    EXPECT_EQ(m->GetDescription(), "Metering Point Element");

    const std::vector<float> signal = SineSignal<float>(1000, kMeterRate, kMeterCycle, 2);
    MeterResultData r = Untouched();
    for (int k = 0; k < 3; ++k)
        RunMeterCycle(a, signal.data(), {&r});
    // The prefilled 1.0 is gone: a cleared meter does write its record, with floors, a correlation
    // of 0 and the flag set to 1.
    EXPECT_EQ(r.loudness.momentary, -6140.0);
    EXPECT_EQ(r.loudness.shortTerm, -6140.0);
    EXPECT_EQ(r.loudness.flag, 1);
    EXPECT_EQ(r.correlation, 0.0);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(r.plainPeak[c], -6140.0);
        EXPECT_EQ(r.truePeak[c], -6140.0);
        EXPECT_EQ(r.rms[c], -6140.0);
    }

    const dsp::AudioUniMeterConfig full = FullConfig();
    // Configuring after the setup is allowed, and the next cycle already measures with it.
    m->ConfigureMeter(&full);
    RunMeterCycle(a, signal.data(), {&r});
    // A sine of amplitude 1 peaks at 0 dB, and identical channels correlate with 1.
    EXPECT_NEAR(r.plainPeak[0], 0.0, 0.01);
    EXPECT_NEAR(r.correlation, 1.0, 1e-6);
}

TEST(UniMeterElement, PendingGainOfTheBlockRaisesThePeaks) {
    TestArranger a("Karbis", kMeterRate, kMeterCycle);
    auto* in = a.Add<InputElement<double>>("in", 2u);
    auto* gain = a.Add<SimpleGainElement<double>>("gain", 2u);
    auto* direct = a.Add<UniMeterElement<double>>("direct", FullConfig());
    auto* behind = a.Add<UniMeterElement<double>>("behind", FullConfig());
    gain->ConnectSource(in);
    direct->ConnectSource(in);
    behind->ConnectSource(gain);
    ASSERT_TRUE(a._FinalSetup());
    // The gain element does not rewrite the samples; the gain travels with the block and the meter
    // behind it has to add it.
    gain->SetGainDb(6.0);

    // The loop below scales the odd samples, the second channel, by 0.25, which is about -12 dB.
    // Swapped channels would then fail the 11 dB check further down.
    std::vector<double> signal = SineSignal<double>(997, kMeterRate, kMeterCycle, 2);
    for (size_t i = 1; i < signal.size(); i += 2)
        signal[i] *= 0.25;
    MeterResultData rd = Untouched(), rb = Untouched();
    for (int k = 0; k < 4; ++k)
        RunMeterCycle(a, signal.data(), {&rd, &rb});
    for (int c = 0; c < 2; ++c) {
        // Both meters see the same samples, so only the gain separates them and the tolerance can
        // be tiny.
        EXPECT_NEAR(rb.plainPeak[c] - rd.plainPeak[c], 6.0, 1e-9) << c;
        EXPECT_NEAR(rb.truePeak[c] - rd.truePeak[c], 6.0, 1e-9) << c;
        EXPECT_NEAR(rb.rms[c] - rd.rms[c], 6.0, 1e-9) << c;
    }
    EXPECT_GT(rd.plainPeak[0], rd.plainPeak[1] + 11.0);
    EXPECT_EQ(gain->GetAudioData().data, signal.data());  // the meter read the samples in place
}

TEST(UniMeterElement, ChannelCountsAndTheNullAndTestMeters) {
    {
        TestArranger a("Karbis", kMeterRate, kMeterCycle);
        auto* in = a.Add<InputElement<float>>("in", 3u);
        auto* m = a.Add<UniMeterElement<float>>("meter", FullConfig());
        m->ConnectSource(in);
        // Three channels can be connected; it is the final setup that refuses them.
        EXPECT_FALSE(a._FinalSetup());
    }
    TestArranger a("Karbis", kMeterRate, kMeterCycle);
    auto* in = a.Add<InputElement<float>>("in", 1u);
    auto* dbl = a.Add<DoublerElement<float>>("dbl", 1u);
    auto* m = a.Add<UniMeterElement<float>>("meter", FullConfig());
    auto* null = a.Add<NullUniMeterElement<float>>("null", FullConfig());
    auto* tester = a.Add<TestUniMeterElement<float>>("tester");
    dbl->ConnectSource(in);
    m->ConnectSource(in);
    null->ConnectSource(dbl);
    tester->ConnectSource(in);
    ASSERT_TRUE(a._FinalSetup());
    EXPECT_EQ(m->GetDestNumChans(), 1u);
    m->ConnectSource(nullptr);  // keeps the count
    EXPECT_EQ(m->GetDestNumChans(), 1u);
    // Connected again because the cycle below needs a source for this meter.
    m->ConnectSource(in);
    EXPECT_EQ(null->GetElementType(), ElementType::NullUniMeter);
    // Explains the single record below: the null meter asks for none, and the test meter keeps its
    // result in itself.
    EXPECT_FALSE(null->IsMeasureBufferNeeded());
    EXPECT_EQ(tester->GetDescription(), "Test Metering Point Element");
    EXPECT_EQ(tester->GetMeterResult()->plainPeak[0], -6140.0);  // starts cleared
    EXPECT_EQ(tester->GetMeterResult()->loudness.flag, 0);

    const std::vector<float> signal = SineSignal<float>(1000, kMeterRate, kMeterCycle, 1);
    MeterResultData r = Untouched();
    RunMeterCycle(a, signal.data(), {&r});  // only the plain meter takes a record
    EXPECT_EQ(dbl->provides, 1);            // the null meter ran its branch
    EXPECT_NEAR(r.plainPeak[0], 0.0, 0.01);
    // The RMS of a full-scale sine is 1/sqrt(2), and 20 * log10(0.7071) = -3.01 dB.
    EXPECT_NEAR(r.rms[0], -3.01, 0.05);
    // With a mono source the second channel's fields keep the 1.0 they were filled with.
    EXPECT_EQ(r.plainPeak[1], 1.0);
    EXPECT_EQ(r.truePeak[1], 1.0);
    EXPECT_EQ(r.rms[1], 1.0);
    EXPECT_NEAR(tester->GetMeterResult()->plainPeak[0], 0.0, 0.01);
}

// Reconfiguring from a control thread while cycles run: the handshake keeps the two apart
// (ThreadSanitizer sees every overlap).
TEST(UniMeterElement, ConfigureFromAnotherThreadDuringCycles) {
    TestArranger a("Karbis", kMeterRate, 64);
    auto* in = a.Add<InputElement<float>>("in", 2u);
    auto* m = a.Add<UniMeterElement<float>>("meter", FullConfig());
    m->ConnectSource(in);
    ASSERT_TRUE(a._FinalSetup());
    const std::vector<float> signal = SineSignal<float>(1000, kMeterRate, 64, 2);

    std::atomic<bool> done{false};
    std::atomic<int> configured{0};
    std::thread control([&] {
        dsp::AudioUniMeterConfig configs[2] = {FullConfig(), FullConfig()};
        // Both configurations measure the plain peak, so the check in the cycle loop holds
        // whichever is active.
        configs[1].componentMask = dsp::kUniMeterPlainPeak | dsp::kUniMeterRms;
        // The upper limit ends the thread even if `done` were never set.
        for (int k = 0; !done.load() && k < 100000; ++k) {
            m->ConfigureMeter(&configs[k % 2]);
            configured.fetch_add(1);
        }
    });
    // Skipped cycles leave the record as it was: it starts cleared.
    MeterResultData r;
    r.Clear();
    bool sound = true;
    for (int k = 0; k < 10000 && sound; ++k) {
        RunMeterCycle(a, signal.data(), {&r});
        // The floor is finite and passes too, so skipped cycles do no harm. The first bad value
        // ends the loop.
        sound = std::isfinite(r.plainPeak[0]) && r.plainPeak[0] <= 0.01;
    }
    // Set before the join, which would otherwise wait for the remaining rounds. Nothing between
    // starting and joining the thread may return early: destroying a joinable std::thread
    // terminates the program.
    done.store(true);
    control.join();
    EXPECT_TRUE(sound) << r.plainPeak[0];
    EXPECT_GT(configured.load(), 0);
}

}  // namespace
}  // namespace audioprocessor_test
