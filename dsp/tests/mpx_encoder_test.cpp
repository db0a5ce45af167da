#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "filter_test_tools.h"
#include "mpx/mpx_encoder.h"
#include "mpx/programme_filter.h"
#include "mpx/rds_modulator.h"
#include "rds_reading.h"

namespace mpx_encoder_test {

using filter_test_tools::RunTool;
using filter_test_tools::TempFolder;
using filter_test_tools::WriteRaw;
using rds_reading::DecodeRds;
using rds_reading::RdsReading;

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
    // 705.6 kHz: pilot and RDS repeat only after 56448 samples there and pass the output stage
    // beside the audio part; at the other rates besides the work rate the programme is modulated
    // there.
    const Case cases[] = {{48000, 12, true},         {48000, 12, false},        {44100, 48, true},
                          {44100, 48, false},        {48000, 12, true, 228000}, {44100, 24, false, 176400},
                          {48000, 12, true, 705600}, {48000, 12, false, 705600}};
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

double PreEmphasisDb(double f, double tau) {
    const double w = 2 * std::numbers::pi * f * tau;
    return 10.0 * std::log10(1.0 + w * w);
}

// Tones through pre-emphasis and cut filter, read back from the mono part of the multiplex.
TEST(MpxEncoder, PreEmphasisAndCutFilter) {
    struct Case {
        uint32_t inRate;
        uint32_t multiple;
        uint32_t preEmphasis;
        double tau;
    };
    const Case cases[] = {{48000, 12, mpx::kPreEmphasis50us, 50e-6},
                          {48000, 12, mpx::kPreEmphasis75us, 75e-6},
                          {44100, 24, mpx::kPreEmphasis50us, 50e-6},
                          {44100, 24, mpx::kPreEmphasis75us, 75e-6}};
    const double passband[] = {100, 1000, 5000, 10000, 15000};
    TempFolder folder("mpx-emphasis");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " Hz in, tau " << c.tau);
        auto p = Params(c.inRate, c.multiple);
        p.PreEmphType = c.preEmphasis;
        p.CutFilterType = mpx::kCutFilter15kHz;
        p.ClipperType = mpx::kClipperOff;
        const double gain = OutputGain(p);
        const std::string file = folder.File("tones.f64");
        {
            auto feed = std::make_shared<StereoFeed<double>>();
            const auto tones = [&](double t) {
                double v = 0;
                for (double f : passband)
                    v += 0.02 * std::sin(2 * std::numbers::pi * f * t);
                return v;
            };
            feed->Append(c.inRate, 0.75, tones, tones);
            p.AudioSource = feed;
            WriteRaw(file, Drain(*mpx::CreateMpxEncoder<double>(p)));
            auto v = Analyse("bins " + file + " 192000 0.5 100 1000 5000 10000 15000");
            for (double f : passband) {
                const double got = v[std::to_string(int(f))];
                EXPECT_NEAR(Db(got / (0.02 * p.GainMono * gain)), PreEmphasisDb(f, c.tau), 0.5) << f << " Hz";
            }
        }
        {
            // Above the band: without pilot, nothing of 19 or 21 kHz gets through.
            p.GainPilot = 0;
            auto feed = std::make_shared<StereoFeed<double>>();
            const auto high = [](double t) {
                return 0.1 * (std::sin(2 * std::numbers::pi * 19000 * t) + std::sin(2 * std::numbers::pi * 21000 * t));
            };
            feed->Append(c.inRate, 0.75, high, high);
            p.AudioSource = feed;
            WriteRaw(file, Drain(*mpx::CreateMpxEncoder<double>(p)));
            auto v = Analyse("bins " + file + " 192000 0.5 19000 21000");
            EXPECT_LE(Db(v["19000"] / (0.1 * p.GainMono * gain)), -50.0);
            EXPECT_LE(Db(v["21000"] / (0.1 * p.GainMono * gain)), -50.0);
        }
    }
}

