#pragma once

// The gain computer of the dynamic range processor: each side-chain sample passes a biquad and
// a peak detector, the detected level in dB is mapped through a static curve (limiter,
// compressor, unity, expander and gate regions, no knee) and the resulting gain is slew-limited.
//
//     dsp::DrpControlChain chain(48000, dsp::DrpParSet::Set0);
//     if (!chain.Setup(params)) ...                   // control thread
//     double g = chain.ProcessSample(sideChain);      // audio thread, every sample
//
// Threads: the setups run on control threads (one at a time, under a lock of their own) while
// the audio thread runs ProcessSample. A setup publishes the whole setting (curve, filter
// coefficients, detector factors, hold, bypass) into a sequence-counted slot; ProcessSample takes
// it at its next sample only when it copied it whole, so a setting never arrives torn, and of
// several setups between two samples each arrives whole within the last. ProcessSample never
// allocates, locks, logs or waits. Init and Reset belong to the processing side (or to a chain
// that nothing processes).

#include <cstdint>
#include <mutex>

#include "dynamics/drp_parameters.h"
#include "dynamics/peak_detector.h"
#include "dynamics/seq_slot.h"
#include "filters/biquad.h"
#include "math/table_exp.h"
#include "math/table_ln.h"

namespace dsp {

class DrpControlChain {
public:
    // A rate of 0 means 48000 Hz.
    DrpControlChain(unsigned int rate, DrpParSet set);
    ~DrpControlChain();
    DrpControlChain(const DrpControlChain&) = delete;
    DrpControlChain& operator=(const DrpControlChain&) = delete;

    // Back to the built-in set at a rate, the gain 0 and the filter and detector emptied.
    void Init(unsigned int rate, DrpParSet set);
    // Gain 0, detector and filter state emptied; settings, hold countdown and level stay.
    void Reset();

    // False, changing nothing, when a record is invalid. False also when the filter's poles are
    // not inside radius 0.9999: then the old coefficients stay while curve, times, hold and
    // bypass are in force.
    bool Setup(const DrpParameters& p);
    bool SetupFilter(const DrpFilterParameters& p);
    bool SetupPeakDet(const DrpTimeParameters& p);
    bool SetupCurve(const DrpCurveParameters& p);
    bool SetupBypass(bool bypass);

    // The linear gain for this side-chain sample.
    double ProcessSample(double x);

    double GetGain() const { return _gain; }
    // The level last detected, dB (-120 below 1e-6).
    double GetLevelDb() const { return _levelDb; }
    unsigned int GetSampleFreq() const { return _sampleFreq; }

private:
    // The static curve in absolute dB (thresholds offset by the reference level).
    struct CurveBank {
        double TL = 0, YL = 0, SL = 0;  // limiter threshold, output there, slope above
        double TC = 0, YC = 0, SC = 0;  // compressor
        double TE = 0, YE = 0, SE = 0;  // expander
        double TG = 0;                  // gate
        double unityGainDb = 0;         // YE - TE: the gain between TE and TC
    };
    struct Settings {
        _BiquadCoeffs<double> coeffs;
        PeakDetector::Factors factors;
        CurveBank curve;
        float referenceLevel = -12.0f;
        uint32_t holdSamples = 0;
        bool bypass = true;
    };

    void _DoSetupCurve(const DrpCurveParameters& p);
    void _DoSetupPeakDet(const DrpTimeParameters& p);
    // False (coefficients unchanged) when the result is not stable.
    bool _DoSetupFilter(const DrpFilterParameters& p);
    void _DoSetupBypass(bool bypass) { _control.bypass = bypass; }
    void Publish() { _slot.Publish(_control); }
    void TakeSettings();
    double CurveTarget(double level);

    uint32_t _sampleFreq = 48000;
    // Control side: the settings as last set, under the lock.
    std::mutex _setupLock;
    Settings _control;
    SeqSlot<Settings> _slot;
    // Processing side.
    uint64_t _taken = 0;
    Settings _incoming;
    Settings _active;
    double _w1 = 0, _w2 = 0;
    PeakDetector _detector;
    math::TableLn _lnTable;
    math::TableExp _expTable;
    double _gain = 0;
    double _levelDb = -120.0;
    uint32_t _holdCountdown = 0;
};

}  // namespace dsp
