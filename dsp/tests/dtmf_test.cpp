/*
 * Feeds synthetic key tones to the DTMF detector and compares the texts it reports with the keys
 * that were played. Keys builds a mono signal from sox tones and silence, Stereo spreads it over
 * two interleaved channels, and Detect passes it in pieces through one detector and collects the
 * texts. Most tests vary one property of the signal, such as length, pause, pitch or level, and
 * expect either the whole text or nothing. The sox program has to be installed, while multimon-ng
 * serves as a second opinion and its test is skipped without it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dtmf/dtmf.h"
#include "filter_test_tools.h"

namespace dtmf_test {

using dsp::DtmfChannelsMode;
using namespace filter_test_tools;

// Each key maps to its low and its high tone in Hz, in this order; Keys and the frequency test
// apply their separate deviations by that position.
const std::map<char, std::pair<double, double>> kDtmfPairs = {
    {'1', {697, 1209}}, {'2', {697, 1336}}, {'3', {697, 1477}}, {'A', {697, 1633}},
    {'4', {770, 1209}}, {'5', {770, 1336}}, {'6', {770, 1477}}, {'B', {770, 1633}},
    {'7', {852, 1209}}, {'8', {852, 1336}}, {'9', {852, 1477}}, {'C', {852, 1633}},
    {'*', {941, 1209}}, {'0', {941, 1336}}, {'#', {941, 1477}}, {'D', {941, 1633}},
};

// Mono 32-bit float samples made by sox from a null input of `inputs` channels.
std::vector<float> Sox(const TempFolder& folder, uint32_t rate, const std::string& effects, int inputs = 1) {
    const std::string file = folder.File("sox.f32");
    // The first -c sets the channels of the null input, which synth fills with one sine each; the
    // second sets the single output channel. The same file name is used for each call, so the
    // samples are read back before the next run.
    const CommandResult r = RunTool("sox -r " + std::to_string(rate) + " -c " + std::to_string(inputs) + " -n -c 1 " +
                                    "-e floating-point -b 32 -t raw '" + file + "' " + effects);
    EXPECT_EQ(r.status, 0) << effects << r.output;
    return ReadRaw<float>(file);
}

struct Signal {
    double toneMs = 80;
    double pauseMs = 40;
    double factor = 1.0;  // frequency deviation of the low tone
    double highFactor = 1.0;  // and of the high tone
    bool oneTone = false;
    std::string level;    // sox vol effect, e.g. "vol -40dB"

    // An fh of 0 means that the high tone shares the deviation f. {80, 40, 1.035} thus raises both
    // tones, while {80, 40, 1.035, false, "", 1.0} raises the low one alone. The constructor is
    // not explicit, which lets the case tables give a signal as a braced list.
    Signal(double tone = 80, double pause = 40, double f = 1.0, bool one = false, std::string vol = "", double fh = 0)
        : toneMs(tone), pauseMs(pause), factor(f), highFactor(fh ? fh : f), oneTone(one), level(std::move(vol)) {}
};

// The keys as tones with pauses, 50 ms of silence before and 300 ms after. Each tone is a sine of
// amplitude 0.35 (-9 dB).
std::vector<float> Keys(const TempFolder& folder, uint32_t rate, const std::string& keys, const Signal& s = {}) {
    // Rounds to whole samples: 50 ms are 400 samples at 8000 Hz and 2400 at 48000 Hz.
    const auto silence = [&](double ms) { return std::vector<float>(size_t(std::lround(ms * rate / 1000.0)), 0.0f); };
    std::vector<float> out = silence(50);
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto [low, high] = kDtmfPairs.at(keys[i]);
        // Two sines land on two channels, which remix adds at 0.35 each, so the sum peaks at 0.7
        // at most and cannot clip. The level effect comes last and lowers the finished mix: "vol
        // -16dB" takes each tone from -9 to about -25 dB.
        std::string effects = "synth " + std::to_string(s.toneMs / 1000.0) + " sine " + std::to_string(low * s.factor);
        if (!s.oneTone)
            effects += " sine " + std::to_string(high * s.highFactor) + " remix 1v0.35,2v0.35 ";
        else
            effects += " vol 0.35 ";
        effects += s.level;
        const std::vector<float> tone = Sox(folder, rate, effects, s.oneTone ? 1 : 2);
        out.insert(out.end(), tone.begin(), tone.end());
        // The last key is followed by 300 ms instead of the pause. Detect has no closing call, so
        // this silence is what makes the detector end the text and report it.
        const std::vector<float> gap = silence(i + 1 < keys.size() ? s.pauseMs : 300);
        out.insert(out.end(), gap.begin(), gap.end());
    }
    return out;
}

// The mono signal as the two channels of an input read in `mode`.
std::vector<float> Stereo(const std::vector<float>& mono, DtmfChannelsMode mode) {
    std::vector<float> out(mono.size() * 2);
    const std::vector<double> noise = WhiteNoise(mono.size(), 3);
    for (size_t i = 0; i < mono.size(); ++i) {
        // With StereoInv the right channel is negated, so L - R doubles the signal where a sum
        // would cancel it. In the two mono modes the unused channel carries noise, so a detector
        // that listened to it would be disturbed.
        float l = mono[i], r = mono[i];
        if (mode == DtmfChannelsMode::StereoInv)
            r = -mono[i];
        else if (mode == DtmfChannelsMode::MonoLeft)
            r = float(0.5 * noise[i]);
        else if (mode == DtmfChannelsMode::MonoRight)
            l = float(0.5 * noise[i]);
        out[2 * i] = l;
        out[2 * i + 1] = r;
    }
    return out;
}

// Every text GetChars reports, in pieces of `chunk` samples.
std::vector<std::string> Detect(const std::vector<float>& stereo, uint32_t rate, const dsp::DtmfConfig& config,
                                size_t chunk) {
    dsp::Dtmf dtmf(config, rate);
    std::vector<std::string> texts;
    // The chunk counts floats, not frames, while GetChars takes a size in bytes. An odd chunk such
    // as 161 ends in the middle of a left and right pair, and the one detector has to carry the
    // rest over to the next call.
    for (size_t i = 0; i < stereo.size(); i += chunk) {
        const size_t n = std::min(chunk, stereo.size() - i);
        std::string text;
        const bool found = dtmf.GetChars(stereo.data() + i, n * sizeof(float), text);
        EXPECT_EQ(found, !text.empty());
        if (found)
            texts.push_back(text);
    }
    return texts;
}

using Texts = std::vector<std::string>;
const DtmfChannelsMode kModes[] = {DtmfChannelsMode::StereoInv, DtmfChannelsMode::Stereo, DtmfChannelsMode::MonoLeft,
                                   DtmfChannelsMode::MonoRight};

TEST(Dtmf, KeysOfNewChannelTimingGiveOneTextAtBothRatesInEveryChannelMode) {
    TempFolder folder("dtmf-texts");
    for (uint32_t rate : {8000u, 48000u}) {
        for (const std::string keys : {"123A456B789C*0#D", "*12#"}) {
            const std::vector<float> mono = Keys(folder, rate, keys);
            for (DtmfChannelsMode mode : kModes) {
                dsp::DtmfConfig config;
                config.ChannelsMode = mode;
                // Odd pieces: a frame may be split between two calls.
                EXPECT_EQ(Detect(Stereo(mono, mode), rate, config, rate / 50 + 1), Texts{keys})
                    << rate << " Hz, mode " << unsigned(mode) << ", " << keys;
            }
        }
        // A mode that reads the other arrangement hears nothing: L - R of equal channels is 0.
        dsp::DtmfConfig inverted;
        inverted.ChannelsMode = DtmfChannelsMode::StereoInv;
        EXPECT_EQ(Detect(Stereo(Keys(folder, rate, "*12#"), DtmfChannelsMode::Stereo), rate, inverted, 4096), Texts{});
    }
}

TEST(Dtmf, MultimonReadsTheSameKeys) {
    if (RunTool("command -v multimon-ng").status != 0)
        GTEST_SKIP() << "multimon-ng is not installed (scripts/deps.txt)";
    TempFolder folder("dtmf-multimon");
    const std::string keys = "123A456B789C*0#D";
    const std::vector<float> mono = Keys(folder, 8000, keys);
    WriteRaw(folder.File("keys.f32"), mono);
    // multimon-ng reads 22050 Hz 16-bit samples.
    const std::string raw = folder.File("keys.s16");
    ASSERT_EQ(RunTool("sox -t raw -r 8000 -e floating-point -b 32 -c 1 '" + folder.File("keys.f32") +
                      "' -t raw -r 22050 -e signed-integer -b 16 '" + raw + "'")
                  .status,
              0);
    const CommandResult r = RunTool("multimon-ng -q -a DTMF -t raw '" + raw + "'");
    std::string heard;
    // The prefix is six characters long, so the key stands at offset 6 from each match.
    for (size_t at = r.output.find("DTMF: "); at != std::string::npos; at = r.output.find("DTMF: ", at + 1))
        heard.push_back(r.output[at + 6]);
    EXPECT_EQ(heard, keys) << r.output;
    EXPECT_EQ(Detect(Stereo(mono, DtmfChannelsMode::Stereo), 8000, {}, 160), Texts{keys});
}

// These values lie clearly outside the limits, and the next test but one to its rules takes values
// clearly inside: 70 and 90 ms tones are refused, 78 and 82 ms accepted. What happens in between
// is left open. A single key slipping through would already produce a text and fail the case.
TEST(Dtmf, SignalsOutsideTheLimitsGiveNothing) {
    TempFolder folder("dtmf-refused");
    const struct {
        const char* what;
        Signal signal;
    } cases[] = {
        {"200 ms tones", {200, 40}},
        {"70 ms tones", {70, 40}},
        {"90 ms tones", {90, 40}},
        {"20 ms pauses", {80, 20}},
        {"one tone", {80, 40, 1.0, true}},
        {"3.5 % high", {80, 40, 1.035}},
        {"3.5 % low", {80, 40, 0.965}},
        {"low tone 3.5 % high", {80, 40, 1.035, false, "", 1.0}},
        {"high tone 3.5 % low", {80, 40, 1.0, false, "", 0.965}},
        {"under the threshold", {80, 40, 1.0, false, "vol -32dB"}},
    };
    for (uint32_t rate : {8000u, 48000u}) {
        for (const auto& c : cases)
            EXPECT_EQ(Detect(Stereo(Keys(folder, rate, "*12#", c.signal), DtmfChannelsMode::Stereo), rate, {}, 441),
                      Texts{})
                << c.what << " at " << rate;
        std::vector<float> noise = Sox(folder, rate, "synth 2 whitenoise vol 0.5");
        EXPECT_EQ(Detect(Stereo(noise, DtmfChannelsMode::Stereo), rate, {}, 441), Texts{}) << "noise at " << rate;
    }
}

// In "1.5 % apart" the tones move towards each other: for the star key, 941 Hz becomes about 955
// and 1209 Hz about 1191.
TEST(Dtmf, TonesWithinTheirWindowsAndOneAndAHalfPercentOffAreAccepted) {
    TempFolder folder("dtmf-accepted");
    const struct {
        const char* what;
        Signal signal;
    } cases[] = {
        {"78 ms tones", {78, 40}},
        {"82 ms tones", {82, 40}},
        {"38 ms pauses", {80, 38}},
        {"42 ms pauses", {80, 42}},
        {"1.5 % high", {80, 40, 1.015}},
        {"1.5 % low", {80, 40, 0.985}},
        {"1.5 % apart", {80, 40, 1.015, false, "", 0.985}},
        {"10 dB above the threshold", {80, 40, 1.0, false, "vol -16dB"}},
    };
    for (uint32_t rate : {8000u, 48000u})
        for (const auto& c : cases)
            EXPECT_EQ(Detect(Stereo(Keys(folder, rate, "*12#", c.signal), DtmfChannelsMode::Stereo), rate, {}, 441),
                      Texts{"*12#"})
                << c.what << " at " << rate;
}

// Every key with either or both tones off by 1.5 % (accepted) and 3.5 % (refused), at three
// rates, each with its own start phase and alignment.
TEST(Dtmf, FrequencyLimitsHoldForEveryKey) {
    for (uint32_t rate : {8000u, 44100u, 48000u}) {
        for (const auto& [key, pair] : kDtmfPairs) {
            for (double deviation : {-0.035, -0.015, 0.015, 0.035}) {
                // 0 shifts the low tone, 1 the high tone and 2 both.
                for (int which = 0; which < 3; ++which) {
                    const double low = pair.first * (which != 1 ? 1 + deviation : 1.0);
                    const double high = pair.second * (which != 0 ? 1 + deviation : 1.0);
                    {
                        const double phase = rate == 8000 ? 0.0 : rate == 44100 ? 1.3 : 0.7;
                        // The silence before the tone is 50 ms plus an offset taken from the
                        // phase: 400 frames at 8000 Hz, 2205 + 48 at 44100 Hz and 2400 + 25 at
                        // 48000 Hz. This moves the tone against any fixed block grid in the
                        // detector.
                        std::vector<float> stereo(2 * (rate / 20 + size_t(phase * 37)), 0.0f);
                        for (size_t i = 0; i < rate * 80 / 1000; ++i) {
                            const double t = double(i) / rate;
                            const float x = float(0.35 * std::sin(2 * M_PI * low * t + phase) +
                                                  0.35 * std::sin(2 * M_PI * high * t));
                            stereo.push_back(x);
                            stereo.push_back(x);
                        }
                        // Adds 300 ms of silence so that the text ends within the one call that
                        // gets the whole signal.
                        stereo.resize(stereo.size() + 2 * (rate * 3 / 10), 0.0f);
                        const Texts expected = std::fabs(deviation) < 0.02 ? Texts{std::string(1, key)} : Texts{};
                        EXPECT_EQ(Detect(stereo, rate, {}, stereo.size()), expected)
                            << key << " at " << rate << " Hz, " << deviation * 100 << " % on tone(s) " << which;
                    }
                }
            }
        }
    }
}

TEST(Dtmf, ALongPauseEndsTheTextAndABadToneDropsIt) {
    TempFolder folder("dtmf-texts-split");
    const uint32_t rate = 8000;
    std::vector<float> signal = Keys(folder, rate, "*1");  // ends with 300 ms of silence
    const std::vector<float> second = Keys(folder, rate, "2#");
    signal.insert(signal.end(), second.begin(), second.end());
    EXPECT_EQ(Detect(Stereo(signal, DtmfChannelsMode::Stereo), rate, {}, 160), (Texts{"*1", "2#"}));

    // "7" lasts 200 ms: "*1" is dropped with it; "89" after a long pause is a text of its own.
    std::vector<float> bad = Keys(folder, rate, "*1");
    // Cuts 260 of the closing 300 ms at 8 samples per ms. The long tone is then appended without
    // its own 50 ms of leading silence, so the pause stays at 40 ms and "7" still belongs to the
    // text begun by "*1".
    bad.resize(bad.size() - 260 * 8);  // a 40 ms pause
    const std::vector<float> longTone = Keys(folder, rate, "7", {200, 40});
    bad.insert(bad.end(), longTone.begin() + 50 * 8, longTone.end());
    const std::vector<float> last = Keys(folder, rate, "89");
    bad.insert(bad.end(), last.begin(), last.end());
    EXPECT_EQ(Detect(Stereo(bad, DtmfChannelsMode::Stereo), rate, {}, 160), (Texts{"89"}));
}

TEST(Dtmf, ShortInterruptionsAreBridgedAndTheSettingsApply) {
    TempFolder folder("dtmf-settings");
    const uint32_t rate = 48000;
    // A 6 ms drop-out in the middle of each 80 ms tone.
    std::vector<float> signal = Keys(folder, rate, "*12#");
    // Tone starts in ms: 50 of silence, then 80 + 40 for each key. The gap runs from 37 to 43 ms
    // within a tone, for the first one 288 samples from sample 4176.
    const size_t toneStart[] = {50, 170, 290, 410};
    for (size_t start : toneStart)
        std::fill_n(signal.begin() + long((start + 37) * 48), 6 * 48, 0.0f);
    EXPECT_EQ(Detect(Stereo(signal, DtmfChannelsMode::Stereo), rate, {}, 480), Texts{"*12#"});

    // Quiet keys reach the threshold with the gain; the reading defaults take 40 ms tones.
    const std::vector<float> quiet = Keys(folder, rate, "*12#", {40, 40, 1.0, false, "vol -35dB"});
    dsp::DtmfConfig config;
    config.MinSignal = 30;
    config.MaxSignal = 50;
    config.MinBreak = 30;
    config.MaxBreak = 50;
    config.Threshold = -25;
    config.SsnRatio = 40;
    // The windows already fit the 40 ms tones and pauses, yet the keys are too quiet to be heard.
    // The second run raises the gain and also turns on verbose mode, which must not alter the
    // text.
    EXPECT_EQ(Detect(Stereo(quiet, DtmfChannelsMode::Stereo), rate, config, 480), Texts{});
    config.Gain = 30.0f;
    config.VerboseMode = true;
    EXPECT_EQ(Detect(Stereo(quiet, DtmfChannelsMode::Stereo), rate, config, 480), Texts{"*12#"});
}

TEST(Dtmf, BytesThatAreNoSamplesAreHarmless) {
    dsp::Dtmf dtmf(dsp::DtmfConfig{}, 8000);
    // NaN, infinities and huge values as floats: no key, no fault.
    std::vector<uint32_t> junk(40000);
    // The first word is the bit pattern of plus infinity; the multiplier, cut to 32 bits, then
    // scatters the others over the range of float patterns.
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = uint32_t(0x7f800000u + i * 2654435761u);
    std::string none;
    EXPECT_FALSE(dtmf.GetChars(reinterpret_cast<const float*>(junk.data()), junk.size() * 4, none));
    // A null pointer with a size of 16 bytes has to give false without being read, and the output
    // text stays empty.
    EXPECT_FALSE(dtmf.GetChars(static_cast<const float*>(nullptr), 16, none));
    EXPECT_EQ(none, "");
}

}  // namespace dtmf_test