// The cut filter at every kind of libsoxr recipe: where the stage from the input rate has a
// band to set, it is the cut filter; the quick recipe (cubic interpolation) has none, and there
// the programme filters cut. Tones in the band pass at their level, those above it not at all.
TEST(MpxEncoder, CutFilterHoldsAtEveryRecipe) {
    struct Case {
        uint32_t inRate;
        uint32_t outRate;
        uint32_t quality;
    };
    const Case cases[] = {{48000, 192000, 0}, {44100, 192000, 0}, {48000, 192000, 1},
                          {44100, 228000, 4}, {48000, 228000, 0}, {48000, 192000, 6}};
    TempFolder folder("mpx-cut");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " Hz in, " << c.outRate << " Hz out, recipe " << c.quality);
        auto p = Params(c.inRate, 12, c.outRate);
        p.Quality = c.quality;
        p.CutFilterType = mpx::kCutFilter15kHz;
        p.ClipperType = mpx::kClipperOff;
        p.GainPilot = 0;
        auto feed = std::make_shared<StereoFeed<double>>();
        const auto tones = [](double t) {
            return 0.1 * (std::sin(2 * std::numbers::pi * 1000 * t) + std::sin(2 * std::numbers::pi * 19000 * t) +
                          std::sin(2 * std::numbers::pi * 21000 * t));
        };
        feed->Append(c.inRate, 0.75, tones, tones);
        p.AudioSource = feed;
        const std::string file = folder.File("cut.f64");
        WriteRaw(file, Drain(*mpx::CreateMpxEncoder<double>(p)));
        auto v = Analyse("bins " + file + " " + std::to_string(c.outRate) + " 0.5 1000 19000 21000");
        const double level = 0.1 * p.GainMono * OutputGain(p);
        // Within the programme filters' passband ripple of +-0.25 dB.
        EXPECT_NEAR(Db(v["1000"] / level), 0.0, 0.3);
        EXPECT_LE(Db(v["19000"] / level), -50.0);
        EXPECT_LE(Db(v["21000"] / level), -50.0);
    }
}

