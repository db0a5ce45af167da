#include "dynamics/peak_detector.h"

#include "dynamics/time_constants.h"

namespace dsp {

PeakDetector::Factors PeakDetector::ComputeFactors(double attackMs, double releaseMs, unsigned int rate) {
    Factors f;
    f.attackFactor = SampleStepFactorByTimeConst(attackMs, rate);
    f.releaseFactor = SampleStepFactorByTimeConst(releaseMs, rate);
    // 2 pi 5 Hz: the high-pass corner. A rate of 0 would give a pole of minus infinity, and the
    // high-pass NaN for good; it gets the pole 0 (a plain difference) instead.
    if (rate == 0) {
        f.dcBlockPole = 0.0;
        return f;
    }
    const double r = 31.41592653589793 / double(rate);
    f.dcBlockPole = r < kTimeConstEps ? kTimeConstOneMinusEps : 1.0 - r;
    return f;
}

void PeakDetector::SetDynamic(double attackMs, double releaseMs, unsigned int rate) {
    SetFactors(ComputeFactors(attackMs, releaseMs, rate));
}

void PeakDetector::FollowConstantPure(double v, uint64_t n) {
    const double target = std::fabs(v);
    if (n == 0 || std::isnan(target))
        return;
    const double d = target - _envelope;
    const double keep = 1.0 - Factor(d);
    // pow of a base in [0, 1) with a large count underflows to 0: the envelope lands on target.
    const double e = target - d * std::pow(keep, double(n));
    _envelope = e < 0 ? 0.0 : e;
}

template <class T>
double PeakDetector::ProcessSampleBlockAbs(const T* data, unsigned long count, unsigned int channels) {
    if (channels == 0)
        return _envelope;
    if (channels == 1) {
        for (unsigned long i = 0; i < count; ++i)
            ProcessSampleAbs(double(data[i]));
        return _envelope;
    }
    const T scale = T(1) / T(channels);
    for (unsigned long i = 0; i < count; ++i) {
        T sum = 0;
        for (unsigned int c = 0; c < channels; ++c)
            sum += data[c * count + i];
        ProcessSampleAbs(double(sum * scale));
    }
    return _envelope;
}

template double PeakDetector::ProcessSampleBlockAbs<float>(const float*, unsigned long, unsigned int);
template double PeakDetector::ProcessSampleBlockAbs<double>(const double*, unsigned long, unsigned int);

}  // namespace dsp
