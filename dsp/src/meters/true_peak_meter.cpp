/*
 * Finds peaks between samples by running a short FIR interpolator over each channel and holding
 * the largest magnitude. Reset builds the coefficients and sizes the buffers and must come first;
 * with no channels set, Run returns at once. When oversampling, Run works in chunks: for each
 * channel it joins the stored last inputs to the new ones, takes the maximum over all phases,
 * updates _peaks and saves the tail for the next call.
 */
#include "meters/true_peak_meter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "levels/level_helpers.h"

namespace BS1770 {

AudioLevelTruePeakMeter::AudioLevelTruePeakMeter() = default;
AudioLevelTruePeakMeter::~AudioLevelTruePeakMeter() = default;

void AudioLevelTruePeakMeter::Reset(unsigned channels, unsigned sampleRate) {
    _channels = channels;
    _factor = sampleRate < 96000 ? 4 : sampleRate < 192000 ? 2 : 1;
    // Phase k interpolates at k / factor of a sample after input n - 6 from inputs n - 11 ... n:
    // tap t sits at distance d = 5 - t + k / factor, weighted by sinc(d) and a Hann window
    // 0.5 (1 + cos(pi d / 6)).
    _coeffs.assign(std::size_t{_factor > 1 ? _factor - 1 : 0} * kTaps, 0.0);
    // Phase 0 is the input itself and has no coefficients, which also keeps d away from 0, where
    // sin(x) / x would divide by zero. At factor 4, d runs from 5.75 to -5.75, inside the window's
    // 6 on either side.
    for (unsigned k = 1; k < _factor; ++k) {
        for (unsigned t = 0; t < kTaps; ++t) {
            const double d = 5.0 - t + static_cast<double>(k) / _factor;
            const double x = std::numbers::pi * d;
            _coeffs[(k - 1) * kTaps + t] = std::sin(x) / x * 0.5 * (1.0 + std::cos(x / 6.0));
        }
    }
    _history.assign(std::size_t{channels} * (kTaps - 1), 0.0);
    _scratch.assign(kTaps - 1 + kChunk, 0.0);
    _acc.assign(kChunk, 0.0);
    _top.assign(kChunk, 0.0);
    _peaks.assign(channels, 0.0);
}

// Leaves _history alone, so a peak lying across two blocks is still found after a clear between
// them.
void AudioLevelTruePeakMeter::Clear() {
    std::fill(_peaks.begin(), _peaks.end(), 0.0);
}

void AudioLevelTruePeakMeter::Process(const float* frames, unsigned count) {
    Run(frames, count);
}

void AudioLevelTruePeakMeter::Process(const double* frames, unsigned count) {
    Run(frames, count);
}

template <class T>
void AudioLevelTruePeakMeter::Run(const T* frames, unsigned count) {
    const unsigned channels = _channels;
    if (frames == nullptr || channels == 0) {
        return;
    }
    if (_factor == 1) {
        for (unsigned i = 0; i < count; ++i) {
            for (unsigned c = 0; c < channels; ++c) {
                _peaks[c] = std::max(_peaks[c], std::fabs(static_cast<double>(frames[std::size_t{i} * channels + c])));
            }
        }
        return;
    }
    constexpr unsigned kKeep = kTaps - 1;
    double* s = _scratch.data();
    const unsigned phases = _factor - 1;
    for (unsigned start = 0; start < count; start += kChunk) {
        const unsigned n = std::min(kChunk, count - start);
        const T* chunk = frames + std::size_t{start} * channels;
        for (unsigned c = 0; c < channels; ++c) {
            double* history = &_history[std::size_t{c} * kKeep];
            std::copy_n(history, kKeep, s);
            for (unsigned j = 0; j < n; ++j) {
                s[kKeep + j] = static_cast<double>(chunk[std::size_t{j} * channels + c]);
            }
            // Element-wise maxima first (they vectorise), one reduction per chunk. The input
            // samples themselves are phase 0, delayed like the interpolated ones.
            double* top = _top.data();
            double* acc = _acc.data();
            for (unsigned j = 0; j < n; ++j) {
                // The newest input of output j is s[j + 11], so s[j + 5] is 6 samples older, the
                // point after which the phases interpolate.
                top[j] = std::fabs(s[j + 5]);
            }
            for (unsigned k = 0; k < phases; ++k) {
                const double* h = &_coeffs[std::size_t{k} * kTaps];
                std::fill_n(acc, n, 0.0);
                // Taps outside and samples inside: each pass is one multiply-add over contiguous
                // data. Output j reads s[j] to s[j + 11].
                for (unsigned t = 0; t < kTaps; ++t) {
                    const double ht = h[t];
                    const double* x = s + t;
                    for (unsigned j = 0; j < n; ++j) {
                        acc[j] += ht * x[j];
                    }
                }
                for (unsigned j = 0; j < n; ++j) {
                    const double a = std::fabs(acc[j]);
                    top[j] = a > top[j] ? a : top[j];
                }
            }
            double peak = _peaks[c];
            for (unsigned j = 0; j < n; ++j) {
                // A NaN compares false here and never becomes the held peak.
                peak = top[j] > peak ? top[j] : peak;
            }
            _peaks[c] = peak;
            // Also right for chunks shorter than the history: with n = 4 it keeps 7 old samples
            // and the 4 new ones.
            std::copy_n(s + n, kKeep, history);
        }
    }
}

double AudioLevelTruePeakMeter::TruePeakValue() const {
    double peak = 0;
    for (double p : _peaks) {
        peak = std::max(peak, p);
    }
    return dsp::ValueToDb(peak);
}

double AudioLevelTruePeakMeter::TruePeakValue(unsigned channel) const {
    return dsp::ValueToDb(TruePeakLinear(channel));
}

}  // namespace BS1770
