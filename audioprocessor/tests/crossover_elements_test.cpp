/*
 * Tests elements that split one input into frequency bands through a tree of Linkwitz-Riley
 * splits, each band being a separate output with its own gain. Parameter tests only set and read
 * values, while audio tests drive a rig of one input and one element, calling Setup first and then
 * pulling the outputs cycle by cycle. The results are compared with a tree built from the bare
 * filter blocks, with scipy levels, or with a second rig. The last part moves the crossovers from
 * another thread while cycles run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audioprocessor/crossover-elements.h"
#include "audioprocessor/linkwitz-riley-element.h"
#include "crossover_test_tools.h"
#include "filters/linkwitz_riley.h"

namespace crossover_elements_test {
namespace {

using namespace crossover_test_tools;
using audioprocessor::LinkwitzRileyElement;
using audioprocessor::Xover4LRElement;
using audioprocessor::Xover6LRElement;

// T has to be the element's own sample type. The odd start value exposes a getter that reports
// success without writing.
template <class T, class E>
T ReadParam(E* e, uint32_t index) {
    T v = T(-12345);
    EXPECT_TRUE(e->GetParameterValue(index, v)) << index;
    return v;
}

TEST(MultibandCrossover, FrequenciesClampToRangeAndNeighbours) {
    TestArranger a("Karbis", 48000, 8);
    auto* e = a.Add<Xover4LRElement<double>>("x", 2u);
    struct Step {
        uint32_t index;
        double set, stored;
    };
    // The steps build on each other, starting from the defaults 100, 800 and 7200 Hz. Point 1 set
    // to 50 stops at point 0's 100; once points 1 and 2 both sit at 16000, asking for 100 at point
    // 2 changes nothing. The setter returns true even when it clamps.
    const Step steps[] = {
        {1, 50, 100},       // below its lower neighbour
        {0, 5, 10},         // below the range
        {2, 20000, 16000},  // above the range
        {1, 20000, 16000},  // up to its upper neighbour
        {2, 100, 16000},    // now pinned by point 1 from below
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(e->SetParameterValue(s.index, s.set));
        EXPECT_EQ(ReadParam<double>(e, s.index), s.stored) << s.index << " " << s.set;
    }

    // Defaults go through the same clamps, lowest point first.
    auto* d = a.Add<Xover4LRElement<float>>("d", 1u);
    // Leaves the points at 20, 30 and 40 Hz. Restoring defaults from the bottom, point 0 wants 100
    // but stops at 30, point 1 wants 800 but stops at 40, and point 2 reaches 7200 with nothing
    // above it.
    for (uint32_t k = 0; k < 3; ++k)
        ASSERT_TRUE(d->SetParameterValue(k, float(20 + 10 * k)));
    d->SetDefaultParameterValues();
    EXPECT_EQ(ReadParam<float>(d, 0), 30.0f);
    EXPECT_EQ(ReadParam<float>(d, 1), 40.0f);
    EXPECT_EQ(ReadParam<float>(d, 2), 7200.0f);

    // Gains clamp and read back the request at once; loudness values are read-only.
    EXPECT_TRUE(d->SetParameterValue(3 + 2, 30.0f));
    EXPECT_NEAR(ReadParam<float>(d, 5), 20.0f, 1e-4);
    EXPECT_TRUE(d->SetParameterValue(5, -6.0f));
    EXPECT_NEAR(ReadParam<float>(d, 5), -6.0f, 1e-4);
    // Indices 0 to 2 are crossovers, 3 to 6 band gains and 7 to 10 loudness values, so 11 is the
    // first index past the end. Before any cycle the loudness reads -70.
    EXPECT_FALSE(d->SetParameterValue(7, -10.0f));
    EXPECT_EQ(ReadParam<float>(d, 7), -70.0f);
    float v = 0;
    EXPECT_FALSE(d->GetParameterValue(11, v));
    EXPECT_THROW(d->GetParameterName(11), std::exception);
    EXPECT_EQ(d->GetParameterName(10), "Loudness3");
}

// At 32 kHz, 16000 Hz is within the parameter range but equals half the rate. The setter still
// returns true and the default stays, 7200 or 8000 Hz; 12000 Hz is below that limit and is taken.
TEST(MultibandCrossover, HalfTheRateIsIgnored) {
    TestArranger a("Karbis", 32000, 8);
    auto* four = a.Add<Xover4LRElement<float>>("four", 1u);
    auto* six = a.Add<Xover6LRElement<double>>("six", 1u);
    EXPECT_TRUE(four->SetParameterValue(2, 16000.0f));
    EXPECT_EQ(ReadParam<float>(four, 2), 7200.0f);
    EXPECT_TRUE(six->SetParameterValue(4, 16000.0));
    EXPECT_EQ(ReadParam<double>(six, 4), 8000.0);
    EXPECT_TRUE(six->SetParameterValue(4, 12000.0));
    EXPECT_EQ(ReadParam<double>(six, 4), 12000.0);
}

TEST(MultibandCrossover, RefusesChannelCountsOtherThanOneAndTwo) {
    for (uint32_t numch : {1u, 2u, 3u, 4u}) {
        ElementRig<Xover4LRElement<double>, double> four(48000, 8, numch);
        EXPECT_EQ(four.Setup(), numch <= 2) << numch;
        ElementRig<Xover6LRElement<float>, float> six(48000, 8, numch);
        EXPECT_EQ(six.Setup(), numch <= 2) << numch;
    }
}

// The six-band tree written out with the filter blocks alone, one channel: zero coefficients in
// the first frame, then the given crossovers.
std::vector<std::vector<double>> SixBandReference(const std::vector<double>& x, const double freqs[5], double rate) {
    using Coeffs = dsp::_LinkwitzRileyCoeffs<double, 3u>;
    using Filter = dsp::_LinkwitzRileyFilter<double, Coeffs&, 3u>;
    Coeffs c[5];
    std::vector<Filter> f;
    // Each filter refers to its coefficient record and does not copy it, so later changes to c
    // reach the filters.
    for (auto& rec : c)
        f.emplace_back(rec);
    for (auto& rec : c)
        std::memset(static_cast<void*>(&rec), 0, sizeof rec);
    std::vector<std::vector<double>> bands(6, std::vector<double>(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        // Frame 0 runs on zero coefficients and gives silence; the real crossovers take over from
        // frame 1.
        if (i == 1)
            for (int k = 0; k < 5; ++k)
                c[k].SetCoefficients(freqs[k], rate);
        // The tree splits at point 1 first. Its low side goes to point 0 for bands 0 and 1; its
        // high side goes to point 3, whose halves are split at points 2 and 4. Each filter keeps
        // state, so it must see exactly one sample per frame.
        const auto [l, h] = f[1].NextSample(x[i]);
        std::tie(bands[0][i], bands[1][i]) = f[0].NextSample(l);
        const auto [m, u] = f[3].NextSample(h);
        std::tie(bands[2][i], bands[3][i]) = f[2].NextSample(m);
        std::tie(bands[4][i], bands[5][i]) = f[4].NextSample(u);
    }
    return bands;
}

// A first frame of zeros, then the crossovers loaded before it at once (no glide), through
// channel 0's filters for a mono element.
TEST(MultibandCrossover, SettingsBeforeTheFirstFrameApplyAtOnce) {
    const double rate = 48000;
    ElementRig<Xover6LRElement<double>, double> rig(48000, 16, 1);
    ASSERT_TRUE(rig.Setup());
    const double freqs[5] = {120, 400, 1500, 4000, 9000};
    for (uint32_t k = 0; k < 5; ++k)
        rig.element->SetCrossFrequency(4 - k, freqs[4 - k]);  // highest first: no neighbour clamps
    // Confirms that no clamp altered a value; otherwise the reference would run on different
    // crossovers.
    for (uint32_t k = 0; k < 5; ++k)
        ASSERT_EQ(ReadParam<double>(rig.element, k), freqs[k]);
    const std::vector<double> x = filter_test_tools::WhiteNoise(16 * 64, 7);
    const auto out = rig.Run(x);
    const auto ref = SixBandReference(x, freqs, rate);
    for (int b = 0; b < 6; ++b) {
        EXPECT_EQ(out[b][0], 0.0) << b;
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR(out[b][i], ref[b][i], 1e-12) << "band " << b << " frame " << i;
    }
}

TEST(MultibandCrossover, MonoEqualsChannelZeroOfStereo) {
    ElementRig<Xover4LRElement<float>, float> mono(48000, 32, 1);
    ElementRig<Xover4LRElement<float>, float> stereo(48000, 32, 2);
    ASSERT_TRUE(mono.Setup() && stereo.Setup());
    const std::vector<double> noise = filter_test_tools::WhiteNoise(32 * 20, 3);
    std::vector<float> m(noise.size()), s(2 * noise.size());
    for (size_t i = 0; i < noise.size(); ++i) {
        m[i] = float(noise[i]);
        s[2 * i] = float(noise[i]);
        // The right channel carries reversed, inverted noise at half level, so any leak between
        // the channels would break the exact match on the left.
        s[2 * i + 1] = float(-0.5 * noise[noise.size() - 1 - i]);
    }
    const auto a = mono.Run(m);
    const auto b = stereo.Run(s);
    for (int band = 0; band < 4; ++band)
        for (size_t i = 0; i < m.size(); ++i)
            ASSERT_EQ(a[band][i], b[band][2 * i]) << band << " " << i;
}

// Each path names the filters from the root of the tree down to one band, low or high side with
// its frequency; no crossover is set, so these are the defaults. Every frequency gets a new rig,
// so no filter state carries over. The tone lasts 19200 frames and is measured from frame 9600,
// and dividing by its amplitude of 0.5 turns the level into a gain.
template <class E, class T>
void BandsAgainstScipy(const std::vector<std::string>& paths) {
    const double rate = 48000;
    const std::vector<double> freqs = TwentyFrequencies();
    const auto ref = ReferenceDb(rate, freqs, paths);
    ASSERT_EQ(ref.size(), paths.size());
    for (size_t k = 0; k < freqs.size(); ++k) {
        ElementRig<E, T> rig(48000, 480, 1);
        ASSERT_TRUE(rig.Setup());
        const auto out = rig.Run(Sine<T>(freqs[k], rate, 480 * 40, 0.5));
        ASSERT_EQ(out.size(), paths.size());
        for (size_t band = 0; band < paths.size(); ++band) {
            const double db = 20 * std::log10(ToneAmplitude(out[band], 1, 0, freqs[k], rate, 480 * 20) / 0.5);
            ExpectBandDb(db, ref[band][k], "band " + std::to_string(band) + " at " + std::to_string(freqs[k]));
        }
    }
}

TEST(MultibandCrossover, FourBandsAgainstScipyAlongTheTree) {
    BandsAgainstScipy<Xover4LRElement<float>, float>({"L800/L100", "L800/H100", "H800/L7200", "H800/H7200"});
}

TEST(MultibandCrossover, SixBandsAgainstScipyAlongTheTree) {
    BandsAgainstScipy<Xover6LRElement<double>, double>(
        {"L275/L80", "L275/H80", "H275/L3000/L1000", "H275/L3000/H1000", "H275/H3000/L8000", "H275/H3000/H8000"});
}

TEST(MultibandCrossover, GainGlidesOnlyItsBand) {
    ElementRig<Xover4LRElement<double>, double> plain(48000, 64, 2);
    ElementRig<Xover4LRElement<double>, double> cut(48000, 64, 2);
    ASSERT_TRUE(plain.Setup() && cut.Setup());
    const std::vector<double> x = Sine<double>(1000, 48000, 64 * 100, 0.5, 2);
    // One cycle on both rigs first, so the gain change meets an element that is already running
    // and both sets of filters stay in the same state.
    cut.Cycle(x.data());
    plain.Cycle(x.data());
    EXPECT_TRUE(cut.element->SetParameterValue(3 + 1, -6.0));
    const auto a = plain.Run(x);
    const auto b = cut.Run(x);
    // Sample 200 is frame 100 of the left channel. The finished gain would be 0.501, so a ratio
    // above 0.52 means the glide is not over.
    EXPECT_GT(std::abs(b[1][200] / a[1][200]), 0.52) << "still gliding";
    const double g = std::pow(10.0, -6.0 / 20);
    // Sample 5120 is frame 2560, about 53 ms in, by which time the gain has landed. The other
    // bands must match bit for bit.
    for (size_t i = 64 * 80; i < x.size(); ++i) {
        ASSERT_NEAR(b[1][i], g * a[1][i], 1e-12) << i;
        for (int band : {0, 2, 3})
            ASSERT_EQ(b[band][i], a[band][i]) << band << " " << i;
    }
}

// Crossovers changed from a control thread every 2 ms while the cycles run (also under the
// thread sanitizer): the outputs stay finite and bounded.
template <class E, class T>
void ChangeWhileRunning(uint32_t points, uint32_t numch) {
    ElementRig<E, T> rig(48000, 32, numch);
    ASSERT_TRUE(rig.Setup());
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread control([&] {
        uint32_t n = 0;
        while (!done.load()) {
            ++n;
            // Takes the points in turn, so neighbours move at different times and the clamps
            // between them are exercised too.
            const uint32_t k = n % points;
            // Spreads the values evenly in octaves from 60 Hz to just under 12 kHz. For n = 1 the
            // exponent is 0.919, which gives about 7.8 kHz.
            const T hz = T(60.0 * std::pow(200.0, double((n * 7919u) % 1000u) / 1000.0));
            rig.element->SetParameterValue(k, hz);
            T v;
            rig.element->GetParameterValue(points + (n % 2), v);
            changes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const std::vector<double> noise = filter_test_tools::WhiteNoise(size_t(32) * numch * 16, 11);
    std::vector<T> x(noise.begin(), noise.end());
    const size_t block = size_t(32) * numch;
    auto runCycles = [&](int count) {
        double peak = 0;
        // Tracked apart from the peak because std::max(peak, NaN) returns peak, which would hide a
        // NaN. A non-finite sample makes the result HUGE_VAL, which fails every upper bound.
        bool finite = true;
        for (int cycle = 0; cycle < count; ++cycle) {
            const auto out = rig.Cycle(x.data() + (cycle % 16) * block);
            for (const auto& band : out)
                for (T s : band) {
                    finite = finite && std::isfinite(double(s));
                    peak = std::max(peak, std::abs(double(s)));
                }
        }
        return finite ? peak : HUGE_VAL;
    };
    // Coefficients gliding under a state built up at another crossover give transients (tens
    // of times the input when a split leaps octaves every 2 ms), never a runaway.
    const double during = runCycles(10000);
    // The thread must be joined before it goes out of scope, since destroying a joinable
    // std::thread ends the program.
    done.store(true);
    control.join();
    EXPECT_LT(during, 1000.0);
    EXPECT_GT(changes.load(), 0);
    // Once the changes stop, the glides land and the bands carry the noise at its own level.
    runCycles(300);
    // The 300 cycles before this, 0.2 s, are discarded so that the glides and old filter state
    // fade out of the measured ones.
    EXPECT_LT(runCycles(300), 4.0);
}

TEST(MultibandCrossoverThreads, FrequenciesChangedWhileCyclesRun) {
    ChangeWhileRunning<LinkwitzRileyElement<float>, float>(1, 2);
    ChangeWhileRunning<Xover4LRElement<double>, double>(3, 2);
    ChangeWhileRunning<Xover6LRElement<float>, float>(5, 1);
}

}  // namespace
}  // namespace crossover_elements_test
