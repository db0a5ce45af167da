#include <gtest/gtest.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "resample/audio_resampler.h"

namespace {

// Interleaved stereo sine of `frames` frames at `rate`, both channels equal.
std::vector<double> ResamplerTestSine(double frequency, double rate, size_t frames) {
    std::vector<double> samples(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = 0.5 * std::sin(2.0 * std::numbers::pi * frequency * double(i) / rate);
    return samples;
}

std::shared_ptr<dsp::IAudioResampler> StartedStereoDouble(double inRate, double outRate) {
    auto resampler = dsp::CreateAudioResamplerSoX();
    EXPECT_TRUE(resampler->SetPcmInFormat(unsigned(inRate), 2, 64, true));
    EXPECT_TRUE(resampler->SetPcmOutFormat(unsigned(outRate), 2, 64, true));
    EXPECT_TRUE(resampler->Start(0, false, 2.0));
    return resampler;
}

}  // namespace

TEST(AudioResampler, PutBeforeStartAndEmptyPuts) {
    auto resampler = dsp::CreateAudioResamplerSoX();
    const int16_t frame[2] = {};
    EXPECT_TRUE(resampler->Put(frame, 0));
    EXPECT_FALSE(resampler->Put(frame, 1));
    EXPECT_EQ(resampler->GetAvailableOutputSamples(), 0u);
    std::vector<uint8_t> out(64);
    EXPECT_FALSE(resampler->Get(out.data(), 0));  // empty store
}

TEST(AudioResampler, FormatTableAndRefusedPairs) {
    struct Case {
        unsigned bits;
        bool isFloat;
        bool accepted;
    } const cases[] = {{16, false, true}, {32, false, true}, {32, true, true}, {64, true, true},
                       {8, false, false}, {24, false, false}, {16, true, false}, {64, false, false}};
    for (const Case& c : cases) {
        auto resampler = dsp::CreateAudioResamplerSoX();
        EXPECT_EQ(resampler->SetPcmInFormat(44100, 3, c.bits, c.isFloat), c.accepted) << c.bits << " " << c.isFloat;
        EXPECT_EQ(resampler->SetPcmOutFormat(48000, 3, c.bits, c.isFloat), c.accepted);
        // A refused pair leaves 32-bit integers, with the rate and channel count kept: the
        // converter still starts and produces 3 x 4 bytes per frame.
        ASSERT_TRUE(resampler->Start(0, false, 2.0));
        std::vector<uint8_t> input(size_t(4410) * 3 * 8);
        ASSERT_TRUE(resampler->Put(input.data(), 4410));
        const unsigned long held = resampler->GetAvailableOutputSamples();
        EXPECT_GT(held, 0u);
        const unsigned bytes = c.accepted ? c.bits / 8 : 4;
        std::vector<uint8_t> out(size_t(held) * 3 * bytes + 1);
        EXPECT_TRUE(resampler->Get(out.data(), held));
    }
}

TEST(AudioResampler, StartChecksChannelCounts) {
    auto resampler = dsp::CreateAudioResamplerSoX();
    EXPECT_TRUE(resampler->Start(0, false, 2.0));  // both 0: stereo
    resampler->Reset();
    ASSERT_TRUE(resampler->SetPcmInFormat(48000, 1, 32, true));
    ASSERT_TRUE(resampler->SetPcmOutFormat(44100, 2, 32, true));
    EXPECT_FALSE(resampler->Start(0, false, 2.0));
    EXPECT_FALSE(resampler->Put("", 1));
}

TEST(AudioResampler, ConvertsSineToOutputRate) {
    auto resampler = StartedStereoDouble(44100, 48000);
    const std::vector<double> input = ResamplerTestSine(997.0, 44100, 44100);
    for (size_t offset = 0; offset < 44100; offset += 1000) {
        const size_t n = std::min<size_t>(1000, 44100 - offset);
        ASSERT_TRUE(resampler->Put(input.data() + 2 * offset, n));
    }
    ASSERT_TRUE(resampler->Flush());
    const unsigned long held = resampler->GetAvailableOutputSamples();
    EXPECT_GT(held, 47000u);
    EXPECT_LE(held, 48000u);
    const auto* out = static_cast<const double*>(resampler->GetPtrToOutSamples(held));
    ASSERT_NE(out, nullptr);
    // Past the filter's delay, the output is the same sine at the new rate (allowing the delay
    // as a phase): compare against the best-fitting phase via the analytic correlation.
    const long long delay = resampler->GetDelay();
    double sumSin = 0, sumCos = 0, energy = 0;
    const size_t first = size_t(delay) + 1000, last = 46000;
    for (size_t i = first; i < last; ++i) {
        const double phase = 2.0 * std::numbers::pi * 997.0 * double(i) / 48000.0;
        sumSin += out[2 * i] * std::sin(phase);
        sumCos += out[2 * i] * std::cos(phase);
        energy += out[2 * i] * out[2 * i];
        EXPECT_EQ(out[2 * i], out[2 * i + 1]);
    }
    const double n = double(last - first);
    const double amplitude = 2.0 * std::hypot(sumSin, sumCos) / n;
    EXPECT_NEAR(amplitude, 0.5, 0.005);
    EXPECT_NEAR(energy / n, 0.125, 0.002);  // nothing but that sine
}

TEST(AudioResampler, StoreOperations) {
    auto resampler = StartedStereoDouble(48000, 48000);
    std::vector<double> input = ResamplerTestSine(1000, 48000, 4800);
    ASSERT_TRUE(resampler->Put(input.data(), 4800));
    const unsigned long held = resampler->GetAvailableOutputSamples();
    ASSERT_GT(held, 100u);
    EXPECT_EQ(resampler->GetPtrToOutSamples(held + 1), nullptr);
    const void* oldest = resampler->GetPtrToOutSamples(held);
    ASSERT_NE(oldest, nullptr);
    std::vector<double> two(4);
    std::vector<double> expected(static_cast<const double*>(oldest), static_cast<const double*>(oldest) + 8);
    ASSERT_TRUE(resampler->Get(two.data(), 2));
    EXPECT_EQ(two, std::vector<double>(expected.begin(), expected.begin() + 4));
    EXPECT_EQ(resampler->GetAvailableOutputSamples(), held - 2);
    EXPECT_EQ(static_cast<const double*>(resampler->GetPtrToOutSamples(1))[0], expected[4]);
    EXPECT_TRUE(resampler->DropSamples(held - 2));  // exactly what is held
    EXPECT_EQ(resampler->GetAvailableOutputSamples(), 0u);
    ASSERT_TRUE(resampler->Put(input.data(), 4800));
    const unsigned long again = resampler->GetAvailableOutputSamples();
    EXPECT_FALSE(resampler->DropSamples(again + 1));  // more than held: emptied, false
    EXPECT_EQ(resampler->GetAvailableOutputSamples(), 0u);
}

TEST(AudioResampler, FlushDrainsIntoReservationAndClearForgets) {
    auto resampler = StartedStereoDouble(44100, 48000);
    std::vector<double> input = ResamplerTestSine(440, 44100, 4410);
    ASSERT_TRUE(resampler->Put(input.data(), 4410));
    const unsigned long held = resampler->GetAvailableOutputSamples();
    std::vector<double> out(size_t(held) * 2);
    ASSERT_TRUE(resampler->Get(out.data(), held));
    ASSERT_TRUE(resampler->Flush());
    const unsigned long tail = resampler->GetAvailableOutputSamples();
    EXPECT_GT(tail, 0u);  // the filter's delay comes out at the end
    EXPECT_NEAR(double(held + tail), 4800.0, 2.0);

    // After Clear the converter starts over: same input, same output.
    resampler->Clear();
    EXPECT_EQ(resampler->GetAvailableOutputSamples(), 0u);
    ASSERT_TRUE(resampler->Put(input.data(), 4410));
    ASSERT_EQ(resampler->GetAvailableOutputSamples(), held);
    std::vector<double> again(size_t(held) * 2);
    ASSERT_TRUE(resampler->Get(again.data(), held));
    EXPECT_EQ(again, out);
}

TEST(AudioResampler, PrefillAddsSilenceInFront) {
    auto resampler = dsp::CreateAudioResamplerSoX();
    // 16-bit output would be dithered; float shows the silence as it is.
    ASSERT_TRUE(resampler->SetPcmInFormat(48000, 2, 16, false));
    ASSERT_TRUE(resampler->SetPcmOutFormat(48000, 2, 32, true));
    ASSERT_TRUE(resampler->Start(10000, false, 2.0));  // more than one 4096-byte block
    ASSERT_TRUE(resampler->Flush());
    const unsigned long held = resampler->GetAvailableOutputSamples();
    EXPECT_GT(held, 9000u);
    const auto* out = static_cast<const float*>(resampler->GetPtrToOutSamples(held));
    ASSERT_NE(out, nullptr);
    for (unsigned long i = 0; i < held * 2; ++i)
        ASSERT_EQ(out[i], 0.0f);
}

namespace {

// What libsoxr gives for the whole input in one call, with the converter's own settings.
std::vector<double> ResamplerOneShot(const std::vector<double>& input, double inRate, double outRate) {
    const size_t inFrames = input.size() / 2;
    std::vector<double> out(size_t(double(inFrames) * outRate / inRate + 64) * 2);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    size_t used = 0, done = 0;
    const soxr_error_t error = soxr_oneshot(inRate, outRate, 2, input.data(), inFrames, &used, out.data(),
                                            out.size() / 2, &done, &io, &quality, &runtime);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(used, inFrames);
    out.resize(done * 2);
    return out;
}

}  // namespace

// The tail that libsoxr holds at the end of the input comes out whole, whether the caller kept
// all output in the store (little spare room left by the last Put) or took it out as it came.
TEST(AudioResampler, FlushGivesTheWholeTailLikeOneShot) {
    const std::vector<double> input = ResamplerTestSine(997.0, 44100, 44100);
    const std::vector<double> expected = ResamplerOneShot(input, 44100, 48000);
    ASSERT_GT(expected.size(), 47000u * 2);
    for (const bool takeAsItComes : {false, true}) {
        SCOPED_TRACE(takeAsItComes ? "taken after every Put" : "kept in the store");
        auto resampler = StartedStereoDouble(44100, 48000);
        std::vector<double> got;
        auto take = [&] {
            const unsigned long held = resampler->GetAvailableOutputSamples();
            if (held == 0)
                return;
            const auto* p = static_cast<const double*>(resampler->GetPtrToOutSamples(held));
            got.insert(got.end(), p, p + size_t(held) * 2);
            ASSERT_TRUE(resampler->DropSamples(held));
        };
        for (size_t offset = 0; offset < 44100; offset += 1024) {
            ASSERT_TRUE(resampler->Put(input.data() + 2 * offset, std::min<size_t>(1024, 44100 - offset)));
            if (takeAsItComes)
                take();
        }
        ASSERT_TRUE(resampler->Flush());
        take();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], expected[i], 1e-6) << "sample " << i;
    }
}

