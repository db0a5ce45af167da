#pragma once

// The programme's filters ahead of the multiplex, at the input rate on two interleaved channels:
// FM pre-emphasis (50 or 75 us) and the 15 kHz cut filter.
//
// Pre-emphasis is the bilinear image of (1 + s tau) / (1 + s tau_p), with tau_p chosen so that
// the warped response meets |1 + j 2 pi f tau| at 14 kHz; from 20 Hz to 15 kHz it stays within
// 0.07 dB of it at 44.1 and 48 kHz. The cut filter is an 8th-order Chebyshev low-pass with its
// passband edge at 15 kHz and its 0.5 dB ripple centred on 0 dB (+-0.25 dB); it is more than
// 70 dB down from 19 kHz at either rate.

#include <cstdint>
#include <vector>

#include "filters/biquad.h"

namespace mpx {

// The pre-emphasis section for `tau` seconds at `rate`, DC gain 1.
dsp::_BiquadCoeffs<double> PreEmphasisSection(double tau, double rate);
// The four sections of the cut filter at `rate`, DC gain within the ripple.
std::vector<dsp::_BiquadCoeffs<double>> CutFilterSections(double rate);

template <class T>
class ProgrammeFilter {
public:
    // `preEmphasisTau` 0: none; `cut` false: no cut filter.
    ProgrammeFilter(double rate, double preEmphasisTau, bool cut);
    // Filters `frames` interleaved frames of two channels in place.
    void Process(T* data, size_t frames);

private:
    using Section = dsp::_BiquadFilterBase<T, dsp::_BiquadCoeffs<T>>;
    // Pre-emphasis is first-order: its own loop, without the section's two unused products.
    bool _emphasis = false;
    T _eb0 = 0, _eb1 = 0, _ea1 = 0;
    T _ex[2] = {}, _ey[2] = {};
    std::vector<Section> _sections;  // the cut filter's, in pairs: channel 0, channel 1
};

extern template class ProgrammeFilter<float>;
extern template class ProgrammeFilter<double>;

}  // namespace mpx
