// Once every glide has landed, the biquad and equaliser elements filter a block brick by brick
// with the states in registers. Their output must stay what the frame-by-frame loop gives: each
// block is compared against that loop written out here, fed with the element's own live
// coefficients and states from before the block.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "filter_test_tools.h"
#include "audioprocessor/biquad-element.h"
#include "audioprocessor/biquad-pareq-element.h"
#include "element_chain.h"

namespace audioprocessor_test {
namespace settled_filter_blocks_test {

using dsp::BiquadFilterType;

// Glides are counted in frames, so the warm-up lengths below are given in frames too.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kCycle = 256;


// Float gets a wider margin because the two loops may round in a different order; double leaves
// far less room.
template <class T>
constexpr double kTolerance = std::is_same_v<T, float> ? 1e-5 : 1e-12;

// The states are held as double for both sample types. A float fits in a double exactly, so
// storing and reading back loses nothing.
struct Section {
    double w1 = 0, w2 = 0;
};

// One frame-by-frame direct-form-II step, as the elements compute it.
template <class T>
T Step(const dsp::_BiquadCoeffs<T>& c, Section& s, T x) {
    // The arithmetic is done in T, not in double, so that the reference rounds like the element
    // under test.
    const T w1 = T(s.w1), w2 = T(s.w2);
    const T w = x - c.a1 * w1 - c.a2 * w2;
    const T y = c.b0 * w + c.b1 * w1 + c.b2 * w2;
    // The states shift by one frame: the previous w1 becomes w2 and the new w becomes w1.
    s.w2 = double(w1);
    s.w1 = double(w);
    return y;
}

// The margin is absolute for small values and grows with large ones: for float and an expected
// value of 0.5 it is 1e-5 * 1.5 = 1.5e-5. The first sample outside it ends the comparison, since
// later ones would mostly repeat the same error.
template <class T>
void ExpectNear(const std::vector<T>& got, const std::vector<double>& expected, const char* what) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(double(got[i]), expected[i], kTolerance<T> * (1.0 + std::fabs(expected[i]))) << what << " " << i;
}

// The amplitude belongs to the filter, the gain is the element's output gain, and the pre-gain is
// set on the stage in front of it.
struct BiquadCase {
    uint32_t channels;
    BiquadFilterType type;
    double ampDb;
    double gainDb;
    double preGain;
};

// Warm up, silence the states, copy the live coefficients, compute the reference, then process the
// same signal. The coefficients are only constant over the signal because the glides ended first.
template <class T>
void RunBiquadCase(const BiquadCase& bc) {
    SCOPED_TRACE(::testing::Message() << "channels " << bc.channels << " type " << int(bc.type));
    using Chain = ElementChain<T, BiquadElement<T>>;
    Chain chain(kRate, kCycle, bc.channels, T(1.5));
    ASSERT_TRUE(chain.Setup());
    BiquadElement<T>& e = *chain.element;
    ASSERT_TRUE(e.SetBiquad(bc.type, T(1500), T(bc.ampDb), T(0.9), T(-12)));
    e.SetGainDb(T(bc.gainDb));
    chain.pre->SetGain(T(bc.preGain));
    chain.Process(filter_test_tools::HalfScaleNoise<T>(size_t(8192) * bc.channels, 1));  // every glide lands
    // A glide still running would make the element take its gain from a moving value, which the
    // constant factor below cannot follow.
    ASSERT_EQ(e.OutputGain().remaining, 0u);

    // The states are not public: a long silence brings them down to nothing (below 1e-30), where
    // the reference starts.
    chain.Process(std::vector<T>(size_t(48000) * bc.channels, T(0)));
    const dsp::_BiquadCoeffs<T> c = e.LiveCoeffs();
    // Both gains are applied after the filter as one factor. The filter is linear, so scaling its
    // output gives what scaling its input would.
    const T gain = T(bc.preGain) * e.OutputGain().current;
    const std::vector<T> signal = filter_test_tools::HalfScaleNoise<T>(size_t(6) * kCycle * bc.channels, 3);
    // One section per channel, since the channels share coefficients but not states.
    std::vector<Section> s(bc.channels);
    std::vector<double> expected;
    for (size_t f = 0; f < signal.size() / bc.channels; ++f)
        for (uint32_t ch = 0; ch < bc.channels; ++ch) {
            const T x = signal[f * bc.channels + ch];
            const T y = Step(c, s[ch], x);
            // A RES section yields only the resonance, so the input is added to it; the other
            // types replace the signal.
            expected.push_back(double((bc.type == BiquadFilterType::RES ? x + y : y) * gain));
        }
    const std::vector<T> out = chain.Process(signal);
    ExpectNear(out, expected, "biquad");
}

// The cases cover mono and stereo, with and without the added input of RES, and gains on either
// side of the filter.
TEST(SettledFilterBlocks, BiquadElementMatchesTheFrameLoop) {
    const BiquadCase cases[] = {
        {1, BiquadFilterType::LPF, 0.0, 0.0, 1.0},
        {2, BiquadFilterType::HPS, 0.0, -6.0, 0.5},
        {2, BiquadFilterType::RES, 9.0, 3.0, 1.0},
        {1, BiquadFilterType::RES, 6.0, 0.0, 0.25},
    };
    for (const BiquadCase& bc : cases) {
        RunBiquadCase<float>(bc);
        RunBiquadCase<double>(bc);
    }
}

// The wet share is between 0 and 1. At most five bricks can be asked for, because the type and
// frequency tables in RunPareqCase have five entries.
struct PareqCase {
    uint32_t channels;
    uint32_t bricks;
    double wet;
    double gainDb;
    double preGain;
};

// Unlike the single biquad, this element shows its states, so no silence is needed: the reference
// starts from the states the warm-up noise left behind.
template <class T>
void RunPareqCase(const PareqCase& pc) {
    SCOPED_TRACE(::testing::Message() << "channels " << pc.channels << " bricks " << pc.bricks << " wet " << pc.wet);
    using Chain = ElementChain<T, BiquadPareqElement<T>>;
    Chain chain(kRate, kCycle, pc.channels, pc.bricks, T(1.5));
    ASSERT_TRUE(chain.Setup());
    BiquadPareqElement<T>& e = *chain.element;
    e.SetDefaultParameterValues();
    const BiquadFilterType types[] = {BiquadFilterType::HPF, BiquadFilterType::RES, BiquadFilterType::REJ,
                                      BiquadFilterType::LPS, BiquadFilterType::RES};
    const double freqs[] = {80, 700, 2500, 6000, 11000};
    // The amplitude, Q and shelf values are the same for each brick; only type and frequency
    // differ.
    for (uint32_t k = 0; k < pc.bricks; ++k)
        ASSERT_TRUE(e.SetBiquad(k, types[k], T(freqs[k]), T(6), T(1.2), T(-8)));
    e.SetDryWetRatio(T(pc.wet));
    e.SetOutputGainDb(T(pc.gainDb));
    chain.pre->SetGain(T(pc.preGain));
    chain.Process(filter_test_tools::HalfScaleNoise<T>(size_t(8192) * pc.channels, 1));  // every glide lands

    std::vector<dsp::_BiquadCoeffs<T>> c;
    std::vector<bool> res;
    for (uint32_t k = 0; k < pc.bricks; ++k) {
        c.push_back(e.BrickCoeffs(k));
        res.push_back(types[k] == BiquadFilterType::RES);
    }
    const T G = dsp::DbToValue(T(pc.gainDb)), W = T(pc.wet);
    const std::vector<T> in = filter_test_tools::HalfScaleNoise<T>(size_t(6) * kCycle * pc.channels, 4);
    std::vector<std::vector<Section>> s(pc.bricks, std::vector<Section>(pc.channels));
    // The states must be copied before the signal is processed, because that call moves them on.
    for (uint32_t k = 0; k < pc.bricks; ++k)
        for (uint32_t ch = 0; ch < pc.channels; ++ch) {
            s[k][ch].w1 = double(e.BrickState(k, ch).w1);
            s[k][ch].w2 = double(e.BrickState(k, ch).w2);
        }
    std::vector<double> expected;
    for (size_t f = 0; f < in.size() / pc.channels; ++f)
        for (uint32_t ch = 0; ch < pc.channels; ++ch) {
            // The pre-gain goes in ahead of the cascade here, because the states are compared as
            // well and their size depends on the level of the input.
            const T d = in[f * pc.channels + ch] * T(pc.preGain);
            T v = d;
            // Each brick filters the result of the one before it, and d is kept aside for the dry
            // part.
            for (uint32_t k = 0; k < pc.bricks; ++k) {
                const T y = Step(c[k], s[k][ch], v);
                v = res[k] ? y + v : y;
            }
            // With wet 0.5 and -6 dB the result is about 0.501 * (0.5 * v + 0.5 * d).
            expected.push_back(double(G * (W * v + (T(1) - W) * d)));
        }
    const std::vector<T> out = chain.Process(in);
    ExpectNear(out, expected, "pareq");
    // The states after the last block do not influence any compared sample, so an error in writing
    // them back at the end of that block shows only here.
    for (uint32_t k = 0; k < pc.bricks; ++k)
        for (uint32_t ch = 0; ch < pc.channels; ++ch) {
            EXPECT_NEAR(double(e.BrickState(k, ch).w1), s[k][ch].w1, kTolerance<T> * (1 + std::fabs(s[k][ch].w1)));
            EXPECT_NEAR(double(e.BrickState(k, ch).w2), s[k][ch].w2, kTolerance<T> * (1 + std::fabs(s[k][ch].w2)));
        }
}

// The brick counts run from 5 down to 1, so both odd and even cascades are covered, each with its
// own mix of channels, wet share and gains.
TEST(SettledFilterBlocks, EqualiserMatchesTheFrameLoopForEveryBrickCount) {
    const PareqCase cases[] = {
        {2, 5, 1.0, 0.0, 1.0}, {2, 4, 0.5, -6.0, 0.5}, {1, 3, 0.25, 3.0, 1.0},
        {2, 2, 1.0, -3.0, 1.0}, {1, 1, 0.75, 0.0, 0.5},
    };
    for (const PareqCase& pc : cases) {
        RunPareqCase<float>(pc);
        RunPareqCase<double>(pc);
    }
}

}  // namespace settled_filter_blocks_test
}  // namespace audioprocessor_test
