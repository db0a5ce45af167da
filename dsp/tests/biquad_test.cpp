/*
 * Checks the biquad design, the stability test and the running filter against references made
 * elsewhere: a script for responses and root magnitudes, sox for filtered noise, and formulas or
 * constants written out here. Inputs for the tools go through files in a temporary folder, and the
 * exit status must be 0 before their output is used. Frequencies are fractions of the sample rate,
 * so the usable band lies between 0 and 0.5, both ends excluded. A set must pass IsFilterStable on
 * its own account; designing it does not promise that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "filter_test_tools.h"
#include "filters/biquad.h"

namespace biquad_test {

using dsp::BiquadFilterType;
using namespace filter_test_tools;

// Designs one set in precision T and adds a row with the precision letter, type, arguments and
// coefficients. The arguments are written after conversion to T, so the reference starts from the
// same rounded values, and 17 digits carry a double through text without loss.
template <class T>
void AppendCase(std::ostringstream& out, BiquadFilterType type, double f, double gain, double q, double shelf) {
    dsp::_BiquadCoeffs<T> c;
    dsp::CalculateBiquadCoefficients<T>(c, type, T(f), T(gain), T(q), T(shelf));
    EXPECT_EQ(c.type, type);
    out.precision(17);
    out << (sizeof(T) == 4 ? "f " : "d ") << unsigned(type) << ' ' << T(f) << ' ' << T(gain) << ' ' << T(q) << ' '
        << T(shelf) << ' ' << double(c.b0) << ' ' << double(c.b1) << ' ' << double(c.b2) << ' ' << double(c.a1)
        << ' ' << double(c.a2) << '\n';
}

TEST(BiquadDesign, EveryTypeMatchesTheCookbookResponseInBothPrecisions) {
    // Quality and shelf level outside their limits are clamped the same way by the reference.
    const BiquadFilterType types[] = {BiquadFilterType::LPF, BiquadFilterType::HPF, BiquadFilterType::LPS,
                                      BiquadFilterType::HPS, BiquadFilterType::RES, BiquadFilterType::REJ,
                                      BiquadFilterType::ROT, BiquadFilterType::BND};
    const double freqs[] = {0.0005, 0.01, 0.1, 0.3, 0.49};
    const double qs[] = {0.001, 0.3, 0.71, 4.0, 100.0, 1000.0};
    const double gains[] = {1.0, 0.25, 3.0};
    const double shelves[] = {0.0, 0.1, 0.5, 1.5};
    std::ostringstream table;
    size_t cases = 0;
    for (BiquadFilterType type : types)
        for (double f : freqs)
            for (double q : qs)
                for (double gain : gains)
                    for (double shelf : shelves) {
                        const bool shelving = type == BiquadFilterType::LPS || type == BiquadFilterType::HPS;
                        // The shelf level matters to LPS and HPS alone, so the other six types run
                        // with one value. That gives 6 * 90 + 2 * 90 * 4 = 1260 combinations, each
                        // in two precisions.
                        if (!shelving && shelf != 0.5)
                            continue;
                        AppendCase<float>(table, type, f, gain, q, shelf);
                        AppendCase<double>(table, type, f, gain, q, shelf);
                        cases += 2;
                    }
    TempFolder folder("biquad-cookbook");
    const std::string file = folder.File("cases.txt");
    {
        // The inner scope closes the stream, so the rows are on disk before the script reads them.
        std::ofstream out(file);
        out << table.str();
    }
    const CommandResult r = RunTool(Script("filter_reference.py") + " cookbook '" + file + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("failures 0\n"), std::string::npos) << cases << " cases\n" << r.output;
}

TEST(BiquadDesign, ResonanceIsTheBandPassOfItsFormulaToTheBit) {
    const struct {
        double f, gain, q;
    } cases[] = {{0.001, 1.0, 0.71}, {0.02, 0.5, 4.0}, {0.25, 2.0, 0.01}, {0.4, 0.0, 100.0}, {0.1, 1.0, 1000.0}};
    for (const auto& c : cases) {
        const double q = std::min(c.q, 100.0);
        const double w = 2.0 * 3.14159265358979323846 * c.f;
        // At f 0.25, gain 2 and quality 0.01, alpha is 1 / 0.02 = 50, so b0 = 100 / 51 and a2 =
        // -49 / 51. The comparisons below are exact, so a reordered expression here or in the
        // design can fail in the last bit.
        const double alpha = std::sin(w) / (2.0 * q);
        const double b0 = c.gain * alpha / (1.0 + alpha);
        const double a1 = -2.0 * std::cos(w) / (1.0 + alpha);
        const double a2 = (1.0 - alpha) / (1.0 + alpha);
        dsp::_BiquadCoeffs<double> d;
        dsp::CalculateBiquadCoefficients(d, BiquadFilterType::RES, c.f, c.gain, c.q, 0.5);
        EXPECT_EQ(d.b0, b0);
        EXPECT_EQ(d.b1, 0.0);
        EXPECT_EQ(d.b2, -b0);
        EXPECT_EQ(d.a1, a1);
        EXPECT_EQ(d.a2, a2);
        dsp::_BiquadCoeffs<float> s;
        dsp::CalculateBiquadCoefficients<float>(s, BiquadFilterType::RES, float(c.f), float(c.gain), float(c.q), 0.5f);
        // The float set is the double design of the float arguments, rounded once.
        dsp::_BiquadCoeffs<double> fromFloat;
        dsp::CalculateBiquadCoefficients(fromFloat, BiquadFilterType::RES, double(float(c.f)), double(float(c.gain)),
                                         double(float(c.q)), 0.5);
        EXPECT_EQ(s.b0, float(fromFloat.b0));
        EXPECT_EQ(s.a1, float(fromFloat.a1));
        EXPECT_EQ(s.a2, float(fromFloat.a2));
    }
}

TEST(BiquadDesign, OffUnknownTypesAndFrequenciesOutsideTheBandPassUnchanged) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Type 0 is Off and 8 the last real type, so 9 and 12 are unknown. The rest are known types at
    // 0, at 0.5, beyond either end, or at NaN.
    const struct {
        uint32_t type;
        double f;
    } cases[] = {{0, 0.1}, {9, 0.1}, {12, 0.1}, {1, 0.0}, {2, 0.5}, {5, 0.5}, {3, -0.1}, {8, 0.7}, {6, nan}};
    for (const auto& c : cases) {
        dsp::_BiquadCoeffs<double> d;
        d.a1 = 7.0;  // overwritten
        dsp::CalculateBiquadCoefficients(d, BiquadFilterType(c.type), c.f, 2.0, 0.71, 0.5);
        EXPECT_EQ(d, dsp::_BiquadCoeffs<double>()) << c.type << " at " << c.f;
        // The requested type is kept although the coefficients are the identity. The comparison
        // above holds for differing types, so it looks at the coefficients alone.
        EXPECT_EQ(uint32_t(d.type), c.type);
        dsp::_BiquadCoeffs<float> s;
        dsp::CalculateBiquadCoefficients<float>(s, BiquadFilterType(c.type), float(c.f), 2.0f, 0.71f, 0.5f);
        EXPECT_EQ(s, dsp::_BiquadCoeffs<float>()) << c.type << " at " << c.f;
        // The identity set passes every sample unchanged.
        dsp::_BiquadFilterBase<float, dsp::_BiquadCoeffs<float>&> filter(s);
        for (float x : {0.5f, -1.0f, 0.25f, 3.0f})
            EXPECT_EQ(filter.NextSample(x), x);
    }
    // A NaN quality or shelf level gives a set the stability test refuses.
    dsp::_BiquadDenomRoots<double> roots;
    dsp::_BiquadCoeffs<double> d;
    dsp::CalculateBiquadCoefficients(d, BiquadFilterType::LPF, 0.1, 1.0, nan, 0.5);
    // Unlike a NaN frequency, which falls back to the identity, a NaN here reaches the
    // coefficients, so the set has to be tested before use.
    EXPECT_FALSE(d.IsFilterStable(roots, 0.9999));
    dsp::CalculateBiquadCoefficients(d, BiquadFilterType::HPS, 0.1, 1.0, 0.71, nan);
    EXPECT_FALSE(d.IsFilterStable(roots, 0.9999));
}

TEST(BiquadDesign, TypeNamesBothWays) {
    const wchar_t* names[] = {L"Off", L"LPF", L"HPF", L"LPS", L"HPS", L"RES", L"REJ", L"ROT", L"BND"};
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(dsp::BiquadFilterTypeEnumToName(BiquadFilterType(i)), names[i]);
        EXPECT_EQ(dsp::BiquadFilterTypeNameToEnum(names[i]), BiquadFilterType(i));
    }
    EXPECT_EQ(dsp::BiquadFilterTypeEnumToName(BiquadFilterType(9)), L"");
    EXPECT_EQ(dsp::BiquadFilterTypeEnumToName(BiquadFilterType(0xFFFFFFFFu)), L"");
    // Names match exactly, case and spaces included. An unknown name gives Off, the same answer as
    // for the name "Off".
    for (const wchar_t* other : {L"lpf", L"LPF ", L"", L"Lowpass"})
        EXPECT_EQ(dsp::BiquadFilterTypeNameToEnum(other), BiquadFilterType::Off) << other;
}

// The sox effect that designs the same section, and our type, frequency, quality, gain, shelf.
struct SoxCase {
    const char* effect;
    BiquadFilterType type;
    double hz, q, gain, shelf;
};

TEST(BiquadFilter, NoiseThroughOurSectionEqualsSox) {
    const double rate = 48000.0;
    const std::vector<double> noise = WhiteNoise(48000, 7);
    std::vector<float> input(noise.size());
    // A quarter of the level leaves headroom, since sox clips at full scale.
    for (size_t i = 0; i < noise.size(); ++i)
        input[i] = float(noise[i] * 0.25);
    TempFolder folder("biquad-sox");
    WriteRaw(folder.File("in.f32"), input);
    // LPS corresponds to a treble cut and HPS to a bass cut. The shelf is a linear level: -12 dB
    // is 10^(-12/20) = 0.2512 and -6 dB is 0.5012.
    const SoxCase cases[] = {
        {"lowpass -2 1000 0.71q", BiquadFilterType::LPF, 1000, 0.71, 1, 0.5},
        {"highpass -2 300 2q", BiquadFilterType::HPF, 300, 2, 1, 0.5},
        {"bandpass -c 2500 0.8q", BiquadFilterType::BND, 2500, 0.8, 1, 0.5},
        {"bandreject 6000 1.5q", BiquadFilterType::REJ, 6000, 1.5, 1, 0.5},
        {"allpass 120 0.5q", BiquadFilterType::ROT, 120, 0.5, 1, 0.5},
        {"treble -12 4000 0.71q", BiquadFilterType::LPS, 4000, 0.71, 1, 0.25118864315095801},
        {"bass -6 150 0.9q", BiquadFilterType::HPS, 150, 0.9, 1, 0.50118723362727224},
    };
    for (const SoxCase& c : cases) {
        const std::string out = folder.File("out.f32");
        // -D turns off dither, which would add noise to the comparison.
        const CommandResult r = RunTool("sox -D -t raw -r 48000 -e floating-point -b 32 -c 1 '" + folder.File("in.f32") +
                                    "' -t raw -e floating-point -b 32 '" + out + "' " + c.effect);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::vector<float> expected = ReadRaw<float>(out);
        ASSERT_EQ(expected.size(), input.size()) << c.effect;
        dsp::_BiquadCoeffs<double> coeffs;
        dsp::CalculateBiquadCoefficients(coeffs, c.type, c.hz / rate, c.gain, c.q, c.shelf);
        dsp::_BiquadDenomRoots<double> roots;
        ASSERT_TRUE(coeffs.IsFilterStable(roots, 0.9999)) << c.effect;
        // Two channels of one block over one set, as the processor runs them, a block at a time in
        // turn by two calls and by one call for both.
        std::vector<double> stereo(input.size() * 2);
        for (size_t i = 0; i < input.size(); ++i)
            stereo[2 * i] = stereo[2 * i + 1] = input[i];
        // Both sections refer to the one set, which must outlive them, but each keeps its own
        // history.
        dsp::_BiquadFilterBase<double, dsp::_BiquadCoeffs<double>&> left(coeffs), right(coeffs);
        for (size_t at = 0; at < input.size(); at += 1024) {
            const size_t n = std::min<size_t>(1024, input.size() - at);
            // Blocks alternate between the two call forms, so the history left by one must suit
            // the other. The last block has 48000 - 46 * 1024 = 896 frames.
            if (at % 2048 == 0) {
                left.ProcessInterleaved(stereo.data() + 2 * at, n, 2);
                right.ProcessInterleaved(stereo.data() + 2 * at + 1, n, 2);
            } else {
                decltype(left)::ProcessInterleavedPair(left, right, stereo.data() + 2 * at, n, 2);
            }
        }
        // A section with its own copy of the set, sample by sample.
        dsp::_BiquadFilterBase<double, dsp::_BiquadCoeffs<double>> single(coeffs);
        double worst = 0.0;
        for (size_t i = 0; i < input.size(); ++i) {
            worst = std::max(worst, std::fabs(stereo[2 * i] - double(expected[i])));
            ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]);
            // Exact on purpose: block, pair and single-sample processing must do the same
            // arithmetic.
            ASSERT_EQ(single.NextSample(input[i]), stereo[2 * i]);
        }
        // sox filters 32-bit integer samples and writes floats: a few units of 2^-24.
        EXPECT_LT(worst, 2e-6) << c.effect;
    }
}

TEST(BiquadStability, MagnitudesAgreeWithNumpyRootsInEveryDiscriminantCase) {
    const struct {
        // a1 is minus the sum of the roots and a2 their product. For 0.3 and -0.4 the roots are
        // 0.5 and -0.8, and the magnitude is the larger absolute value, 0.8.
        double a1, a2;
    } cases[] = {
        {-1.5, 0.5},        // real roots 1 and 0.5
        {0.3, -0.4},        // real roots of both signs
        {1.9, 0.9},         // real, both negative
        {0.0, 0.81},        // complex, 0.9
        {-1.2, 0.72},       // complex
        {-1.8, 0.81},       // double root 0.9
        {1.0, 0.25},        // double root -0.5
        {-1.99, 0.99000001},  // complex, near the circle
    };
    TempFolder folder("biquad-roots");
    const std::string file = folder.File("roots.txt");
    {
        std::ofstream out(file);
        out.precision(17);
        for (const auto& c : cases)
            out << c.a1 << ' ' << c.a2 << '\n';
    }
    const CommandResult r = RunTool(Script("filter_reference.py") + " roots '" + file + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    for (const auto& c : cases) {
        double expected = 0.0;
        ASSERT_TRUE(lines >> expected) << r.output;
        dsp::_BiquadCoeffs<double> d;
        d.a1 = c.a1;
        d.a2 = c.a2;
        dsp::_BiquadDenomRoots<double> roots;
        // This call also fills `roots`, so it comes before the checks on them.
        const bool stable = d.IsFilterStable(roots, 0.9999);
        // Near a double root, a rounding error of 1e-16 in the discriminant grows to about 1e-8 in
        // the root, because of the square root. The wider float tolerance below has the same
        // cause.
        EXPECT_NEAR(roots.magnitude, expected, 1e-7) << c.a1 << ' ' << c.a2;
        EXPECT_EQ(stable, expected < 0.9999);
        EXPECT_DOUBLE_EQ(roots.discriminant, c.a1 * c.a1 - 4 * c.a2);
        if (roots.discriminant >= 0) {
            // Both written roots are roots.
            for (double z : {roots.root1, roots.root2})
                EXPECT_NEAR(z * z + c.a1 * z + c.a2, 0.0, 1e-12);
        }
        dsp::_BiquadCoeffs<float> s;
        s.a1 = float(c.a1);
        s.a2 = float(c.a2);
        dsp::_BiquadDenomRoots<float> froots;
        s.IsFilterStable(froots, 0.9999f);
        EXPECT_NEAR(froots.magnitude, expected, 2e-3) << c.a1 << ' ' << c.a2;
    }
}

TEST(BiquadStability, TheLimitIsStrictAndNonFiniteSetsAreUnstable) {
    dsp::_BiquadDenomRoots<double> roots;
    const auto stable = [&](double a1, double a2) {
        dsp::_BiquadCoeffs<double> d;
        d.a1 = a1;
        d.a2 = a2;
        return d.IsFilterStable(roots, 0.9999);
    };
    // With a1 = 0 and a2 = r * r the roots are a conjugate pair at distance r, here just inside
    // and just outside the limit.
    EXPECT_TRUE(stable(0.0, 0.99989 * 0.99989));
    EXPECT_FALSE(stable(0.0, 0.99991 * 0.99991));
    // Real roots r and 0.5: the larger one decides.
    EXPECT_TRUE(stable(-(0.99985 + 0.5), 0.99985 * 0.5));
    EXPECT_FALSE(stable(-(0.99995 + 0.5), 0.99995 * 0.5));
    EXPECT_FALSE(stable(-2.0 * 0.99995, 0.99995 * 0.99995));  // double root
    EXPECT_TRUE(stable(-2.0 * 0.99985, 0.99985 * 0.99985));
    // a1 squared overflows to infinity, which must count as unstable.
    EXPECT_FALSE(stable(1e200, 1e300));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Covers the five coefficients in turn, including the numerator ones, which have no part in
    // the roots.
    for (int which = 0; which < 5; ++which)
        for (double bad : {nan, inf, -inf}) {
            dsp::_BiquadCoeffs<double> d;
            d.Values()[which] = bad;
            EXPECT_FALSE(d.IsFilterStable(roots, 0.9999)) << which << ' ' << bad;
            dsp::_BiquadCoeffs<float> s;
            s.Values()[which] = float(bad);
            dsp::_BiquadDenomRoots<float> froots;
            EXPECT_FALSE(s.IsFilterStable(froots, 0.9999f)) << which << ' ' << bad;
        }
    dsp::_BiquadCoeffs<double> identity;
    EXPECT_TRUE(identity.IsFilterStable(roots, 0.9999));
    // A comparison with NaN is false, so a NaN limit refuses even the identity.
    EXPECT_FALSE(identity.IsFilterStable(roots, nan));
}

TEST(BiquadStability, LowPassAtTenHertzIsAcceptedAtQualityOneAndRefusedAtAHundred) {
    const struct {
        double q;
        double radius;
        bool stable;
    } cases[] = {{1.0, 0.99935, true}, {100.0, 0.999993, false}};
    for (const auto& c : cases) {
        dsp::_BiquadCoeffs<double> d;
        // The roots are complex here, so the magnitude is sqrt(a2), with a2 = (1 - alpha) / (1 +
        // alpha). At quality 1, alpha is 0.000654 and the radius 0.99935; at 100, alpha shrinks a
        // hundredfold and the radius passes the limit of 0.9999. A changed limit thus moves the
        // lowest frequency that a high quality may use.
        dsp::CalculateBiquadCoefficients(d, BiquadFilterType::LPF, 10.0 / 48000.0, 1.0, c.q, 0.1);
        dsp::_BiquadDenomRoots<double> roots;
        EXPECT_EQ(d.IsFilterStable(roots, 0.9999), c.stable) << c.q;
        EXPECT_NEAR(roots.magnitude, c.radius, 5e-6) << c.q;
        EXPECT_LT(roots.discriminant, 0.0);
        dsp::_BiquadCoeffs<float> s;
        dsp::CalculateBiquadCoefficients<float>(s, BiquadFilterType::LPF, 10.0f / 48000.0f, 1.0f, float(c.q), 0.1f);
        dsp::_BiquadDenomRoots<float> froots;
        EXPECT_EQ(s.IsFilterStable(froots, 0.9999f), c.stable) << c.q;
        EXPECT_NEAR(froots.magnitude, c.radius, 5e-6) << c.q;
    }
}

}  // namespace biquad_test
