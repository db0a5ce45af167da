#pragma once

// DTMF detection for switching live inputs by tones. The input is interleaved stereo; the
// channel mode picks what is analysed, which is scaled by the gain and converted to 16-bit values
// (full scale 32767, saturating). Goertzel filters at the eight DTMF frequencies run over blocks
// of 5 ms; every block, the last three (15 ms) are classified: each tone of the strongest pair
// must reach the threshold, both tones together must carry the energy share asked for, the two
// groups may differ by a limited twist and each tone must lead the others of its group.
//
// A key counts when its tones last from MinSignal to MaxSignal ms; the keys of one text follow
// each other after pauses of MinBreak to MaxBreak ms (each window widened by one 5 ms analysis
// step). Tone edges are placed between analyses from the tones' partial levels, so the times are
// those of the signal, not of the analysis grid. Interruptions under 10 ms are bridged. A pause
// longer than MaxBreak ends the text and GetChars then reports it whole; a tone or pause outside
// its window drops the text begun. Over each tone's whole length the frequencies are measured
// from the phase advance of the blocks: a key whose tones are more than 2.5 % off is refused
// (tones 1.5 % off are accepted, 3.5 % off refused).
//
//     dsp::Dtmf dtmf(config, 48000);
//     std::string text;
//     if (dtmf.GetChars(samples, bytes, text)) ...   // text holds "*12#"
//
// Nothing allocates after construction; with VerboseMode the decisions go to the real-time log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dsp {

// What the detector analyses of a stereo input.
enum class DtmfChannelsMode : uint32_t {
    StereoInv = 0,  // (L - R) / 2
    Stereo = 1,     // (L + R) / 2
    MonoLeft = 2,   // L
    MonoRight = 3,  // R
};

// The defaults are those of a new retransmission channel.
struct DtmfConfig {
    // A value outside the four modes is taken as Stereo.
    DtmfChannelsMode ChannelsMode = DtmfChannelsMode::Stereo;
    // Tone length, ms, least and most.
    uint16_t MinSignal = 80;
    uint16_t MaxSignal = 80;
    // Pause between the keys of one text, ms, least and most.
    uint16_t MinBreak = 40;
    uint16_t MaxBreak = 40;
    // Least level of each tone, dB relative to a full-scale sine.
    int16_t Threshold = -35;
    // Least share of the analysed energy that the two tones carry together, percent.
    uint8_t SsnRatio = 67;
    // Applied before the conversion to 16-bit values, dB.
    float Gain = 0.0f;
    // Logs every decision through the real-time log.
    bool VerboseMode = false;
};

class Dtmf {
public:
    // Longest text kept; a text that grows beyond it is dropped.
    static constexpr size_t kMaxTextKeys = 64;

    // A rate of 0 is taken as 8000 Hz.
    Dtmf(const DtmfConfig& config, uint32_t sampleRate);

    // Analyses bytes / 4 float samples (interleaved stereo; an odd last sample waits for its
    // partner in the next call). When a text has ended in them, appends it to `text` and returns
    // true. State carries over between calls.
    bool GetChars(const float* samples, size_t bytes, std::string& text);
    // The same for interleaved stereo 16-bit samples (`count` samples, no gain applied).
    bool GetChars(const int16_t* samples, size_t count, std::string& text);

    // Samples per analysis block.
    size_t BlockLength() const { return _blockLength; }

private:
    struct Phasor {
        double re = 0.0;
        double im = 0.0;
    };
    struct Block {
        std::array<Phasor, 8> bins{};
        double energy = 0.0;
    };
    // One tone run of one key, possibly bridged over short interruptions.
    struct Run {
        int row = -1;
        int col = -1;
        double start = 0.0;   // the tone's start edge, samples
        double end = 0.0;     // its end edge, samples
        double refRow = 0.0;  // the largest window amplitudes seen: the tone's full level
        double refCol = 0.0;
        double firstRow = 0.0;  // the amplitudes of the first window, to place the start edge
        double firstCol = 0.0;
        double firstCentre = 0.0;
        double lastRow = 0.0;
        double lastCol = 0.0;
        double lastCentre = 0.0;
        std::array<Phasor, 2> advance{};  // sum over blocks of P(b) * conj(P(b - 1))
    };
    enum class State { Idle, Tone, Gap };

    // Frames converted at a time.
    static constexpr size_t kChunk = 256;
    void _Analyse(const int16_t* values, size_t count, std::string& text);
    // Runs the filters over `count` analysed values (16-bit codes held as doubles).
    void _Feed(const double* values, size_t count, std::string& text);
    void _EndBlock(std::string& text);
    // The key of the window (row and column), or false.
    bool _Classify(const std::array<Phasor, 8>& window, double energy, int& row, int& col) const;
    void _StartRun(int row, int col, const std::array<Phasor, 8>& window, double centre);
    void _AddAdvance(const Block& newer, const Block& older);
    // Closes the run: checks it and appends its key to the text begun, or drops that text.
    bool _FinishRun(std::string& text);
    bool _Report(std::string& text);
    void _DropText(const char* why, double value);
    double _Ms(double samples) const { return samples * 1000.0 / _rate; }

    DtmfConfig _config;
    double _rate = 8000.0;
    double _gain = 1.0;
    size_t _blockLength = 40;
    double _windowLength = 120.0;  // samples of the classification window
    double _stepMs = 5.0;
    std::array<double, 8> _coefficients{};  // 2 cos w
    std::array<double, 8> _cos{};
    std::array<double, 8> _sin{};
    std::array<Phasor, 8> _tail{};           // e^(-j w (L - 1))
    std::array<Phasor, 8> _blockRotation{};  // e^(-j w L)
    std::array<Phasor, 8> _reference{};      // e^(-j w n0), n0 the current block's first sample

    // The block being filled.
    std::array<double, 8> _s1{};
    std::array<double, 8> _s2{};
    double _energy = 0.0;
    size_t _filled = 0;
    uint64_t _blocks = 0;  // blocks completed
    // The last three blocks, newest at (_blocks - 1) % 3.
    std::array<Block, 3> _recent{};

    State _state = State::Idle;
    Run _run;
    double _lastEnd = 0.0;  // end edge of the last key added to the text
    std::array<char, kMaxTextKeys> _keys{};
    size_t _keyCount = 0;
    float _pendingLeft = 0.0f;
    bool _hasPendingLeft = false;
    int16_t _pendingLeft16 = 0;
    bool _hasPendingLeft16 = false;
};

}  // namespace dsp