// Loud programmes at 75 us drive the clipper far over its ceiling: a full-scale 10 kHz tone,
// and sweeps (up on the left, down on the right). The audio part of the output is the output
// less that of the same encoder given silence (pilot and RDS alone): it stays under its ceiling
// at the output rate too, where the output stage's band limit lets the clipped peaks rise (by up
// to a third for full-scale sweeps). Pilot and RDS pass unclipped; full-scale sweeps, clipped by
// up to 17 dB, put so much of their own distortion into the pilot's and RDS's bands that only
// the ceiling is checked there.
TEST(MpxEncoder, ClipperKeepsTheAudioPartUnderItsCeilingAtTheOutputRate) {
    struct Case {
        uint32_t inRate;
        uint32_t multiple;
        uint32_t outRate;
        uint32_t clipper;
        double sweep;  // the sweeps' amplitude; 0: the 10 kHz tone
        bool carriers = true;
    };
    const Case cases[] = {
        {48000, 12, 192000, mpx::kClipperElastic, 0},   {44100, 48, 192000, mpx::kClipperElastic, 0},
        {48000, 12, 192000, mpx::kClipperHard, 0.5},    {44100, 24, 192000, mpx::kClipperElastic, 0.5},
        {48000, 12, 192000, mpx::kClipperElastic, 1.0, false},
        {48000, 12, 228000, mpx::kClipperElastic, 0},   {48000, 12, 228000, mpx::kClipperHard, 0},
        {44100, 24, 176400, mpx::kClipperHard, 0},      {48000, 12, 705600, mpx::kClipperElastic, 0},
        {48000, 12, 705600, mpx::kClipperHard, 0.5},
    };
    constexpr double kSeconds = 1.0;
    const auto tone = [](double t) { return std::sin(2 * std::numbers::pi * 10000 * t); };
    // Exponential sweeps from 30 Hz to 15 kHz and back.
    const double lo = 30, hi = 15000, k = std::log(hi / lo) / kSeconds;
    const auto up = [=](double t) { return std::sin(2 * std::numbers::pi * lo * (std::exp(k * t) - 1) / k); };
    const auto down = [=](double t) { return std::sin(2 * std::numbers::pi * hi * (1 - std::exp(-k * t)) / k); };
    const auto quiet = [](double) { return 0.0; };
    TempFolder folder("mpx-clipper");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inRate << " Hz in, work 19 kHz x " << c.multiple << ", " << c.outRate
                                        << " Hz out, clipper " << c.clipper << ", sweeps at " << c.sweep);
        auto p = Params(c.inRate, c.multiple, c.outRate);
        p.PreEmphType = mpx::kPreEmphasis75us;
        p.CutFilterType = mpx::kCutFilter15kHz;
        p.ClipperType = c.clipper;
        p.RdsSource = std::make_shared<GroupCycle>();
        auto feed = std::make_shared<StereoFeed<double>>();
        if (c.sweep > 0)
            feed->Append(c.inRate, kSeconds, [&](double t) { return c.sweep * up(t); },
                         [&](double t) { return c.sweep * down(t); });
        else
            feed->Append(c.inRate, kSeconds, tone, tone);
        p.AudioSource = feed;
        auto encoder = mpx::CreateMpxEncoder<double>(p);
        const std::vector<double> out = Drain(*encoder);

        auto silence = std::make_shared<StereoFeed<double>>();
        silence->Append(c.inRate, kSeconds, quiet, quiet);
        p.AudioSource = silence;
        p.RdsSource = std::make_shared<GroupCycle>();
        const std::vector<double> carriers = Drain(*mpx::CreateMpxEncoder<double>(p));
        ASSERT_EQ(out.size(), carriers.size());
        ASSERT_GT(out.size(), size_t(0.9 * kSeconds * c.outRate));

        const double gain = OutputGain(p);
        const double ceiling = (std::pow(10.0, p.ClipperThreshold / 20.0) - p.GainPilot - p.GainRds) * gain;
        double peak = 0;
        for (size_t i = 0; i < out.size(); ++i)
            peak = std::max(peak, std::fabs(out[i] - carriers[i]));
        EXPECT_LE(peak, 1.001 * ceiling);
        EXPECT_GT(peak, 0.95 * ceiling);
        RecordProperty("audio_peak_over_ceiling", std::to_string(peak / ceiling));

        if (c.carriers) {
            const std::string file = folder.File("clipped.f64");
            WriteRaw(file, out);
            auto v = Analyse("bins " + file + " " + std::to_string(c.outRate) + " 0.5 19000");
            EXPECT_NEAR(Db(v["19000"] / (p.GainPilot * gain)), 0.0, 0.05);
            const RdsReading r = DecodeRds(file, c.outRate, "float64");
            EXPECT_EQ(r.values.at("errors"), 0);
            EXPECT_GE(r.groups.size(), 8u);
        }

        EXPECT_GT(encoder->GetNumClipperTriggers(), 0u);
        // The samples still in the stages when the programme stops may count once more; a quiet
        // block after them counts nothing.
        feed->Append(c.inRate, 0.1, quiet, quiet);
        Drain(*encoder);
        encoder->GetNumClipperTriggers();
        feed->Append(c.inRate, 0.1, quiet, quiet);
        EXPECT_GT(Drain(*encoder).size(), 0u);
        EXPECT_EQ(encoder->GetNumClipperTriggers(), 0u);
    }
}

