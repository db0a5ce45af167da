#pragma once

// Envelope follower with separate attack and release factors and an optional DC-blocking
// high-pass (5 Hz corner) in front of it, driven sample by sample.
//
//     dsp::PeakDetector det;
//     det.SetDynamic(0.3, 20.0, 48000);
//     double env = det.ProcessSampleAbs(x);
//
// A detector starts with every field zero: until SetDynamic it follows nothing (reads 0).
// Single-threaded: an owner that changes the factors from another thread hands them over itself
// (GetFactors / SetFactors copy them as one record).

#include <cmath>
#include <cstdint>

namespace dsp {

class PeakDetector {
public:
    struct Factors {
        double attackFactor = 0.0;   // while the input magnitude is at or above the envelope
        double releaseFactor = 0.0;  // while it is below
        double dcBlockPole = 0.0;    // pole of the high-pass
    };

    PeakDetector() = default;

    // Zeroes the state (previous input, previous output of the high-pass, envelope); the factors stay.
    void Reset() {
        _prevInput = 0.0;
        _prevFiltered = 0.0;
        _envelope = 0.0;
    }

    // Sets the factors from the time constants; the state stays.
    void SetDynamic(double attackMs, double releaseMs, unsigned int rate);
    // The factors as SetDynamic computes them, without a detector.
    static Factors ComputeFactors(double attackMs, double releaseMs, unsigned int rate);
    Factors GetFactors() const { return {_factors[0], _factors[1], _dcBlockPole}; }
    void SetFactors(const Factors& f) {
        _factors[0] = f.attackFactor;
        _factors[1] = f.releaseFactor;
        _dcBlockPole = f.dcBlockPole;
    }

    // |x| without the high-pass.
    double ProcessSamplePure(double x) { return Follow(std::fabs(x)); }
    // |high-pass(x)|.
    double ProcessSampleAbs(double x) { return Follow(std::fabs(HighPass(x))); }
    // high-pass(x), followed with its sign: no magnitude and no floor at zero.
    double ProcessSampleSign(double x) {
        const double y = HighPass(x);
        const double d = y - _envelope;
        _envelope += Factor(d) * d;
        return _envelope;
    }
    // As ProcessSampleAbs over a block: one channel sample by sample; several channels planar
    // (channel c's sample i at data[c * count + i]) fed as their mean per i (in T). 0 channels:
    // nothing is fed. Returns the envelope after the block.
    template <class T>
    double ProcessSampleBlockAbs(const T* data, unsigned long count, unsigned int channels);

    // The envelope that `n` calls of ProcessSamplePure(v) leave, in constant time: the distance
    // to |v| shrinks by (1 - factor) a step, with the factor of the side the envelope starts on
    // (it never crosses |v|). A NaN v changes nothing.
    void FollowConstantPure(double v, uint64_t n);

    double GetEnvelope() const { return _envelope; }

private:
    double HighPass(double x) {
        const double y = _dcBlockPole * _prevFiltered + x - _prevInput;
        _prevInput = x;
        _prevFiltered = y;
        return y;
    }
    // Attack at or above the envelope, release below (and for a NaN difference). Read by index:
    // on noise the choice is random, and a branch would be mispredicted every other sample.
    double Factor(double d) const { return _factors[!(d >= 0)]; }
    double Follow(double v) {
        const double d = v - _envelope;
        const double e = _envelope + Factor(d) * d;
        _envelope = e < 0 ? 0.0 : e;
        return _envelope;
    }

    double _factors[2] = {0.0, 0.0};  // attack, release
    double _dcBlockPole = 0.0;
    double _prevInput = 0.0;
    double _prevFiltered = 0.0;
    double _envelope = 0.0;
};

extern template double PeakDetector::ProcessSampleBlockAbs<float>(const float*, unsigned long, unsigned int);
extern template double PeakDetector::ProcessSampleBlockAbs<double>(const double*, unsigned long, unsigned int);

}  // namespace dsp
