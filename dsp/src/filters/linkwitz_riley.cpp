#include "filters/linkwitz_riley.h"

#include <cmath>
#include <numbers>

namespace dsp {

namespace linkwitz_riley_impl {

// Per-section constants of the three-section split.
constexpr double kSectionG[3] = {1.9, 2.1, 2.3};

// sigma +1 gives the low-pass form, -1 the high-pass form with its numerator inverted.
void Fill(_LinkwitzRileyBiquad<double>& c, double K, double sigma) {
    const double r = std::numbers::sqrt2 * K;
    const double h = 1.0 / (K * K + r + 1.0);
    c.a2 = (K * K + 1.0 - r) * h;
    c.a1 = 2.0 * h * (1.0 - K * K) * sigma;
    c.b2 = sigma * h;
    c.b1 = 2.0 * h;
    c.b0 = sigma * h;
}

}  // namespace linkwitz_riley_impl

template <class T, unsigned N>
void _LinkwitzRileyCoeffs<T, N>::SetCoefficients(double frequency, double sampleRate) {
    const double t = std::tan(std::numbers::pi * frequency / sampleRate);
    for (unsigned s = 0; s < N; ++s) {
        const double q = 1.0 / std::sqrt(std::sqrt(std::pow(10.0, 0.1 * linkwitz_riley_impl::kSectionG[s]) - 1.0));
        linkwitz_riley_impl::Fill(sections[s].low, 1.0 / (t * q), 1.0);
        linkwitz_riley_impl::Fill(sections[s].high, t / q, -1.0);
    }
}

template struct _LinkwitzRileyCoeffs<double, 3u>;

}  // namespace dsp