// A tone whose peak lies between the elastic clipper's knee (1 dB under the ceiling) and the
// ceiling: the elastic clipper bends it, the hard one leaves it, and off is off.
TEST(MpxEncoder, ElasticClipperBendsFromTheKnee) {
    struct Case {
        uint32_t clipper;
        double level;  // of the tone's peak in the multiplex, against the audio part's ceiling
        bool changed;
    };
    const Case cases[] = {{mpx::kClipperElastic, 0.95, true}, {mpx::kClipperHard, 0.95, false},
                          {mpx::kClipperElastic, 0.85, false}, {mpx::kClipperOff, 2.0, false},
                          {mpx::kClipperHard, 1.05, true}, {7, 0.95, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clipper " << c.clipper << " at " << c.level);
        auto p = Params(48000, 12, 228000);
        p.ClipperType = c.clipper;
        const double ceiling = std::pow(10.0, p.ClipperThreshold / 20.0) - p.GainPilot - p.GainRds;
        const double amplitude = c.level * ceiling / p.GainMono;
        auto feed = std::make_shared<StereoFeed<double>>();
        const auto tone = [amplitude](double t) { return amplitude * std::sin(2 * std::numbers::pi * 1000 * t); };
        feed->Append(48000, 0.1, tone, tone);
        p.AudioSource = feed;
        auto encoder = mpx::CreateMpxEncoder<double>(p);
        const std::vector<double> out = Drain(*encoder);
        ASSERT_GT(out.size(), 10000u);
        const uint64_t n = encoder->GetNumClipperTriggers();
        EXPECT_EQ(n > 0, c.changed);
    }
}

// Output stops where the input does and goes on seamlessly when more comes.
TEST(MpxEncoder, InputRunningDryReturnsFewerSamplesThenResumes) {
    const auto left = [](double t) { return 0.3 * std::sin(2 * std::numbers::pi * 440 * t); };
    const auto right = [](double t) { return 0.3 * std::sin(2 * std::numbers::pi * 660 * t); };
    auto p = Params();
    p.PreEmphType = mpx::kPreEmphasis50us;
    p.RdsSource = std::make_shared<GroupCycle>();
    auto whole = std::make_shared<StereoFeed<double>>();
    whole->Append(48000, 0.2, left, right);
    p.AudioSource = whole;
    const std::vector<double> expected = Drain(*mpx::CreateMpxEncoder<double>(p));

    auto parts = std::make_shared<StereoFeed<double>>(333);
    parts->Append(48000, 0.1, left, right);
    p.AudioSource = parts;
    p.RdsSource = std::make_shared<GroupCycle>();
    auto encoder = mpx::CreateMpxEncoder<double>(p);
    std::vector<double> out(48000);
    const unsigned long first = encoder->GetMpxOutputDataBuffer(out.data(), 48000);
    EXPECT_GT(first, 15000u);
    EXPECT_LT(first, 19200u);
    EXPECT_EQ(encoder->GetMpxOutputDataBuffer(out.data() + first, 48000 - first), 0u);
    parts->Append(48000, 0.1, left, right);
    const unsigned long second = encoder->GetMpxOutputDataBuffer(out.data() + first, 48000 - first);
    EXPECT_GT(second, 19000u);
    out.resize(first + second);
    EXPECT_EQ(out, expected);
}

// A NaN or infinite input sample is taken as silence: the output is that of the same programme
// with zeros in their place, and the filters are not left poisoned.
TEST(MpxEncoder, NonFiniteInputSamplesAreSilence) {
    const auto left = [](double t) { return 0.3 * std::sin(2 * std::numbers::pi * 440 * t); };
    const auto right = [](double t) { return 0.3 * std::sin(2 * std::numbers::pi * 660 * t); };
    struct Bad {
        size_t frame;
        int channel;
        double value;
    };
    const Bad bad[] = {{1000, 0, std::nan("")},
                       {1001, 1, std::numeric_limits<double>::infinity()},
                       {5000, 0, -std::numeric_limits<double>::infinity()},
                       {5000, 1, std::nan("")}};
    for (uint32_t outRate : {192000u, 228000u}) {
        SCOPED_TRACE(outRate);
        std::vector<double> runs[2];
        for (int poisoned = 0; poisoned < 2; ++poisoned) {
            auto p = Params(48000, 12, outRate);
            p.PreEmphType = mpx::kPreEmphasis75us;
            p.CutFilterType = mpx::kCutFilter15kHz;
            // The programme as the feed holds it, with the bad samples (or zeros) written in.
            auto feed = std::make_shared<StereoFeed<double>>();
            std::vector<double> samples;
            for (size_t i = 0; i < 9600; ++i) {
                samples.push_back(left(i / 48000.0));
                samples.push_back(right(i / 48000.0));
            }
            for (const Bad& b : bad)
                samples[2 * b.frame + b.channel] = poisoned ? b.value : 0.0;
            size_t next = 0;
            feed->Append(48000, 0.2, [&](double) { return samples[next++]; }, [&](double) { return samples[next++]; });
            p.AudioSource = feed;
            runs[poisoned] = Drain(*mpx::CreateMpxEncoder<double>(p));
        }
        ASSERT_GT(runs[0].size(), size_t(0.15 * outRate));
        EXPECT_EQ(runs[1], runs[0]);
    }
}

// A ratio of 1.001 takes 0.1 % more programme per output sample: a 1 kHz tone comes out at
// 1001 Hz, while the pilot stays at 19 kHz of the output clock.
TEST(MpxEncoder, IoRatioChangesTheOutputPerSecond) {
    const auto tone = [](double t) { return 0.3 * std::sin(2 * std::numbers::pi * 1000 * t); };
    TempFolder folder("mpx-ratio");
    for (double ratio : {1.0, 1.001}) {
        SCOPED_TRACE(ratio);
        auto p = Params();
        auto feed = std::make_shared<StereoFeed<double>>();
        feed->Append(48000, 2.0, tone, tone);
        p.AudioSource = feed;
        auto encoder = mpx::CreateMpxEncoder<double>(p);
        EXPECT_TRUE(encoder->SetIoRatio(ratio, 4800));
        const std::vector<double> out = Drain(*encoder);
        const std::string file = folder.File("ratio.f64");
        WriteRaw(file, out);
        auto v = Analyse("bins " + file + " 192000 1 1000 1001 19000");
        const double tone = 0.3 * p.GainMono * OutputGain(p);
        const double at = ratio == 1.0 ? v["1000"] : v["1001"];
        const double off = ratio == 1.0 ? v["1001"] : v["1000"];
        EXPECT_NEAR(Db(at / tone), 0.0, 0.1);
        EXPECT_LE(Db(off / tone), -40.0);
        EXPECT_NEAR(Db(v["19000"] / (p.GainPilot * OutputGain(p))), 0.0, 0.05);
    }
    auto p = Params();
    auto encoder = mpx::CreateMpxEncoder<double>(p);
    EXPECT_FALSE(encoder->SetIoRatio(1.2, 0));
    EXPECT_FALSE(encoder->SetIoRatio(std::nan(""), 0));
    EXPECT_FALSE(mpx::CreateMpxEncoder<double>(Params(48000, 12, 228000))->SetIoRatio(1.001, 0));
}

std::string GroupText(size_t index) {
    const auto& g = GroupCycle::kGroups[index % GroupCycle::kGroups.size()];
    char text[64];
    snprintf(text, sizeof text, "%04X %04X %04X %04X %s", g[0], g[1], g[2], g[3], index % 4 == 3 ? "C'" : "C");
    return text;
}

TEST(MpxEncoder, RdsGroupsLevelAndPhase) {
    struct Case {
        uint32_t shift;
        double seconds;
    };
    const Case cases[] = {{0, 10.0}, {90, 3.0}};
    TempFolder folder("mpx-rds");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shift " << c.shift);
        mpx::CreateMpxEncoderParams<float> p;
        static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = Params();
        p.PreEmphType = mpx::kPreEmphasis50us;
        p.CutFilterType = mpx::kCutFilter15kHz;
        p.RdsChannelShift = c.shift;
        p.RdsSource = std::make_shared<GroupCycle>();
        auto feed = std::make_shared<StereoFeed<float>>();
        feed->Append(48000, c.seconds, [](double t) { return 0.4 * std::sin(2 * std::numbers::pi * 1000 * t); },
                     [](double t) { return 0.2 * std::sin(2 * std::numbers::pi * 3000 * t); });
        p.AudioSource = feed;
        const std::string file = folder.File("rds.f32");
        WriteRaw(file, Drain(*mpx::CreateMpxEncoder<float>(p)));
        const RdsReading r = DecodeRds(file, 192000, "float32");
        const double gain = OutputGain(p);
        EXPECT_EQ(r.values.at("errors"), 0);
        EXPECT_GE(r.groups.size(), size_t(c.seconds * 11.4 - 3));
        ASSERT_FALSE(r.groups.empty());
        // The groups in the source's order from wherever the reading began.
        size_t first = 0;
        while (first < 4 && GroupText(first) != r.groups[0])
            ++first;
        ASSERT_LT(first, 4u) << r.groups[0];
        for (size_t i = 0; i < r.groups.size(); ++i)
            ASSERT_EQ(r.groups[i], GroupText(first + i)) << i;
        EXPECT_NEAR(Db(r.values.at("level") / (p.GainRds * gain)), 0.0, 0.5);
        const double phaseError = std::remainder(r.values.at("phase") - double(c.shift), 180.0);
        EXPECT_LE(std::fabs(phaseError), 10.0) << r.values.at("phase");
    }
}

