#pragma once

// Test support: how much of a decoded tone is not the tone.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace karbis_test {

// How much of channel 0 of `pcm` (interleaved, `channels` per frame) from frame `from` on is not
// a sine of `frequency` at `rate`: the energy left after the best-fitting sine (any phase and
// amplitude), against the whole; 1 for silence.
inline double ToneResidualShare(const std::vector<float>& pcm, unsigned channels, size_t from, double frequency,
                                int rate) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0, xx = 0;
    const double w = 2.0 * M_PI * frequency / rate;
    for (size_t i = from; i < pcm.size() / channels; ++i) {
        const double x = pcm[i * channels], c = std::cos(w * double(i)), s = std::sin(w * double(i));
        cc += c * c;
        ss += s * s;
        cs += c * s;
        xc += x * c;
        xs += x * s;
        xx += x * x;
    }
    const double det = cc * ss - cs * cs;
    if (xx <= 0 || det <= 0)
        return 1.0;
    const double fitted = ((xc * ss - xs * cs) * xc + (xs * cc - xc * cs) * xs) / det;
    return std::max(0.0, xx - fitted) / xx;
}

}  // namespace karbis_test
