/*
 * Designs second-order filter sections from a type, a frequency as a fraction of the sample rate,
 * a linear gain, a quality and a shelf level, and judges their stability from the poles.
 * CalculateBiquadCoefficients limits the inputs, has Raw work out the section in double, then
 * normalises and converts it to T. It does not test the result itself: IsFilterStable is a
 * separate step. The type names are translated both ways through one table.
 */
#include "filters/biquad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace dsp {

namespace biquad_impl {

// The position of a name is the numeric value of its type; both conversions below cast between the
// two, so the order must follow the enumeration.
constexpr std::array<std::wstring_view, 9> kTypeNames{L"Off", L"LPF", L"HPF", L"LPS", L"HPS",
                                                      L"RES", L"REJ", L"ROT", L"BND"};

struct Design {
    double a1 = 0, a2 = 0, b0 = 1, b1 = 0, b2 = 0;
};

// The Cookbook sections with alpha = sin(w0) / (2 Q), before normalising by a0.
Design Raw(BiquadFilterType type, double f, double q, double shelf, double& a0) {
    const double w0 = 2.0 * std::numbers::pi * f;
    const double cs = std::cos(w0);
    const double sn = std::sin(w0);
    const double alpha = sn / (2.0 * q);
    Design d;
    // The denominator shared by all types but the two shelves, which overwrite it. For f = 0.25
    // and q = 1, cs is 0 and alpha 0.5, so a0 = 1.5 and a2 = 0.5.
    a0 = 1.0 + alpha;
    d.a1 = -2.0 * cs;
    d.a2 = 1.0 - alpha;
    switch (type) {
    case BiquadFilterType::LPF:
        d.b0 = (1.0 - cs) / 2.0;
        d.b1 = 1.0 - cs;
        d.b2 = (1.0 - cs) / 2.0;
        break;
    case BiquadFilterType::HPF:
        d.b0 = (1.0 + cs) / 2.0;
        d.b1 = -(1.0 + cs);
        d.b2 = (1.0 + cs) / 2.0;
        break;
    case BiquadFilterType::RES:
        d.b0 = alpha;
        d.b1 = 0.0;
        d.b2 = -alpha;
        break;
    case BiquadFilterType::BND:
        // q * alpha is sn / 2, so the numerator does not depend on q and the gain at the centre is
        // q, where RES has 1.
        d.b0 = q * alpha;
        d.b1 = 0.0;
        d.b2 = -q * alpha;
        break;
    case BiquadFilterType::REJ:
        d.b0 = 1.0;
        d.b1 = -2.0 * cs;
        d.b2 = 1.0;
        break;
    case BiquadFilterType::ROT:
        // The numerator is the denominator reversed, so only the phase changes and the magnitude
        // stays 1.
        d.b0 = 1.0 - alpha;
        d.b1 = -2.0 * cs;
        d.b2 = 1.0 + alpha;
        break;
    case BiquadFilterType::LPS: {  // the Cookbook's high shelf
        // shelf is the linear gain at the far end, which equals A squared. With shelf = 0.01, A is
        // 0.1: low frequencies keep gain 1 and the top falls to 0.01.
        const double A = std::sqrt(shelf);
        const double k = 2.0 * std::sqrt(A) * alpha;
        d.b0 = A * ((A + 1.0) + (A - 1.0) * cs + k);
        d.b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * cs);
        d.b2 = A * ((A + 1.0) + (A - 1.0) * cs - k);
        a0 = (A + 1.0) - (A - 1.0) * cs + k;
        d.a1 = 2.0 * ((A - 1.0) - (A + 1.0) * cs);
        d.a2 = (A + 1.0) - (A - 1.0) * cs - k;
        break;
    }
    case BiquadFilterType::HPS: {  // the Cookbook's low shelf
        // Mirrored: here the low end falls to shelf and the top keeps gain 1.
        const double A = std::sqrt(shelf);
        const double k = 2.0 * std::sqrt(A) * alpha;
        d.b0 = A * ((A + 1.0) - (A - 1.0) * cs + k);
        d.b1 = 2.0 * A * ((A - 1.0) - (A + 1.0) * cs);
        d.b2 = A * ((A + 1.0) - (A - 1.0) * cs - k);
        a0 = (A + 1.0) + (A - 1.0) * cs + k;
        d.a1 = -2.0 * ((A - 1.0) + (A + 1.0) * cs);
        d.a2 = (A + 1.0) + (A - 1.0) * cs - k;
        break;
    }
    default:
        break;
    }
    return d;
}

