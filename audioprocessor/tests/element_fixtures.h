#pragma once

// Fixtures the processing-element tests share:
// - the expected parameter table of an element (names, types, ranges, factory defaults, GUI
//   hints) checked against what the element answers, and the answers for a wrong index;
// - test signals: a level in dBFS, an exponential sine sweep;
// - the control-chain reference: the chain's per-frame level recomputed by scipy from the
//   element's own coefficients (biquad, DC-blocking high-pass, peak detector);
// - parameter writes from a control thread while cycles run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "audioprocessor/element-base.h"
#include "filter_test_tools.h"
#include "filters/biquad.h"

namespace audioprocessor_test {

using namespace audioprocessor;

// --- Parameter tables ---

// One parameter as the element's documentation lists it, in the float element's types; the
// double element answers the 64-bit form of each floating type. `value` is the factory default
// (an enumeration's as an integer); meters have none.
struct ExpectedParameter {
    const char* name;
    ParameterType type;
    double min;
    double max;
    double value;
    uint32_t guiRow;
    float guiWidth;
    uint32_t guiColour;
};

inline ParameterType InElementOf(ParameterType floatType, bool isDouble) {
    if (!isDouble)
        return floatType;
    switch (floatType) {
        case ParameterType::Float32: return ParameterType::Float64;
        case ParameterType::ConstFloat32: return ParameterType::ConstFloat64;
        default: return floatType;
    }
}

// Every row against the element's answers; the factory defaults after SetDefaultParameterValues.
template <class T>
void ExpectParameterTable(AElementBase& e, const std::vector<ExpectedParameter>& table) {
    constexpr bool isDouble = std::is_same_v<T, double>;
    ASSERT_EQ(e.GetNumberOfParameters(), table.size());
    e.SetDefaultParameterValues();
    for (uint32_t i = 0; i < table.size(); ++i) {
        const ExpectedParameter& p = table[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(e.GetParameterName(i), p.name);
        const ParameterType type = InElementOf(p.type, isDouble);
        EXPECT_EQ(e.GetParameterType(i), type);
        const ParameterRange range = e.GetParameterRange(i);
        if (type == ParameterType::Enum32) {
            EXPECT_EQ(range.i32.min, int32_t(p.min));
            EXPECT_EQ(range.i32.max, int32_t(p.max));
            int32_t v = -1;
            EXPECT_TRUE(e.GetParameterValue(i, v));
            EXPECT_EQ(v, int32_t(p.value));
        } else if (isDouble) {
            EXPECT_EQ(range.f64.min, p.min);
            EXPECT_EQ(range.f64.max, p.max);
        } else {
            EXPECT_EQ(range.f32.min, float(p.min));
            EXPECT_EQ(range.f32.max, float(p.max));
        }
        if (type == ParameterType::Float32 || type == ParameterType::Float64) {
            T v = T(-12345);
            EXPECT_TRUE(e.GetParameterValue(i, v));
            EXPECT_EQ(v, T(p.value));
        }
        EXPECT_EQ(e.GetParameterGuiRow(i), p.guiRow);
        EXPECT_EQ(e.GetParameterGuiWidthFactor(i), p.guiWidth);
        EXPECT_EQ(e.GetParameterGuiClr(i), p.guiColour);
    }
}

// What an element answers for the first index past its parameters: the name throws the
// invalid-argument error naming `method` and the index; the rest answer None, the zero range,
// `guiRow`, width 1 and `guiColour`, and the value accessors false.
template <class T>
void ExpectWrongIndexAnswers(AElementBase& e, const std::string& method, uint32_t guiRow, uint32_t guiColour = 0) {
    const uint32_t index = e.GetNumberOfParameters();
    try {
        (void)e.GetParameterName(index);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& x) {
        const std::string text = method + " : Exception : wrong parameter index : " + std::to_string(index) + " : ";
        EXPECT_THAT(x.what(), testing::StartsWith(text));
    }
    EXPECT_EQ(e.GetParameterType(index), ParameterType::None);
    EXPECT_EQ(e.GetParameterRange(index).i64.min, 0);
    EXPECT_EQ(e.GetParameterRange(index).i64.max, 0);
    EXPECT_EQ(e.GetParameterGuiRow(index), guiRow);
    EXPECT_EQ(e.GetParameterGuiWidthFactor(index), 1.0f);
    EXPECT_EQ(e.GetParameterGuiClr(index), guiColour);
    T v = 0;
    int32_t i = 0;
    EXPECT_FALSE(e.GetParameterValue(index, v));
    EXPECT_FALSE(e.GetParameterValue(index, i));
    EXPECT_FALSE(e.SetParameterValue(index, T(0)));
    EXPECT_FALSE(e.SetParameterValue(index, int32_t(0)));
}

// --- Signals ---

inline double DbfsToAmplitude(double dbfs) {
    return std::pow(10.0, dbfs / 20.0);
}

// An exponential sweep from f0 to f1 Hz over `frames` frames, the same on every channel.
template <class T>
std::vector<T> SweptSine(double f0, double f1, uint32_t rate, size_t frames, double amplitude, uint32_t numch) {
    std::vector<T> v(frames * numch);
    const double duration = double(frames) / rate;
    const double k = std::log(f1 / f0);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double phase = 2 * M_PI * f0 * duration / k * (std::exp(t / duration * k) - 1.0);
        for (uint32_t c = 0; c < numch; ++c)
            v[i * numch + c] = T(amplitude * std::sin(phase));
    }
    return v;
}

// --- Control-chain reference ---

// One run of a control chain: the chain's input frames (interleaved; the chain hears their
// mean), the coefficients the element filtered with, the detector's times, and the level (dB)
// the element reported after each frame.
struct ControlChainRun {
    uint32_t numch = 1;
    uint32_t rate = 48000;
    dsp::_BiquadCoeffs<double> coeffs;
    double attackMs = 0;
    double releaseMs = 0;
    std::vector<double> input;
    std::vector<double> levelsDb;
};

// The largest difference (dB) between each run's levels and scipy's, where scipy's envelope is
// at least `floor`; -1 when the script failed (reported).
inline std::vector<double> ControlChainDeviationDb(const std::vector<ControlChainRun>& runs, double floor) {
    filter_test_tools::TempFolder folder("control-chain");
    std::string cmd = filter_test_tools::Script("control_chain_reference.py");
    cmd += ' ';
    cmd += std::to_string(floor);
    for (size_t k = 0; k < runs.size(); ++k) {
        const ControlChainRun& r = runs[k];
        const dsp::_BiquadCoeffs<double>& c = r.coeffs;
        std::vector<double> data = {double(r.input.size() / r.numch), double(r.numch), double(r.rate), c.b0, c.b1,
                                    c.b2, c.a1, c.a2, r.attackMs, r.releaseMs};
        data.insert(data.end(), r.input.begin(), r.input.end());
        data.insert(data.end(), r.levelsDb.begin(), r.levelsDb.end());
        const std::string path = folder.File("run" + std::to_string(k) + ".f64");
        filter_test_tools::WriteRaw(path, data);
        cmd += " '";
        cmd += path;
        cmd += "'";
    }
    const filter_test_tools::CommandResult result = filter_test_tools::RunTool(cmd);
    std::vector<double> deviations(runs.size(), -1.0);
    if (result.status != 0) {
        ADD_FAILURE() << result.output;
        return deviations;
    }
    std::istringstream lines(result.output);
    for (double& d : deviations) {
        size_t compared = 0;
        if (!(lines >> d >> compared) || compared == 0) {
            ADD_FAILURE() << result.output;
            d = -1.0;
        }
    }
    return deviations;
}

// --- Threads ---

// Any parameter of the element within its range (with `oddValues`, now and then beyond it or not
// a number); meters are read.
template <class T>
void WriteOneRandomParameter(AElementBase& e, std::mt19937& random, bool oddValues) {
    const uint32_t index = random() % e.GetNumberOfParameters();
    const ParameterType type = e.GetParameterType(index);
    const ParameterRange range = e.GetParameterRange(index);
    if (type == ParameterType::Enum32) {
        std::uniform_int_distribution<int32_t> pick(range.i32.min, range.i32.max);
        e.SetParameterValue(index, pick(random));
        return;
    }
    T min, max;
    if constexpr (std::is_same_v<T, float>) {
        min = range.f32.min;
        max = range.f32.max;
    } else {
        min = range.f64.min;
        max = range.f64.max;
    }
    if (type == ParameterType::ConstFloat32 || type == ParameterType::ConstFloat64) {
        T v;
        e.GetParameterValue(index, v);
        return;
    }
    const uint32_t odd = oddValues ? random() % 50 : 50;
    T value = std::uniform_real_distribution<T>(min, max)(random);
    if (odd == 0)
        value = std::numeric_limits<T>::quiet_NaN();
    else if (odd == 1)
        value = max + (max - min);
    e.SetParameterValue(index, value);
}

// Runs `cycle` at least `minCycles` times while another thread writes random parameters of `e`,
// pausing `pause` between writes (0: yielding), and on until that thread has written `minWrites`
// times during the cycles (an optimised build can finish the cycles before the thread first
// runs); 60 s at most. `cycle` answers false to stop. Returns the writes made.
template <class T, class Cycle>
uint64_t CyclesUnderParameterWrites(AElementBase& e, uint64_t minCycles, uint64_t minWrites,
                                    std::chrono::microseconds pause, bool oddValues, Cycle&& cycle) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> writes{0};
    std::thread control([&] {
        std::mt19937 random(78);
        while (!done.load()) {
            WriteOneRandomParameter<T>(e, random, oddValues);
            writes.fetch_add(1);
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
            else
                std::this_thread::yield();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint64_t n = 0; n < minCycles || writes.load() < minWrites; ++n) {
        if (n % 256 == 0 && std::chrono::steady_clock::now() > deadline)
            break;
        if (!cycle())
            break;
    }
    done.store(true);
    control.join();
    return writes.load();
}

// What a chain gave while a control thread wrote its element's parameters.
template <class T>
struct ChainUnderWrites {
    bool finite = true;
    T peak = 0;
    uint64_t cycles = 0;
    uint64_t writes = 0;
};

// CyclesUnderParameterWrites over an element chain fed `signal` round and round, one cycle of
// `cycleSamples` samples at a time: whether every output sample was finite, and the peak.
template <class T, class Chain>
ChainUnderWrites<T> RunChainUnderParameterWrites(Chain& chain, const std::vector<T>& signal, size_t cycleSamples,
                                                 uint64_t minCycles, uint64_t minWrites,
                                                 std::chrono::microseconds pause) {
    ChainUnderWrites<T> r;
    const size_t pieces = signal.size() / cycleSamples;
    r.writes = CyclesUnderParameterWrites<T>(*chain.element, minCycles, minWrites, pause, true, [&] {
        const size_t at = (r.cycles++ % pieces) * cycleSamples;
        const std::vector<T> out =
            chain.Process(std::vector<T>(signal.begin() + at, signal.begin() + at + cycleSamples));
        for (T v : out) {
            r.finite = r.finite && std::isfinite(v);
            r.peak = std::max(r.peak, std::fabs(v));
        }
        return r.finite;
    });
    return r;
}

}  // namespace audioprocessor_test
