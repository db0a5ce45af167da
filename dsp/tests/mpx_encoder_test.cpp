#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_test_tools.h"
#include "mpx/mpx_encoder.h"
#include "mpx/programme_filter.h"
#include "mpx/rds_modulator.h"

namespace mpx_encoder_test {

using filter_test_tools::RunTool;
using filter_test_tools::TempFolder;
using filter_test_tools::WriteRaw;

// Interleaved stereo input handed over in pieces of `chunk` frames; more can be appended after
// it has run dry.
template <class T>
class StereoFeed final : public mpx::IMpxEncoderAudioSource<T> {
public:
    explicit StereoFeed(unsigned long chunk = 1000) : _chunk(chunk) {}
    std::pair<const T*, unsigned long> GetAudioData() override {
        const size_t frames = _samples.size() / 2;
        if (_pos >= frames)
            return {nullptr, 0};
        const unsigned long n = (unsigned long)std::min<size_t>(_chunk, frames - _pos);
        const T* p = _samples.data() + 2 * _pos;
        _pos += n;
        return {p, n};
    }
    // Appends `seconds` of left(t), right(t) (t in seconds from the feed's start).
    template <class Left, class Right>
    void Append(double rate, double seconds, Left left, Right right) {
        const size_t first = _samples.size() / 2;
        const size_t frames = size_t(std::lround(rate * seconds));
        for (size_t i = first; i < first + frames; ++i) {
            const double t = double(i) / rate;
            _samples.push_back(T(left(t)));
            _samples.push_back(T(right(t)));
        }
    }

private:
    unsigned long _chunk;
    std::vector<T> _samples;
    size_t _pos = 0;
};

// A fixed cycle of groups, one with C'.
class GroupCycle final : public mpx::IMpxEncoderRdsSource {
public:
    static constexpr std::array<std::array<uint16_t, 4>, 4> kGroups{{
        {0x1234, 0x0408, 0xE0CD, 0x4B41},
        {0x1234, 0x0409, 0xE0CD, 0x5242},
        {0x1234, 0x240A, 0x5445, 0x5354},
        {0x1234, 0x0C0B, 0x1234, 0x2020},
    }};
    bool GetNextGroup(std::array<uint16_t, 4>& words, bool& cPrime) override {
        words = kGroups[_next];
        cPrime = (_next == 3);
        _next = (_next + 1) % kGroups.size();
        return true;
    }

private:
    size_t _next = 0;
};

mpx::CreateMpxEncoderParams<double> Params(uint32_t inRate = 48000, uint32_t multiple = 12, uint32_t outRate = 192000) {
    mpx::CreateMpxEncoderParams<double> p;
    p.InSampleFreq = inRate;
    p.Multiple_19K = multiple;
    p.OutSampleFreq = outRate;
    p.PreEmphType = mpx::kPreEmphasisNone;
    p.CutFilterType = mpx::kCutFilterNone;
    p.Quality = 4;
    return p;
}

// Everything the encoder gives until its input runs dry.
template <class T>
std::vector<T> Drain(mpx::IMpxEncoder<T>& encoder) {
    std::vector<T> out;
    std::vector<T> block(4096);
    for (;;) {
        const unsigned long n = encoder.GetMpxOutputDataBuffer(block.data(), (unsigned long)block.size());
        out.insert(out.end(), block.begin(), block.begin() + long(n));
        if (n < block.size())
            return out;
    }
}

double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

// "name value" lines of a script's output.
std::map<std::string, double> Values(const std::string& text) {
    std::map<std::string, double> values;
    std::istringstream in(text);
    std::string name;
    double value;
    while (in >> name >> value)
        values[name] = value;
    return values;
}

std::map<std::string, double> Analyse(const std::string& args) {
    const auto result = RunTool(filter_test_tools::Script("mpx_analysis.py") + " " + args);
    EXPECT_EQ(result.status, 0) << result.output;
    return Values(result.output);
}

double OutputGain(const mpx::MpxEncoderParams& p) {
    return std::pow(10.0, (p.Mpx0dbRef + p.GainMpx) / 20.0);
}

TEST(MpxEncoder, RefusedParametersRaiseTheFirstFaultsText) {
    using P = mpx::CreateMpxEncoderParams<float>;
    struct Case {
        void (*fault)(P&);
        const char* text;
    };
    const Case cases[] = {
        {[](P& p) { p.InSampleFreq = 32000; }, "wrong input sample frequency; only 44100 and 48000 supported"},
        {[](P& p) { p.Multiple_19K = 9; }, "wrong 'Multiple_19K' factor, must be multiple of 2 and multple of 3"},
        {[](P& p) { p.Multiple_19K = 0; }, "wrong 'Multiple_19K' factor, must be multiple of 2 and multple of 3"},
        {[](P& p) { p.PreEmphType = 3; }, "wrong FM pre-emphasis filter type"},
        {[](P& p) { p.Multiple_19K = 60; }, "wrong MPX work sample frequency; only 228/456/684/912 KHz supported"},
        {[](P& p) { p.OutSampleFreq = 127999; }, "wrong MPX output sample frequency; at least 128 KHz required"},
        // Several faults: the first in this order wins.
        {[](P& p) { p.OutSampleFreq = 96000, p.PreEmphType = 9, p.InSampleFreq = 8000; },
         "wrong input sample frequency; only 44100 and 48000 supported"},
        {[](P& p) { p.OutSampleFreq = 0, p.Multiple_19K = 6, p.PreEmphType = 9; }, "wrong FM pre-emphasis filter type"},
        {[](P& p) { p.OutSampleFreq = 0, p.Multiple_19K = 66; },
         "wrong MPX work sample frequency; only 228/456/684/912 KHz supported"},
    };
    for (const Case& c : cases) {
        P p;
        c.fault(p);
        try {
            mpx::CreateMpxEncoder<float>(p);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // The accepted edges.
    for (uint32_t multiple : {12u, 24u, 36u, 48u}) {
        P p;
        p.Multiple_19K = multiple;
        p.OutSampleFreq = 128000;
        EXPECT_NO_THROW(mpx::CreateMpxEncoder<float>(p)) << multiple;
    }
}

// Pilot level, carrier suppression and separation through a decoder coherent with the pilot.
TEST(MpxEncoder, PilotAndStereoSeparation) {
    struct Case {
        uint32_t inRate;
        uint32_t multiple;
        bool leftOnly;
        uint32_t outRate = 192000;
    };
    const Case cases[] = {{48000, 12, true}, {48000, 12, false}, {44100, 48, true}, {44100, 48, false}, {48000, 12, true, 228000}};
    TempFolder folder("mpx-stereo");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " Hz in, work 19 kHz x " << c.multiple << (c.leftOnly ? " L" : " R"));
        auto p = Params(c.inRate, c.multiple, c.outRate);
        auto feed = std::make_shared<StereoFeed<double>>();
        const auto tone = [](double t) { return 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * t); };
        const auto silent = [](double) { return 0.0; };
        if (c.leftOnly)
            feed->Append(c.inRate, 1.0, tone, silent);
        else
            feed->Append(c.inRate, 1.0, silent, tone);
        p.AudioSource = feed;
        auto encoder = mpx::CreateMpxEncoder<double>(p);
        const std::vector<double> out = Drain(*encoder);
        ASSERT_GT(out.size(), 150000u);
        const std::string file = folder.File("stereo.f64");
        WriteRaw(file, out);
        auto v = Analyse("stereo " + file + " " + std::to_string(c.outRate) + " 0.5 1000");
        const double gain = OutputGain(p);
        EXPECT_NEAR(Db(v["pilot"] / (p.GainPilot * gain)), 0.0, 0.05);
        EXPECT_LE(Db(v["carrier"] / v["pilot"]), -40.0);
        const double wanted = 0.5 * p.GainMono * gain;
        const double live = c.leftOnly ? v["left"] : v["right"];
        const double other = c.leftOnly ? v["right"] : v["left"];
        EXPECT_NEAR(Db(live / wanted), 0.0, 0.1);
        EXPECT_LE(Db(other / live), -40.0);
        RecordProperty(c.leftOnly ? "separation_left_db" : "separation_right_db", std::to_string(Db(other / live)));
    }
}
}  // namespace mpx_encoder_test
