/*
 * Turns gate settings given in milliseconds and decibels into per-sample factors, a linear
 * threshold and a hold counted in samples. Setup keeps the result in _control for the getters and
 * publishes a copy; block processing adopts the newest published record first, then feeds the
 * detector, then lets Decide move the gate.
 */
#include "dynamics/noise_gate_control.h"

#include "levels/level_helpers.h"

namespace dsp {

NoiseGateControl::NoiseGateControl() {
    _control.sampleFreq = 48000;
    _control.factors = PeakDetector::ComputeFactors(0.016927, 28.953, 48000);
    _control.threshold = DbToValue(-50.0);
    _control.holdSamples = 48000;
    // Nothing runs yet: the processing side starts with the defaults in force.
    _active = _control;
    // TakeSettings loads factors only after a publish, so without this the detector would stay at
    // 0 until the first Setup.
    _detector.SetFactors(_active.factors);
}

void NoiseGateControl::Reset() {
    _detector.Reset();
    _holdCountdown = 0;
    _isOpen = false;
}

bool NoiseGateControl::Setup(const NoiseGateControlPars& p) {
    // The negated comparisons make a NaN fail as well.
    if (p.sampleFreq == 0 || !(p.releaseMs > 0) || !(p.attackMs > 0) || !(p.gateMuteDelayMs >= 0) ||
        !(p.gateThresholdDB >= -130.0 && p.gateThresholdDB <= -6.0))
        return false;
    Settings s;
    s.sampleFreq = p.sampleFreq;
    s.factors = PeakDetector::ComputeFactors(p.attackMs, p.releaseMs, p.sampleFreq);
    s.threshold = DbToValue(p.gateThresholdDB);
    // 200 ms at 48000 Hz gives 9600 samples; the cap below keeps the cast within uint32_t.
    const double h = double(p.sampleFreq) * p.gateMuteDelayMs / 1000.0;
    if (h >= 4294967295.0) {
        s.holdSamples = 4294967295u;
    } else {
        s.holdSamples = uint32_t(h);
        if (s.holdSamples == 0)
            s.holdSamples = 1;
    }
    _control = s;
    _slot.Publish(s);
    return true;
}

double NoiseGateControl::GetGateThresholdDB() const {
    return ValueToDb(_control.threshold);
}

double NoiseGateControl::GetGateMuteDelay() const {
    return double(_control.holdSamples) * 1000.0 / double(_control.sampleFreq);
}

template <class T>
bool NoiseGateControl::ProcessSampleBlock(const T* data, unsigned long count, unsigned int channels) {
    TakeSettings();
    // The whole block comes off the hold at once: 9600 samples run out in the 20th quiet block of
    // 480.
    return Decide(_detector.ProcessSampleBlockAbs(data, count, channels) > _active.threshold, count);
}

template bool NoiseGateControl::ProcessSampleBlock<float>(const float*, unsigned long, unsigned int);
template bool NoiseGateControl::ProcessSampleBlock<double>(const double*, unsigned long, unsigned int);

}  // namespace dsp
