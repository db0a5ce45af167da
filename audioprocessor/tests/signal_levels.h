#pragma once

// Sines in, levels out: what the filter-element tests measure responses with.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace audioprocessor_test {

// `frames` frames of a unit sine at `freq` on every channel.
template <class T>
std::vector<T> SineSignal(double freq, uint32_t rate, size_t frames, uint32_t numch) {
    std::vector<T> v(frames * numch);
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < numch; ++c)
            v[i * numch + c] = T(std::sin(2 * M_PI * freq * double(i) / rate));
    return v;
}

// The level in dB of the component at `freq` in channel `ch` over the last `window` frames
// (a whole number of periods), by projection on sine and cosine.
template <class T>
double SineLevelDb(const std::vector<T>& v, uint32_t numch, uint32_t ch, double freq, uint32_t rate, size_t window) {
    const size_t frames = v.size() / numch;
    double s = 0, c = 0;
    for (size_t i = frames - window; i < frames; ++i) {
        const double phase = 2 * M_PI * freq * double(i) / rate;
        s += double(v[i * numch + ch]) * std::sin(phase);
        c += double(v[i * numch + ch]) * std::cos(phase);
    }
    return 20 * std::log10(2 * std::hypot(s, c) / double(window));
}

}  // namespace audioprocessor_test
