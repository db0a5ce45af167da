#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dtmf/dtmf.h"

namespace dtmf_test {

// Runs sox with the synth effect given and returns the mono 32-bit float samples it wrote.
std::vector<float> SoxFloat(uint32_t rate, const std::string& synth) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("karbis-dtmf-" + std::to_string(getpid()) + ".f32");
    const std::string command = "sox -n -r " + std::to_string(rate) + " -c 1 -e floating-point -b 32 -t raw '" +
        file.string() + "' " + synth + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v))
        samples.push_back(v);
    std::filesystem::remove(file);
    return samples;
}

std::string Detect(const std::vector<float>& samples, uint32_t rate, size_t chunk = 0) {
    dsp::Dtmf dtmf(dsp::DtmfConfig{}, rate);
    std::string text;
    if (chunk == 0)
        chunk = samples.size();
    for (size_t i = 0; i < samples.size(); i += chunk) {
        const size_t n = std::min(chunk, samples.size() - i);
        std::string part;
        const bool found = dtmf.GetChars(samples.data() + i, n * sizeof(float), part);
        EXPECT_EQ(found, !part.empty());
        text += part;
    }
    return text;
}

struct DtmfKey {
    char key;
    int row;
    int column;
};

const DtmfKey kDtmfKeys[] = {
    {'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'A', 697, 1633},
    {'4', 770, 1209}, {'5', 770, 1336}, {'6', 770, 1477}, {'B', 770, 1633},
    {'7', 852, 1209}, {'8', 852, 1336}, {'9', 852, 1477}, {'C', 852, 1633},
    {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477}, {'D', 941, 1633},
};

std::string KeySynth(const DtmfKey& k, const std::string& length) {
    return "synth " + length + " sine " + std::to_string(k.row) + " sine mix " + std::to_string(k.column);
}

TEST(Dtmf, EveryKeyMadeBySoxIsRecognisedOnce) {
    for (const DtmfKey& k : kDtmfKeys) {
        const std::vector<float> samples = SoxFloat(8000, KeySynth(k, "0.1"));
        ASSERT_EQ(samples.size(), 800u);
        EXPECT_EQ(Detect(samples, 8000), std::string(1, k.key)) << k.key;
        // The same in the pieces a chain delivers, at the programme rate.
        EXPECT_EQ(Detect(SoxFloat(48000, KeySynth(k, "0.1")), 48000, 441), std::string(1, k.key)) << k.key;
    }
}

TEST(Dtmf, SignalsThatAreNoKeyGiveNothing) {
    const struct {
        const char* what;
        std::string synth;
    } cases[] = {
        {"silence", "trim 0 0.1"},
        {"one tone", "synth 0.1 sine 697"},
        {"a 20 ms burst", "synth 0.02 sine 770 sine mix 1336 pad 0 0.1"},
        {"a key 30 dB below the least level", "synth 0.1 sine 697 sine mix 1209 vol -40dB"},
        {"two tones of one group", "synth 0.1 sine 697 sine mix 852"},
        {"white noise", "synth 0.1 whitenoise"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Detect(SoxFloat(8000, c.synth), 8000), "") << c.what;
}

TEST(Dtmf, KeysAreSeparatedByAPauseAndLongTonesCountOnce) {
    const std::vector<float> tone = SoxFloat(8000, "synth 0.5 sine 852 sine mix 1477");
    const std::vector<float> pause(400, 0.0f);
    const std::vector<float> shortTone = SoxFloat(8000, "synth 0.045 sine 941 sine mix 1336");
    std::vector<float> signal = tone;
    signal.insert(signal.end(), pause.begin(), pause.end());
    signal.insert(signal.end(), shortTone.begin(), shortTone.end());
    signal.insert(signal.end(), pause.begin(), pause.end());
    signal.insert(signal.end(), tone.begin(), tone.end());
    EXPECT_EQ(Detect(signal, 8000, 160), "909");
}

TEST(Dtmf, GainScalesBeforeTheLevelCheckAndNonSamplesAreHarmless) {
    const std::vector<float> quiet = SoxFloat(8000, "synth 0.1 sine 697 sine mix 1209 vol -40dB");
    dsp::DtmfConfig config;
    config.Gain = 100.0;
    dsp::Dtmf dtmf(config, 8000);
    std::string text;
    EXPECT_TRUE(dtmf.GetChars(quiet.data(), quiet.size() * sizeof(float), text));
    EXPECT_EQ(text, "1");

    // Bytes that are NaN, infinities and huge values as floats: no key, no fault.
    std::vector<uint32_t> junk(4000);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = uint32_t(0x7f800000u + i * 2654435761u);
    std::string none;
    EXPECT_FALSE(dtmf.GetChars(reinterpret_cast<const float*>(junk.data()), junk.size() * 4, none));
    EXPECT_FALSE(dtmf.GetChars(static_cast<const float*>(nullptr), 16, none));
    EXPECT_EQ(none, "");
}

}  // namespace dtmf_test
