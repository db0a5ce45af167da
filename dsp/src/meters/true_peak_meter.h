#pragma once

// True peak per ITU-R BS.1770-4 Annex 2: the samples are oversampled (4x below 96 kHz, 2x below
// 192 kHz, none above) by a windowed-sinc interpolator of 12 input samples per phase, and the
// largest magnitude is held per channel until Clear. The interpolator delays by 6 samples; its
// state survives Clear, so a caller may clear and read for every block or frame.
//
//     BS1770::AudioLevelTruePeakMeter tp;
//     tp.Reset(2, 48000);                 // allocates
//     tp.Process(block, frames);          // interleaved float or double
//     double dbtp = tp.TruePeakValue();   // over all channels since the last Clear
//
// Process and the readers never allocate.

#include <cstdint>
#include <vector>

namespace BS1770 {

class AudioLevelTruePeakMeter {
public:
    AudioLevelTruePeakMeter();
    ~AudioLevelTruePeakMeter();

    // Prepares for a channel count and sample rate: empties the interpolator and the peaks.
    void Reset(unsigned channels, unsigned sampleRate = 48000);
    // Forgets the held peaks (the interpolator keeps its state).
    void Clear();
    void Process(const float* frames, unsigned count);
    void Process(const double* frames, unsigned count);
    // dB true peak since the last Clear, over all channels or of one (-6140 for none or silence).
    double TruePeakValue() const;
    double TruePeakValue(unsigned channel) const;
    // The same, linear.
    double TruePeakLinear(unsigned channel) const { return channel < _channels ? _peaks[channel] : 0.0; }
    unsigned Oversampling() const { return _factor; }

private:
    template <class T>
    void Run(const T* frames, unsigned count);

    static constexpr unsigned kTaps = 12;
    static constexpr unsigned kChunk = 256;
    unsigned _channels = 0;
    unsigned _factor = 4;
    std::vector<double> _coeffs;   // (factor - 1) phases of kTaps
    std::vector<double> _history;  // per channel: the last kTaps - 1 input samples
    std::vector<double> _scratch;  // kTaps - 1 + kChunk
    std::vector<double> _acc;      // one phase's outputs of a chunk
    std::vector<double> _top;      // the chunk's element-wise maxima over the phases
    std::vector<double> _peaks;
};

}  // namespace BS1770
