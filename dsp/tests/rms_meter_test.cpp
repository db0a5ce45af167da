/*
 * Pushes blocks of known level into the RMS meter and compares window size, channel levels and
 * indicator with values worked out by hand or summed afresh. Sine and PushFloat supply interleaved
 * float input; the tests of other sample formats lay out raw bytes and call PushData themselves.
 * Scenarios start with a new meter, because earlier pushes stay in the sliding window and the
 * indicator moves on from its last value. Many comparisons are exact, so a change in the meter's
 * scaling or summing can fail here even if it is tiny.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "meters/rms_meter.h"

namespace dsp_test::rms_meter_test {
namespace {

// Writes the same sample to all channels of a frame. The product with `i` is formed in double, so
// long signals do not overflow the 32-bit index.
std::vector<float> Sine(double freq, std::uint32_t rate, std::uint32_t frames, std::uint32_t channels, double amp) {
    std::vector<float> v(std::size_t{frames} * channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float x = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
        for (std::uint32_t c = 0; c < channels; ++c) {
            v[std::size_t{i} * channels + c] = x;
        }
    }
    return v;
}

// The meter counts frames, not samples, so the vector's size is divided by the channel count,
// which must not be 0 here.
void PushFloat(dsp::RMSmeter& m, const std::vector<float>& v, std::uint32_t channels, std::uint32_t rate) {
    m.PushData(v.data(), static_cast<std::uint32_t>(v.size() / channels), channels, 32, true, rate);
}

TEST(RmsMeter, WindowLevelsAndIndicator) {
    {  // a full-scale 1 kHz sine reads -3.01 dB once the 300 ms window is full
        // The 14400 frames hold 300 whole periods, so the mean square is 0.5 and 10 log10(0.5)
        // gives -3.01 dB. A constructor argument of 0 still leaves room for all of them, whereas
        // SetFixedSizeMs(0) in the next test yields the 100-sample minimum.
        dsp::RMSmeter m(0);
        PushFloat(m, Sine(1000, 48000, 14400, 2, 1.0), 2, 48000);
        EXPECT_EQ(m.GetRealSampleSize(), 14400u);
        EXPECT_NEAR(m.GetRealRMS(0), std::sqrt(0.5), 1e-5);
        EXPECT_NEAR(m.GetIndicatorDB(1), -3.0103, 1e-3);
        EXPECT_EQ(m.GetIndicatorDB(2), -6140.0);  // beyond the channel count
        EXPECT_EQ(m.GetRealRMS(2), 0.0);
    }
    {  // a block longer than the window keeps only its last window-length frames
        dsp::RMSmeter m(300);
        std::vector<float> v(20000, 1.0f);
        // The last 14400 of 20000 frames begin at 5600, exactly where 0.5 starts; a single older
        // frame of 1.0 left in the window would raise the result.
        std::fill(v.begin() + 5600, v.end(), 0.5f);
        PushFloat(m, std::vector<float>(3000, 0.25f), 1, 48000);  // the old window goes entirely
        PushFloat(m, v, 1, 48000);
        EXPECT_EQ(m.GetRealSampleSize(), 14400u);
        EXPECT_EQ(m.GetRealRMS(0), 0.5);
    }
    {  // a partly full window slides: the oldest frames leave first
        dsp::RMSmeter m(1);  // 1 ms at 48 kHz: the 100-sample minimum, not 48
        PushFloat(m, std::vector<float>(60, 1.0f), 1, 48000);
        PushFloat(m, std::vector<float>(70, 0.5f), 1, 48000);
        EXPECT_EQ(m.GetRealSampleSize(), 100u);
        // 60 + 70 frames exceed the window by 30, and those 30 leave from the loud block. What
        // stays is 30 squares of 1.0 and 70 of 0.25.
        EXPECT_DOUBLE_EQ(m.GetRealRMS(0), std::sqrt((30 * 1.0 + 70 * 0.25) / 100));
    }
    {  // rise 0.5 and fall 0.1: half the remaining distance up per push, a tenth down
        dsp::RMSmeter m(300);
        m.SetIndicatorInertness(0.5, 0.1);
        std::vector<float> loud(14400, 0.5f), quiet(14400, 0.0f);
        // The pushes fill the whole window, so the true level is 0.5 from the first one on and
        // only the indicator lags: 0.25, then half of the remaining 0.25, then half of 0.125.
        const double expected[] = {0.25, 0.375, 0.4375};
        for (double e : expected) {
            PushFloat(m, loud, 1, 48000);
            EXPECT_DOUBLE_EQ(m.GetIndicator(0), e);
        }
        PushFloat(m, quiet, 1, 48000);
        EXPECT_DOUBLE_EQ(m.GetIndicator(0), 0.4375 * 0.9);
        // Values out of range are limited, not refused: -3 becomes 1e-6 and 7 becomes 1.
        m.SetIndicatorInertness(-3, 7);
        EXPECT_EQ(m.GetIndicatorRaiseTime(), 1e-6);
        EXPECT_EQ(m.GetIndicatorReleaseTime(), 1.0);
    }
    {  // Clear empties the window; a push of 0 channels changes nothing
        dsp::RMSmeter m(300);
        PushFloat(m, std::vector<float>(1000, 0.5f), 1, 48000);
        // With 0 channels there is no sample to read, so the null pointer must not be touched and
        // the window keeps its 1000 frames.
        m.PushData(nullptr, 1000, 0, 32, true, 48000);
        EXPECT_EQ(m.GetRealSampleSize(), 1000u);
        EXPECT_EQ(m.GetRealRMS(0), 0.5);
        m.Clear();
        EXPECT_EQ(m.GetRealSampleSize(), 0u);
        EXPECT_EQ(m.GetRealRMS(0), 0.0);
        EXPECT_EQ(m.GetIndicator(0), 0.0);
    }
}

TEST(RmsMeter, WindowLengthIsComputedIn64BitsAndLimitedTo60Seconds) {
    struct Case {
        std::uint32_t ms, rate, expected;
    } const cases[] = {
        {300, 48000, 14400}, {1, 48000, 100},          {0, 48000, 100},
        // 48000 x 90000 wraps in 32 bits; the window stops at 60 s
        {90000, 48000, 2880000}, {4000000, 192000, 11520000}, {60000, 44100, 2646000},
    };
    for (const Case& c : cases) {
        dsp::RMSmeter m(300);
        m.SetFixedSizeMs(c.ms);
        EXPECT_EQ(m.WindowLengthFor(c.rate), c.expected) << c.ms << " ms at " << c.rate;
    }
    dsp::RMSmeter m(300);
    m.SetFixedSizeMs(90000);
    PushFloat(m, std::vector<float>(10, 0.5f), 1, 48000);
    // Ten frames are enough to give the store the capacity of the whole limited window.
    EXPECT_EQ(m.StoreCapacity(), 2880000u);
}

TEST(RmsMeter, EveryPcmFormatReadsTheSameLevel) {
    // These are half of full scale in each format: 8-bit samples are centred on 128, so 64 above
    // it is 64 / 128, and the 24-bit bytes are little-endian 0x400000. The last two rows of the
    // table, 12-bit integer and 16-bit float, are expected to read 0.
    const unsigned char u8 = 128 + 64;
    const short s16 = 16384;
    const unsigned char s24[3] = {0x00, 0x00, 0x40};
    const int s32 = 1 << 30;
    const float f32 = 0.5f;
    const double f64 = 0.5;
    struct Case {
        const void* sample;
        std::uint32_t bits;
        bool isFloat;
        std::size_t bytes;
        double expected;
    } const cases[] = {
        {&u8, 8, false, 1, 0.5},  {&s16, 16, false, 2, 0.5}, {s24, 24, false, 3, 0.5}, {&s32, 32, false, 4, 0.5},
        {&f32, 32, true, 4, 0.5}, {&f64, 64, true, 8, 0.5},  {&s32, 12, false, 2, 0.0}, {&f32, 16, true, 2, 0.0},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> block(c.bytes * 200);
        for (std::size_t i = 0; i < 200; ++i) {
            std::memcpy(block.data() + i * c.bytes, c.sample, c.bytes);
        }
        dsp::RMSmeter m(300);
        m.PushData(block.data(), 200, 1, c.bits, c.isFloat, 48000);
        EXPECT_EQ(m.GetRealRMS(0), c.expected) << c.bits << (c.isFloat ? " float" : " int");
    }
}

// Ten minutes of random 24-bit stereo in blocks of every size (some longer than the window): the
// sliding sums still equal a sum made afresh over the window.
TEST(RmsMeter, SlidingSumsDoNotDriftOverTenMinutes) {
    constexpr std::uint32_t kRate = 48000, kChannels = 2, kLength = 14400;
    constexpr std::uint64_t kTotal = 600ull * kRate;
    dsp::RMSmeter m(300);
    std::vector<unsigned char> block;
    std::vector<std::int32_t> last;  // the last kLength frames, 20.12 values
    last.reserve(kLength * kChannels);
    // The fixed seed makes all runs use the same blocks. The high bits of the generator are taken
    // because the low bits of such a sequence repeat after short periods.
    std::uint64_t state = 12345, pushed = 0;
    std::vector<std::int32_t> values;
    while (pushed < kTotal) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        std::uint32_t frames = static_cast<std::uint32_t>(state >> 33) % 40000 + 1;
        // Trims the last block so that the total is exactly kTotal and the subtractions from it
        // cannot go below 0.
        frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, kTotal - pushed));
        block.resize(std::size_t{frames} * kChannels * 3);
        values.resize(std::size_t{frames} * kChannels);
        for (std::size_t k = 0; k < values.size(); ++k) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const std::uint32_t w = static_cast<std::uint32_t>(state >> 40);  // 24 random bits
            block[3 * k] = static_cast<unsigned char>(w);
            block[3 * k + 1] = static_cast<unsigned char>(w >> 8);
            block[3 * k + 2] = static_cast<unsigned char>(w >> 16);
            // Shifting left and back by 8 extends the sign of the 24-bit value; the shift by 4
            // then drops its lowest bits. 0x400000 becomes 262144, and times 1.9073486328125e-06
            // (2^-19) that is 0.5.
            values[k] = (static_cast<std::int32_t>(w << 8) >> 8) >> 4;
        }
        m.PushData(block.data(), frames, kChannels, 24, false, kRate);
        pushed += frames;
        // A block left out still has at least 28800 frames to follow, so the saved ones cover more
        // than the final window of 14400.
        if (kTotal - pushed < 2 * kLength) {
            last.insert(last.end(), values.begin(), values.end());
        }
    }
    ASSERT_GE(last.size(), std::size_t{kLength} * kChannels);
    EXPECT_EQ(m.GetRealSampleSize(), kLength);
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        std::int64_t fresh = 0;
        for (std::size_t k = last.size() - std::size_t{kLength} * kChannels + c; k < last.size(); k += kChannels) {
            fresh += std::int64_t{last[k]} * last[k];
        }
        // Exact equality is possible because the sums are integers: a square is at most 2^38, and
        // 14400 of them stay below 2^53, so the conversion to double loses nothing.
        EXPECT_EQ(m.GetRealRMS(c), std::sqrt(static_cast<double>(fresh) / kLength) * 1.9073486328125e-06) << c;
    }
}

}  // namespace
}  // namespace dsp_test::rms_meter_test