// Groups with gaps: a missing group leaves the carrier silent for its time, so that symbols with
// and without a sign sound together at its edges.
class GroupsWithGaps final : public mpx::IMpxEncoderRdsSource {
public:
    static constexpr std::array<std::optional<std::array<uint16_t, 4>>, 6> kSequence{{
        std::array<uint16_t, 4>{0x1234, 0x0408, 0xE0CD, 0x4B41},
        std::array<uint16_t, 4>{0x1234, 0x240A, 0x5445, 0x5354},
        std::nullopt,
        std::array<uint16_t, 4>{0xC201, 0x0409, 0xE0CD, 0x5242},
        std::nullopt,
        std::array<uint16_t, 4>{0xFFFF, 0x0000, 0xAAAA, 0x5555},
    }};
    bool GetNextGroup(std::array<uint16_t, 4>& words, bool& cPrime) override {
        const auto& group = kSequence[_next];
        cPrime = false;
        _next = (_next + 1) % kSequence.size();
        if (group)
            words = *group;
        return group.has_value();
    }

private:
    size_t _next = 0;
};

// The symbol signs of GroupsWithGaps bit after bit: check words, differential coding, 0 in a gap.
std::vector<double> GroupsWithGapsSigns() {
    std::vector<double> signs;
    const uint16_t offsets[4] = {mpx::kRdsOffsetA, mpx::kRdsOffsetB, mpx::kRdsOffsetC, mpx::kRdsOffsetD};
    unsigned coded = 0;
    for (const auto& group : GroupsWithGaps::kSequence) {
        if (!group) {
            signs.insert(signs.end(), 104, 0.0);
            continue;
        }
        for (int block = 0; block < 4; ++block) {
            const uint32_t word = (uint32_t((*group)[block]) << 10) | (mpx::RdsCheckWord((*group)[block]) ^ offsets[block]);
            for (int bit = 25; bit >= 0; --bit) {
                coded ^= (word >> bit) & 1u;
                signs.push_back(coded ? 1.0 : -1.0);
            }
        }
    }
    return signs;
}

