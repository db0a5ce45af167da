#pragma once

// DTMF detection: Goertzel filters at the eight DTMF frequencies over windows of 12.75 ms,
// analysed every half window. A key is recognised once when its two tones stand out of the
// signal in `MinBlocks` consecutive analyses, and again only after an analysis without it. The
// checks per analysis follow the limits a telephone receiver keeps: a least level per tone, the
// twist between the two groups, the lead of each tone over the others of its group, and the
// share of the window's energy that the two tones carry (which also keeps speech and noise out).
// Tones 2 % off their frequency are recognised; tones 3.5 % off are mostly, not always, rejected
// (the 12.75 ms window is too short to tell them apart reliably).
//
//     dsp::Dtmf dtmf(dsp::DtmfConfig{}, 8000);
//     std::string keys;
//     if (dtmf.GetChars(samples, bytes, keys)) ...   // keys holds "5", "12#", ...

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dsp {

struct DtmfConfig {
    // Applied to the float samples before they become 16-bit values (full scale 32767).
    double Gain = 1.0;
    // Least level of each tone, dB relative to a full-scale sine.
    double MinToneLevelDb = -36.0;
    // How much weaker the high-group tone may be than the low-group one (normal twist), and the
    // other way round (reverse twist), in dB.
    double NormalTwistDb = 8.0;
    double ReverseTwistDb = 4.0;
    // How far each tone must stand above the other tones of its group, in dB.
    double RelativePeakDb = 6.0;
    // Least share (0..1) of the block's energy that the two tones carry together.
    double MinEnergyRatio = 0.45;
    // Consecutive analyses that must hold the key: 5 span 38 ms, so that tones of 40 ms are
    // recognised at every alignment and bursts of 20 ms at none.
    uint32_t MinBlocks = 5;
};

class Dtmf {
public:
    // A rate of 0 is taken as 8000 Hz.
    Dtmf(const DtmfConfig& config, uint32_t sampleRate);

    // Analyses bytes / 4 float samples; appends the keys recognised in them to `text` and
    // returns true when there was at least one. State carries over between calls.
    bool GetChars(const float* samples, size_t bytes, std::string& text);
    // The same for samples already in 16-bit form (no gain applied).
    bool GetChars(const int16_t* samples, size_t count, std::string& text);

    size_t BlockLength() const { return _block.size(); }

private:
    void _Push(double value, std::string& text);
    void _Analyse(std::string& text);
    // The key of the filled block, or 0.
    char _ClassifyBlock() const;

    DtmfConfig _config;
    std::array<double, 8> _coefficients{};
    // The last block of samples, a ring; analysed every half block.
    std::vector<double> _block;
    size_t _write = 0;
    size_t _held = 0;
    size_t _hop = 1;
    size_t _sinceAnalysis = 0;
    char _candidate = 0;
    uint32_t _candidateBlocks = 0;
    bool _reported = false;
};

}  // namespace dsp