template <class T>
bool AllFinite(const _BiquadCoeffs<T>& c) {
    const T* v = c.Values();
    for (size_t i = 0; i < _BiquadCoeffs<T>::kCount; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

}  // namespace biquad_impl

std::wstring BiquadFilterTypeEnumToName(BiquadFilterType type) {
    const auto index = static_cast<uint32_t>(type);
    return index < biquad_impl::kTypeNames.size() ? std::wstring(biquad_impl::kTypeNames[index]) : std::wstring();
}

BiquadFilterType BiquadFilterTypeNameToEnum(std::wstring_view const& name) {
    for (size_t i = 0; i < biquad_impl::kTypeNames.size(); ++i)
        if (biquad_impl::kTypeNames[i] == name)
            return static_cast<BiquadFilterType>(i);
    // An unknown name cannot be told apart from "Off" by the result.
    return BiquadFilterType::Off;
}

// The poles are the roots of z * z + a1 * z + a2; the filter passes when the larger magnitude is
// strictly below limit. With a1 = -1.5 and a2 = 0.5 the roots are 1 and 0.5, so a limit of 1
// refuses it.
template <class T>
bool _BiquadCoeffs<T>::IsFilterStable(_BiquadDenomRoots<T>& roots, T limit) const {
    roots = _BiquadDenomRoots<T>();
    if (!biquad_impl::AllFinite(*this) || !std::isfinite(limit)) {
        roots.discriminant = roots.root1 = roots.root2 = roots.magnitude = std::numeric_limits<T>::quiet_NaN();
        return false;
    }
    const T d = a1 * a1 - T(4) * a2;
    roots.discriminant = d;
    if (d > 0) {
        const T s = std::sqrt(d);
        roots.root1 = (-a1 + s) / T(2);
        roots.root2 = (-a1 - s) / T(2);
        roots.magnitude = std::max(std::fabs(roots.root1), std::fabs(roots.root2));
    } else if (d < 0) {
        // A complex pair: both fields hold only the shared real part. The product of the pair is
        // a2, hence the magnitude sqrt(a2), and a negative discriminant guarantees a2 > 0.
        roots.root1 = roots.root2 = -a1 / T(2);
        roots.magnitude = std::sqrt(a2);
    } else if (d == 0) {
        roots.root1 = roots.root2 = -a1 / T(2);
        roots.magnitude = std::fabs(a1 / T(2));
    } else {
        // a1 * a1 and 4 * a2 both overflowed: poles far outside any limit.
        roots.magnitude = std::numeric_limits<T>::infinity();
    }
    return roots.magnitude < limit;
}

template <class T>
void CalculateBiquadCoefficients(_BiquadCoeffs<T>& coeffs, BiquadFilterType type, T normFreq, T gain, T q, T shelf) {
    // Set before the checks, so an early return leaves these values with the requested type
    // recorded and gain not applied.
    coeffs.SetIdentity();
    coeffs.type = type;
    const auto index = static_cast<uint32_t>(type);
    if (type == BiquadFilterType::Off || index > static_cast<uint32_t>(BiquadFilterType::BND) ||
        !(normFreq > T(0) && normFreq < T(0.5)))
        return;
    // std::clamp keeps a NaN, which then makes a set the stability test refuses.
    const double quality = std::clamp(double(q), 0.01, 100.0);
    // The lower bound on quality keeps the division in alpha finite.
    const double level = std::clamp(double(shelf), 0.00001, 0.99999);
    double a0 = 1.0;
    const biquad_impl::Design d = biquad_impl::Raw(type, double(normFreq), quality, level, a0);
    const double g = double(gain);
    // Dividing by a0 makes the leading denominator coefficient 1, as IsFilterStable assumes. The
    // gain scales only the numerator, so it cannot move the poles.
    coeffs.a1 = T(d.a1 / a0);
    coeffs.a2 = T(d.a2 / a0);
    coeffs.b0 = T(g * d.b0 / a0);
    coeffs.b1 = T(g * d.b1 / a0);
    coeffs.b2 = T(g * d.b2 / a0);
}

// The template bodies live in this source file, so another sample type needs its own
// instantiations here.
template struct _BiquadCoeffs<float>;
template struct _BiquadCoeffs<double>;
template void CalculateBiquadCoefficients<float>(_BiquadCoeffs<float>&, BiquadFilterType, float, float, float, float);
template void CalculateBiquadCoefficients<double>(_BiquadCoeffs<double>&, BiquadFilterType, double, double, double,
                                                  double);

}  // namespace dsp