// One biphase symbol x bits from the start of its four-bit window: an impulse at 1.75 bits and
// an opposite one half a bit later, each cos(4 pi u) / (1 - 64 u^2) of u bits from it.
double DirectSymbolShape(double x) {
    auto impulse = [](double u) {
        const double d = 1.0 - 64.0 * u * u;
        return std::fabs(d) < 1e-9 ? std::numbers::pi / 4.0 : std::cos(4.0 * std::numbers::pi * u) / d;
    };
    return impulse(x - 1.75) - impulse(x - 2.25);
}

// What the encoder must give for a silent programme at `rate`, computed sample by sample in
// double: gains times pilot sin t and the RDS symbols on sin(3 t + shift), t = 2 pi 19 kHz k /
// rate, the bits at 1187.5 bit/s from sample 0 on, the shaping scaled so that no sequence of
// symbols at this rate's sampling passes 1.
std::vector<double> DirectCarriers(const mpx::MpxEncoderParams& p, uint32_t rate, size_t n) {
    const std::vector<double> signs = GroupsWithGapsSigns();
    const uint64_t twiceRate = 2ull * rate, period = twiceRate / std::gcd(twiceRate, uint64_t(2375));
    // The position within its bit of sample k is (k * 2375 mod 2 rate) / (2 rate).
    auto within = [&](uint64_t k) { return double((k * 2375) % twiceRate) / double(twiceRate); };
    double peak = 0.0;
    for (uint64_t k = 0; k < period; ++k) {
        double sum = 0.0;
        for (int j = 0; j < 4; ++j)
            sum += std::fabs(DirectSymbolShape(j + within(k)));
        peak = std::max(peak, sum);
    }
    const double gain = OutputGain(p), shift = p.RdsChannelShift * std::numbers::pi / 180.0;
    std::vector<double> out(n);
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t bit = k * 2375 / twiceRate;
        double baseband = 0.0;
        for (uint64_t j = 0; j < 4 && j <= bit; ++j)
            baseband += signs[(bit - j) % signs.size()] * DirectSymbolShape(double(j) + within(k));
        const double pilot = std::sin(2.0 * std::numbers::pi * double((19000 * k) % rate) / rate);
        const double rds = baseband / peak * std::sin(2.0 * std::numbers::pi * double((57000 * k) % rate) / rate + shift);
        out[k] = gain * (p.GainPilot * pilot + p.GainRds * rds);
    }
    return out;
}

