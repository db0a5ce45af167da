#pragma once

// The programme's filters ahead of the multiplex, at the input rate on two channels: FM
// pre-emphasis (50 or 75 us) and the 15 kHz cut filter.
//
// Pre-emphasis is the bilinear image of (1 + s tau) / (1 + s tau_p), with tau_p chosen so that
// the warped response meets |1 + j 2 pi f tau| at 14 kHz; from 20 Hz to 15 kHz it stays within
// 0.07 dB of it at 44.1 and 48 kHz. The cut filter is an 8th-order Chebyshev low-pass with its
// passband edge at 15 kHz and its 0.5 dB ripple centred on 0 dB (+-0.25 dB); it is more than
// 70 dB down from 19 kHz at either rate.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/biquad.h"

namespace mpx {

namespace programme_filter_detail {
// Two samples side by side in one vector register.
template <class T>
struct Pair;
template <>
struct Pair<float> {
    typedef float type __attribute__((vector_size(2 * sizeof(float))));
};
template <>
struct Pair<double> {
    typedef double type __attribute__((vector_size(2 * sizeof(double))));
};
// The comparison masks of a Pair.
template <class T>
struct Mask;
template <>
struct Mask<float> {
    typedef int32_t type __attribute__((vector_size(2 * sizeof(int32_t))));
};
template <>
struct Mask<double> {
    typedef int64_t type __attribute__((vector_size(2 * sizeof(int64_t))));
};
}  // namespace programme_filter_detail

// The pre-emphasis section for `tau` seconds at `rate`, DC gain 1.
dsp::_BiquadCoeffs<double> PreEmphasisSection(double tau, double rate);
// The four sections of the cut filter at `rate`, DC gain within the ripple.
std::vector<dsp::_BiquadCoeffs<double>> CutFilterSections(double rate);

template <class T>
class ProgrammeFilter {
public:
    // `preEmphasisTau` 0: none; `cut` false: no cut filter.
    ProgrammeFilter(double rate, double preEmphasisTau, bool cut);
    // Filters `frames` samples of each of two channels in place.
    void Process(T* first, T* second, size_t frames);
    // Filters the sum and difference signals (L+R)/2 and (L-R)/2 of `frames` interleaved stereo
    // frames into `sum` and `difference`; a non-finite input sample is taken as 0 (one NaN or
    // infinity would stay in the filters' state for good). Returns the count of those.
    size_t ProcessStereo(const T* stereo, T* sum, T* difference, size_t frames);

private:
    static constexpr size_t kCutSections = 4;
    // The two channels side by side: one operation of a recursion serves both.
    using Pair = typename programme_filter_detail::Pair<T>::type;
    using Mask = typename programme_filter_detail::Mask<T>::type;
    // read(i) gives frame i of both channels, the outputs go to first[i] and second[i].
    template <class Read>
    void _Dispatch(Read& read, T* first, T* second, size_t frames);
    template <bool kEmphasis, bool kCut, bool kWide, class Read>
    void _Run(Read& read, T* first, T* second, size_t frames);
    // Single precision with the cut filter: four lanes, sections 0 and 1 in one operation and 2
    // and 3 in another, section k 2k frames behind the first; what does not recur runs ahead in
    // chunks of at most kFourLaneChunk frames.
    static constexpr size_t kFourLaneChunk = 128;
    template <bool kEmphasis, class Read>
    void _RunFourLanes(Read& read, float* first, float* second, size_t frames);
    // Pre-emphasis is first-order: its own recursion, without the section's two unused products.
    bool _emphasis = false;
    T _eb0 = 0, _eb1 = 0, _ea1 = 0;
    Pair _ex = {}, _ey = {};
    // The pre-emphasis alone in blocks of four frames (with SSE2): the last four inputs, as the
    // reader gives them without its gain, and outputs of each signal, oldest first.
    struct History {
        T in[2][4] = {};
        T out[2][4] = {};
    };
    History _history;
    // The cut filter's sections (direct form II, as dsp::_BiquadFilterBase), the same for both
    // channels, and their states.
    bool _cut = false;
    dsp::_BiquadCoeffs<T> _coeffs[kCutSections] = {};
    // In four lanes the sections' numerators are b0 (1, 2, 1) of a low-pass: the four b0 are
    // applied once, as this gain of the input, and each section adds w + 2 w1 + w2.
    T _cutGain = 1;
    Pair _w1[kCutSections] = {}, _w2[kCutSections] = {};
};

extern template class ProgrammeFilter<float>;
extern template class ProgrammeFilter<double>;

}  // namespace mpx
