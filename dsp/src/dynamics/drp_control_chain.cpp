/*
 * Turns each side-chain sample into a linear gain while control threads may replace the settings.
 * A sample passes the biquad, the peak detector, a table logarithm to dB, the curve in CurveTarget
 * and last the slew limit. The setups edit _control under the lock, and a change there reaches the
 * gain only through Publish; the audio side works from _active and swaps it only at the start of a
 * sample.
 */
#include "dynamics/drp_control_chain.h"

#include <algorithm>

#include "levels/level_helpers.h"

namespace dsp {

namespace {

constexpr double kLnToDb = 8.685889638065037;     // 20 / ln 10
constexpr double kDbToLn = 0.11512925464970229;   // ln 10 / 20: a product instead of a division

}  // namespace

DrpControlChain::DrpControlChain(unsigned int rate, DrpParSet set) : _lnTable(100.0, 12), _expTable(8.0, true, 12) {
    Init(rate, set);
}

DrpControlChain::~DrpControlChain() = default;

void DrpControlChain::Init(unsigned int rate, DrpParSet set) {
    std::lock_guard<std::mutex> lock(_setupLock);
    // The rate has to be set before _DoSetupPeakDet, which turns milliseconds into samples with
    // it.
    _sampleFreq = rate == 0 ? 48000 : rate;
    _gain = 0;
    _detector.Reset();
    _w1 = _w2 = 0;
    DrpParameters p;
    p.Init(set);
    _DoSetupBypass(p.bypass);
    _DoSetupCurve(p.curve);
    _DoSetupPeakDet(p.time);
    _DoSetupFilter(p.filter);
    Publish();
    // Nothing processes now: in force at once.
    _active = _control;
    _taken = _slot.Sequence();
    _detector.SetFactors(_active.factors);
    _holdCountdown = std::min(_holdCountdown, _active.holdSamples);
}

void DrpControlChain::Reset() {
    _gain = 0;
    _detector.Reset();
    _w1 = _w2 = 0;
}

bool DrpControlChain::Setup(const DrpParameters& p) {
    if (!p.Check())
        return false;
    std::lock_guard<std::mutex> lock(_setupLock);
    _DoSetupBypass(p.bypass);
    _DoSetupCurve(p.curve);
    _DoSetupPeakDet(p.time);
    // Kept until after Publish, so that an unstable filter does not hold back the other settings.
    const bool stable = _DoSetupFilter(p.filter);
    Publish();
    return stable;
}

bool DrpControlChain::SetupFilter(const DrpFilterParameters& p) {
    if (!p.Check())
        return false;
    std::lock_guard<std::mutex> lock(_setupLock);
    if (!_DoSetupFilter(p))
        return false;
    Publish();
    return true;
}

bool DrpControlChain::SetupPeakDet(const DrpTimeParameters& p) {
    if (!p.Check())
        return false;
    std::lock_guard<std::mutex> lock(_setupLock);
    _DoSetupPeakDet(p);
    Publish();
    return true;
}

bool DrpControlChain::SetupCurve(const DrpCurveParameters& p) {
    if (!p.Check())
        return false;
    std::lock_guard<std::mutex> lock(_setupLock);
    _DoSetupCurve(p);
    Publish();
    return true;
}

bool DrpControlChain::SetupBypass(bool bypass) {
    std::lock_guard<std::mutex> lock(_setupLock);
    _DoSetupBypass(bypass);
    Publish();
    return true;
}

void DrpControlChain::_DoSetupCurve(const DrpCurveParameters& c) {
    // Sums, differences and products in single precision; the output levels accumulate in double.
    const float R = c.referenceLevel;
    CurveBank b;
    b.TL = float(R + c.thresholdLimitter);
    b.TC = float(R + c.thresholdCompressor);
    b.TE = float(R + c.thresholdExpander);
    b.TG = float(R + c.thresholdGate);
    b.SL = c.slopeLimitter;
    b.SC = c.slopeCompressor;
    b.SE = c.slopeExpander;
    if (c.curveType == DrpCurveType::Fix_1_1) {
        // Output equals input at the compressor and expander thresholds, so unityGainDb comes out
        // as 0.
        b.YC = b.TC;
        b.YE = b.TE;
        b.YL = b.TC + double(float((c.thresholdLimitter - c.thresholdCompressor) * c.slopeCompressor));
    } else {
        // Anchored so that a level equal to R gets 0 dB gain, then built downward from the
        // limiter. With Set0, YL = -12 - 0.6 = -12.6, YC = -12.6 - 5 = -17.6 and YE = -17.6 - 6 =
        // -23.6; with TE at -50, unityGainDb is 26.4.
        b.YL = double(R) + double(float(c.slopeLimitter * c.thresholdLimitter));
        b.YC = b.YL + double(float((c.thresholdCompressor - c.thresholdLimitter) * c.slopeCompressor));
        b.YE = b.YC + double(float(c.thresholdExpander - c.thresholdCompressor));
    }
    b.unityGainDb = b.YE - b.TE;
    _control.curve = b;
    _control.referenceLevel = R;
}

void DrpControlChain::_DoSetupPeakDet(const DrpTimeParameters& t) {
    _control.factors = PeakDetector::ComputeFactors(t.attackMs, t.releaseMs, _sampleFreq);
    const double h = double(_sampleFreq) * double(t.ngDelayMs) / 1000.0;
    // 500 ms at 48000 Hz give 24000 samples. The clamp is needed because converting a double
    // beyond the uint32_t range is undefined.
    _control.holdSamples = h >= 4294967295.0 ? 4294967295u : uint32_t(h);
}

bool DrpControlChain::_DoSetupFilter(const DrpFilterParameters& f) {
    _BiquadCoeffs<double> c;
    CalculateBiquadCoefficients<double>(c, f.type, f.freq, DbToValue(f.gainDb), f.qual, DbToValue(f.shelfDb));
    _BiquadDenomRoots<double> roots;
    if (!c.IsFilterStable(roots, 0.9999))
        return false;
    _control.coeffs = c;
    return true;
}

void DrpControlChain::TakeSettings() {
    if (!_slot.TakeIfNew(_taken, _incoming))
        return;
    _active = _incoming;
    _detector.SetFactors(_active.factors);
    // A shorter hold cuts a countdown already running; a longer one counts only once the level is
    // at or above the gate again.
    _holdCountdown = std::min(_holdCountdown, _active.holdSamples);
}

inline double DrpControlChain::CurveTarget(double L) {
    const CurveBank& b = _active.curve;
    if (L < b.TG) {
        // Below the gate the curve stays in use while the countdown lasts, one sample per call; at
        // 0 the target stays 0 until the level reaches TG again.
        if (_holdCountdown == 0)
            return 0.0;
        --_holdCountdown;
    } else {
        _holdCountdown = _active.holdSamples;
    }
    double g;
    // Testing from the top down relies on TE <= TC <= TL, which Check ensures. With Set0, -34 dB
    // falls to the compressor: -17.6 + 10 * 0.25 + 34 = 18.9 dB.
    if (L >= b.TL)
        g = b.YL + (L - b.TL) * b.SL - L;
    else if (L >= b.TC)
        g = b.YC + (L - b.TC) * b.SC - L;
    else if (L >= b.TE)
        g = b.unityGainDb;
    else
        g = b.YE + (L - b.TE) * b.SE - L;
    if (g <= -100.0)
        return 0.0;
    return _expTable(g * kDbToLn);
}

double DrpControlChain::ProcessSample(double x) {
    if (_slot.HasNew(_taken)) [[unlikely]]
        TakeSettings();
    // The filter feeds on its own past values, so a NaN let in would stay in _w1 and _w2 until a
    // reset.
    x = FiniteOrZero(x);
    const _BiquadCoeffs<double>& c = _active.coeffs;
    const double w0 = x - c.a1 * _w1 - c.a2 * _w2;
    const double y = c.b0 * w0 + c.b1 * _w1 + c.b2 * _w2;
    _w2 = _w1;
    _w1 = w0;
    const double env = _detector.ProcessSampleAbs(y);
    const double level = env >= 1e-6 ? kLnToDb * _lnTable(env) : -120.0;
    _levelDb = level;
    // Bypass only sets the target, so switching it ramps the gain through the slew limit; the hold
    // countdown stands still meanwhile.
    const double target = _active.bypass ? 1.0 : CurveTarget(level);
    if (target < 1e-6) {
        _gain = 0.0;
        return _gain;
    }
    // Toward the target by at most +3 dB a sample (from 1e-6 when at 0), and by at most -1 dB
    // a sample while holding, -0.1 dB otherwise: the target clamped to that window. The gain is
    // 0 or at least 1e-6, so this is the rising step when the target is above the gain, the
    // falling one when below, and the gain itself when equal; without branches, which on a
    // noisy side chain would be mispredicted every other sample.
    const double fall = _gain * (_holdCountdown != 0 ? 0.89125 : 0.988553);
    // The floor lets the gain leave 0, where a product alone would stay. From 1e-6 to 1 is 120 dB,
    // so opening fully takes about 41 samples.
    const double rise = std::max(_gain * 1.4125, 1e-6);
    _gain = std::min(std::max(target, fall), rise);
    return _gain;
}

}  // namespace dsp