constexpr dsp::kernels::simd::SimdLevel kMpxLevels[] = {dsp::kernels::simd::SimdLevel::Avx2,
                                                        dsp::kernels::simd::SimdLevel::Sse2};

// With `later`, the encoder is made with the default levels and phase, and the shift and other
// levels of pilot and RDS come by SetParameters before the first pull.
template <class T>
void CompareCarriersWithDirect(uint32_t outRate, uint32_t shift, bool later = false) {
    SCOPED_TRACE(testing::Message() << "rate " << outRate << " shift " << shift << " bytes " << sizeof(T)
                                    << (later ? " set later" : ""));
    mpx::CreateMpxEncoderParams<T> p;
    static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = Params(48000, 12, outRate);
    p.RdsChannelShift = later ? 0 : shift;
    p.RdsSource = std::make_shared<GroupsWithGaps>();
    auto feed = std::make_shared<StereoFeed<T>>();
    // The groups of the sequence once: 624 bits.
    feed->Append(48000, 0.55, [](double) { return 0.0; }, [](double) { return 0.0; });
    p.AudioSource = feed;
    auto encoder = mpx::CreateMpxEncoder<T>(p);
    mpx::MpxEncoderParams wanted = p;
    if (later) {
        wanted.RdsChannelShift = shift;
        wanted.GainPilot = 0.1;
        wanted.GainRds = 0.04;
        encoder->SetParameters(wanted);
    }
    const std::vector<T> got = Drain(*encoder);
    const size_t n = size_t(0.5 * outRate);
    ASSERT_GE(got.size(), n);
    const std::vector<double> want = DirectCarriers(wanted, outRate, n);
    const double tolerance = std::is_same_v<T, float> ? 2e-7 : 1e-12;
    double worst = 0.0;
    for (size_t k = 0; k < n; ++k)
        worst = std::max(worst, std::fabs(double(got[k]) - want[k]));
    EXPECT_LE(worst, tolerance);
}

// Pilot and RDS come from tables of one bit (at the work rate) or of one period of the bit
// clock (at the output rate) that sum the four symbols sounding: sample for sample they must be
// what the direct computation gives, at either rate, at a shifted RDS phase and across the
// edges of missing groups, also when levels and phase come by SetParameters.
TEST(MpxEncoder, PilotAndRdsOfASilentProgrammeAreTheirDirectComputation) {
    const struct {
        uint32_t rate, shift;
    } cases[] = {{192000, 0}, {192000, 90}, {228000, 0}, {228000, 135}, {200000, 45}};
    for (const auto level : kMpxLevels) {
        filter_test_tools::SimdCap cap(level);
        SCOPED_TRACE(testing::Message() << "vector level " << int(level));
        for (const auto& c : cases) {
            CompareCarriersWithDirect<float>(c.rate, c.shift);
            CompareCarriersWithDirect<double>(c.rate, c.shift);
        }
        CompareCarriersWithDirect<float>(192000, 45, true);
        CompareCarriersWithDirect<double>(228000, 45, true);
    }
}