// libsoxr takes no input once told that the input has ended: Put refuses at once instead of
// feeding it, and Clear starts the converter over.
TEST(AudioResampler, PutAfterFlushRefusedUntilClear) {
    auto resampler = StartedStereoDouble(44100, 48000);
    const std::vector<double> input = ResamplerTestSine(440, 44100, 1024);
    ASSERT_TRUE(resampler->Put(input.data(), 1024));
    ASSERT_TRUE(resampler->Flush());
    const unsigned long held = resampler->GetAvailableOutputSamples();
    EXPECT_FALSE(resampler->Put(input.data(), 1024));
    EXPECT_EQ(resampler->GetAvailableOutputSamples(), held);
    EXPECT_TRUE(resampler->Flush());  // nothing more to drain
    EXPECT_EQ(resampler->GetAvailableOutputSamples(), held);
    resampler->Clear();
    EXPECT_TRUE(resampler->Put(input.data(), 1024));
    EXPECT_GT(resampler->GetAvailableOutputSamples(), 0u);
}

// A variable-rate converter driven to either side of 1 stays inside the store it reserved
// (AddressSanitizer checks every write) and gives about input / ratio frames.
TEST(AudioResampler, VariableRateStaysInsideItsStore) {
    for (const double ratio : {1.9, 1.0 / 1.9}) {
        SCOPED_TRACE(ratio);
        auto resampler = dsp::CreateAudioResamplerSoX();
        ASSERT_TRUE(resampler->SetPcmInFormat(44100, 2, 32, true));
        ASSERT_TRUE(resampler->SetPcmOutFormat(48000, 2, 32, true));
        ASSERT_TRUE(resampler->Start(0, true, 2.0));
        ASSERT_TRUE(resampler->SetIoRatio(ratio, 0));
        std::vector<float> block(1024 * 2);
        for (size_t i = 0; i < 1024; ++i)
            block[2 * i] = block[2 * i + 1] = 0.25f * float(std::sin(0.05 * double(i)));
        unsigned long total = 0;
        for (int n = 0; n < 50; ++n) {
            ASSERT_TRUE(resampler->Put(block.data(), 1024));
            total += resampler->GetAvailableOutputSamples();
            ASSERT_TRUE(resampler->DropSamples(resampler->GetAvailableOutputSamples()));
        }
        ASSERT_TRUE(resampler->Flush());
        total += resampler->GetAvailableOutputSamples();
        EXPECT_NEAR(double(total), 50.0 * 1024.0 / ratio, 50.0 * 1024.0 / ratio * 0.02);
    }
}
