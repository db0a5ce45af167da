#pragma once

// Helpers of the crossover and dynamics element tests: a graph of one input feeding one element
// under test, whose outputs the test reads block by block; the amplitude of a sine in a signal;
// and the scipy reference of a band's response.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../dsp/tests/filter_test_tools.h"
#include "audioprocessor/input-output-elements.h"
#include "test_elements.h"

namespace crossover_test_tools {

using namespace audioprocessor;
using audioprocessor_test::TestArranger;

// Input -> element; the test pulls each output of the element itself.
template <class E, class T>
struct ElementRig {
    template <class... A>
    ElementRig(uint32_t rate, uint32_t frames, uint32_t numch, A&&... args)
        : arranger(std::make_unique<TestArranger>("Karbis", rate, frames)), numch(numch), frames(frames) {
        input = arranger->Add<InputElement<T>>("in", numch);
        element = arranger->Add<E>("el", numch, std::forward<A>(args)...);
        element->ConnectSource(input);
    }
    bool Setup() { return arranger->_FinalSetup(); }

    // One cycle over frames * numch interleaved input samples; returns each output's samples
    // (block gain applied).
    std::vector<std::vector<T>> Cycle(const T* in) {
        arranger->_StartCycle();
        const void* inputs[] = {in};
        arranger->_SetCycleInputBuffers(inputs);
        std::vector<std::vector<T>> outs;
        AElementBase& base = *element;
        IElementSources<T>* sources = base.operator IElementSources<T>*();
        const uint32_t count = sources != nullptr ? sources->GetNumSources() : 1;
        for (uint32_t b = 0; b < count; ++b) {
            AudioBlock<T> block = sources != nullptr ? sources->GetSource(b)->GetAudioData()
                                                     : base.operator IElementSource<T>*()->GetAudioData();
            std::vector<T> v(size_t(frames) * numch);
            for (size_t i = 0; i < v.size(); ++i)
                v[i] = block.data[i] * block.gain;
            outs.push_back(std::move(v));
        }
        return outs;
    }
    // Runs `signal` (interleaved, a whole number of cycles) and returns every output in full.
    std::vector<std::vector<T>> Run(const std::vector<T>& signal) {
        std::vector<std::vector<T>> all;
        const size_t step = size_t(frames) * numch;
        for (size_t pos = 0; pos + step <= signal.size(); pos += step) {
            auto outs = Cycle(signal.data() + pos);
            all.resize(outs.size());
            for (size_t b = 0; b < outs.size(); ++b)
                all[b].insert(all[b].end(), outs[b].begin(), outs[b].end());
        }
        return all;
    }

    std::unique_ptr<TestArranger> arranger;
    uint32_t numch;
    uint32_t frames;
    InputElement<T>* input = nullptr;
    E* element = nullptr;
};

template <class T>
std::vector<T> Sine(double freq, double rate, size_t frames, double amplitude, uint32_t numch = 1) {
    std::vector<T> v(frames * numch);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < numch; ++c)
            v[i * numch + c] = T(amplitude * std::sin(2 * M_PI * freq * double(i) / rate));
    return v;
}

// Amplitude of the sine at `freq` in channel `ch` of frames [from, end), by least squares over
// sine and cosine (exact for a pure tone also over a fractional number of periods).
template <class T>
double ToneAmplitude(const std::vector<T>& x, uint32_t numch, uint32_t ch, double freq, double rate, size_t from) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = from; i * numch + ch < x.size(); ++i) {
        const double w = 2 * M_PI * freq * double(i) / rate;
        const double s = std::sin(w), c = std::cos(w), y = double(x[i * numch + ch]);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    return std::hypot(a, b);
}

// scipy's magnitude (dB) of each band path at each frequency; empty when the script fails.
inline std::vector<std::vector<double>> ReferenceDb(double rate, const std::vector<double>& freqs,
                                                    const std::vector<std::string>& paths) {
    std::ostringstream cmd;
    cmd.precision(17);
    cmd << filter_test_tools::Script("crossover_reference.py") << ' ' << rate << ' ';
    for (size_t i = 0; i < freqs.size(); ++i)
        cmd << (i ? "," : "") << freqs[i];
    for (const std::string& p : paths)
        cmd << ' ' << p;
    const filter_test_tools::CommandResult r = filter_test_tools::RunTool(cmd.str());
    std::vector<std::vector<double>> result;
    if (r.status != 0) {
        ADD_FAILURE() << r.output;
        return result;
    }
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream values(line);
        std::vector<double> row;
        double v;
        while (values >> v)
            row.push_back(v);
        result.push_back(row);
    }
    if (result.size() != paths.size())
        ADD_FAILURE() << r.output;
    return result;
}

// 20 frequencies from 30 Hz to 15 kHz, evenly spaced in octaves.
inline std::vector<double> TwentyFrequencies() {
    std::vector<double> f(20);
    for (int i = 0; i < 20; ++i)
        f[i] = 30.0 * std::pow(500.0, i / 19.0);
    return f;
}

// Measured band gain (dB) within 0.05 dB of the reference; far down the slope, where the
// measurement meets the rounding noise, only below -55 dB.
inline void ExpectBandDb(double measuredDb, double referenceDb, const std::string& what) {
    if (referenceDb > -60.0)
        EXPECT_NEAR(measuredDb, referenceDb, 0.05) << what;
    else
        EXPECT_LT(measuredDb, -55.0) << what << " reference " << referenceDb;
}

}  // namespace crossover_test_tools
