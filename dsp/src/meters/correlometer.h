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
// A caller that needs the value after every frame inside its own loop takes the measurement
// into locals (Frames), steps it frame by frame and stores it back:
//
//     dsp::AudioCorrelometer::Frames frames(corr);
//     for (...) { ...; double r = frames.Next(left, right); }
//     frames.Publish();
//
// No allocation, no lock.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace dsp {

class AudioCorrelometer {
public:
    static constexpr unsigned kMinIntegrationMs = 11;
    static constexpr unsigned kMaxIntegrationMs = 100000;
    // Means below this are flushed to 0 (no subnormal arithmetic in long silence); the value is
    // then undefined and reads 0.
    static constexpr double kTiny = 1e-200;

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

    // The measurement in locals: Next(a, b) is Process of one frame whose selected samples are
    // a and b, and answers the value after it; Publish stores the measurement back. A caller
    // that needs the value only now and then (a hold that compares, mostly without dividing)
    // calls Step and asks Value, Cross and Power.
    class Frames {
    public:
        explicit Frames(AudioCorrelometer& m)
            : _m(m), _selected(m._selected), _k(m._factor), _gate(m._gate), _ab(m._ab), _aa(m._aa), _bb(m._bb),
              _value(m._value) {}
        Frames(const Frames&) = delete;
        Frames& operator=(const Frames&) = delete;

        double Next(double a, double b) {
            Step(a, b);
            return Value();
        }
        // The means after one more frame; the value is computed when asked for.
        void Step(double a, double b) {
            if (!_selected || (std::fabs(a) < _gate && std::fabs(b) < _gate))
                return;
            _ab += _k * (a * b - _ab);
            _aa += _k * (a * a - _aa);
            _bb += _k * (b * b - _bb);
            if (!(_aa >= kTiny) || !(_bb >= kTiny) || !std::isfinite(_ab + _aa + _bb)) [[unlikely]] {
                _ab = _aa = _bb = 0;
                _value = 0;
                _stale = false;
                return;
            }
            _stale = true;
        }
        double Value() {
            if (_stale) {
                _stale = false;
                const double r = _ab / std::sqrt(_aa * _bb);
                _value = r != r ? 0.0 : std::clamp(r, -1.0, 1.0);
            }
            return _value;
        }
        // The value is Cross() / sqrt(Power()), limited to -1 ... +1; both 0 while it is 0
        // for want of a measurement.
        double Cross() const { return _ab; }
        double Power() const { return _aa * _bb; }
        void Publish() {
            _m._ab = _ab;
            _m._aa = _aa;
            _m._bb = _bb;
            _m._value = Value();
        }

    private:
        AudioCorrelometer& _m;
        const bool _selected;
        const double _k, _gate;
        double _ab, _aa, _bb, _value;
        bool _stale = false;
    };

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