// The encoder's output and clipper count at one vector level, for a loud programme that keeps
// the clipper busy.
template <class T>
std::pair<std::vector<T>, uint64_t> EncodeLoudAtLevel(dsp::kernels::simd::SimdLevel level, uint32_t outRate,
                                                      uint32_t clipper) {
    filter_test_tools::SimdCap cap(level);
    mpx::CreateMpxEncoderParams<T> p;
    static_cast<mpx::CreateMpxEncoderParamsBase&>(p) = Params(48000, 12, outRate);
    p.PreEmphType = mpx::kPreEmphasis50us;
    p.CutFilterType = mpx::kCutFilter15kHz;
    p.ClipperType = clipper;
    p.RdsSource = std::make_shared<GroupsWithGaps>();
    auto feed = std::make_shared<StereoFeed<T>>(333);
    feed->Append(48000, 0.3, [](double t) { return 0.9 * std::sin(2 * std::numbers::pi * (300 + 20000 * t) * t); },
                 [](double t) { return 0.7 * std::sin(2 * std::numbers::pi * 9000 * t); });
    p.AudioSource = feed;
    auto encoder = mpx::CreateMpxEncoder<T>(p);
    std::vector<T> out = Drain(*encoder);
    return {std::move(out), encoder->GetNumClipperTriggers()};
}

// The loops that only widen (modulation, clippers, pilot and RDS, the output clip) and the
// programme filters' eight lanes give the narrowest vectors' output to the bit.
TEST(MpxEncoder, EveryVectorWidthGivesTheSameOutput) {
    using dsp::kernels::simd::SimdLevel;
    const struct {
        uint32_t rate, clipper;
    } cases[] = {{192000, mpx::kClipperElastic}, {192000, mpx::kClipperHard}, {228000, mpx::kClipperElastic},
                 {228000, mpx::kClipperOff}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " clipper " << c.clipper);
        const auto wide = EncodeLoudAtLevel<float>(SimdLevel::Avx2, c.rate, c.clipper);
        const auto narrow = EncodeLoudAtLevel<float>(SimdLevel::Sse2, c.rate, c.clipper);
        ASSERT_EQ(wide.first.size(), narrow.first.size());
        EXPECT_EQ(std::memcmp(wide.first.data(), narrow.first.data(), wide.first.size() * sizeof(float)), 0);
        EXPECT_EQ(wide.second, narrow.second);
        if (c.clipper != mpx::kClipperOff) {
            EXPECT_GT(wide.second, 1000u);
        }
        const auto wideDouble = EncodeLoudAtLevel<double>(SimdLevel::Avx2, c.rate, c.clipper);
        const auto narrowDouble = EncodeLoudAtLevel<double>(SimdLevel::Sse2, c.rate, c.clipper);
        ASSERT_EQ(wideDouble.first.size(), narrowDouble.first.size());
        EXPECT_EQ(std::memcmp(wideDouble.first.data(), narrowDouble.first.data(), wideDouble.first.size() * sizeof(double)),
                  0);
        EXPECT_EQ(wideDouble.second, narrowDouble.second);
    }
}

TEST(MpxEncoder, NoRdsSourceLeaves57kHzSilent) {
    auto p = Params();
    auto feed = std::make_shared<StereoFeed<double>>();
    feed->Append(48000, 1.0, [](double t) { return 0.4 * std::sin(2 * std::numbers::pi * 1000 * t); },
                 [](double t) { return 0.4 * std::sin(2 * std::numbers::pi * 5000 * t); });
    p.AudioSource = feed;
    TempFolder folder("mpx-nords");
    const std::string file = folder.File("nords.f64");
    WriteRaw(file, Drain(*mpx::CreateMpxEncoder<double>(p)));
    const RdsReading r = DecodeRds(file, 192000, "float64");
    EXPECT_LE(Db(r.values.at("level") / (p.GainRds * OutputGain(p))), -80.0);
    EXPECT_TRUE(r.groups.empty());
}

}  // namespace mpx_encoder_test
