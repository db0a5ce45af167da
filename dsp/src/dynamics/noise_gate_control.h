#pragma once

// Noise-gate decision from a peak detector, a threshold and a hold time: the gate opens when
// the envelope rises above the threshold and closes after `holdSamples` samples at or below it
// counted since it opened (samples above the threshold in between do not re-arm the count).
//
//     dsp::NoiseGateControl gate;                          // -50 dB, 1000 ms hold, 48 kHz
//     if (!gate.Setup({48000, -60.0, 200.0, 0.02, 30.0})) ...   // refused: nothing changed
//     bool open = gate.ProcessSample(x);
//
// Threads: Setup and the getters belong to the control side, ProcessSample, ProcessSampleBlock
// and Reset to the processing side. A setup reaches the processing side whole at its next sample
// through a sequence-counted slot; the processing side never waits, allocates or locks.

#include <cstdint>

#include "dynamics/peak_detector.h"
#include "dynamics/seq_slot.h"

namespace dsp {

struct NoiseGateControlPars {
    uint32_t sampleFreq = 48000;
    double gateThresholdDB = -50.0;  // -130 ... -6
    double gateMuteDelayMs = 1000.0;  // not negative
    double attackMs = 0.016927;       // above 0
    double releaseMs = 28.953;        // above 0
};

class NoiseGateControl {
public:
    NoiseGateControl();

    // Closes the gate and empties the detector; the settings stay.
    void Reset();

    // False, changing nothing, for a rate of 0, an attack or release not above 0, a negative
    // (or NaN) hold, or a threshold outside -130 ... -6 dB. The running gate state stays.
    bool Setup(const NoiseGateControlPars& pars);

    unsigned int GetSampleFreq() const { return _control.sampleFreq; }
    double GetGateThresholdDB() const;
    // The hold in milliseconds, as the whole samples it became.
    double GetGateMuteDelay() const;

    // Gate open after this sample.
    bool ProcessSample(double x) {
        TakeSettings();
        return Decide(_detector.ProcessSampleAbs(x) > _active.threshold, 1);
    }
    // The block through the detector's ProcessSampleBlockAbs, decided on the envelope after it.
    template <class T>
    bool ProcessSampleBlock(const T* data, unsigned long count, unsigned int channels);

    double GetEnvelope() const { return _detector.GetEnvelope(); }

private:
    struct Settings {
        PeakDetector::Factors factors;
        double threshold = 0.0;  // linear
        uint32_t sampleFreq = 0;
        uint32_t holdSamples = 1;
    };

    void TakeSettings() {
        if (_slot.HasNew(_taken) && _slot.TakeIfNew(_taken, _incoming)) {
            _active = _incoming;
            _detector.SetFactors(_active.factors);
        }
    }
    bool Decide(bool above, unsigned long samples) {
        if (above) {
            if (!_isOpen) {
                _isOpen = true;
                _holdCountdown = _active.holdSamples;
            }
            return true;
        }
        if (_isOpen) {
            if (_holdCountdown <= samples) {
                _holdCountdown = 0;
                _isOpen = false;
            } else {
                _holdCountdown -= uint32_t(samples);
            }
        }
        return _isOpen;
    }

    // Control side: the settings as last set.
    Settings _control;
    SeqSlot<Settings> _slot;
    // Processing side.
    uint64_t _taken = 0;
    Settings _incoming;
    Settings _active;
    PeakDetector _detector;
    uint32_t _holdCountdown = 0;
    bool _isOpen = false;
};

extern template bool NoiseGateControl::ProcessSampleBlock<float>(const float*, unsigned long, unsigned int);
extern template bool NoiseGateControl::ProcessSampleBlock<double>(const double*, unsigned long, unsigned int);

}  // namespace dsp
