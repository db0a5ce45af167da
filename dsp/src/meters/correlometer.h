#pragma once

// Correlation of two channels of an interleaved stream: the normalised cross-correlation
// r = E[ab] / sqrt(E[a^2] E[b^2]), each expectation a running mean over the integration time
// (a one-pole average with that time constant, so no sample store is needed for long times).
// Frames whose samples both lie below the gate leave the means, and so the value, unchanged;
// the value is 0 while it is undefined (nothing measured, or a channel silent throughout).
//
//     dsp::AudioCorrelometer corr(48000, 2);
//     corr.Select(0, 1);
//     corr.SetIntegrationTime(200);     // clears, and resets the gate to -6140 dB
//     corr.SetGateThreshold(-70);
//     corr.Process(block, frames);
//     double r = corr.CorrelationValue();   // -1 ... +1
//
// No allocation, no lock.

#include <cstdint>

namespace dsp {

class AudioCorrelometer {
public:
    static constexpr unsigned kMinIntegrationMs = 11;
    static constexpr unsigned kMaxIntegrationMs = 100000;

    // Channels 0 and 1 are selected (when there are two), the integration time is 300 ms and
    // there is no gate.
    AudioCorrelometer(unsigned sampleRate, unsigned channels);

    // False, with the selection unchanged, when either channel is not below the channel count.
    bool Select(unsigned a, unsigned b);
    // Clears the measurement, sets the time (limited to 11 ... 100000 ms) and resets the gate.
    void SetIntegrationTime(unsigned ms);
    unsigned GetIntegrationTime() const { return _timeMs; }
    // Frames whose two samples are both below this level (dBFS) do not update the value.
    void SetGateThreshold(double db);
    double GetGateThreshold() const { return _gateDb; }
    // Forgets the measurement: the value is 0 again.
    void Clear();

    void Process(const float* frames, unsigned count);
    void Process(const double* frames, unsigned count);
    double CorrelationValue() const { return _value; }

private:
    template <class T>
    void Run(const T* frames, unsigned count);

    unsigned _rate;
    unsigned _channels;
    unsigned _a = 0, _b = 1;
    bool _selected;
    unsigned _timeMs = 300;
    double _factor = 0;  // one-pole step per frame
    double _gateDb = -6140.0;
    double _gate = 0;  // linear
    double _ab = 0, _aa = 0, _bb = 0;
    double _value = 0;
};

}  // namespace dsp
