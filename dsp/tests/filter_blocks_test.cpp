/*
 * Checks the crossover filter, the pink noise filter and the table-driven exponential and
 * logarithm. Filter outputs go to a temporary raw file, and a Python script answers with one error
 * figure that must stay under a limit. The tables are held against the standard library, with
 * bounds derived from the spacing of their entries. The logarithm's block form must also match its
 * single form bit for bit while the vector level is capped.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "convert/simd_convert_x86.h"
#include "filter_test_tools.h"
#include "filters/linkwitz_riley.h"
#include "filters/pink_filter.h"
#include "math/table_exp.h"
#include "math/table_ln.h"

namespace filter_blocks_test {

using namespace filter_test_tools;
using SplitCoeffs = dsp::_LinkwitzRileyCoeffs<double, 3u>;
using Split = dsp::_LinkwitzRileyFilter<double, SplitCoeffs&, 3u>;

// The script expects one run of doubles: frequency, rate, sample count, then the input, the low
// band and the high band.
TEST(LinkwitzRiley, SplitEqualsScipyOfTheSectionFormulas) {
    TempFolder folder("linkwitz-riley");
    const struct {
        double frequency, rate;
    } cases[] = {{200, 48000}, {2500, 44100}, {40, 48000}, {15000, 48000}};
    for (const auto& c : cases) {
        const std::vector<double> noise = WhiteNoise(20000, 11);
        SplitCoeffs coeffs;
        coeffs.SetCoefficients(1000, 8000);  // the filter resets it
        // The filter holds the coefficients by reference, so its constructor clears what was set
        // above. The real values therefore have to be set after construction, as done further
        // down.
        Split left(coeffs);
        // Each section stores five values with b0 last. With b0 = 1 and the rest 0 a section
        // passes its input through, so 0.25 comes out of both bands unchanged.
        for (size_t i = 0; i < 30; ++i)
            EXPECT_EQ(coeffs.Values()[i], i % 5 == 4 ? 1.0 : 0.0) << i;
        EXPECT_EQ(left.NextSample(0.25), (std::pair<double, double>(0.25, 0.25)));
        // Drops whatever the probe sample left behind, so the noise starts from rest.
        left.ResetState();
        coeffs.SetCoefficients(c.frequency, c.rate);
        std::vector<double> data{c.frequency, c.rate, double(noise.size())};
        data.insert(data.end(), noise.begin(), noise.end());
        std::vector<double> high;
        for (double x : noise) {
            const auto [l, h] = left.NextSample(x);
            // The low band can go straight into the file data, while the high band waits in its
            // own vector because it is stored after the whole low band.
            data.push_back(l);
            high.push_back(h);
        }
        data.insert(data.end(), high.begin(), high.end());
        const std::string file = folder.File("split.f64");
        WriteRaw(file, data);
        const CommandResult r = RunTool(Script("filter_reference.py") + " lr '" + file + "'");
        // Must come before the number is parsed: on failure the output holds an error text, which
        // std::stod would answer with an exception.
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_LT(std::stod(r.output), 1e-9) << c.frequency << " Hz at " << c.rate;
    }
}

TEST(LinkwitzRiley, StoredOrderOfTheSections) {
    SplitCoeffs coeffs;
    coeffs.SetCoefficients(1000, 48000);
    // At 1000 Hz and 48 kHz, t is about 0.0655, q about 1.162 and K about 13.13, which gives h of
    // about 0.00521.
    const double t = std::tan(3.14159265358979323846 * 1000 / 48000);
    const double q = 1 / std::sqrt(std::sqrt(std::pow(10.0, 0.19) - 1));
    const double K = 1 / (t * q);
    const double h = 1 / (K * K + std::sqrt(2.0) * K + 1);
    // Section 0: low-pass a2, a1, b2, b1, b0, then the high-pass with its inverted numerator.
    const double* v = coeffs.Values();
    // The numerator h, 2h, h sums to 4h, and 1 + a1 + a2 also comes to 4h, so this low-pass
    // section has gain 1 at zero frequency.
    EXPECT_DOUBLE_EQ(v[0], (K * K + 1 - std::sqrt(2.0) * K) * h);
    EXPECT_DOUBLE_EQ(v[1], 2 * h * (1 - K * K));
    EXPECT_DOUBLE_EQ(v[2], h);
    EXPECT_DOUBLE_EQ(v[3], 2 * h);
    EXPECT_DOUBLE_EQ(v[4], h);
    // Offsets 2, 3 and 4 are again b2, b1 and b0. A plain high-pass numerator has the signs plus,
    // minus, plus; the inverted one has minus, plus, minus.
    EXPECT_LT(v[5 + 2], 0.0);
    EXPECT_GT(v[5 + 3], 0.0);
    EXPECT_LT(v[5 + 4], 0.0);
}

TEST(TableExp, RangeRulesAndErrorBound) {
    for (bool positive : {true, false}) {
        dsp::math::TableExp table(8.0, positive, 12);
        // 12 bits give 4096 entries over 0 to 8, hence 4095 gaps of about 0.00195.
        const double step = 8.0 / 4095.0;
        // Beyond the range and NaN: exact.
        for (double x : {8.5, -8.5, 30.0, -700.0})
            EXPECT_EQ(table(x), std::exp(x)) << x;
        EXPECT_TRUE(std::isnan(table(std::numeric_limits<double>::quiet_NaN())));
        EXPECT_EQ(table(0.0), 1.0);
        EXPECT_DOUBLE_EQ(table(8.0), std::exp(8.0));
        EXPECT_DOUBLE_EQ(table(-8.0), std::exp(-8.0));
        // The truncated index: never above e^x for x > 0, never below for x < 0, within a step.
        for (double x = 0.0; x <= 8.0; x += 0.0001) {
            // Truncation reads an entry at most one step below x, so the ratio lies between
            // exp(-step), about 0.99805, and 1. The 1e-12 only absorbs rounding.
            const double up = table(x) / std::exp(x);
            ASSERT_LE(up, 1.0 + 1e-12) << x;
            ASSERT_GE(up, std::exp(-step) - 1e-12) << x;
            const double down = table(-x) / std::exp(-x);
            ASSERT_GE(down, 1.0 - 1e-12) << x;
            ASSERT_LE(down, std::exp(step) + 1e-12) << x;
            // Both signs must use the same entry, one as the reciprocal of the other. Separately
            // truncated lookups would not multiply to 1.
            ASSERT_DOUBLE_EQ(table(-x) * table(x), 1.0) << x;
        }
    }
}

TEST(TableLn, RangeRulesTenStepsAndErrorBound) {
    dsp::math::TableLn table(100.0, 12);
    const double floor = -708.3964185322641;
    EXPECT_EQ(dsp::math::TableLn::kFloor, floor);
    EXPECT_DOUBLE_EQ(std::log(DBL_MIN), floor);
    // None of these has a usable logarithm above the floor. The result stays finite, so neither a
    // NaN nor minus infinity passes on to the caller.
    for (double x : {0.0, -1.0, DBL_MIN, DBL_MIN / 4, -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(table(x), floor) << x;
    // Arguments at or above the range limit clamp to ln 100, about 4.605, even infinity.
    for (double x : {100.0, 100.5, 1e300, std::numeric_limits<double>::infinity()})
        EXPECT_DOUBLE_EQ(table(x), std::log(100.0)) << x;
    // Five steps of ten at most: 1e-7 still rounds to index 0 (1e-2 * 4096 / 100 < 0.5), 2e-7
    // reads entry 0 less five ln 10.
    EXPECT_EQ(table(1e-7), floor);
    // Five steps turn 2e-7 into 0.02, and 0.02 * 4096 / 100 = 0.82 rounds to index 1, which is
    // entry 0 with the value ln(1/4096) + ln 100.
    EXPECT_DOUBLE_EQ(table(2e-7), std::log(1.0 / 4096) + std::log(100.0) - 5 * std::log(10.0));
    // 0.5 is read as 50 (two steps), 0.05 as 50 (three).
    EXPECT_DOUBLE_EQ(table(0.5), std::log(2048.0 / 4096) + std::log(100.0) - 2 * std::log(10.0));
    EXPECT_DOUBLE_EQ(table(0.05), std::log(2048.0 / 4096) + std::log(100.0) - 3 * std::log(10.0));
    // Dense grid: after the steps every argument lies in (10, 100], where the rounded index is
    // within half an entry of at least 410 entries.
    const double bound = -std::log1p(-0.5 / 409.6) + 1e-12;
    // The grid starts at 1e-3 because below it five steps no longer lift the argument above 10,
    // and the bound of about 0.00122 would not hold.
    for (double e = -3.0; e <= 2.0; e += 0.0001) {
        const double x = std::pow(10.0, e);
        ASSERT_LE(std::fabs(table(x) - std::log(x)), bound) << x;
    }
}

TEST(TableLn, BlockFormGivesTheSingleFormsBitsAtEveryVectorWidth) {
    dsp::math::TableLn table(100.0, 12);
    // A dense grid over every number of steps, the range edges, the step limits and their
    // neighbours, and what is no argument at all; an odd count leaves a tail to the single form.
    std::vector<double> args;
    // Runs from 1e-9, where the floor applies, to 1e3, where the upper clamp does.
    for (double e = -9.0; e <= 3.0; e += 0.00037)
        args.push_back(std::pow(10.0, e));
    for (double edge : {100.0, 10.0, 1.0, 0.1, 0.01, 0.001, 1e-4, 1e-5, 1e-7, 2e-7, DBL_MIN}) {
        // The adjacent doubles on both sides expose a vector comparison that treats an edge
        // differently from the scalar one.
        args.push_back(edge);
        args.push_back(std::nextafter(edge, 0.0));
        args.push_back(std::nextafter(edge, 1e300));
    }
    for (double odd : {0.0, -0.0, -1.0, DBL_MIN / 4, 1e300, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        args.push_back(odd);
    // Vectors of 2, 4 or 8 doubles can't divide an odd count evenly, so each width has a remainder
    // to handle.
    if (args.size() % 2 == 0)
        args.push_back(0.5);
    using dsp::kernels::simd::SimdLevel;
    for (SimdLevel level : {SimdLevel::Sse2, SimdLevel::Avx2, SimdLevel::Avx512}) {
        // The destructor lifts the cap at the end of each pass, and also when a failed assertion
        // leaves the test early.
        const filter_test_tools::SimdCap cap(level);
        std::vector<double> block(args.size());
        table(args.data(), block.data(), args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            const double single = table(args[i]);
            ASSERT_EQ(std::memcmp(&block[i], &single, sizeof single), 0)
                << "level " << int(level) << " at " << args[i] << ": " << block[i] << " vs " << single;
        }
        // In place.
        std::vector<double> inPlace = args;
        // Input and output share one buffer here, so a result written before its argument was read
        // would show up as a difference.
        table(inPlace.data(), inPlace.data(), inPlace.size());
        ASSERT_EQ(std::memcmp(inPlace.data(), block.data(), block.size() * sizeof(double)), 0) << int(level);
    }
}

TEST(PinkFilter, FallsThreeDecibelsPerOctave) {
    // 4194304 samples are about 87 seconds at 48 kHz, enough to average out much of the noise's
    // own scatter in the spectrum.
    const std::vector<double> white = WhiteNoise(size_t(1) << 22, 5);
    dsp::PinkFilter pink(1.0);
    std::vector<float> out(white.size());
    for (size_t i = 0; i < white.size(); ++i)
        out[i] = float(pink.NextSample(white[i]));
    TempFolder folder("pink");
    WriteRaw(folder.File("pink.f32"), out);
    const CommandResult r = RunTool(Script("filter_reference.py") + " pink '" + folder.File("pink.f32") + "' 48000");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_LT(std::stod(r.output), 0.5) << "dB from a -3 dB/octave line, 40 Hz to 16 kHz";
    // The scale multiplies every weight.
    dsp::PinkFilter half(0.5);
    // Two fresh filters start from the same state; the one used above already carries history and
    // could not be compared.
    dsp::PinkFilter whole(1.0);
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_DOUBLE_EQ(2.0 * half.NextSample(white[i]), whole.NextSample(white[i]));
}

}  // namespace filter_blocks_test
