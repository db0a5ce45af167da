#include "mpx/programme_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mpx {

namespace {

constexpr double kPreEmphasisMatchHz = 14000.0;
constexpr double kCutEdgeHz = 15000.0;
constexpr int kCutOrder = 8;
constexpr double kCutRippleDb = 0.5;

template <class T>
dsp::_BiquadCoeffs<T> ToPrecision(const dsp::_BiquadCoeffs<double>& c) {
    dsp::_BiquadCoeffs<T> out;
    out.a2 = T(c.a2);
    out.b2 = T(c.b2);
    out.a1 = T(c.a1);
    out.b1 = T(c.b1);
    out.b0 = T(c.b0);
    out.type = c.type;
    return out;
}

}  // namespace

dsp::_BiquadCoeffs<double> PreEmphasisSection(double tau, double rate) {
    const double k = 2.0 * rate;
    const double wm = 2.0 * std::numbers::pi * kPreEmphasisMatchHz;
    const double warped = k * std::tan(wm / k);
    // |1 + j warped tau| / |1 + j warped tau_p| = |1 + j wm tau|
    const double r = (1.0 + tau * tau * warped * warped) / (1.0 + tau * tau * wm * wm);
    const double tauP = std::sqrt(std::max(r - 1.0, 0.0)) / warped;
    const double norm = 1.0 + k * tauP;
    dsp::_BiquadCoeffs<double> c;
    c.b0 = (1.0 + k * tau) / norm;
    c.b1 = (1.0 - k * tau) / norm;
    c.a1 = (1.0 - k * tauP) / norm;
    c.b2 = 0.0;
    c.a2 = 0.0;
    c.type = dsp::BiquadFilterType::HPS;
    return c;
}

std::vector<dsp::_BiquadCoeffs<double>> CutFilterSections(double rate) {
    const double eps2 = std::pow(10.0, kCutRippleDb / 10.0) - 1.0;
    const double mu = std::asinh(1.0 / std::sqrt(eps2)) / kCutOrder;
    const double k = 2.0 * rate;
    const double edge = k * std::tan(std::numbers::pi * kCutEdgeHz / rate);
    // Each section passes DC at 1, which puts an even order's ripple between 0 and +0.5 dB:
    // lowered by half the ripple, spread over the sections.
    const double centre = std::pow(1.0 + eps2, -0.25 / (kCutOrder / 2));
    std::vector<dsp::_BiquadCoeffs<double>> sections;
    for (int i = 1; i <= kCutOrder / 2; ++i) {
        const double theta = std::numbers::pi * (2 * i - 1) / (2.0 * kCutOrder);
        const double sigma = -std::sinh(mu) * std::sin(theta) * edge;
        const double omega = std::cosh(mu) * std::cos(theta) * edge;
        const double p2 = sigma * sigma + omega * omega;
        const double a0 = k * k - 2.0 * sigma * k + p2;
        dsp::_BiquadCoeffs<double> c;
        c.a1 = 2.0 * (p2 - k * k) / a0;
        c.a2 = (k * k + 2.0 * sigma * k + p2) / a0;
        c.b0 = p2 / a0 * centre;
        c.b1 = 2.0 * c.b0;
        c.b2 = c.b0;
        c.type = dsp::BiquadFilterType::LPF;
        sections.push_back(c);
    }
    return sections;
}

template <class T>
ProgrammeFilter<T>::ProgrammeFilter(double rate, double preEmphasisTau, bool cut) {
    if (preEmphasisTau > 0.0) {
        const auto c = PreEmphasisSection(preEmphasisTau, rate);
        _emphasis = true;
        _eb0 = T(c.b0);
        _eb1 = T(c.b1);
        _ea1 = T(c.a1);
    }
    if (cut) {
        const auto designs = CutFilterSections(rate);
        _sections.reserve(designs.size() * 2);
        for (const auto& c : designs) {
            _sections.emplace_back(ToPrecision<T>(c));
            _sections.emplace_back(ToPrecision<T>(c));
        }
    }
}

template <class T>
void ProgrammeFilter<T>::Process(T* data, size_t frames) {
    if (_emphasis) {
        const T b0 = _eb0, b1 = _eb1, a1 = _ea1;
        T x0 = _ex[0], x1 = _ex[1], y0 = _ey[0], y1 = _ey[1];
        for (size_t i = 0; i < frames; ++i) {
            const T in0 = data[2 * i], in1 = data[2 * i + 1];
            y0 = b0 * in0 + b1 * x0 - a1 * y0;
            y1 = b0 * in1 + b1 * x1 - a1 * y1;
            x0 = in0;
            x1 = in1;
            data[2 * i] = y0;
            data[2 * i + 1] = y1;
        }
        _ex[0] = x0;
        _ex[1] = x1;
        _ey[0] = y0;
        _ey[1] = y1;
    }
    for (size_t i = 0; i + 1 < _sections.size(); i += 2)
        Section::ProcessInterleavedPair(_sections[i], _sections[i + 1], data, frames, 2);
}

template class ProgrammeFilter<float>;
template class ProgrammeFilter<double>;

}  // namespace mpx
