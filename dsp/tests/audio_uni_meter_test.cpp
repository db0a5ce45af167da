/*
 * Feeds tones of known level to the meter through its interface and compares the peak, true peak,
 * RMS, loudness and correlation readings with values worked out by hand. A reading of -6140 dB
 * means that nothing was measured. Peak reads and the loudness update flag are used up by reading,
 * so the order of reads and feeds within a test matters. The last test brackets the meter's calls
 * with AllocationCount, which relies on the replaced operator new of the test program.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "allocation_counter.h"
#include "meter_signals.h"
#include "meters/audio_uni_meter.h"

namespace dsp_test::audio_uni_meter_test {
namespace {

using meter_signals::SteppedSignal;

// `seconds` of the 1 kHz tone at `dbfs` on every channel.
std::vector<float> Tone(std::uint32_t rate, std::uint32_t channels, double dbfs, double seconds) {
    SteppedSignal s = SteppedSignal::Sine(rate, channels, {{dbfs, seconds}});
    // Rounded rather than cut off, so a product a hair below a whole number loses no frame.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    s.Next(frames);
    return std::vector<float>(s.data(), s.data() + frames * channels);
}

std::unique_ptr<dsp::IAudioUniMeter> StartedMeter(const dsp::AudioUniMeterConfig& config) {
    auto meter = dsp::CreateAudioUniMeter(&config);
    meter->Start();
    return meter;
}

void Feed(dsp::IAudioUniMeter& m, const std::vector<float>& v, std::uint32_t rate, std::uint32_t channels,
          double gainDb = 0.0, const double* weights = nullptr) {
    // The frame count comes from the vector's length, so `v` must hold whole frames of `channels`
    // samples. `weights` holds one dB value per channel, null for none, while `gainDb` raises the
    // channels together.
    m.ProcessAudioData(v.data(), static_cast<std::uint32_t>(v.size() / channels), rate, channels, 32, true, weights,
                       gainDb);
}

TEST(AudioUniMeter, ConfigurationRecords) {
    dsp::AudioUniMeterConfig c;
    c.Init();
    EXPECT_EQ(c.componentMask, 127u);
    EXPECT_EQ(c.rmsWindowMs, 300u);
    EXPECT_EQ(c.correlationTimeMs, 300u);
    EXPECT_EQ(c.loudnessHistorySeconds, 86400u);
    EXPECT_EQ(c.floorDb, -6140.0);
    // Clear empties the mask and the window but keeps the floor and the correlation pair 0 and 1.
    c.Clear();
    EXPECT_EQ(c.componentMask, 0u);
    EXPECT_EQ(c.rmsWindowMs, 0u);
    EXPECT_EQ(c.floorDb, -6140.0);
    EXPECT_EQ(c.correlationChannelA, 0u);
    EXPECT_EQ(c.correlationChannelB, 1u);
    // Starts from values other than the cleared ones, so a field that Clear skipped would show.
    dsp::LoudnessValuesMS v{1, 2, 3};
    EXPECT_EQ(v.Clear().momentary, -6140.0);
    EXPECT_EQ(v.shortTerm, -6140.0);
    EXPECT_EQ(v.flag, 0);
}

TEST(AudioUniMeter, ClearedConfigurationMeasuresNothing) {
    dsp::AudioUniMeterConfig c;
    auto meter = StartedMeter(c.Clear());
    Feed(*meter, Tone(48000, 2, -6, 1), 48000, 2);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(meter->GetPlainPeak(ch), -6140.0);
        EXPECT_EQ(meter->GetTruePeak(ch), -6140.0);
        EXPECT_EQ(meter->GetRmsValue(ch), -6140.0);
    }
    dsp::LoudnessValuesMS v;
    meter->GetLoudnessValuesMS(v.Clear());
    EXPECT_EQ(v.momentary, -6140.0);
    EXPECT_EQ(v.shortTerm, -6140.0);
    // The flag rises although both loudness values stay at -6140: it tells that blocks went by,
    // not that a loudness was measured.
    EXPECT_EQ(v.flag, 1);
    EXPECT_EQ(meter->GetCorrelation(), 0.0);
    EXPECT_EQ(meter->GetIntegratedLoudness(), -6140.0);
    // Components given later measure from then on.
    c.Init();
    meter->MeterConfigure(&c);
    meter->ClearEverything();
    meter->Start();
    Feed(*meter, Tone(48000, 2, -6, 1), 48000, 2);
    EXPECT_NEAR(meter->GetPlainPeak(0), -6.0, 0.01);
    // Tone writes the same samples to both channels, hence +1.
    EXPECT_NEAR(meter->GetCorrelation(), 1.0, 1e-9);
}

TEST(AudioUniMeter, GainAndWeightsRaiseTheLevels) {
    dsp::AudioUniMeterConfig c;
    c.Init();
    auto plain = StartedMeter(c), raised = StartedMeter(c), weighted = StartedMeter(c);
    // 3.2 s is longer than the 3 s window of the short-term loudness, so that window is full of
    // tone when read.
    const std::vector<float> tone = Tone(48000, 2, -12, 3.2);
    const double weights[2] = {0.0, -3.0};
    Feed(*plain, tone, 48000, 2);
    Feed(*raised, tone, 48000, 2, 6.0);
    Feed(*weighted, tone, 48000, 2, 0.0, weights);
    EXPECT_NEAR(plain->GetPlainPeak(0), -12.0, 0.01);
    EXPECT_NEAR(plain->GetTruePeak(0), -12.0, 0.05);
    // The RMS of a sine lies 3.01 dB below its peak.
    EXPECT_NEAR(plain->GetRmsValue(0), -15.01, 0.01);
    // The reads above restarted the holds of `plain`. It is cleared and fed again so that the
    // comparisons below see the same tone in each of the three meters.
    plain->ClearEverything();
    Feed(*plain, tone, 48000, 2);
    dsp::LoudnessValuesMS a, b;
    plain->GetLoudnessValuesMS(a);
    raised->GetLoudnessValuesMS(b);
    // Each channel's power is 3.01 dB below its peak, and the sum of two equal channels adds those
    // 3.01 dB back.
    EXPECT_NEAR(a.shortTerm, -12.0, 0.1);  // stereo tone: loudness = its peak level
    EXPECT_NEAR(b.momentary - a.momentary, 6.0, 1e-6);
    EXPECT_NEAR(b.shortTerm - a.shortTerm, 6.0, 1e-6);
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        const double p = plain->GetPlainPeak(ch), t = plain->GetTruePeak(ch), r = plain->GetRmsValue(ch);
        EXPECT_NEAR(raised->GetPlainPeak(ch) - p, 6.0, 1e-9);
        EXPECT_NEAR(raised->GetTruePeak(ch) - t, 6.0, 1e-9);
        EXPECT_NEAR(raised->GetRmsValue(ch) - r, 6.0, 1e-9);
        EXPECT_NEAR(weighted->GetPlainPeak(ch) - p, weights[ch], 1e-9);
    }
    // one channel 3 dB down: the stereo power falls to (1 + 10^-0.3) / 2
    dsp::LoudnessValuesMS w;
    weighted->GetLoudnessValuesMS(w);
    // (1 + 0.501) / 2 = 0.7506, a drop of about 1.25 dB.
    EXPECT_NEAR(w.shortTerm - a.shortTerm, 10 * std::log10((1 + std::pow(10.0, -0.3)) / 2), 1e-6);
}

TEST(AudioUniMeter, ReadsRestartTheHoldAndTheFloorApplies) {
    dsp::AudioUniMeterConfig c;
    c.Init();
    // The floor is a threshold, not a replacement value: levels under -40 read as -6140, not as
    // -40.
    c.floorDb = -40;
    auto meter = StartedMeter(c);
    Feed(*meter, Tone(48000, 2, -3, 0.1), 48000, 2);
    // The quieter tone comes second, so a meter that showed just the latest block would read -20
    // below.
    Feed(*meter, Tone(48000, 2, -20, 0.1), 48000, 2);
    EXPECT_NEAR(meter->GetPlainPeak(0), -3.0, 0.01);  // the loudest since the last read
    Feed(*meter, Tone(48000, 2, -20, 0.1), 48000, 2);
    EXPECT_NEAR(meter->GetPlainPeak(0), -20.0, 0.01);
    EXPECT_EQ(meter->GetPlainPeak(0), -6140.0);  // nothing since the last read
    // Reading the plain peak of channel 0 three times has left this hold alone: it still has the
    // -3 dBFS of the first feed.
    EXPECT_NEAR(meter->GetTruePeak(1), -3.0, 0.05);  // every channel holds apart
    EXPECT_EQ(meter->GetTruePeak(1), -6140.0);
    Feed(*meter, Tone(48000, 2, -50, 0.1), 48000, 2);
    EXPECT_EQ(meter->GetPlainPeak(0), -6140.0);  // below the floor
    EXPECT_EQ(meter->GetPlainPeak(2), -6140.0);  // no such channel
    Feed(*meter, Tone(48000, 2, -10, 0.1), 48000, 2);
    meter->ClearMaxValues();
    EXPECT_EQ(meter->GetPlainPeak(0), -6140.0);
    // The loudness update flag follows the 100 ms blocks.
    dsp::LoudnessValuesMS v;
    // The first read uses up the flag raised by the feeds above, so the second finds 0. The 0.1 s
    // fed after that completes one 100 ms block and raises it again.
    meter->GetLoudnessValuesMS(v);
    meter->GetLoudnessValuesMS(v);
    EXPECT_EQ(v.flag, 0);
    Feed(*meter, Tone(48000, 2, -10, 0.1), 48000, 2);
    meter->GetLoudnessValuesMS(v);
    EXPECT_EQ(v.flag, 1);
}

TEST(AudioUniMeter, FormatChangesResetAndOversizedBlocksAreCounted) {
    dsp::AudioUniMeterConfig c;
    c.Init();
    auto meter = StartedMeter(c);
    Feed(*meter, Tone(48000, 2, -10, 3.5), 48000, 2);
    dsp::LoudnessValuesMS v;
    meter->GetLoudnessValuesMS(v);
    EXPECT_NEAR(v.shortTerm, -10.0, 0.1);
    // 0.05 s is half a 100 ms block, so after the restart no loudness block is complete; a history
    // kept from 48000 Hz would still read about -10.
    Feed(*meter, Tone(44100, 2, -10, 0.05), 44100, 2);  // another rate: the loudness restarts
    meter->GetLoudnessValuesMS(v);
    EXPECT_EQ(v.momentary, -6140.0);
    EXPECT_EQ(v.shortTerm, -6140.0);
    Feed(*meter, Tone(44100, 1, -10, 0.05), 44100, 1);  // mono: channel 1 is not measured
    EXPECT_NEAR(meter->GetPlainPeak(0), -10.0, 0.01);
    // The stereo block before held -10 here unread, so the change to mono has dropped it.
    // Correlation reads 0 because its second channel is missing.
    EXPECT_EQ(meter->GetPlainPeak(1), -6140.0);
    EXPECT_EQ(meter->GetCorrelation(), 0.0);

    const std::vector<float> nine(9 * 480, 0.5f);
    // Nine channels are one more than the meter takes, and 12-bit samples are no known format.
    // Both blocks are counted and left unmeasured: samples of 0.5 would otherwise read as about -6
    // dB.
    meter->ProcessAudioData(nine.data(), 480, 48000, 9, 32, true, nullptr, 0.0);
    meter->ProcessAudioData(nine.data(), 480, 48000, 2, 12, false, nullptr, 0.0);
    EXPECT_EQ(meter->GetIgnoredBlocks(), 2u);
    EXPECT_EQ(meter->GetPlainPeak(0), -6140.0);

    // Eight channels of 16-bit samples read like the same float samples.
    std::vector<short> pcm(8 * 4800);
    std::vector<float> pcmFloat(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        // A sawtooth of 50 frames from -7500 to 7200, moved up by 100 per channel. The sum is
        // unsigned and wraps below zero; the cast to short brings the negative value back, so
        // sample 0 is -7500.
        pcm[i] = static_cast<short>(((i / 8) % 50) * 300 - 7500 + static_cast<int>(i % 8) * 100);
        pcmFloat[i] = static_cast<float>(pcm[i] / 32768.0);
    }
    auto other = StartedMeter(c);
    meter->ProcessAudioData(pcm.data(), 4800, 48000, 8, 16, false, nullptr, 0.0);
    other->ProcessAudioData(pcmFloat.data(), 4800, 48000, 8, 32, true, nullptr, 0.0);
    for (std::uint32_t ch = 0; ch < 8; ++ch) {
        EXPECT_NEAR(meter->GetPlainPeak(ch), other->GetPlainPeak(ch), 1e-6) << ch;
        EXPECT_NEAR(meter->GetRmsValue(ch), other->GetRmsValue(ch), 1e-6) << ch;
        EXPECT_NEAR(meter->GetTruePeak(ch), other->GetTruePeak(ch), 1e-6) << ch;
    }
    EXPECT_EQ(meter->GetIgnoredBlocks(), 2u);
}

TEST(AudioUniMeter, CorrelationPairAndIntegratedValues) {
    dsp::AudioUniMeterConfig c;
    c.Init();
    c.correlationChannelA = 0;
    c.correlationChannelB = 2;
    auto meter = StartedMeter(c);
    std::vector<float> v = Tone(48000, 3, -20, 4);
    // Inverts channel 2 alone. The default pair 0 and 1 would still read +1, so -1 shows that the
    // configured pair is used.
    for (std::size_t i = 2; i < v.size(); i += 3) {
        v[i] = -v[i];
    }
    Feed(*meter, v, 48000, 3);
    EXPECT_NEAR(meter->GetCorrelation(), -1.0, 1e-9);
    // Three equal channels carry 1.5 times the power of two: -20 + 1.76 = -18.24.
    EXPECT_NEAR(meter->GetIntegratedLoudness(), -20.0 + 10 * std::log10(1.5), 0.1);  // three channels
    EXPECT_NEAR(meter->GetLoudnessRange(), 0.0, 0.1);
    meter->implClearIntegralValues();
    EXPECT_EQ(meter->GetIntegratedLoudness(), -6140.0);
}

// Storage comes at construction and MeterConfigure: measuring and reading allocate nothing, in
// any format up to eight channels, across format changes.
TEST(AudioUniMeter, MeasuringAndReadingAllocateNothing) {
    dsp::AudioUniMeterConfig c;
    c.Init();
    auto meter = StartedMeter(c);
    // The inputs are built before the count is taken, since the vectors allocate too.
    const std::vector<float> stereo = Tone(48000, 2, -10, 0.5), mono = Tone(44100, 1, -10, 0.5);
    const std::vector<double> wide(8 * 9600, 0.25);
    const std::vector<short> pcm(2 * 9600, 1000);
    const std::vector<float> nine(9 * 480, 0.5f);
    const double weights[8] = {};
    dsp::LoudnessValuesMS v;
    const std::uint64_t before = AllocationCount();
    // The second round goes from 192000 Hz back to 48000 Hz and runs on a meter that was cleared
    // and restarted, which the first round does not cover.
    for (int round = 0; round < 2; ++round) {
        meter->ProcessAudioData(stereo.data(), 24000, 48000, 2, 32, true, nullptr, 0.0);
        meter->ProcessAudioData(mono.data(), 22050, 44100, 1, 32, true, weights, 3.0);
        meter->ProcessAudioData(wide.data(), 9600, 96000, 8, 64, true, weights, 0.0);
        meter->ProcessAudioData(pcm.data(), 9600, 192000, 2, 16, false, nullptr, 0.0);
        meter->ProcessAudioData(nine.data(), 480, 48000, 9, 32, true, nullptr, 0.0);
        for (std::uint32_t ch = 0; ch < 8; ++ch) {
            meter->GetPlainPeak(ch);
            meter->GetTruePeak(ch);
            meter->GetRmsValue(ch);
        }
        meter->GetLoudnessValuesMS(v);
        meter->GetCorrelation();
        meter->GetIntegratedLoudness();
        meter->GetLoudnessRange();
        meter->ClearMaxValues();
        meter->ClearEverything();
        meter->implClearIntegralValues();
        meter->Start();
    }
    EXPECT_EQ(AllocationCount(), before);
    // One nine-channel block per round; the count outlasts ClearEverything.
    EXPECT_EQ(meter->GetIgnoredBlocks(), 2u);
    // The count does see allocations: making a meter takes some.
    auto another = dsp::CreateAudioUniMeter(&c);
    EXPECT_GT(AllocationCount(), before);
}

}  // namespace
}  // namespace dsp_test::audio_uni_meter_test
